// velkard as a process: options and exit statuses, the HTTPS routing table and TLS versions
// (checked with the openssl program), the id-0 answers on HTTPS and on the queue, the signal
// rules and the self-test.

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon_process.hpp"
#include "interfaces/cluster_interface.hpp"
#include "quebus/protocol_async.hpp"

namespace velkard_test {
namespace {

namespace asio = boost::asio;

// Each field is filled by shell(): status is the exit status, or -1 when the command did not exit
// normally (e.g. killed by a signal), so a check against 0 fails then.
struct Ran {
    int status;
    std::string out;
};

// Runs a shell command; its status and standard output (standard error joined unless the
// command redirects it).
Ran shell(const std::string& cmd, bool join_stderr = true) {
    // The redirection is appended at the end, so a command that already sends standard error
    // elsewhere must pass false; otherwise this later "2>&1" would put that error text back into
    // `out`.
    std::string full = join_stderr ? cmd + " 2>&1" : cmd;
    // The deleter closes the stream if reading throws; on the normal path the pointer is released
    // below so pclose runs once, by hand, to get the wait status.
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(full.c_str(), "r"), ::pclose);
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    // Reads in 4096-byte pieces until fread returns 0, i.e. the command closed its output (end of
    // file or a read error).
    while ((n = std::fread(buf.data(), 1, buf.size(), p.get())) > 0)
        out.append(buf.data(), n);
    // release() leaves the unique_ptr empty, so its deleter does not close the stream a second
    // time.
    int st = ::pclose(p.release());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// One raw HTTP/1.1 exchange over TLS 1.2 through the openssl program; what the server sent.
std::string https_raw(int port, const std::string& request, const std::string& folder) {
    // The request goes through a file in `folder` that each call overwrites, so calls sharing a
    // folder must not overlap.
    std::string req_file = folder + "/request";
    std::ofstream(req_file, std::ios::binary) << request;
    // -quiet leaves out the session report, -ign_eof keeps reading after the request file ends
    // until the server closes, and openssl's own errors are discarded; so `out` is only the
    // server's bytes, and "" means it sent nothing.
    auto r = shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                       " -tls1_2 -quiet -ign_eof < " + req_file + " 2>/dev/null",
                   false);
    return r.out;
}

// Content-Length is the body's byte count (a 10-byte body gives "Content-Length: 10");
// "Connection: close" makes the server end the exchange so that openssl returns.
std::string post(const std::string& target, const std::string& body) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The body of an HTTP response text (after the blank line).
std::string body_of(const std::string& response) {
    // Splits at the first blank line; +4 skips the "\r\n\r\n". With no blank line (e.g. no answer)
    // the body is "".
    auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// The call's id is 7, but every expected reply has id 0.
const std::string diagnostics_call = R"({"method":"diagnostics","params":[{"dbg":"t"}],"id":7})";
// A call no API has, answered without touching the engine.
const std::string unknown_call = R"({"method":"no-such-method","params":[],"id":7})";
// Compared whole: the error pair and id 0, though the call's id was 7.
const std::string unknown_reply =
    R"x({"result":null,"error":["InternalError","Idl.UnknownMethod(\"no-such-method\")"],"id":0})x";
// A reply in the version-1 form with id 0: a success.
const std::regex success_v1(R"(^\{"result":\{.*\},"error":null,"id":0\}$)");

// ---- options ------------------------------------------------------------------------------------

TEST(VelkardOptions, BadValuesExitOneWithTheirError) {
    // Each case gets its own Host and runs without a broker, so only option handling can end the
    // daemon.
    struct Case {
        std::vector<std::string> args;
        std::string error_fragment;
    };
    // A port that is not a number, one above 65535, and an option the daemon does not know.
    for (const Case& c : std::vector<Case>{{{"--remote_port", "eighty"}, "Error: "},
                                           {{"--local_port", "70000"}, "Error: local_port"},
                                           {{"--no-such-option"}, "Error: "}}) {
        Host h;
        h.start(c.args);
        // args[0] names the failing case in the message.
        EXPECT_EQ(h.daemon->wait(), 1) << c.args[0];
        EXPECT_NE(h.err().find(c.error_fragment), std::string::npos) << h.err();
        EXPECT_FALSE(std::filesystem::exists(h.db)) << "no store before the options are good";
    }
}

