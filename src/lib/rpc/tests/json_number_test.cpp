// The JSON reader's numbers wherever a number can stand: alone, in an array of numbers only (read
// straight into its vector), in an array read through the item stack (before and after other
// items), and as a dictionary's value. Each text reads the same everywhere: the same value, or the
// same error at the same byte. The forms read at once (integers of up to 18 digits, short
// decimals) and those read by the general path (19 and 20 digits, long or far exponents, errors)
// sit side by side.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "print.hpp"
#include "rpc/jsonrpc.hpp"

namespace {

using Rpc::Value;

struct Json_number_case {
    std::string text;
    std::optional<Value> value; // read as this; otherwise the error below
    std::string error = {};     // a parse error's message after its place, or "Int64.of_string"
    size_t at = 0;              // the byte of the text a parse error points at, from 0
};

const std::string json_number_overflow = "Int64.of_string";

Value json_number_int(int64_t n) { return Value::Int(n); }
Value json_number_float(double x) { return Value::Float(x); }

std::vector<Json_number_case> json_number_cases() {
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    const double inf = std::numeric_limits<double>::infinity();
    return {
        {"0", json_number_int(0)},
        {"-0", json_number_int(0)},
        {"7", json_number_int(7)},
        {"-7", json_number_int(-7)},
        {"123456789012345678", json_number_int(123456789012345678)},
        {"-999999999999999999", json_number_int(-999999999999999999)},
        {"1000000000000000000", json_number_int(1000000000000000000)},
        {"-1000000000000000000", json_number_int(-1000000000000000000)},
        {"9223372036854775807", json_number_int(max)},
        {"-9223372036854775807", json_number_int(-max)},
        {"-9223372036854775808", json_number_int(min)},
        {"9223372036854775808", std::nullopt, json_number_overflow},
        {"-9223372036854775809", std::nullopt, json_number_overflow},
        {"9999999999999999999", std::nullopt, json_number_overflow},
        {"18446744073709551615", std::nullopt, json_number_overflow},
        {"18446744073709551616", std::nullopt, json_number_overflow},
        {"-18446744073709551616", std::nullopt, json_number_overflow},
        {"123456789012345678901234567890", std::nullopt, json_number_overflow},
        {"0.0", json_number_float(0.0)},
        {"-0.0", json_number_float(-0.0)},
        {"-0e5", json_number_float(-0.0)},
        {"0e0", json_number_float(0.0)},
        {"1.5", json_number_float(1.5)},
        {"-1.5", json_number_float(-1.5)},
        {"0.1", json_number_float(0.1)},
        {"4.35", json_number_float(4.35)},
        {"17.481", json_number_float(17.481)},
        {"1e22", json_number_float(1e22)},
        {"1e23", json_number_float(1e23)},
        {"1e-22", json_number_float(1e-22)},
        {"1e-23", json_number_float(1e-23)},
        {"1.0e+22", json_number_float(1e22)},
        {"-2.5E+3", json_number_float(-2500.0)},
        {"1.5e-7", json_number_float(1.5e-7)},
        {"1e000", json_number_float(1.0)},
        {"1e0001", json_number_float(10.0)},
        {"9007199254740992.0", json_number_float(9007199254740992.0)},
        {"9007199254740993.0", json_number_float(9007199254740992.0)},
        {"9007199254740995.0", json_number_float(9007199254740996.0)},
        {"0.30000000000000004", json_number_float(0.30000000000000004)},
        // Just over 2^53 in all: rounded once, not twice (to the digits, then by the power of ten).
        {"900719925474099.7", json_number_float(900719925474099.7)},
        {"90071992547409.93", json_number_float(90071992547409.93)},
        {"123456789012345678.5", json_number_float(123456789012345678.5)},
        {"1234567890123456789.5", json_number_float(1234567890123456789.5)},
        {"0.0000000000000000001", json_number_float(1e-19)},
        {"12345678901234567890e-10", json_number_float(1234567890.123456789)},
        {"1.7976931348623157e308", json_number_float(1.7976931348623157e308)},
        {"1e309", json_number_float(inf)},
        {"-1e309", json_number_float(-inf)},
        {"4.9e-324", json_number_float(5e-324)},
        {"1e-400", json_number_float(0.0)},
        {"-Infinity", json_number_float(-inf)},
        {"00", std::nullopt, "Leading zero in number", 1},
        {"-01", std::nullopt, "Leading zero in number", 2},
        {"--1", std::nullopt, "Unexpected character '-'", 1},
        {"-.5", std::nullopt, "Unexpected character '.'", 1},
        {"-x", std::nullopt, "Unexpected character 'x'", 1},
        {"1.x", std::nullopt, "Unexpected character 'x'", 2},
        {"1.e5", std::nullopt, "Unexpected character 'e'", 2},
        {"1ex", std::nullopt, "Unexpected character 'x'", 2},
        {"1e+x", std::nullopt, "Unexpected character 'x'", 3},
        {"2.5E-y", std::nullopt, "Unexpected character 'y'", 5},
        {"-Inf0", std::nullopt, "Unexpected character '0'", 4},
    };
}

// Where a number is read, as the text before it, the text after it, and the value it gives.
struct Json_number_place {
    std::string before, after;
    Value (*wrap)(const Value&);
};

std::vector<Json_number_place> json_number_places() {
    return {
        {"", "", [](const Value& v) { return v; }},
        {"[", "]", [](const Value& v) { return Value::Enum({v}); }},
        {"[ 1 ,\n", " , 2 ]",
         [](const Value& v) {
             return Value::Enum({Value::Int(1), v, Value::Int(2)});
         }},
        {"[", ",true,null,\"s\"]",
         [](const Value& v) {
             return Value::Enum({v, Value::Bool(true), Value::Null(), Value::String("s")});
         }},
        {"[\"s\",", ",3]",
         [](const Value& v) {
             return Value::Enum({Value::String("s"), v, Value::Int(3)});
         }},
        {"[[],1,", "]",
         [](const Value& v) {
             return Value::Enum({Value::Enum({}), Value::Int(1), v});
         }},
        {"{\"a\": ", "}",
         [](const Value& v) {
             return Value::Dict({{"a", v}});
         }},
    };
}

TEST(JsonNumber, EveryFormReadsTheSameWherever) {
    for (const Json_number_case& c : json_number_cases()) {
        for (const Json_number_place& place : json_number_places()) {
            const std::string text = place.before + c.text + place.after;
            SCOPED_TRACE(text);
            if (c.value) {
                EXPECT_EQ(Jsonrpc::of_string(text), place.wrap(*c.value));
                continue;
            }
            try {
                Jsonrpc::of_string(text);
                ADD_FAILURE() << "no error";
            } catch (const Jsonrpc::Parse_error& e) {
                // Every place's text before the number is on one line, but for a newline in one.
                const size_t line_start = place.before.rfind('\n');
                const size_t column = line_start == std::string::npos
                                          ? place.before.size()
                                          : place.before.size() - line_start - 1;
                const std::string line = line_start == std::string::npos ? "1" : "2";
                EXPECT_EQ(std::string(e.what()), "Line " + line + ", byte " +
                                                     std::to_string(column + c.at + 1) + ": " +
                                                     c.error);
            } catch (const Rpc::Failure& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

// Floats read at once are the correctly rounded doubles, as the general path gives: the same bits
// as the value read from a longer text that the general path reads (more than 19 digits).
TEST(JsonNumber, ShortDecimalsMatchTheGeneralPathToTheBit) {
    const std::string zeros(20, '0');
    for (int a = 0; a < 2000; a += 7) {
        for (int e = -22; e <= 22; e += 3) {
            const std::string mantissa = std::to_string(a) + "." + std::to_string((a * 37) % 1000);
            const std::string exponent = "e" + std::to_string(e);
            const Value fast = Jsonrpc::of_string(mantissa + exponent);
            const Value general = Jsonrpc::of_string(mantissa + zeros + exponent);
            EXPECT_EQ(std::bit_cast<uint64_t>(fast.as_float()),
                      std::bit_cast<uint64_t>(general.as_float()))
                << mantissa + exponent;
            EXPECT_EQ(Jsonrpc::of_string("[" + mantissa + exponent + "]"), Value::Enum({fast}));
        }
    }
}

} // namespace

namespace {

// Arrays of scalars only (read straight into their vector) and arrays the reader finds are not
// (read through the item stack), well formed or not: commas without items, a missing bracket, a
// wrong one, blanks everywhere.
TEST(JsonNumber, ArraysOfScalarsWellFormedOrNot) {
    struct Case {
        std::string text;
        std::optional<Value> value;
        std::string error = {};
    };
    const Value one = Value::Int(1), two = Value::Int(2);
    const std::vector<Case> cases = {
        {"[1,true,null,false,NaN,-Infinity,2.5]",
         Value::Enum({one, Value::Bool(true), Value::Null(), Value::Bool(false),
                      Value::Float(std::numeric_limits<double>::quiet_NaN()),
                      Value::Float(-std::numeric_limits<double>::infinity()), Value::Float(2.5)})},
        {" [ 1 ,\t2 ,\r\n 1 ] ", Value::Enum({one, two, one})},
        {"[[1,2],[],[2]]",
         Value::Enum({Value::Enum({one, two}), Value::Enum({}), Value::Enum({two})})},
        {"[1,\"]\",2]", Value::Enum({one, Value::String("]"), two})},
        {"[1,,2]", std::nullopt, "Line 1, byte 4: Unexpected character ','"},
        {"[,]", std::nullopt, "Line 1, byte 2: Unexpected character ','"},
        {"[,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,]", std::nullopt,
         "Line 1, byte 2: Unexpected character ','"},
        {"[1,]", std::nullopt, "Line 1, byte 4: Unexpected character ']'"},
        {"[1 2]", std::nullopt, "Line 1, byte 4: Unexpected character '2'"},
        {"[1,2}]", std::nullopt, "Line 1, byte 5: Unexpected character '}'"},
        {"[1,2", std::nullopt, "Line 1, byte 5: Unexpected end of input"},
        {"[1,tru]", std::nullopt, "Line 1, byte 7: Unexpected character ']'"},
        {"[1,x]", std::nullopt, "Line 1, byte 4: Unexpected character 'x'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.value) {
            EXPECT_EQ(Jsonrpc::of_string(c.text), *c.value);
            continue;
        }
        try {
            Jsonrpc::of_string(c.text);
            ADD_FAILURE() << "no error";
        } catch (const Jsonrpc::Parse_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

} // namespace
