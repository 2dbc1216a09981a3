// velkard: the per-host cluster daemon.
#include "entry.hpp"
#include "heap_thread.hpp"

int main(int argc, char** argv) {
    return Main::main(argc, argv, Velkard_heap::start_background_thread);
}
