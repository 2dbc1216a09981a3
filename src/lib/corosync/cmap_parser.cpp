/*
 * Parses what corosync-cmapctl prints for the keys built here, using Grammar's Cursor: each rule
 * is wrapped in a named element, and parse reads the four totem lines in a fixed order, then the
 * node lines, into a t. A Grammar::Fail becomes an unparsed result carrying the failure text,
 * while a number that does not fit its type raises Conversion_error, which parse does not catch.
 * The accessors read fields of the parsed t, and partial_output_usable decides whether the output
 * of a run that exited 1 can still be parsed.
 */
#include "corosync/cmap_parser.hpp"

#include <charconv>

#include <fmt/format.h>

namespace Cmap_parser {

namespace {

using Grammar::Cursor;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// from_chars must consume the whole text: "12x" or a value past the type's range, such as
// 4294967295 for Int32, raises Conversion_error with a message like Int32.of_string("4294967295").
template <class Int>
Int to_int(std::string_view digits, std::string_view type) {
    Int v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size())
        throw Conversion_error(fmt::format("{}.of_string(\"{}\")", type, digits));
    return v;
}

void eol(Cursor& c) {
    c.element("eol", [&] { c.many([](char ch) { return ch == '\n'; }); });
}
void spaces(Cursor& c) {
    c.element("spaces", [&] { c.many([](char ch) { return ch == ' '; }); });
}
void equals(Cursor& c) {
    c.element("equals", [&] { c.many([](char ch) { return ch == '='; }); });
}
// A value runs to the next blank or line feed, so an address is kept as raw text.
std::string_view token(Cursor& c) {
    return c.element("token", [&] {
        return c.many1([](char ch) { return ch != ' ' && ch != '\n'; },
                       "one or more characters other than blank and line feed");
    });
}
int32_t int32(Cursor& c) {
    auto d = c.element("int", [&] { return c.many1(is_digit, "one or more decimal digits"); });
    return to_int<int32_t>(d, "Int32");
}
int64_t int64(Cursor& c) {
    auto d = c.element("int64", [&] { return c.many1(is_digit, "one or more decimal digits"); });
    return to_int<int64_t>(d, "Int64");
}

// key, spaces, (type), spaces, equals, spaces: what precedes every value.
void typed(Cursor& c, std::string_view type) {
    spaces(c);
    c.literal(type);
    spaces(c);
    equals(c);
    spaces(c);
}

int64_t totem_number(Cursor& c, std::string_view label, std::string_view key,
                     std::string_view type) {
    return c.element(label, [&] {
        c.literal(key);
        typed(c, type);
        return int64(c);
    });
}

// A node is its address line followed by its id line; both carry the node index, and a mismatch
// such as 2 then 3 gives nullopt rather than failing the parse.
std::optional<Cluster_interface::node> node(Cursor& c) {
    return c.element("node", [&]() -> std::optional<Cluster_interface::node> {
        auto [addr_index, addr] = c.element("node_addr", [&] {
            c.literal("nodelist.node.");
            int32_t i = int32(c);
            c.literal(".ring0_addr");
            typed(c, "(str)");
            return std::pair{i, std::string(token(c))};
        });
        eol(c);
        auto [id_index, id] = c.element("node_id", [&] {
            c.literal("nodelist.node.");
            int32_t i = int32(c);
            c.literal(".nodeid");
            typed(c, "(u32)");
            auto text = token(c);
            // The id comes from a token, not from a digit run, so a non-numeric id raises
            // Conversion_error instead of a parse failure.
            return std::pair{i, to_int<int32_t>(text, "Int32")};
        });
        if (addr_index != id_index)
            return std::nullopt;
        return Cluster_interface::node{Cluster_interface::address{addr}, id};
    });
}

} // namespace

// Four totem keys, then an address key and an id key for each index 0 to 15: 4 + 2 * 16 = 36.
std::vector<std::string> keys() {
    std::vector<std::string> k = {"totem.cluster_name", "totem.config_version", "totem.token",
                                  "totem.token_coefficient"};
    for (int i = 0; i < max_nodes; ++i) {
        k.push_back(fmt::format("nodelist.node.{}.ring0_addr", i));
        k.push_back(fmt::format("nodelist.node.{}.nodeid", i));
    }
    return k;
}

Grammar::Parsed<t> parse(std::string_view text) {
    Cursor c(text);
    try {
        t out = c.element("cmap", [&] {
            t r;
            r.cluster_name = c.element("cluster_name", [&] {
                c.literal("totem.cluster_name");
                typed(c, "(str)");
                return std::string(token(c));
            });
            eol(c);
            r.config_version = totem_number(c, "config_version", "totem.config_version", "(u64)");
            eol(c);
            r.token_timeout = totem_number(c, "token_timeout", "totem.token", "(u32)");
            eol(c);
            r.token_coefficient =
                totem_number(c, "token_coefficient", "totem.token_coefficient", "(u32)");
            eol(c);
            r.nodes = c.element("nodes", [&] {
                // Node blocks are joined by a single line feed.
                auto nodes = c.sep_by([&] { c.literal("\n"); }, [&] { return node(c); });
                eol(c);
                return nodes;
            });
            return r;
        });
        return {std::move(out), {}};
    } catch (const Grammar::Fail& f) {
        return {std::nullopt, f.what()};
    }
}

const std::string& cluster_name_of(const t& c) { return c.cluster_name; }

std::vector<Cluster_interface::node> enabled_members_of(const t& c) {
    std::vector<Cluster_interface::node> out;
    // Walks the nodes backwards and drops the nullopt ones: [A, nullopt, B] gives [B, A].
    for (auto it = c.nodes.rbegin(); it != c.nodes.rend(); ++it)
        if (*it)
            out.push_back(**it);
    return out;
}

int64_t config_version_of(const t& c) { return c.config_version; }
int64_t token_timeout_of(const t& c) { return c.token_timeout; }
int64_t token_coefficient_of(const t& c) { return c.token_coefficient; }

bool partial_output_usable(int exit_code, std::string_view standard_error) {
    if (exit_code != 1)
        return false;
    // The tool's one line on standard error, as corosync 3 prints it.
    constexpr std::string_view prefix = "Can't get key ";
    constexpr std::string_view suffix = ". Error CS_ERR_NOT_EXIST";
    constexpr std::string_view node_key = "nodelist.node.";
    auto line = standard_error;
    // Trailing CR and LF are dropped first, so exactly one line of text must remain.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.find('\n') != std::string_view::npos || !line.starts_with(prefix) ||
        !line.ends_with(suffix))
        return false;
    // For "Can't get key nodelist.node.3.ring0_addr. Error CS_ERR_NOT_EXIST\n" the key is
    // nodelist.node.3.ring0_addr: one digit, field .ring0_addr, so the result is true; a totem key
    // or an index without digits gives false.
    auto key = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    if (!key.starts_with(node_key))
        return false;
    auto rest = key.substr(node_key.size());
    std::size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits]))
        ++digits;
    auto field = rest.substr(digits);
    return digits > 0 && (field == ".ring0_addr" || field == ".nodeid");
}

} // namespace Cmap_parser
