// A small backtracking parser over a text, for the read-back grammars: a cursor, named
// elements whose labels make the failure message ("cmap > config_version > int64: expected
// one or more decimal digits at line 2, column 24"), and the few matchers the grammars use.
//
// A failed element throws Grammar::Fail; an alternative restores the position and tries the
// next choice. Only a prefix of the text needs to match.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Grammar {

class Fail : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The result of a parse: the value, or the failure message.
template <class T>
struct Parsed {
    std::optional<T> value;
    std::string error;
    explicit operator bool() const { return value.has_value(); }
};

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    std::size_t pos() const { return pos_; }
    void reset(std::size_t pos) { pos_ = pos; }
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // Throws Fail naming the labels being parsed, outermost first, and the reason.
    [[noreturn]] void fail(std::string_view reason) const;

    // Runs f inside the element named label.
    template <class F>
    auto element(std::string_view label, F&& f) {
        labels_.push_back(label);
        struct Pop {
            std::vector<std::string_view>& l;
            ~Pop() { l.pop_back(); }
        } pop{labels_};
        return f();
    }

    // The exact text.
    void literal(std::string_view s);
    // As many characters as satisfy pred (possibly none).
    template <class P>
    std::string_view many(P pred) {
        std::size_t start = pos_;
        while (pos_ < text_.size() && pred(text_[pos_]))
            ++pos_;
        return text_.substr(start, pos_ - start);
    }
    // At least one character satisfying pred; what names them in the failure.
    template <class P>
    std::string_view many1(P pred, std::string_view what) {
        auto s = many(pred);
        if (s.empty())
            fail(std::string("expected ") + std::string(what));
        return s;
    }

    // Parses p as often as it matches, each after a separator sep (after the first): a parse
    // of sep and p that fails ends the list where the separator began.
    template <class Sep, class P>
    auto sep_by(Sep sep, P p) {
        std::vector<decltype(p())> out;
        std::size_t start = pos_;
        try {
            out.push_back(p());
        } catch (const Fail&) {
            pos_ = start;
            return out;
        }
        for (;;) {
            std::size_t before = pos_;
            try {
                sep();
                auto v = p();
                out.push_back(std::move(v));
            } catch (const Fail&) {
                pos_ = before;
                return out;
            }
        }
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> labels_;
};

} // namespace Grammar
