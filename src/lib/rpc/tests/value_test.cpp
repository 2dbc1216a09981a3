// Rpc::Value's own semantics: copies, moves and assignments between every pair of kinds, and the
// accessors' failure on the wrong kind.
#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "print.hpp"
#include "rpc/rpc.hpp"

namespace {

using Rpc::Value;
using Kind = Value::Kind;

// One value of every kind; the texts and containers are long enough to live on the heap.
std::vector<Value> value_samples() {
    const std::string long_text(40, 'x');
    return {
        Value::Int(-5),
        Value::Int32(7),
        Value::Bool(true),
        Value::Float(-0.0),
        Value::String(long_text),
        Value::DateTime("19700101T00:00:00Z" + long_text),
        Value::Enum({Value::String(long_text), Value::Enum({Value::Int(1)}), Value::Null()}),
        Value::Dict({{long_text, Value::Dict({{"a", Value::Int(1)}})}, {"a", Value::Float(1.5)}}),
        Value::Null(),
    };
}

// What a value moved from holds: a text kind keeps its kind with an empty text, a container
// becomes Null, a scalar is unchanged.
Value moved_from(const Value& v) {
    switch (v.kind()) {
    case Kind::String:
        return Value::String("");
    case Kind::DateTime:
        return Value::DateTime("");
    case Kind::Enum:
    case Kind::Dict:
        return Value::Null();
    default:
        return v;
    }
}

TEST(Value, CopyAndMoveConstruction) {
    for (const Value& original : value_samples()) {
        Value source = original;
        EXPECT_EQ(source, original) << Rpc::to_string(original);
        Value copy(source);
        EXPECT_EQ(copy, original);
        EXPECT_EQ(source, original) << "a copy leaves its source alone";
        Value moved(std::move(source));
        EXPECT_EQ(moved, original);
        EXPECT_EQ(source, moved_from(original)) << Rpc::to_string(original);
    }
}

TEST(Value, AssignmentBetweenEveryPairOfKinds) {
    for (const Value& from : value_samples())
        for (const Value& to : value_samples()) {
            const std::string what = Rpc::to_string(to) + " <- " + Rpc::to_string(from);
            Value target = to;
            Value source = from;
            target = source;
            EXPECT_EQ(target, from) << what;
            EXPECT_EQ(source, from) << what;

            Value moved_target = to;
            moved_target = std::move(source);
            EXPECT_EQ(moved_target, from) << what;
            EXPECT_EQ(source, moved_from(from)) << what;
        }
}

TEST(Value, SelfAssignmentKeepsTheValue) {
    for (const Value& original : value_samples()) {
        Value v = original;
        Value& same = v;
        v = same;
        EXPECT_EQ(v, original);
        v = std::move(same);
        EXPECT_EQ(v, original);
    }
}

TEST(Value, ItemsAssignedFromTheirOwnContainer) {
    // The assigned value lives inside the target: it must be taken out before the target's
    // payload goes.
    Value v = Value::Enum({Value::Dict({{"k", Value::String(std::string(40, 'y'))}})});
    Value inner = v.as_enum()[0];
    v = v.as_enum()[0];
    EXPECT_EQ(v, inner);
}

TEST(Value, AccessorOfAnotherKindThrows) {
    const Value i = Value::Int(1);
    EXPECT_THROW((void)i.as_string(), std::bad_variant_access);
    EXPECT_THROW((void)i.as_int32(), std::bad_variant_access);
    EXPECT_THROW((void)Value::String("x").as_datetime(), std::bad_variant_access);
    EXPECT_THROW((void)Value::Null().as_dict(), std::bad_variant_access);
    EXPECT_THROW((void)Value::Dict({}).as_enum(), std::bad_variant_access);
    EXPECT_THROW((void)Value::DateTime("d").take_string(), std::bad_variant_access);
    EXPECT_EQ(Value::String("abc").take_string(), "abc");
}

} // namespace