// Unlike bad option values (status 1), an unusable cipher ends the daemon with status 2 and a
// fatal-exception line.
TEST(VelkardOptions, AnInvalidCipherExitsTwo) {
    Host h;
    h.start({"--openssl-cipher", "NO-SUCH-CIPHER"});
    EXPECT_EQ(h.daemon->wait(), 2);
    EXPECT_NE(h.err().find("Fatal error: exception"), std::string::npos) << h.err();
}

// The fixture passes --boot_path before any extra options; the config file's boot_path must still
// decide where the boot record is written.
TEST(VelkardOptions, AFileValueWinsOverTheCommandLine) {
    Host h;
    std::string other_boot = h.root + "/boot-from-file";
    std::ofstream(h.root + "/velkard.conf") << "boot_path=" << other_boot << "\n";
    h.start_broker();
    h.start({});
    // The daemon wrote its boot record to the file's path; the command-line path (checked by
    // booted()) stays empty.
    ASSERT_TRUE(eventually([&] { return !slurp(other_boot).empty(); }));
    EXPECT_FALSE(h.booted());
    EXPECT_TRUE(std::regex_match(queue_call(h.socket, diagnostics_call), success_v1));
    h.daemon->signal(SIGTERM);
    EXPECT_EQ(h.daemon->wait(), 0);
}

// ---- HTTPS
// ----------------------------------------------------------------------------------------

class VelkardHttps : public ::testing::Test {
protected:
    // The broker starts first so the daemon can connect; the test is ready once a TLS 1.2
    // handshake with openssl succeeds (status 0).
    void SetUp() override {
        h.start_broker();
        port = free_port();
        h.start({"--local_port", std::to_string(port)});
        ASSERT_TRUE(eventually([&] {
            return shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                         " -tls1_2 < /dev/null")
                       .status == 0;
        })) << h.err();
    }
    // Every test ends with SIGTERM and expects status 0, so unanswered or failed requests must not
    // have hurt the process.
    void TearDown() override {
        h.daemon->signal(SIGTERM);
        EXPECT_EQ(h.daemon->wait(), 0);
    }
    Host h;
    int port = 0;
};

