#include "host/rpc_processor.hpp"

#include <memory>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/mutex.hpp"
#include "async/run_blocking.hpp"
#include "host/utils.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/debug.hpp"

namespace Rpc_processor {

namespace {

// A body up to this size is read on the event loop: a few milliseconds at most, whatever it
// holds. A larger one may hold hundreds of thousands of values, a quarter of a second of reading
// and tens of MB while it is read: it is read on a worker thread, one at a time for a listener,
// so that neither the loop waits nor many such bodies are read at once.
constexpr std::size_t read_on_loop_limit = 64 * 1024;

struct Context {
    Rpc_async::Dispatch dispatch;
    std::string kind;
    Debug::Logger log;
    async::Mutex large_reads;
};

Rpc::call call_of_body(const std::string& body) {
    return Jsonrpc::version_id_and_call_of_string(body).call;
}

boost::asio::awaitable<Rpc::call> read_call(std::shared_ptr<Context> cx, std::string body,
                                            Gone gone) {
    if (body.size() <= read_on_loop_limit)
        co_return call_of_body(body);
    auto guard = co_await cx->large_reads.lock();
    if (gone && gone())
        throw boost::system::system_error(boost::asio::error::connection_aborted,
                                          "the peer left before its request was read");
    auto job = [body = std::move(body)] { return call_of_body(body); };
    Rpc::call call = co_await async::run_blocking(std::move(job));
    co_return call;
}

boost::asio::awaitable<std::string> process(std::shared_ptr<Context> cx, std::string body,
                                            Gone gone) {
    auto reading = read_call(cx, std::move(body), std::move(gone));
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

Processor json(Rpc_async::Dispatch dispatch, std::string kind, std::string component) {
    auto cx = std::make_shared<Context>(std::move(dispatch), std::move(kind),
                                        Debug::Logger(std::move(component)));
    return
        [cx](std::string body, Gone gone) { return process(cx, std::move(body), std::move(gone)); };
}

} // namespace Rpc_processor
