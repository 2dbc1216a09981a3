/*
 * Parses the corosync.conf text into the totem block's key/value pairs and one pair list per node
 * block, using the Grammar cursor's named elements, then reads typed values back from that result.
 * parse runs the grammar top-down: the totem block, line ends, then the nodelist block whose items
 * are themselves node blocks. A Grammar::Fail becomes an empty result carrying its message. The
 * accessors work on the t that parse returns: they look a key up with first and convert numbers
 * with to_int.
 */
#include "corosync/corosync_conf_parser.hpp"

#include <charconv>

#include <fmt/format.h>

namespace Corosync_conf_parser {

namespace {

using Grammar::Cursor;

bool is_eol(char c) { return c == '\n' || c == '\r'; }

void eol(Cursor& c) {
    c.element("eol", [&] { c.many1(is_eol, "one or more line ends"); });
}
void spaces(Cursor& c) {
    c.element("spaces", [&] { c.many([](char ch) { return ch == ' '; }); });
}
// The token stops at a colon, so a pair needs the colon right after the key; a carriage return or
// tab is kept inside the token.
std::string token(Cursor& c) {
    return std::string(c.element("token", [&] {
        return c.many1([](char ch) { return ch != '\n' && ch != ' ' && ch != ':'; },
                       "one or more characters other than line feed, blank and colon");
    }));
}
void open_br(Cursor& c) {
    c.element("open_br", [&] { c.many1([](char ch) { return ch == '{'; }, "\"{\""); });
}
void close_br(Cursor& c) {
    c.element("close_br", [&] { c.many1([](char ch) { return ch == '}'; }, "\"}\""); });
}

std::pair<std::string, std::string> pair(Cursor& c) {
    return c.element("pair", [&] {
        spaces(c);
        auto key = token(c);
        c.literal(":");
        spaces(c);
        // The value runs up to the line end with nothing trimmed, so trailing blanks stay in it;
        // it may also be empty.
        auto value = c.many([](char ch) { return !is_eol(ch); });
        return std::pair{std::move(key), std::string(value)};
    });
}

void single_lf(Cursor& c) { c.literal("\n"); }

// spaces, name, spaces, "{", eol, items separated by single line feeds, eol, spaces, "}".
template <class Item>
auto block(Cursor& c, std::string_view name, Item item) {
    return c.element(name, [&] {
        spaces(c);
        c.literal(name);
        spaces(c);
        open_br(c);
        eol(c);
        // Items are split by exactly one line feed, and the block's closing eol takes the line
        // ends after the last item.
        auto items = c.sep_by([&] { single_lf(c); }, item);
        eol(c);
        spaces(c);
        close_br(c);
        return items;
    });
}

// Returns the value of the first pair with this key in file order; later duplicates are ignored.
const std::string& first(const pairs& ps, std::string_view key) {
    for (const auto& [k, v] : ps)
        if (k == key)
            return v;
    throw Not_found(std::string(key));
}

template <class Int>
Int to_int(const std::string& text, std::string_view type) {
    std::string_view s = text;
    // An optional sign, then decimal digits.
    if (s.starts_with('+'))
        s.remove_prefix(1);
    Int v = 0;
    // from_chars reads a leading minus itself, so "+-5" is rejected explicitly because it would
    // parse as -5 once the plus is dropped. Out-of-range values set ec and are rejected. Example:
    // "+12" gives 12, while "12 " fails because its trailing blank is left unread.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() ||
        (text.starts_with('+') && text.size() > 1 && text[1] == '-'))
        throw Conversion_error(fmt::format("{}.of_string(\"{}\")", type, text));
    return v;
}

} // namespace

Not_found::Not_found(const std::string& key)
    : std::runtime_error(fmt::format("Not_found(\"{}\")", key)) {}

Grammar::Parsed<t> parse(std::string_view text) {
    Cursor c(text);
    try {
        t out = c.element("corosync.conf", [&] {
            t r;
            r.totem = block(c, "totem", [&] { return pair(c); });
            eol(c);
            r.nodes =
                block(c, "nodelist", [&] { return block(c, "node", [&] { return pair(c); }); });
            return r;
        });
        return {std::move(out), {}};
    } catch (const Grammar::Fail& f) {
        return {std::nullopt, f.what()};
    }
}

const std::string& cluster_name_of(const t& c) { return first(c.totem, "cluster_name"); }

std::vector<Cluster_interface::node> enabled_members_of(const t& c) {
    std::vector<Cluster_interface::node> out;
    out.reserve(c.nodes.size());
    for (const auto& n : c.nodes) {
        Cluster_interface::node m;
        m.addr.ipv4 = first(n, "ring0_addr");
        // A node missing ring0_addr or nodeid raises Not_found, and no list is returned.
        m.id = to_int<int32_t>(first(n, "nodeid"), "Int32");
        out.push_back(std::move(m));
    }
    return out;
}

int64_t config_version_of(const t& c) {
    return to_int<int64_t>(first(c.totem, "config_version"), "Int64");
}
int64_t token_timeout_of(const t& c) { return to_int<int64_t>(first(c.totem, "token"), "Int64"); }
int64_t token_coefficient_of(const t& c) {
    return to_int<int64_t>(first(c.totem, "token_coefficient"), "Int64");
}

} // namespace Corosync_conf_parser