TEST_F(VelkardHttps, RoutingTable) {
    const std::string not_allowed = "<html><h1>Not allowed</h1></html>";
    struct Case {
        std::string request;
        std::optional<std::string> status_line; // nothing: no answer at all
        std::optional<std::string> body;
    };
    // A request with no body and no Content-Length.
    auto bare = [](const std::string& method, const std::string& target) {
        return method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    };
    // Only POST to "/" (a query string allowed) with a JSON-RPC body gets 200; GET and PUT get 405
    // with the fixed page; DELETE, HEAD, POST to another path and a non-JSON-RPC body get no bytes
    // at all.
    std::vector<Case> cases{
        {bare("GET", "/"), "HTTP/1.1 405", not_allowed},
        {bare("GET", "/anything"), "HTTP/1.1 405", not_allowed},
        {post("/", "").replace(0, 4, "PUT"), "HTTP/1.1 405", not_allowed},
        {bare("DELETE", "/"), std::nullopt, std::nullopt},
        {bare("HEAD", "/"), std::nullopt, std::nullopt},
        {post("/x", diagnostics_call), std::nullopt, std::nullopt},
        {post("/", "this is not JSON-RPC"), std::nullopt, std::nullopt},
        {post("/", diagnostics_call), "HTTP/1.1 200", std::nullopt},
        {post("/?q=1", diagnostics_call), "HTTP/1.1 200", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string got = https_raw(port, c.request, h.root);
        // The request line, used only to name the case in failure messages.
        std::string first = c.request.substr(0, c.request.find('\r'));
        if (!c.status_line) {
            EXPECT_EQ(got, "") << first;
            continue;
        }
        // rfind with position 0 equals 0 only when `got` starts with the status line.
        EXPECT_EQ(got.rfind(*c.status_line, 0), 0u) << first << ": " << got;
        if (c.body)
            EXPECT_EQ(body_of(got), *c.body) << first;
        else
            EXPECT_TRUE(std::regex_match(body_of(got), success_v1)) << first << ": " << got;
    }
    // The listener kept serving after the unanswered requests.
    EXPECT_TRUE(std::regex_match(body_of(https_raw(port, post("/", diagnostics_call), h.root)),
                                 success_v1));
}

// Whatever the call's id (number, string) and even with "jsonrpc":"2.0", both the HTTPS listener
// and the queue answer in the version-1 form, with no jsonrpc field and id 0.
TEST_F(VelkardHttps, AnswersCarryIdZeroInTheVersionOneForm) {
    struct Case {
        std::string request;
        std::string expected; // the whole body; "" for a success checked by shape
    };
    std::vector<Case> cases{
        {diagnostics_call, ""},
        {R"({"method":"diagnostics","params":[{"dbg":"t"}],"id":"a string"})", ""},
        {R"({"jsonrpc":"2.0","method":"diagnostics","params":[{"dbg":"t"}],"id":99})", ""},
        {unknown_call, unknown_reply},
        {R"({"jsonrpc":"2.0","method":"no-such-method","params":[],"id":"x"})", unknown_reply},
    };
    for (const auto& c : cases) {
        std::string over_https = body_of(https_raw(port, post("/", c.request), h.root));
        std::string over_queue = queue_call(h.socket, c.request);
        // The same expectation holds for both transports.
        for (const std::string& got : {over_https, over_queue}) {
            if (c.expected.empty())
                EXPECT_TRUE(std::regex_match(got, success_v1)) << c.request << " -> " << got;
            else
                EXPECT_EQ(got, c.expected) << c.request;
        }
    }
}

// openssl exits non-zero when the handshake fails. The TLS 1.1 case lowers the client's own
// security level so that the refusal can only come from the server.
TEST_F(VelkardHttps, SpeaksTlsOneTwoOnly) {
    struct Case {
        std::string flags;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{{"-tls1_2", true},
                                           {"-tls1_3", false},
                                           {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false}}) {
        auto r = shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
                       c.flags + " < /dev/null");
        EXPECT_EQ(r.status == 0, c.accepted) << c.flags << "\n" << r.out;
        // s_client reports the negotiated protocol in this line (with two spaces).
        if (c.accepted)
            EXPECT_NE(r.out.find("Protocol  : TLSv1.2"), std::string::npos) << r.out;
    }
}

TEST_F(VelkardHttps, LocalListenerIsOnLoopbackOnly) {
    auto r = shell("ss -Htln 'sport = :" + std::to_string(port) + "'");
    EXPECT_NE(r.out.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("0.0.0.0:" + std::to_string(port)), std::string::npos) << r.out;
}

// ---- signals
// --------------------------------------------------------------------------------------

TEST(VelkardSignals, SigtermBeforeTheQueueConnectsDoesNotEndIt) {
    // No broker yet, so the daemon boots without a queue connection.
    Host h;
    h.start({});
    // Per the fixture, a written boot record means the signal handlers are installed, so the
    // SIGTERM below is handled and not fatal by default.
    ASSERT_TRUE(eventually([&] { return h.booted(); })) << h.err();
    h.daemon->signal(SIGTERM);
    // Only now is there a broker: the daemon connects and answers, so the signal did not end it.
    h.start_broker();
    // An answer through the new broker shows the daemon outlived the signal and then connected.
    EXPECT_TRUE(std::regex_match(queue_call(h.socket, diagnostics_call), success_v1));
    EXPECT_TRUE(h.daemon->running());
    h.daemon->signal(SIGTERM);
    EXPECT_EQ(h.daemon->wait(), 0);
}

