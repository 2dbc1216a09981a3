// velkard-test as a process: its command line, its HTTP endpoint's routing and answers, a
// cluster formed through the test API, background failures and SIGTERM.
#include <signal.h>

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "test_process.hpp"

namespace {

namespace json = boost::json;
using vtest::http;
using vtest::run_call;
using vtest::Velkard_test;

// The whole body of every refused request; the loop below compares it exactly, not as a substring.
const std::string not_allowed = "<html><h1>Not allowed</h1></html>";
// Every failure reply starts with this text, and the message follows it. So a test checks the
// prefix on the raw body, then searches the parsed message for the part it expects.
const std::string error_head =
    R"({"jsonrpc":"2.0","error":{"code":500,"message":"Internal error: )";

// The key is spelled with a space. The failing case in the endpoint test that uses
// "node_operation" is answered with an error naming "node operation", while calls built here reach
// the node-index check.
std::string execute_call(const std::string& op) {
    return R"({"jsonrpc":"2.0","method":"execute","params":{"node operation":)" + op +
           R"(},"id":1})";
}

// The result of a successful call (failing the test otherwise).
json::object result_of(const vtest::Http_reply& r) {
    // Whatever id the request carried, the reply is expected to carry id 0 and version "2.0". A
    // reply without "result" is recorded as a failure and gives an empty object.
    EXPECT_EQ(r.status, 200);
    json::object o = json::parse(r.body).as_object();
    EXPECT_EQ(o.at("jsonrpc"), "2.0");
    EXPECT_EQ(o.at("id"), 0);
    if (!o.contains("result")) {
        ADD_FAILURE() << "not a success: " << r.body;
        return {};
    }
    return o.at("result").as_object();
}

// as_int64 throws if an element is not held as a signed integer, so a non-integer entry ends the
// test with an exception rather than a mismatch.
std::vector<long> longs(const json::value& v) {
    std::vector<long> out;
    for (const auto& x : v.as_array())
        out.push_back(static_cast<long>(x.as_int64()));
    return out;
}

TEST(VelkardTestCommandLine, LinesThatCannotBeUsedEndWithStatus2) {
    // An index of 256 exceeds the limit of 255, "many" is not a number, the bare "-n" lacks its
    // value, and the rest are options or arguments the program rejects.
    const std::vector<std::vector<std::string>> cases{
        {"-n", "256"},    {"-n", "1000000000"}, {"-n", "many"}, {"-n"},
        {"--frobnicate"}, {"--vagrant"},        {"stray"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        // A fresh instance for each case, so each case reads only its own output files.
        Velkard_test vt;
        EXPECT_EQ(vt.run_to_end(args), 2);
        const std::string err = vt.stderr_text();
        EXPECT_TRUE(err.ends_with("Exiting with error\n")) << err;
        // The command-line failures end before "Got here!" is written; a failure while serving
        // writes it (see the port-in-use test).
        EXPECT_EQ(vt.stderr_text().find("Got here!"), std::string::npos);
    }
    Velkard_test vt;
    // A separate run, so the wording of the range check can be seen on its own.
    vt.run_to_end({"-n", "256"});
    EXPECT_NE(vt.stderr_text().find("at most 255"), std::string::npos) << vt.stderr_text();
}

TEST(VelkardTestCommandLine, HelpAndVersionEndWithStatus0) {
    Velkard_test help;
    EXPECT_EQ(help.run_to_end({"--help"}), 0);
    const std::string page = help.stdout_text();
    // Each text need only appear somewhere on the page; the order is not checked.
    for (const char* text :
         {"-n NODES", "Nodes in the cluster", "--vagrant DIR", "Enable vagrant mode",
          "--password PASS", "--bridge BRIDGE", "mirnbr0", "--version"})
        EXPECT_NE(page.find(text), std::string::npos) << text << " in\n" << page;
    // The password has no built-in value to show.
    EXPECT_EQ(page.find("plumtea"), std::string::npos);

    Velkard_test version;
    EXPECT_EQ(version.run_to_end({"--version"}), 0);
    EXPECT_EQ(version.stdout_text(), "1.0.0\n");
}

TEST(VelkardTestEndpoint, AnswersEveryRequestAsTheRulesSay) {
    Velkard_test vt;
    // A virtual-machine folder without a daemon program in it: no digest, and no harm.
    vt.serve({"-n", "0", "--vagrant", vt.dir.path(), "--password", "pw-never-shown"});

    // Anything but POST "/" is refused, whatever the method.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"GET", "/"}, {"POST", "/x"}, {"PUT", "/"}, {"DELETE", "/x"}, {"GET", "/x"}};
    for (const auto& [method, target] : refused) {
        SCOPED_TRACE(method + " " + target);
        // The POST cases carry a valid run call, so only the target can be the reason for 405.
        auto r = http(method, target, method == "POST" ? run_call(R"("DestroyAll")") : "");
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.body, not_allowed);
    }

    // Failures of every kind: status 200 and the error object, version 2, id 0.
    struct Failing {
        std::string body;
        std::string in_message;
    };
    // The first case's empty expectation matches any message, since find("") returns 0. Index 1 is
    // out of range because the lab was started with -n 0.
    const std::vector<Failing> failing{
        {"this is not JSON", ""},
        {R"({"jsonrpc":"2.0","method":"reboot","params":{},"id":5})", "reboot"},
        {run_call(R"("Reboot")"), "Unknown tag 'reboot'"},
        {R"({"jsonrpc":"2.0","method":"execute","params":{"node_operation":[1,"Poweron"]},"id":1})",
         "node operation"},
        {execute_call(R"([1,"Poweron"])"), "Node index 1 out of range"},
        {run_call(R"("Dump")"), "TODO: call dump_dbs"},
    };
    for (const auto& f : failing) {
        SCOPED_TRACE(f.body);
        auto r = http("POST", "/", f.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body.starts_with(error_head)) << r.body;
        // Every failure ends with an empty "data" and id 0.
        EXPECT_TRUE(r.body.ends_with(R"(","data":""},"id":0})")) << r.body;
        auto o = json::parse(r.body).as_object();
        EXPECT_NE(std::string(o.at("error").at("message").as_string()).find(f.in_message),
                  std::string::npos)
            << r.body;
    }

    // A version-1 request with the id 17 is answered as version 2 with the id 0; with -n 0 the
    // lab is empty.
    auto r = http("POST", "/",
                  R"({"method":"run","params":[{"batch_operation":"DestroyAll"}],"id":17})");
    // The raw text is checked as well as the parse: the "result" must come straight after the
    // version field.
    EXPECT_TRUE(r.body.starts_with(R"({"jsonrpc":"2.0","result":)")) << r.body;
    EXPECT_TRUE(r.body.ends_with(R"(,"id":0})")) << r.body;
    auto st = result_of(r);
    EXPECT_TRUE(st.at("nodes").as_array().empty());
    EXPECT_TRUE(st.at("summary").at("enabled").as_array().empty());
    EXPECT_TRUE(st.at("summary").at("poweroff").as_array().empty());
    EXPECT_TRUE(st.at("summary").at("errors").as_array().empty());

    // A query after "/" is still the endpoint.
    EXPECT_EQ(http("POST", "/?from=test", run_call(R"("DestroyAll")")).status, 200);

    vt.process->signal(SIGTERM);
    EXPECT_EQ(vt.process->wait(), 0);
    // The password given on the command line must appear in neither output, even after shutdown.
    EXPECT_EQ(vt.stdout_text().find("pw-never-shown"), std::string::npos);
    EXPECT_EQ(vt.stderr_text().find("pw-never-shown"), std::string::npos);
}

