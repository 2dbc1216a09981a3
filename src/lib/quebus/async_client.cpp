// The promise-based client on the event loop.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <map>

#include "async/mutex.hpp"
#include "async/oneshot.hpp"
#include "quebus/async_connection.hpp"
#include "rpc/jsonrpc.hpp"

namespace Protocol_async::Client {

namespace asio = boost::asio;
namespace P = Quebus_core::Protocol;
using detail::log;
using call_result = result<P::Message::t>;

// Shared through `client` by the caller's calls and by the detached event loop. requests_m
// serialises each exchange on requests_conn with each delivery of a reply, and closed, once set,
// ends the loop, the reconnection rounds and the retries of a send.
class State {
 public:
  State(const asio::any_io_executor& ex, std::string path, std::string token, Settings settings)
      : path(std::move(path)), token(std::move(token)), settings(settings), pause(ex) {}

  const std::string path;
  const std::string token;
  const Settings settings;

  // Calls go out on requests_conn; events_conn carries the event loop's long polls and its
  // acknowledgements, so a held poll does not keep a call from sending.
  connection requests_conn;
  connection events_conn;
  async::Mutex requests_m;
  // Maps the id the broker gave a call's request to the cell its rpc() waits on. deliver()
  // resolves the entry, rpc() erases it once a response arrives, and a call that timed out leaves
  // its entry in place.
  std::map<P::message_id, async::OneShot<call_result>> wakener;
  // Created at connect() and named as the reply queue of every request sent; the event loop polls
  // only this queue.
  std::string reply_queue_name;
  bool closed = false;
  asio::steady_timer pause;  // the background loop's pause before reconnecting
};

namespace {

// Runs f on a fresh connection; an error closes the connection and is returned.
asio::awaitable<result<connection>> logged_in(const std::string& path, const std::string& token, duration pause) {
  connection c = co_await Protocol_async::connect(path, pause);
  // Every connection logs in with the token first. A refusal closes it and comes back as an error,
  // while anything thrown by connect or rpc passes to the caller with the connection as it is.
  P::In::t login = P::In::Login{token};
  auto r = co_await rpc(c, std::move(login));
  if (!r) {
    disconnect(c);
    co_return r.err();
  }
  co_return c;
}

// Two logged-in connections; on an error the ones opened are closed.
asio::awaitable<result<std::pair<connection, connection>>> reconnect(const std::string& path,
                                                                      const std::string& token, duration pause) {
  auto c1 = co_await logged_in(path, token, pause);
  if (!c1) co_return c1.err();
  // c2 starts as an error so it holds a value before the try; the second login's result replaces
  // it unless that login throws.
  result<connection> c2 = Quebus_core::Failed_to_read_response{};
  // When the second login throws, the first connection is already open: the catch closes it before
  // the exception goes on.
  try {
    auto second = co_await logged_in(path, token, pause);
    c2 = std::move(second);
  } catch (...) {
    disconnect(c1.value());
    throw;
  }
  if (!c2) {
    disconnect(c1.value());
    co_return c2.err();
  }
  co_return std::make_pair(c1.value(), c2.value());
}

asio::awaitable<void> wait_pause(const client& c) {
  boost::system::error_code ec;
  // Uses the shared pause timer so that disconnect() can cancel it. The error code is swallowed,
  // so a cancel just ends the wait early and the caller checks closed afterwards.
  c->pause.expires_after(c->settings.retry_pause);
  co_await c->pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Replaces both connections (the caller holds requests_m): closes them, waits the retry pause,
// connects and logs in again, until it succeeds or the client is disconnected.
asio::awaitable<bool> replace_connections(const client& c) {
  // Each round first closes both connections, so the ones from a broken exchange or a half-failed
  // round never stay open.
  for (;;) {
    disconnect(c->requests_conn);
    disconnect(c->events_conn);
    co_await wait_pause(c);
    if (c->closed) co_return false;
    try {
      auto r = co_await reconnect(c->path, c->token, c->settings.retry_pause);
      // disconnect() may have run while this was suspended: a fresh pair is then closed, not
      // stored, since nothing would close it later.
      if (c->closed) {
        if (r) {
          disconnect(r.value().first);
          disconnect(r.value().second);
        }
        co_return false;
      }
      if (r) {
        c->requests_conn = r.value().first;
        c->events_conn = r.value().second;
        co_return true;
      }
      // A refused login is logged and tried again after the next pause, like a failed connect;
      // only closed ends the loop.
      log().err("client %s: login refused: %s", c->token.c_str(), pp_error(r.err()).c_str());
    } catch (...) {
      if (c->closed) co_return false;
      log().warn("client %s: reconnecting failed: %s", c->token.c_str(), detail::current_failure().c_str());
    }
  }
}

// Dumps to stdout the unmatched response id and every registered one, for instance when a second
// response comes for a call whose entry rpc() already erased.
void report_no_wakener(const client& c, const P::message_id& target) {
  std::printf("no wakener for id %s, %lld\n", target.queue.c_str(), static_cast<long long>(target.number));
  std::fflush(stdout);
  for (const auto& entry : c->wakener) {
    std::printf("  have wakener id %s, %lld\n", entry.first.queue.c_str(), static_cast<long long>(entry.first.number));
    std::fflush(stdout);
  }
}

// Acknowledges a reply on the events connection; a failure replaces the connections and tries
// again after the pause. False when the client was disconnected meanwhile.
asio::awaitable<bool> acknowledge(const client& c, const P::message_id& id) {
  // Tries the same id again after each reconnection until the broker accepts it. closed is checked
  // before each attempt and after a failure, so no reconnection starts once the client is
  // disconnected.
  for (;;) {
    if (c->closed) co_return false;
    std::string why;
    try {
      P::In::t request = P::In::Ack{id};
      auto acked = co_await rpc(c->events_conn, std::move(request));
      if (acked) co_return true;
      why = pp_error(acked.err());
    } catch (...) {
      why = detail::current_failure();
    }
    if (c->closed) co_return false;
    log().warn("client %s: acknowledging %s/%lld failed: %s", c->token.c_str(), id.queue.c_str(),
               static_cast<long long>(id.number), why.c_str());
    // Replacing the connections here relies on deliver's caller holding requests_m, so no send
    // step uses requests_conn while it is swapped.
    bool replaced = co_await replace_connections(c);
    if (!replaced) co_return false;
  }
}

// Handles one message of the reply queue (the caller holds requests_m).
asio::awaitable<bool> deliver(const client& c, const P::message_id& id, const P::Message::t& m) {
  const auto* resp = std::get_if<P::Message::Response>(&m.kind);
  if (!resp) co_return true;  // a request sent to a reply queue: not ours to answer
  // An unmatched response is reported and left unacknowledged, and the loop goes on with the next
  // message.
  if (!c->wakener.count(resp->id)) {
    report_no_wakener(c, resp->id);
    co_return true;
  }
  // The reply is acknowledged before its call is woken. When the client closes meanwhile, the call
  // is woken instead by event_loop's final sweep with Failed_to_read_response.
  bool acknowledged = co_await acknowledge(c, id);
  if (!acknowledged) co_return false;
  auto it = c->wakener.find(resp->id);
  if (it != c->wakener.end()) it->second.resolver().resolve(call_result(m));
  co_return true;
}

// Long-polls the reply queue on events_conn from the `next` cursor of the last delivered batch. A
// failed poll replaces both connections under requests_m. Every way out marks the client closed,
// closes both connections and fails each call still registered.
asio::awaitable<void> event_loop(client c) {
  // The transfer cursor: empty for the first poll. After a reconnection it keeps its value, so the
  // poll resumes where the last complete batch ended.
  std::optional<std::string> from;
  try {
    while (!c->closed) {
      P::In::transfer req;
      req.from = from;
      req.timeout = c->settings.poll_timeout;
      req.queues.push_back(c->reply_queue_name);
      std::string failure;
      std::optional<P::Out::transfer> t;
      try {
        P::In::t request = P::In::Transfer{std::move(req)};
        auto polled = co_await rpc(c->events_conn, std::move(request));
        if (polled)
          t = P::Out::transfer_of_rpc(Jsonrpc::of_string(polled.value()));
        else
          failure = pp_error(polled.err());
      } catch (...) {
        failure = detail::current_failure();
      }
      if (c->closed) break;
      if (!t) {
        log().warn("client %s: transfer failed: %s", c->token.c_str(), failure.c_str());
        // Holding the lock keeps calls off requests_conn while it is replaced; it is held through
        // the pauses, so calls wait with it.
        auto reconnect_guard = co_await c->requests_m.lock();
        bool replaced = co_await replace_connections(c);
        if (!replaced) break;
        continue;
      }
      bool go_on = true;
      for (const auto& msg : t->messages) {
        // The lock is taken per message, so calls may run their send steps between two deliveries
        // of one batch.
        auto deliver_guard = co_await c->requests_m.lock();
        go_on = co_await deliver(c, msg.first, msg.second);
        if (!go_on) break;
      }
      if (!go_on) break;
      // The cursor moves on only after each message of the batch was delivered; a batch cut short
      // ends the loop instead.
      from = std::move(t->next);
    }
  } catch (...) {
    log().err("client %s: event loop ended by a failure: %s", c->token.c_str(), detail::current_failure().c_str());
  }
  // Set first, so a call that takes the lock after this fails in send_step rather than waiting for
  // a reply that cannot come.
  c->closed = true;
  disconnect(c->requests_conn);
  disconnect(c->events_conn);
  // No reply can come any more: wake the calls still waiting.
  for (auto& entry : c->wakener) entry.second.resolver().resolve(call_result(Quebus_core::Failed_to_read_response{}));
}

// The send step of a call, holding requests_m: make sure the queue exists, send, register.
asio::awaitable<result<P::message_id>> send_step(const client& c, const std::string& queue, const std::string& body,
                                                 const async::OneShot<call_result>& cell) {
  auto guard = co_await c->requests_m.lock();
  // A closed client sends nothing; rpc() returns this error without retrying because it checks
  // closed.
  if (c->closed) co_return Quebus_core::Failed_to_read_response{};
  P::In::t create = P::In::CreatePersistent{queue};
  auto created = co_await rpc(c->requests_conn, std::move(create));
  if (!created) co_return created.err();
  P::In::t send = P::In::Send{queue, {body, P::Message::Request{c->reply_queue_name}}};
  auto sent = co_await rpc(c->requests_conn, std::move(send));
  if (!sent) co_return sent.err();
  P::message_id_opt id = P::message_id_opt_of_rpc(Jsonrpc::of_string(sent.value()));
  // A send answered without an id is taken as a deleted queue, which rpc() returns at once instead
  // of retrying.
  if (!id) co_return Quebus_core::Queue_deleted{queue};
  // Registered before the lock is released, and deliveries happen only under that lock, so a reply
  // is never looked up before its call's entry exists.
  c->wakener.insert_or_assign(*id, cell);  // a timed-out call under the same id gives way
  co_return *id;
}

// One exchange on requests_conn holding requests_m.
asio::awaitable<result<std::string>> single(const client& c, P::In::t request) {
  auto guard = co_await c->requests_m.lock();
  auto r = co_await rpc(c->requests_conn, std::move(request));
  co_return r;
}

// The shared_ptr keeps the timer alive until this wait ends, even after rpc() returns. A cancel
// sets ec and resolves nothing; only an expiry resolves the cell with Timeout.
asio::awaitable<void> run_timer(std::shared_ptr<asio::steady_timer> timer, async::OneShot<call_result> cell) {
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) cell.resolver().resolve(call_result(Quebus_core::Timeout{}));
}

result<void> ignore_body(const result<std::string>& r) {
  if (!r) return r.err();
  return {};
}

}  // namespace

// Both connections are made and logged in before the State exists. The reply queue is then created
// on requests_conn, and only after that does the event loop start polling it; on a refusal both
// connections are closed.
asio::awaitable<result<client>> connect(std::string path, Settings settings) {
  auto ex = co_await asio::this_coro::executor;
  std::string token = whoami();
  auto pair = co_await reconnect(path, token, settings.retry_pause);
  if (!pair) co_return pair.err();
  auto c = std::make_shared<State>(ex, std::move(path), std::move(token), settings);
  c->requests_conn = pair.value().first;
  c->events_conn = pair.value().second;
  P::In::t create = P::In::CreateTransient{c->token};
  auto r = co_await rpc(c->requests_conn, std::move(create));
  if (!r) {
    disconnect(c->requests_conn);
    disconnect(c->events_conn);
    co_return r.err();
  }
  c->reply_queue_name = std::move(r).value();
  // The loop holds its own client pointer, so the State lives as long as the loop runs, whatever
  // the caller does with its copy.
  asio::co_spawn(ex, event_loop(c), asio::detached);
  co_return c;
}

// Only marks the client closed and closes the sockets. The event loop then stops and fails the
// waiting calls, and cancelling pause cuts a reconnection's wait short.
void disconnect(const client& c) {
  c->closed = true;
  Protocol_async::disconnect(c->requests_conn);
  Protocol_async::disconnect(c->events_conn);
  c->pause.cancel();
}

// Repeats the send step every retry_pause until it registers the call, the queue is gone or the
// client closes, then waits on the cell. The timeout runs from the start, retries included.
asio::awaitable<result<std::string>> rpc(client c, std::string queue, std::optional<duration> timeout,
                                         std::string body) {
  auto ex = co_await asio::this_coro::executor;
  // The cell is handed to run_timer and, through send_step, to wakener; either path may resolve
  // it.
  async::OneShot<call_result> cell;
  std::shared_ptr<asio::steady_timer> timer;
  if (timeout) {
    timer = std::make_shared<asio::steady_timer>(ex, *timeout);
    asio::co_spawn(ex, run_timer(timer, cell), asio::detached);
  }
  // Every exit except a time-out cancels the timer, so it resolves nothing after the call has
  // ended.
  auto cancel_timer = [&] {
    if (timer) timer->cancel();
  };
  for (;;) {
    result<P::message_id> sent = Quebus_core::Failed_to_read_response{};
    try {
      auto step = co_await send_step(c, queue, body, cell);
      sent = std::move(step);
    } catch (const Rpc::Failure&) {
      cancel_timer();
      throw;  // the broker's answer to the send did not read
    } catch (const Jsonrpc::Parse_error&) {
      cancel_timer();
      throw;
    } catch (...) {
      // A socket failure: the connection is being replaced; try again like any failed send.
      sent = Quebus_core::Communication{std::current_exception()};
    }
    if (sent) break;
    // A deleted queue or a closed client ends the call at once; other failures, such as a refused
    // create or a broken socket, are tried again.
    if (std::holds_alternative<Quebus_core::Queue_deleted>(sent.err())) {
      cancel_timer();
      co_return sent.err();
    }
    if (c->closed) {
      cancel_timer();
      co_return sent.err();
    }
    log().debug("client %s: sending to %s failed: %s; trying again", c->token.c_str(), queue.c_str(),
                pp_error(sent.err()).c_str());
    asio::steady_timer pause(ex, c->settings.retry_pause);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  call_result reply = co_await cell.wait();
  if (!reply) co_return reply.err();  // the time-out; the call stays registered
  // The response carries the id that send_step registered, so erasing by it frees this call's
  // entry.
  if (auto* resp = std::get_if<P::Message::Response>(&reply.value().kind)) c->wakener.erase(resp->id);
  cancel_timer();
  co_return std::move(reply.value().payload);
}

// Queries and admin requests are one exchange each on requests_conn under requests_m, so they wait
// while a reconnection holds the lock.
asio::awaitable<result<P::Out::queue_list>> list(client c, std::string prefix, P::In::filter filter) {
  P::In::t request = P::In::List{std::move(prefix), filter};
  auto r = co_await single(c, std::move(request));
  if (!r) co_return r.err();
  co_return P::Out::queue_list_of_rpc(Jsonrpc::of_string(r.value()));
}

asio::awaitable<result<P::Diagnostics::t>> diagnostics(client c) {
  P::In::t request = P::In::Diagnostics{};
  auto r = co_await single(c, std::move(request));
  if (!r) co_return r.err();
  co_return P::Diagnostics::t_of_rpc(Jsonrpc::of_string(r.value()));
}

asio::awaitable<result<P::Out::trace>> trace(client c, int64_t from, double timeout) {
  P::In::t request = P::In::Trace{from, timeout};
  auto r = co_await single(c, std::move(request));
  if (!r) co_return r.err();
  co_return P::Out::trace_of_rpc(Jsonrpc::of_string(r.value()));
}

// Acknowledges on requests_conn, apart from the event loop's own acknowledgements on events_conn.
asio::awaitable<result<void>> ack(client c, P::message_id id) {
  P::In::t request = P::In::Ack{std::move(id)};
  auto r = co_await single(c, std::move(request));
  co_return ignore_body(r);
}

asio::awaitable<result<void>> destroy(client c, std::string queue) {
  P::In::t request = P::In::Destroy{std::move(queue)};
  auto r = co_await single(c, std::move(request));
  co_return ignore_body(r);
}

asio::awaitable<result<void>> shutdown(client c) {
  P::In::t request = P::In::Shutdown{};
  auto r = co_await single(c, std::move(request));
  co_return ignore_body(r);
}

const std::string& reply_queue_name(const client& c) { return c->reply_queue_name; }
// Counts registered calls, including those that timed out and were never answered.
std::size_t waiting_calls(const client& c) { return c->wakener.size(); }

}  // namespace Protocol_async::Client
