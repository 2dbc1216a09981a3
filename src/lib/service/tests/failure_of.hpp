// Test helper: runs a function and returns the message of the exception it throws, or
// "no failure" when it returns normally.
#pragma once

#include <exception>
#include <functional>
#include <string>

inline std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}
