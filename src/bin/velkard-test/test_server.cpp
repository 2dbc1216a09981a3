/*
 * Builds the lab and the JSON-RPC dispatch over it, converts one request body into one response
 * text, and serves that conversion over HTTPS. setup_state must run first. The Lab_setup it
 * returns owns the lab and the driver, and the bound handlers keep a raw pointer to that driver,
 * so the Lab_setup has to outlive do_simulate. Each POST body goes through callback, which catches
 * every failure so the endpoint always receives a reply text.
 */
#include "test_server.hpp"

#include <cstdio>

#include <boost/asio/this_coro.hpp>

#include "async/oneshot.hpp"
#include "cluster/impl_corosync_errors.hpp"
#include "listener/https_server.hpp"
#include "interfaces/test_api.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/debug.hpp"

namespace Test {

namespace asio = boost::asio;
using Test_interface::state;
using Test_interface::test_api;

namespace {

const Debug::Logger& log() {
    static const Debug::Logger logger("test");
    return logger;
}

using Reply = Idl::result<state, Test_interface::error>;

// A state from the driver becomes a success Reply. An exception from the driver propagates to
// callback, which turns it into the 500 error object.
asio::awaitable<Reply> run_handler(Lab::Driver* driver, Test_interface::run batch) {
    auto pending = driver->run(std::move(batch));
    state st = co_await std::move(pending);
    co_return Reply(std::move(st));
}

asio::awaitable<Reply> execute_handler(Lab::Driver* driver, Test_interface::node_operation op) {
    auto pending = driver->execute(std::move(op));
    state st = co_await std::move(pending);
    co_return Reply(std::move(st));
}

} // namespace

Lab_setup setup_state(asio::any_io_executor ex, Lab::Backend& backend,
                      std::vector<std::pair<std::string, Lab::local_rpc>> hosts,
                      std::function<void(std::exception_ptr)> on_async_failure,
                      Lab::Retry_limits limits) {
    Lab_setup s;
    s.lab = std::make_unique<Lab::lab>();
    for (auto& [name, rpc] : hosts) {
        auto node = std::make_shared<Lab::lab_node>();
        node->name = name;
        node->rpc = std::move(rpc);
        // The backend is captured by reference and the name by copy. The address is asked again on
        // each call, so the backend must outlive the lab.
        node->get_addr = [&backend, name = name]() { return backend.ip_of_host(name); };
        s.lab->nodes.push_back(std::move(node));
    }
    // One cluster slot is made per node, in the same index order as the nodes.
    s.lab->clusters.resize(s.lab->nodes.size());
    // The driver holds the lab by reference. The lab sits behind a unique_ptr, so its address
    // stays the same when Lab_setup is moved out.
    s.driver = std::make_unique<Lab::Driver>(
        Lab::Driver{ex, backend, *s.lab, std::move(on_async_failure), limits});

    const auto& api = test_api();
    Rpc_async::GenServer gen;
    gen.implement(api.interface);
    // Every method of the interface is declared, but only run and execute are bound below.
    for (const auto& m : api.methods())
        gen.declare(m.name);
    // bind_front stores the raw driver pointer, which stays valid only while s.driver lives.
    gen.bind(api.run, std::bind_front(&run_handler, s.driver.get()));
    gen.bind(api.execute, std::bind_front(&execute_handler, s.driver.get()));
    s.api = Rpc_async::server(gen.table());
    return s;
}

asio::awaitable<std::string> callback(Rpc_async::Dispatch api, std::string body) {
    log().debug("Got request: {|%s|}\n", body);
    Rpc::response response;
    std::exception_ptr failure;
    try {
        // The request's version and id play no part: every answer is version 2 with the id 0.
        Rpc::call call = Jsonrpc::version_id_and_call_of_string(body).call;
        std::fputs("parsed call\n", stderr);
        std::fflush(stderr);
        auto pending = api(std::move(call));
        response = co_await std::move(pending);
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure is stored in the catch and handled here. The response is then built outside the
    // handler.
    if (failure) {
        // Failures carry no recorded trace here.
        const std::string backtrace;
        const std::string text = Impl_corosync::string_of_exn(failure);
        log().debug("Got backtrace: %s\n", backtrace);
        log().debug("Got error: %s\n", text);
        // Both parse errors and dispatch errors end up here with code 500.
        response = Rpc::failure(Jsonrpc::json_of_error_object(500, "Internal error: " + text,
                                                              Rpc::Value::String(backtrace)));
    }
    std::string out =
        Jsonrpc::string_of_response(response, Rpc::Value::Int(0), Jsonrpc::Version::V2);
    log().debug("Responding: %s\n", out);
    co_return out;
}

asio::awaitable<void> do_simulate(Rpc_async::Dispatch api, std::string address,
                                  std::uint16_t port) {
    std::fputs("Got here!\n", stderr);
    std::fflush(stderr);
    // The processor ignores the Gone argument and the trailing string argument, and answers from
    // the body alone.
    Https_server::Processor process = [api](std::string body, Https_server::Gone, std::string) {
        return callback(api, std::move(body));
    };
    log().debug("About to create server");
    // Never resolved: the endpoint serves until the process ends.
    async::OneShot<> forever;
    // Test harnesses on this host: a few clients at once, and batches far larger than any
    // message between hosts.
    const Https_server::Limits limits{.connections = 64,
                                      .body = 16 * 1024 * 1024,
                                      .body_budget = 64 * 1024 * 1024};
    auto serving = Https_server::serve(address, port, nullptr,
                                       Https_server::post_root_else_405(std::move(process)),
                                       std::move(forever), limits);
    // The wait cannot end through forever, so it returns only by throwing, for example when the
    // port cannot be bound.
    co_await std::move(serving);
}

} // namespace Test