TEST(VelkardTestEndpoint, FormsAClusterReportsBackgroundFailuresAndEndsOnSigterm) {
    Velkard_test vt;
    vt.serve({"-n", "4"});

    // Nobody waits for this one: host 1 has never been powered on, so it has no address.
    auto bg = result_of(http("POST", "/", run_call(R"(["Nowait",[1,["Join",0]]])")));
    EXPECT_EQ(longs(bg.at("summary").at("poweroff")), (std::vector<long>{1, 2, 3, 4}));
    ASSERT_TRUE(vtest::eventually(
        [&] { return vt.stderr_text().find("Asynchronous exception: ") != std::string::npos; }));
    EXPECT_NE(vt.stderr_text().find("Cannot lookup IP for node that was never powered on"),
              std::string::npos)
        << vt.stderr_text();

    // The program goes on serving: power on three hosts and form a cluster of them.
    result_of(http("POST", "/", run_call(R"(["Poweron_multi",[1,2,3]])")));
    auto st = result_of(http(
        "POST", "/",
        execute_call(
            R"([1,["Init",{"cluster_id":0,"nodeidxs":[1,2,3],"token_timeout":2.0,"token_coefficient":1.0}]])")));
    // The summaries list host indexes in ascending order; the vectors compare order as well as
    // contents.
    EXPECT_EQ(longs(st.at("summary").at("enabled")), (std::vector<long>{1, 2, 3}));
    EXPECT_EQ(longs(st.at("summary").at("poweroff")), (std::vector<long>{4}));
    const auto& nodes = st.at("nodes").as_array();
    // An ASSERT here, so the loop's indexing of four elements cannot run past the array.
    ASSERT_EQ(nodes.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i + 1);
        const auto& d = nodes[i].at("diagnostics");
        // The nodes array is in index order: element i describes host i+1.
        EXPECT_EQ(nodes[i].at("idx"), i + 1);
        EXPECT_EQ(nodes[i].at("is_booted"), true);
        EXPECT_EQ(d.at("is_running"), true);
        EXPECT_EQ(d.at("is_quorate"), true);
        EXPECT_EQ(d.at("live_cluster_config").at("config_version"), 3);
    }
    EXPECT_EQ(nodes[3].at("is_booted"), false);

    vt.process->signal(SIGTERM);
    EXPECT_EQ(vt.process->wait(), 0);
    EXPECT_NE(vt.stdout_text().find("caught signal 15; exiting..."), std::string::npos);
}

TEST(VelkardTestEndpoint, APortInUseEndsTheProgramWithStatus2) {
    // The port may still be held by an earlier run; wait for it to be free before taking it here.
    ASSERT_TRUE(
        vtest::eventually([] { return !vtest::port_open(8900); }, std::chrono::seconds(120)));
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8900);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(s, 4), 0);

    Velkard_test vt;
    // The program cannot bind and ends on its own, so run_to_end rather than serve.
    EXPECT_EQ(vt.run_to_end({"-n", "2"}), 2);
    ::close(s);
    // Unlike the command-line failures, this one is reported on standard output and passes "Got
    // here!" on standard error.
    EXPECT_NE(vt.stdout_text().find("Caught: "), std::string::npos) << vt.stdout_text();
    EXPECT_NE(vt.stderr_text().find("Got here!"), std::string::npos);
}

} // namespace
