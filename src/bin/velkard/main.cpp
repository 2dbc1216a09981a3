// velkard: the per-host cluster daemon.
#include "entry.hpp"

int main(int argc, char** argv) { return Main::main(argc, argv); }
