/*
 * Turns an RPC value into indented text in three passes: to_t maps the value to a tree of items,
 * flatten merges each run of neighbouring lines into one line without changing the nesting, and pp
 * renders the tree with four blanks per level. The passes share nothing but the item tree they
 * hand on, so each can be run and checked alone, and to_string only chains them.
 */
#include "cli/text_tree.hpp"

#include <cstdio>

namespace Text_tree {

// Each char is cast to unsigned char first, so bytes of 128 and above reach the numeric branch as
// 128..255 and not as negative values: 0xC3 becomes "\195". Eight bytes hold the backslash, three
// digits and the terminator.
std::string escaped(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\b':
            out += "\\b";
            break;
        default:
            // Printable ASCII is copied as it is; '"' and '\' never get here because their cases
            // come first.
            if (c >= 32 && c <= 126) {
                out += ch;
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
                out += buf;
            }
        }
    }
    return out;
}

t to_t(const Rpc::Value& v) {
    using K = Rpc::Value::Kind;
    switch (v.kind()) {
    case K::Int:
        return {Item::Line(std::to_string(v.as_int()))};
    case K::Int32:
        return {Item::Line(std::to_string(v.as_int32()))};
    case K::Bool:
        return {Item::Line(v.as_bool() ? "true" : "false")};
    case K::Float: {
        char buf[64];
        // %g keeps six significant digits and switches to exponent form for large or small values:
        // 0.5 prints "0.5", 1e20 prints "1e+20".
        std::snprintf(buf, sizeof buf, "%g", v.as_float());
        return {Item::Line(buf)};
    }
    case K::String:
        return {Item::Line(escaped(v.as_string()))};
    case K::DateTime:
        // Date-times are copied without escaping, so a quote in one stays bare.
        return {Item::Line(v.as_datetime())};
    case K::Null:
        // Null yields no items; inside a dictionary its "key: " line then joins the next entry, as
        // in "k:  l:  []".
        return {};
    case K::Enum: {
        // An empty list or dictionary is a single line, so flatten keeps it on the line of its
        // key.
        if (v.as_enum().empty())
            return {Item::Line("[]")};
        t inner;
        for (const auto& x : v.as_enum())
            for (auto& i : to_t(x))
                inner.push_back(std::move(i));
        return {Item::Line("["), Item::Block(std::move(inner)), Item::Line("]")};
    }
    case K::Dict: {
        if (v.as_dict().empty())
            return {Item::Line("{}")};
        t inner;
        for (const auto& [k, x] : v.as_dict()) {
            // The key line ends in a blank and flatten adds one more when it joins the value,
            // which gives the two blanks of "key:  value".
            inner.push_back(Item::Line(k + ": "));
            for (auto& i : to_t(x))
                inner.push_back(std::move(i));
        }
        return {Item::Line("{"), Item::Block(std::move(inner)), Item::Line("}")};
    }
    }
    return {};
}

// acc collects the text of the current run of lines. A block flushes it and is flattened
// recursively, and lines after the block start a new run, which is how "} d:  x" shares a line. An
// empty line that would start a run adds nothing, so an empty string alone prints nothing.
t flatten(const t& items) {
    t out;
    std::string acc;
    for (const auto& i : items) {
        if (i.is_line()) {
            if (!acc.empty())
                acc += ' ';
            acc += i.line();
        } else {
            if (!acc.empty())
                out.push_back(Item::Line(std::move(acc)));
            // The string is cleared after the move because a moved-from string has an unspecified
            // value.
            acc.clear();
            out.push_back(Item::Block(flatten(i.block())));
        }
    }
    if (!acc.empty())
        out.push_back(Item::Line(std::move(acc)));
    return out;
}

namespace {

// first is shared across the whole recursion, so a newline goes before every line except the very
// first of the output, at any depth. A block prints no line of its own, so an empty block adds
// nothing.
void render(const t& items, const std::string& indent, std::string& out, bool& first) {
    for (const auto& i : items) {
        if (i.is_line()) {
            if (!first)
                out += '\n';
            first = false;
            out += indent;
            out += i.line();
        } else {
            render(i.block(), indent + "    ", out, first);
        }
    }
}

} // namespace

std::string pp(const t& items) {
    std::string out;
    bool first = true;
    render(items, "", out, first);
    return out;
}

std::string to_string(const Rpc::Value& v) { return pp(flatten(to_t(v))); }

} // namespace Text_tree
