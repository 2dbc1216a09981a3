#pragma once
// Main: velkard's program entry. It reads the options and configuration files, daemonises when
// asked, builds the operation core over the real engine, opens the store and connects the core to
// the outside: the host-to-host API over HTTPS on this host's cluster address, the optional local
// API over HTTPS on 127.0.0.1 (local_port), and the local API on the quebus queue. It then runs
// start-up recovery and keeps the process alive until SIGTERM or SIGINT. A self-test mode starts
// the host-to-host listener on 127.0.0.1, calls it once and ends.
//
// Exit statuses: 0 after a handled SIGTERM/SIGINT or a successful self-test; 1 when
// configuration fails ("Error: <message>"); 2 when the main task or a background task fails
// ("Fatal error: exception <text>" on standard error first).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/oneshot.hpp"
#include "host/db.hpp"
#include "listener/https_server.hpp"
#include "listener/stranger_log.hpp"
#include "rpc/rpc_async.hpp"
#include "token_holders.hpp"

namespace Main {

// The option values (defaults as a production host has them).
struct Options {
    bool self_test_only = false;
    std::string db_path = "/var/opt/velkard/db";
    std::string boot_path = "/var/opt/velkard/boot-times";
    std::int64_t local_port = 0;
    std::int64_t remote_port = 8896;
    std::string pem_file = "/etc/brelloc/tavo-ssl.pem";
    std::string openssl_cipher = "RSA+AES128-SHA256";
};

// The HTTP callback of every listener: GET and PUT give 405, POST "/" (query ignored) the
// processor's text, anything else no answer (the connection is closed). Each request first logs
// "In here...".
Https_server::Handler handler(Https_server::Processor process);

// One HTTPS JSON-RPC listener on `address`:`port` with this callback and these bounds until
// `stop` resolves; the TLS context is read from the pem file and configured with the cipher list
// at each start.
boost::asio::awaitable<void> start_server(Options options, Https_server::Handler handler,
                                          std::string address, std::uint16_t port,
                                          async::OneShot<> stop, Https_server::Limits limits);

// The host-to-host listener, as the daemon builds it over the store it serves (`db`) and the
// token's lately seen holders. What strangers (neither a member `db` holds nor one of
// `holders`) make it log goes through one Stranger_log for the listener (strangers_log): their
// calls refused for the token, their other requests and their connections' failures are each
// written in full (headed by a line naming the address) or counted, as that log admits; every
// other line is written as it comes.
//  - strangers_log: that log over `db` and `holders`, on the clock given;
//  - remote_processor: the request processor over the remote API's dispatcher: members'
//    requests, and those of the addresses `holders` holds, read first; a call without the
//    store's token refused on the worker that reads it (it never reaches `remote`), the address
//    of a call with it noted in `holders`; every failure answered as InternalError. It writes
//    the callback's "In here..." of a call, with the call's other lines;
//  - remote_handler: the HTTP callback over that processor, as handler() but for the lines of
//    calls (the processor's) and of strangers' other requests (as their log admits);
//  - remote_limits_over: the listener's bounds, members and holders first.
std::shared_ptr<Stranger_log::Log>
strangers_log(boost::asio::any_io_executor ex, Db::handle db,
              std::shared_ptr<const Token_holders::Holders> holders,
              Stranger_log::Clock clock = std::chrono::steady_clock::now);
Https_server::Processor remote_processor(Rpc_async::Dispatch remote, Db::handle db,
                                         std::shared_ptr<Token_holders::Holders> holders,
                                         std::shared_ptr<Stranger_log::Log> strangers);
Https_server::Handler remote_handler(Https_server::Processor process,
                                     std::shared_ptr<Stranger_log::Log> strangers);
Https_server::Limits remote_limits_over(Db::handle db,
                                        std::shared_ptr<const Token_holders::Holders> holders,
                                        std::shared_ptr<Stranger_log::Log> strangers);

// Starts what the heap runs beside the program in the process that serves (after daemonising, in
// the final process, before the starter is told it is ready); returns the empty text or what
// failed, which is logged as a warning.
using Heap_start = std::function<std::string()>;

// The whole program: configuration, then the event loop; returns the exit status.
int main(int argc, char** argv, const Heap_start& heap_start = {});

} // namespace Main
