// The test API of velkard-test: the lab built over a back end with the API's two methods bound to
// the test driver, the processing of one request, and the HTTP endpoint on 127.0.0.1:8900.
//
// Every request to the endpoint is answered: POST "/" with status 200 and a JSON-RPC version-2
// response with the id 0 (a failure of any kind becomes the error object {"code": 500,
// "message": "Internal error: <text>", "data": <backtrace text, empty>}); anything else with 405
// and "<html><h1>Not allowed</h1></html>". Requests are served concurrently on the caller's event
// loop; the lab is not locked (see Lab::Driver).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lab/backend.hpp"
#include "lab/driver.hpp"
#include "lab/lab_state.hpp"
#include "rpc/rpc_async.hpp"

namespace Test {

inline constexpr const char* listen_address = "127.0.0.1";
inline constexpr std::uint16_t listen_port = 8900;

// The lab and the driver over it; the dispatch refers to both (keep this alive while serving).
struct Lab_setup {
    std::unique_ptr<Lab::lab> lab;
    std::unique_ptr<Lab::Driver> driver;
    Rpc_async::Dispatch api; // "run" and "execute", bound to the driver
};

// Builds the lab from the hosts in index order (each host's address is asked of the back end)
// and binds the test API to the driver. `on_async_failure` receives the failures of work that
// nobody waits for (Nowait, fault-injection tasks).
Lab_setup setup_state(boost::asio::any_io_executor ex, Lab::Backend& backend,
                      std::vector<std::pair<std::string, Lab::local_rpc>> hosts,
                      std::function<void(std::exception_ptr)> on_async_failure,
                      Lab::Retry_limits limits = {});

// One request body in, the version-2 response text with the id 0 out; never fails.
boost::asio::awaitable<std::string> callback(Rpc_async::Dispatch api, std::string body);

// Serves the test API on `address`:`port` for the life of the process. Fails when it cannot
// listen (the port in use, say).
boost::asio::awaitable<void> do_simulate(Rpc_async::Dispatch api,
                                         std::string address = listen_address,
                                         std::uint16_t port = listen_port);

} // namespace Test
