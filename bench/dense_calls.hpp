// Calls dense with values, for the reader's benchmarks: a host-to-host call whose token is a JSON
// array of many small values (the most values per byte a reader can be sent), and a realistic
// configuration call, each of a given size.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rpc/jsonrpc.hpp"

namespace Dense_calls {

using Rpc::Value;

struct Shape {
    const char* name;
    std::string text;
    std::size_t values = 0;
};

// A JSON array of items (item(i) the i-th), as many as fit in `room` bytes, blank-padded to
// `room`; and how many items it holds.
inline std::pair<std::string, std::size_t>
padded_array(std::size_t room, const std::function<std::string(std::size_t)>& item) {
    std::string array = "[";
    std::size_t n = 0;
    for (;;) {
        std::string x = item(n);
        if (array.size() + (n ? 1 : 0) + x.size() + 1 > room)
            break;
        if (n)
            array += ',';
        array += x;
        ++n;
    }
    array += ']';
    array.append(room - array.size(), ' ');
    return {std::move(array), n};
}

// A host-to-host call with named arguments whose token is a JSON array of items (item(i) the
// i-th), blank-padded to `size` bytes.
inline Shape dense(const char* name, std::size_t size,
                   const std::function<std::string(std::size_t)>& item) {
    const std::string head = R"({"jsonrpc":"2.0","method":"ping","params":[{"dbg":"t","token":)";
    const std::string tail = R"(}],"id":1})";
    auto [array, n] = padded_array(size - head.size() - tail.size(), item);
    return Shape{name, head + array + tail, n};
}

inline Rpc::Value address(int host) {
    return Value::Enum({Value::String("IPv4"), Value::String("10.20." + std::to_string(host / 256) +
                                                             "." + std::to_string(host % 256))});
}

// A "config-validate"-like call carrying a configuration with as many members as fit in `size`.
inline Shape realistic(std::size_t size) {
    auto text_of = [](int members) {
        Rpc::List nodes;
        for (int i = 1; i <= members; ++i)
            nodes.push_back(Value::Dict({{"id", Value::Int(i)}, {"addr", address(i)}}));
        Value config = Value::Dict({
            {"cluster_token_coefficient_ms", Value::Int(650)},
            {"cluster_token_timeout_ms", Value::Int(20000)},
            {"config_version", Value::Int(18)},
            {"authkey",
             Value::String("9f2c4be1d03a7781c5e6f0a4b2d98e315c07a9e2f4b81d36a0e7c5f9b2d4e813")},
            {"enabled_members", Value::Enum(std::move(nodes))},
            {"cluster_name", Value::String("velkard-bench-cluster")},
        });
        return Jsonrpc::string_of_call(Rpc::make_call(
            "config-validate",
            {Value::Dict({{"config", std::move(config)},
                          {"token", Value::String("a1b2c3d4-e5f6-4711-8899-aabbccddeeff")}})}));
    };
    int n = 1;
    while (text_of(n + 1).size() <= size)
        ++n;
    std::string text = text_of(n);
    return Shape{"realistic call", text, static_cast<std::size_t>(n) * 6};
}

// Every shape, each `size` bytes long (the realistic call at most).
inline std::vector<Shape> shapes(std::size_t call_size) {
    std::vector<Shape> s;
    s.push_back(dense("32K ints", call_size, [](std::size_t) { return std::string("0"); }));
    s.push_back(dense("ints", call_size,
                      [](std::size_t i) { return std::to_string((i * 7919) % 100000); }));
    s.push_back(dense("floats", call_size, [](std::size_t i) {
        return std::to_string(i % 100) + "." + std::to_string((i * 37) % 1000);
    }));
    s.push_back(dense("empty objects", call_size, [](std::size_t) { return std::string("{}"); }));
    s.push_back(dense("empty arrays", call_size, [](std::size_t) { return std::string("[]"); }));
    s.push_back(dense("empty strings", call_size, [](std::size_t) { return std::string("\"\""); }));
    s.push_back(realistic(call_size));
    return s;
}

} // namespace Dense_calls
