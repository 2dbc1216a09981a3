// End-to-end harness: runs velkard-test and brask as real processes and talks to the test
// daemon over HTTP on 127.0.0.1:8900, the port it always serves.
//
// - enter_private_network(): called once at the start of the test program (before any thread
//   exists) so that port 8900 belongs to this program alone; when that is not allowed the tests
//   share the machine's loopback and rely on ctest's "port8900" resource lock.
// - Test_daemon: velkard-test with the given arguments, ready once this very process listens on
//   the port; stop() sends SIGTERM and gives the exit status.
// - Answer: one test API call's JSON-RPC answer, read as the typed state or as the error object.
// - Brask: brask with a stand-in `systemctl` (an inactive, disabled unit) first on its PATH.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/test_api.hpp"
#include "rpc/rpc.hpp"
#include "service/http_fd.hpp"
#include "test_support/child_process.hpp"
#include "test_support/temp_dir.hpp"

namespace E2e {

using namespace std::chrono_literals;

// The last `n` lines of a text.
std::string tail(std::string_view text, std::size_t n);
// The text with every line longer than `width` cut there (and "..." added).
std::string clipped(std::string_view text, std::size_t width = 240);

using Child_process::Process;

// Puts this process in a network namespace of its own with its loopback up. Gives false (and
// changes nothing) when the system refuses.
bool enter_private_network();

// Whether the process `pid` has a socket listening on 127.0.0.1:`port` (read from /proc).
bool listens_on(pid_t pid, unsigned port);

// One HTTP/1.1 exchange with 127.0.0.1:`port`, bounded by `limit` for each read and write.
Posix_http_io::response http_exchange(unsigned port, const std::string& method,
                                      const std::string& target, const std::string& body,
                                      std::chrono::seconds limit);

// A test API call's answer: the JSON-RPC response object as it came.
struct Answer {
    Rpc::Value json;      // the whole response object
    bool success = false; // "result" present
    std::string error;    // the error object's "message" on failure
    // The state of a successful call; a failed call throws std::runtime_error with its message.
    Test_interface::state state() const;
};

// Reads a JSON-RPC version-2 response text; throws std::runtime_error when it is none.
Answer answer_of_string(std::string_view body);
// Reads a `state` in its JSON form (as brask --json prints it); throws std::runtime_error.
Test_interface::state state_of_json(std::string_view text);

class Test_daemon {
public:
    static constexpr unsigned port = 8900;

    // Starts velkard-test with `args` and waits until it listens (bounded). When the port is
    // taken by another program it retries until `limit`. Throws std::runtime_error (with the
    // daemon's last error lines) when it cannot get ready.
    explicit Test_daemon(std::vector<std::string> args, std::chrono::seconds limit = 60s);
    ~Test_daemon();
    Test_daemon(const Test_daemon&) = delete;
    Test_daemon& operator=(const Test_daemon&) = delete;

    // SIGTERM, then the exit status; nothing when it did not end within `limit`.
    std::optional<int> stop(std::chrono::seconds limit = 30s);

    std::string out() const;
    std::string err() const;

    // The two test API methods, posted as JSON-RPC version 1; each call bounded by `limit`.
    Answer run(const Test_interface::run& batch, std::chrono::seconds limit = 120s);
    Answer execute(const Test_interface::node_operation& op, std::chrono::seconds limit = 120s);
    // Any body posted to "/"; the raw HTTP response.
    Posix_http_io::response post(const std::string& body, std::chrono::seconds limit = 120s);

private:
    cluster_test::TempDir dir_;
    std::optional<Process> proc_;
};

struct Brask_result {
    int status = -1; // exit status; -1 when it had to be killed at its limit
    std::string out;
    std::string err;
};

class Brask {
public:
    Brask();
    // brask with these words, standard input from /dev/null, bounded by `limit`.
    Brask_result run(const std::vector<std::string>& words, std::chrono::seconds limit = 120s);
    // brask SUB-COMMAND ARGUMENT --url http://127.0.0.1:8900/ --json.
    Brask_result call_json(const std::string& sub_command, const std::string& json_argument,
                           std::chrono::seconds limit = 120s);

private:
    cluster_test::TempDir dir_;
    int runs_ = 0;
};

} // namespace E2e