// Each signal sequence runs on a fresh Host; standard error must stay empty, also after a second
// SIGTERM.
TEST(VelkardSignals, SigtermOrSigintOnceConnectedExitsZeroAndASecondDoesNoHarm) {
    for (std::vector<int> signals : {std::vector<int>{SIGTERM}, {SIGINT}, {SIGTERM, SIGTERM}}) {
        Host h;
        h.start_broker();
        h.start({});
        // This answer proves the queue is connected before any signal is sent.
        ASSERT_TRUE(std::regex_match(queue_call(h.socket, diagnostics_call), success_v1));
        for (int s : signals)
            h.daemon->signal(s);
        EXPECT_EQ(h.daemon->wait(), 0) << h.err();
        EXPECT_EQ(h.err(), "");
    }
}

TEST(VelkardSignals, SigtermDuringASlowStartUpExitsOnlyAfterIt) {
    Host h;
    // The boot record is a pipe: start-up blocks in it until the test reads.
    ASSERT_EQ(::mkfifo(h.boot.c_str(), 0600), 0);
    h.start_broker();
    h.start({});
    // Connected (diagnostics would read the boot record, which start-up holds).
    ASSERT_EQ(queue_call(h.socket, unknown_call), unknown_reply);
    h.daemon->signal(SIGTERM);
    // The queue listener is shut down at once; the process waits for start-up.
    EXPECT_TRUE(h.daemon->running());
    // Opening the FIFO for reading unblocks the daemon's writer; slurp reads until that writer
    // closes.
    std::string line = slurp(h.boot); // lets start-up finish
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(h.daemon->wait(), 0) << h.err();
}

// ---- self-test
// ------------------------------------------------------------------------------------

TEST(VelkardSelfTest, Matrix) {
    // Store content written before the self-test and compared byte for byte afterwards.
    const std::string stored = R"({"token":"a-real-cluster-token","max_config_version":3})";
    // A pem file the listener cannot use: the call finds nobody, and the failure names the file.
    enum class Pem { good, garbage, missing };
    struct Case {
        std::string name;
        bool corosync_active;
        Pem pem;
        int status;
        std::string stderr_fragment; // after "pem-file <path>: " when the pem file is bad
    };
    // A good pem file exits 0 whether or not the corosync knob is set; a garbage or missing pem
    // file exits 2.
    for (const Case& c : std::vector<Case>{
             {"corosync not running", false, Pem::good, 0, ""},
             {"corosync running: ping answered", true, Pem::good, 0, ""},
             {"no listener: pem file not a pem file", false, Pem::garbage, 2,
              "use_certificate_chain_file: "},
             {"no listener: pem file missing", false, Pem::missing, 2,
              "use_certificate_chain_file: No such file or directory"},
         }) {
        Host h;
        std::ofstream(h.db) << stored;
        if (c.corosync_active)
            h.knob("corosync.active");
        if (c.pem == Pem::garbage)
            std::ofstream(h.pem, std::ios::trunc) << "not a pem file\n";
        if (c.pem == Pem::missing)
            std::filesystem::remove(h.pem);
        int port = free_port();
        h.start({"--self-test-only", "--remote_port", std::to_string(port)}, true);
        EXPECT_EQ(h.daemon->wait(), c.status) << c.name << "\n" << h.err() << h.out();
        EXPECT_EQ(slurp(h.db), stored) << c.name << ": the real store is untouched";
        if (c.status == 0) {
            EXPECT_NE(h.out().find("Got reply from self-test"), std::string::npos) << h.out();
            // The engine's check went to the recording systemctl.
            EXPECT_NE(slurp(h.standin_state + "/log").find("systemctl"), std::string::npos)
                << c.name;
        } else {
            EXPECT_NE(h.err().find("Fatal error: exception "), std::string::npos) << h.err();
            // The message names the pem path and then the failing step; for the garbage file only
            // that step's prefix is checked.
            EXPECT_NE(h.err().find("pem-file " + h.pem + ": " + c.stderr_fragment),
                      std::string::npos)
                << c.name << "\n"
                << h.err();
        }
    }
}

} // namespace
} // namespace velkard_test
