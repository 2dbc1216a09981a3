#pragma once
// Serves a dispatcher on a quebus queue through the event-loop queue server: each message body is
// read as a JSON-RPC request, dispatched, and answered with the version-1 response text (id 0).
// Messages of one transfer are handled one after another. A message that fails (a body that is not
// a request, a failing dispatch) is answered with the failure's text and acknowledged, and later
// messages are still served.
//
//     auto r = co_await Queue_listener::listen(dispatch, Settings::switch_path(),
//     Cluster_interface::queue_name());
//     ...
//     co_await Queue_listener::shutdown(r.value());

#include <string>

#include <boost/asio/awaitable.hpp>

#include "quebus/protocol_async.hpp"
#include "rpc/rpc_async.hpp"

namespace Queue_listener {

using handle = Protocol_async::Server::handle;

// Connects (waiting while the broker's socket is missing), logs in, creates the queue and serves
// it in the background; the result arrives once connected, or is the broker's error.
boost::asio::awaitable<Protocol_async::result<handle>>
listen(Rpc_async::Dispatch dispatch, std::string path, std::string queue,
       Protocol_async::Settings settings = {});

// Stops the listener; ends once it has stopped.
boost::asio::awaitable<void> shutdown(handle h);

} // namespace Queue_listener
