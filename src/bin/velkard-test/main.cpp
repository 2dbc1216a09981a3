// velkard-test: a lab of simulated cluster hosts, driven through the test API.
#include "entry.hpp"

int main(int argc, char** argv) { return Faketest::main(argc, argv); }
