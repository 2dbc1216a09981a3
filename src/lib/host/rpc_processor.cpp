#include "host/rpc_processor.hpp"

#include <memory>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/run_blocking.hpp"
#include "host/utils.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/debug.hpp"

namespace Rpc_processor {

namespace {

// A body of 64 KiB may hold 32K values, milliseconds of reading, and one of 1 MiB a quarter of a
// second and tens of MB while it is read: every body is read on a worker thread, one at a time
// for a listener, so that neither the loop waits for any nor many are read at once, and in turns
// fair between addresses, so that a peer waits for one body of each address ahead of it at most
// (of each member's, if it is one) and not for every connection's.
struct Context {
    Context(Rpc_async::Dispatch dispatch, std::string kind, Debug::Logger log,
            Fair_queue::First first)
        : dispatch(std::move(dispatch)), kind(std::move(kind)), log(std::move(log)),
          reads(std::move(first)) {}
    Rpc_async::Dispatch dispatch;
    std::string kind;
    Debug::Logger log;
    Fair_queue::Queue reads;
};

Rpc::call call_of_body(const std::string& body) {
    return Jsonrpc::version_id_and_call_of_string(body).call;
}

// Bodies over this size are dropped unread when their peer has gone by their turn: no peer
// sends such a body and leaves but one that spends what others wait for. A smaller call is read
// and run whatever its peer did meanwhile (a peer that closed only its sending side still waits
// for the answer).
constexpr std::size_t dropped_when_gone = 64 * 1024;

boost::asio::awaitable<Rpc::call> read_call(std::shared_ptr<Context> cx, std::string body,
                                            Gone gone, std::string from) {
    if (body.size() <= dropped_when_gone)
        gone = nullptr;
    auto turn = co_await cx->reads.turn(std::move(from), std::move(gone));
    if (!turn)
        throw boost::system::system_error(boost::asio::error::connection_aborted,
                                          "the peer left before its request was read");
    // The body is freed on the worker too.
    auto job = [body = std::move(body)] { return call_of_body(body); };
    Rpc::call call = co_await async::run_blocking(std::move(job));
    co_return call;
}

boost::asio::awaitable<std::string> process(std::shared_ptr<Context> cx, std::string body,
                                            Gone gone, std::string from) {
    auto reading = read_call(cx, std::move(body), std::move(gone), std::move(from));
    Rpc::call call = co_await std::move(reading);
    // The peer decides how long its call is, not how long these lines are.
    cx->log.debug("Received %s RPC call: %s", cx->kind, Utils::filter(call, Utils::request_bounds));
    std::string method = Debug::cut(call.name);
    auto pending = cx->dispatch(std::move(call));
    Rpc::response response = co_await std::move(pending);
    cx->log.debug("Returning response to %s RPC call %s: %s", cx->kind, method,
                  Utils::filter(response, Utils::response_bounds));
    co_return Jsonrpc::string_of_response(response, Rpc::Value::Int(0), Jsonrpc::Version::V1);
}

} // namespace

Processor json(Rpc_async::Dispatch dispatch, std::string kind, std::string component,
               Fair_queue::First first) {
    auto cx = std::make_shared<Context>(std::move(dispatch), std::move(kind),
                                        Debug::Logger(std::move(component)), std::move(first));
    return [cx](std::string body, Gone gone, std::string from) {
        return process(cx, std::move(body), std::move(gone), std::move(from));
    };
}

} // namespace Rpc_processor
