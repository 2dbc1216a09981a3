// The queue server on the event loop.

// g++ 12 at -O1 and above mistakes Asio's coroutine-frame allocator for a mismatched new/delete
// pair in listen(); the frame is allocated and freed by the same class operators.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/oneshot.hpp"
#include "quebus/async_connection.hpp"
#include "rpc/jsonrpc.hpp"

namespace Protocol_async::Server {

namespace asio = boost::asio;
namespace P = Quebus_core::Protocol;
using detail::log;

// Shared by the detached serve() loop and shutdown(). phase tells shutdown() whether closing conn
// would cut the handling of a batch short, and completed is resolved once the loop has ended.
class State {
 public:
  State(const asio::any_io_executor& ex, process_fn process, std::string path, std::string queue, std::string token,
        Settings settings)
      : process(std::move(process)),
        path(std::move(path)),
        queue(std::move(queue)),
        token(std::move(token)),
        settings(settings),
        pause(ex) {}

  enum class Phase { polling, handling, reconnecting };

  const process_fn process;
  const std::string path;
  const std::string queue;
  const std::string token;
  const Settings settings;

  connection conn;
  // The transfer cursor moves on only after a whole batch was handled, so a batch whose handling
  // threw is fetched again after reconnecting.
  std::optional<std::string> from;
  Phase phase = Phase::polling;
  bool stop = false;
  asio::steady_timer pause;
  async::OneShot<void> completed;
};

namespace {

// Closes the connection and, after the retry pause, connects and logs in again; repeats until it
// succeeds. False when a shutdown request ended it.
asio::awaitable<bool> reconnect(const handle& s) {
  // The phase is set to reconnecting so that shutdown() may close conn and cancel pause. stop is
  // checked after each suspension, since shutdown() can run during any of them.
  for (;;) {
    disconnect(s->conn);
    s->phase = State::Phase::reconnecting;
    if (s->stop) co_return false;
    boost::system::error_code ec;
    s->pause.expires_after(s->settings.retry_pause);
    co_await s->pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (s->stop) co_return false;
    // A new Connection each round, since the previous one was closed at the top of the loop.
    s->conn = std::make_shared<Connection>(co_await asio::this_coro::executor);
    try {
      co_await detail::connect_once(s->conn, s->path);
      if (s->stop) co_return false;
      P::In::t login = P::In::Login{s->token};
    auto r = co_await rpc(s->conn, std::move(login));
      if (r) {
        log().info("queue %s: connected to the broker again", s->queue.c_str());
        co_return true;
      }
      log().err("queue %s: login refused: %s", s->queue.c_str(), pp_error(r.err()).c_str());
    } catch (...) {
      if (s->stop) co_return false;
      log().warn("queue %s: reconnecting failed: %s", s->queue.c_str(), detail::current_failure().c_str());
    }
  }
}

// Handles one message: process it, send the reply when it asks for one, acknowledge it.
asio::awaitable<void> handle_message(const handle& s, const P::message_id& id, const P::Message::t& m) {
  // A process failure becomes the reply text, so the caller still gets an answer. A refused send
  // or acknowledgement is only logged; failures thrown by rpc reach step().
  std::string reply;
  try {
    auto processed = co_await s->process(m.payload);
    reply = std::move(processed);
  } catch (...) {
    reply = Quebus_core::failure_text(std::current_exception());
    log().warn("queue %s: processing message %s/%lld failed: %s", s->queue.c_str(), id.queue.c_str(),
               static_cast<long long>(id.number), reply.c_str());
  }
  // Only Request messages name a reply queue; the response carries this message's id, by which the
  // client finds its waiting call.
  if (auto* req = std::get_if<P::Message::Request>(&m.kind)) {
    P::In::t send = P::In::Send{req->reply_queue, {std::move(reply), P::Message::Response{id}}};
    auto sent = co_await rpc(s->conn, std::move(send));
    if (!sent) log().warn("queue %s: sending the reply to %s failed: %s", s->queue.c_str(), req->reply_queue.c_str(),
                          pp_error(sent.err()).c_str());
  }
  // Acknowledged even when processing or the reply failed.
  P::In::t ack = P::In::Ack{id};
  auto acked = co_await rpc(s->conn, std::move(ack));
  if (!acked) log().warn("queue %s: acknowledging %s/%lld failed: %s", s->queue.c_str(), id.queue.c_str(),
                         static_cast<long long>(id.number), pp_error(acked.err()).c_str());
}

// One transfer and its messages. Gives false when the connection must be replaced.
asio::awaitable<bool> step(const handle& s) {
  // While polling, shutdown() may close conn to end a held long poll. A stop seen after the poll
  // gives true, so serve() ends without reconnecting.
  s->phase = State::Phase::polling;
  std::string body;
  try {
    P::In::transfer wanted;
    wanted.from = s->from;
    wanted.timeout = s->settings.poll_timeout;
    wanted.queues.push_back(s->queue);
    P::In::t request = P::In::Transfer{std::move(wanted)};
    auto r = co_await rpc(s->conn, std::move(request));
    if (s->stop) co_return true;
    if (!r) {
      log().warn("queue %s: transfer failed: %s", s->queue.c_str(), pp_error(r.err()).c_str());
      co_return false;
    }
    body = std::move(r).value();
  } catch (...) {
    if (s->stop) co_return true;
    log().warn("queue %s: transfer failed: %s", s->queue.c_str(), detail::current_failure().c_str());
    co_return false;
  }
  P::Out::transfer t;
  try {
    t = P::Out::transfer_of_rpc(Jsonrpc::of_string(body));
  } catch (...) {
    log().err("queue %s: unreadable transfer reply: %s", s->queue.c_str(), detail::current_failure().c_str());
    co_return false;
  }
  // An empty batch leaves the cursor as it was.
  if (t.messages.empty()) co_return true;
  // From here shutdown() only sets stop, letting the batch finish; serve() checks stop before the
  // next poll.
  s->phase = State::Phase::handling;
  try {
    for (const auto& msg : t.messages) co_await handle_message(s, msg.first, msg.second);
  } catch (...) {
    log().warn("queue %s: exchange failed while answering: %s", s->queue.c_str(), detail::current_failure().c_str());
    co_return false;
  }
  s->from = std::move(t.next);
  co_return true;
}

// Alternates steps and reconnections until stop. Whatever ends the loop closes conn and then
// resolves completed, which shutdown() waits on.
asio::awaitable<void> serve(handle s) {
  try {
    while (!s->stop) {
      bool stepped = co_await step(s);
      if (stepped) continue;
      bool reconnected = co_await reconnect(s);
      if (!reconnected) break;
    }
  } catch (...) {
    // Nothing above lets a failure out; should one come, the owner must still see the end.
    log().err("queue %s: serving loop ended by a failure: %s", s->queue.c_str(), detail::current_failure().c_str());
  }
  disconnect(s->conn);
  s->completed.resolver().resolve();
}

}  // namespace

// The first connect, the login and the queue's creation happen here, so a refusal reaches the
// caller. The token is the process id, and the queue is created persistent before serving starts.
asio::awaitable<result<handle>> listen(process_fn process, std::string path, std::string queue, Settings settings) {
  std::string token = std::to_string(::getpid());
  connection c = co_await Protocol_async::connect(path, settings.retry_pause);
  P::In::t login = P::In::Login{token};
  auto logged_in = co_await rpc(c, std::move(login));
  if (!logged_in) {
    disconnect(c);
    co_return logged_in.err();
  }
  P::In::t create = P::In::CreatePersistent{queue};
  auto created = co_await rpc(c, std::move(create));
  if (!created) {
    disconnect(c);
    co_return created.err();
  }
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<State>(ex, std::move(process), std::move(path), std::move(queue), std::move(token),
                                   settings);
  s->conn = std::move(c);
  // serve() keeps its own handle, so the State lives until the loop ends.
  asio::co_spawn(ex, serve(s), asio::detached);
  co_return s;
}

// During handling the connection stays open so the batch's replies and acknowledgements can go
// out. Either way, the call returns only once the loop has ended.
asio::awaitable<void> shutdown(handle h) {
  h->stop = true;
  if (h->phase != State::Phase::handling) {
    // Ends a held long-poll or a reconnection at once.
    disconnect(h->conn);
    h->pause.cancel();
  }
  co_await h->completed.wait();
}

}  // namespace Protocol_async::Server
