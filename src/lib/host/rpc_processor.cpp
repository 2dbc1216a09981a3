#include "host/rpc_processor.hpp"

#include <memory>
#include <utility>

#include "host/utils.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/debug.hpp"

namespace Rpc_processor {

namespace {

struct Context {
    Rpc_async::Dispatch dispatch;
    std::string kind;
    Debug::Logger log;
};

boost::asio::awaitable<std::string> process(std::shared_ptr<const Context> cx, std::string body) {
    Rpc::call call = Jsonrpc::version_id_and_call_of_string(body).call;
    cx->log.debug("Received %s RPC call: %s", cx->kind, Utils::filter(call));
    std::string method = call.name;
    auto pending = cx->dispatch(std::move(call));
    Rpc::response response = co_await std::move(pending);
    cx->log.debug("Returning response to %s RPC call %s: %s", cx->kind, method,
                  Utils::filter(response));
    co_return Jsonrpc::string_of_response(response, Rpc::Value::Int(0), Jsonrpc::Version::V1);
}

} // namespace

Processor json(Rpc_async::Dispatch dispatch, std::string kind, std::string component) {
    auto cx = std::make_shared<const Context>(
        Context{std::move(dispatch), std::move(kind), Debug::Logger(std::move(component))});
    return [cx](std::string body) { return process(cx, std::move(body)); };
}

} // namespace Rpc_processor
