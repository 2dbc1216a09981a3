#include "listener/queue_listener.hpp"

#include <utility>

#include "listener/rpc_processor.hpp"

namespace Queue_listener {

boost::asio::awaitable<Protocol_async::result<handle>> listen(Rpc_async::Dispatch dispatch,
                                                              std::string path, std::string queue,
                                                              Protocol_async::Settings settings) {
    // The queue server answers a failing processor with the failure's text and acknowledges it.
    // A message has no peer that could leave while it waits.
    Protocol_async::Server::process_fn process =
        [json = Rpc_processor::json(std::move(dispatch), "local")](std::string body) {
            return json(std::move(body), {}, {});
        };
    auto pending = Protocol_async::Server::listen(std::move(process), std::move(path),
                                                  std::move(queue), settings);
    auto r = co_await std::move(pending);
    co_return r;
}

boost::asio::awaitable<void> shutdown(handle h) {
    auto pending = Protocol_async::Server::shutdown(std::move(h));
    co_await std::move(pending);
}

} // namespace Queue_listener
