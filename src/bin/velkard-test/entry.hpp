// The program entry of velkard-test: reads the command line, builds the in-process back end with
// N simulated hosts ("cluster1" to "clusterN", all powered off), the lab and the test driver, and
// serves the test API on 127.0.0.1:8900 until SIGTERM.
//
// Exit statuses: 0 after SIGTERM, help or --version; 2 for a command line it cannot use
// ("Exiting with error"), a failure while building the lab (its text on standard error) or a
// failure to listen ("Caught: <text>" logged). A failure of work that nobody waits for is written
// to standard error as "Asynchronous exception: <text>" (no line end) and the program goes on.
#pragma once

namespace Faketest {

int main(int argc, char** argv);

} // namespace Faketest
