// brask: see brask.hpp.
#include <iostream>
#include <string>
#include <vector>

#include "brask.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    return Main::run(words, std::cout, std::cerr);
}
