// The JSON writer and reader on texts beyond their first room: strings whose escapes outgrow
// the room the writer takes first, and containers with more items, and deeper nesting, than the
// reader keeps without allocating.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "print.hpp"
#include "rpc/jsonrpc.hpp"

namespace {

using Rpc::Value;

// The string rule spelled out byte by byte: quote and backslash escaped, \b \t \n \f \r by
// letter, every other byte below 32 and 127 as \u00xx, all else as itself.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 32 || c == 127) {
                const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Strings of every length around the writer's first room and its doublings, of bytes that
// write as themselves, as two bytes or as six; the escapes fall at the start, the end and
// everywhere.
std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (size_t n : {0, 1, 7, 8, 9, 200, 1000, 1023, 1024, 1025, 2047, 2049, 5000}) {
        out.push_back(std::string(n, 'a'));
        out.push_back(std::string(n, '\x01'));
        out.push_back(std::string(n, '"'));
        std::string mixed;
        for (size_t i = 0; i < n; ++i)
            mixed += "ab\x7f\n c\\"[i % 8];
        out.push_back(mixed);
        out.push_back(std::string(n, 'a') + '\x1f');
        out.push_back('\x1f' + std::string(n, 'a'));
    }
    return out;
}

TEST(JsonLarge, EscapedStringsOutgrowingTheFirstRoom) {
    for (const std::string& s : texts()) {
        const std::string q = quoted(s);
        SCOPED_TRACE("length " + std::to_string(s.size()));
        EXPECT_EQ(Jsonrpc::to_string(Value::String(s)), q);
        Value items = Value::Enum({Value::Int(1), Value::String(s), Value::String(s)});
        EXPECT_EQ(Jsonrpc::to_string(items), "[1," + q + "," + q + "]");
        Value dict = Value::Dict({{s, Value::String(s)}, {s, Value::Null()}});
        std::string buf = "prefix";
        Jsonrpc::to_buffer(dict, buf);
        EXPECT_EQ(buf, "prefix{" + q + ":" + q + "," + q + ":null}");
        EXPECT_EQ(Jsonrpc::string_of_response(Rpc::success(Value::String(s)), Value::String(s)),
                  "{\"result\":" + q + ",\"error\":null,\"id\":" + q + "}");
        const std::string call = Jsonrpc::string_of_call(Rpc::make_call(s, {Value::String(s)}));
        EXPECT_EQ(call.substr(0, call.find(",\"id\":")),
                  "{\"method\":" + q + ",\"params\":[" + q + "]");
        EXPECT_EQ(Jsonrpc::of_string(Jsonrpc::to_string(dict)), dict);
    }
}

// A dict at each level with items before and after a deeper level, and wide enough that every
// level grows the reader's item stacks while the slot of the level above waits for its value.
Value nested(int depth, int width) {
    Rpc::Pairs pairs;
    for (int i = 0; i < width; ++i)
        pairs.emplace_back("k" + std::to_string(i % 7), Value::Int(i));
    Rpc::List items;
    for (int i = 0; i < width; ++i)
        items.push_back(Value::String(std::string(static_cast<size_t>(i), 'v')));
    if (depth > 0) {
        pairs.emplace_back("deeper", nested(depth - 1, width));
        items.push_back(nested(depth - 1, width / 2 + 1));
    }
    pairs.emplace_back("items", Value::Enum(std::move(items)));
    pairs.emplace_back("after", Value::Bool(true));
    return Value::Dict(std::move(pairs));
}

TEST(JsonLarge, ContainersBeyondTheReadersInlineRoom) {
    for (auto [depth, width] : {std::pair{0, 1000}, {3, 40}, {6, 33}, {12, 5}}) {
        SCOPED_TRACE("depth " + std::to_string(depth) + ", width " + std::to_string(width));
        const Value v = nested(depth, width);
        const std::string text = Jsonrpc::to_string(v);
        EXPECT_EQ(Jsonrpc::of_string(text), v);
        // The same value spread over lines with blanks everywhere reads the same.
        std::string spaced;
        for (char c : text) {
            spaced += c;
            if (c == ',' || c == ':' || c == '[' || c == '{')
                spaced += "\n\t ";
        }
        EXPECT_EQ(Jsonrpc::of_string(spaced), v);
    }
}

// Arrays and objects whose items start at, just before or just after the edges of the reader's
// inline room (32 items) and of its blocks (of 1024 values, or 512 pairs, then each twice the one
// before, six times, and then all of that size; once 4096 items each), and end likewise: each is
// read back whole and in order, with what came before it and what follows. Arrays of numbers
// only, read straight into their vector, and arrays that start with a string, read through the
// item stack.
void json_large_across_edges(size_t before, size_t inner) {
    auto ints = [](size_t n, int64_t from) {
        Rpc::List items;
        for (size_t i = 0; i < n; ++i)
            items.push_back(Value::Int(from + static_cast<int64_t>(i)));
        return items;
    };
    auto mixed = [&ints](size_t n, int64_t from) {
        Rpc::List items = ints(n, from);
        items.insert(items.begin(), Value::String("first"));
        return items;
    };
    SCOPED_TRACE("before " + std::to_string(before) + ", inner " + std::to_string(inner));
    Rpc::List outer = ints(before, 0);
    outer.push_back(Value::Enum(ints(inner, 1000000)));
    Rpc::Pairs pairs;
    for (const Value& x : ints(inner, 5))
        pairs.emplace_back("k", x);
    outer.push_back(Value::Dict(std::move(pairs)));
    outer.push_back(Value::Enum({Value::Enum(ints(inner, 7)), Value::Int(-1)}));
    outer.push_back(Value::Enum(mixed(inner, 9)));
    outer.push_back(Value::Enum({Value::Enum(mixed(inner, 11)), Value::Int(-3)}));
    outer.push_back(Value::Int(-2));
    const Value v = Value::Enum(std::move(outer));
    EXPECT_EQ(Jsonrpc::of_string(Jsonrpc::to_string(v)), v);
}

TEST(JsonLarge, ContainersAcrossTheReadersBlockEdges) {
    for (size_t before : {0,    30,   31,   32,   543,  544,  545,  1055, 1056, 1057, 1567, 1568,
                          1569, 3103, 3104, 3105, 3615, 3616, 3617, 4127, 4128, 7200, 9000})
        for (size_t inner : {0,    1,    2,    95,   96,   97,   511,  512,  513,  1023, 1024,
                             1025, 1535, 1536, 1537, 3071, 3072, 3073, 4095, 4096, 4097, 8193})
            json_large_across_edges(before, inner);
}

// The edges of the largest blocks: from 32288 pairs or 64544 values on, every 32768 pairs or 65536
// values.
TEST(JsonLarge, ContainersAcrossTheLargestBlocksEdges) {
    for (size_t before : {0, 64543, 64544, 130080})
        for (size_t inner : {1, 32287, 32288, 65056})
            json_large_across_edges(before, inner);
}

TEST(JsonLarge, ErrorDeepInsideAWideTextIsReportedAndNothingLeaks) {
    std::string text = Jsonrpc::to_string(nested(4, 40));
    text.insert(text.rfind("true"), "x");
    EXPECT_THROW(Jsonrpc::of_string(text), Jsonrpc::Parse_error);
    EXPECT_THROW(Jsonrpc::response_of_string("{\"result\":" + text + ",\"id\":1}"),
                 Jsonrpc::Parse_error);
}

} // namespace
