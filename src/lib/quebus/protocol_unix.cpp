/*
 * Gives threads without an event loop a blocking quebus client and queue server over a Unix-domain
 * socket. Every exchange goes through do_rpc on a Connection, which turns any failure into a
 * Communication error. The client holds two logged-in connections: callers send on the requests
 * connection, and its event thread long-polls the reply queue on the other, acknowledges each
 * reply and fills the Ivar that rpc registered under the sent message's id. The server long-polls
 * its queue on one connection and answers each message from its own thread on the second. Both
 * reconnect when a transfer fails, keeping their cursor.
 */
#include "quebus/protocol_unix.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <cstdio>
#include <cstring>
#include <map>

#include "quebus/exchange.hpp"
#include "quebus/fd_stream.hpp"
#include "quebus/protocol_async.hpp"
#include "rpc/jsonrpc.hpp"
#include "stdext/logs.hpp"

namespace Quebus_unix::Protocol_unix {

namespace P = Quebus_core::Protocol;
using boost::system::error_code;
using boost::system::system_error;

// The buffer is handed to every exchange on this socket, so it lives exactly as long as the
// connection.
class Connection {
 public:
  explicit Connection(int fd) : socket(fd, true) {}
  Fd_stream::Socket socket;
  boost::beast::flat_buffer buffer;
};

namespace {

const Logs::Src& log() {
  // Never destroyed: threads of ours may still log while the process exits.
  static const Logs::Src& src = *new Logs::Src("quebus_unix", "blocking quebus client");
  return src;
}

std::string failure_of(std::exception_ptr e) { return Quebus_core::log_text(e); }

}  // namespace

std::string whoami() { return Protocol_async::whoami(); }

// ---------------------------------------------------------------------------------------------
// Connections and helpers

namespace IO {

connection connect(const std::string& path, duration retry_pause, std::stop_token stop) {
  // Zero-initialised, so the copied path keeps a terminating NUL; that is why a path filling all
  // of sun_path (108 bytes on Linux) is refused rather than truncated.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    throw system_error(error_code(ENAMETOOLONG, boost::system::system_category()), "connect " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  for (;;) {
    // A fresh socket on each attempt: the state of a socket after a failed connect cannot be
    // reused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw system_error(error_code(errno, boost::system::system_category()), "socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
      return std::make_shared<Connection>(fd);
    int e = errno;
    ::close(fd);
    // An interrupted connect is retried at once, with no pause.
    if (e == EINTR) continue;
    error_code ec(e, boost::system::system_category());
    if (e != ENOENT && e != ECONNREFUSED) throw system_error(ec, "connect " + path);
    log().debug("connect %s: %s; trying again", path, ec.message());
    // A stop request cuts the pause short and ends the attempts with an exception instead of
    // another try.
    if (!sleep_for(retry_pause, stop))
      throw system_error(boost::asio::error::operation_aborted, "connect " + path);
  }
}

void disconnect(const connection& c) noexcept {
  if (c) c->socket.close();
}

}  // namespace IO

// The null check throws inside the try, so a missing connection also comes back as Communication
// rather than escaping this noexcept function.
result<std::string> do_rpc(const connection& c, const P::In::t& request) noexcept {
  try {
    if (!c) throw std::logic_error("no connection");
    Fd_stream::Stream stream(c->socket);
    return Quebus_core::Connection::rpc(stream, c->buffer, request);
  } catch (...) {
    return Quebus_core::Communication{std::current_exception()};
  }
}

bool sleep_for(duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so the wait ends only when d has passed or a stop is requested;
  // with a default stop_token nothing can stop it and it always sleeps the full d.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

std::jthread thread_forever(std::function<void(std::stop_token)> f, duration pause) {
  return std::jthread([f = std::move(f), pause](std::stop_token stop) {
    while (!stop.stop_requested()) {
      try {
        f(stop);
      } catch (...) {
        // Failures while stopping are expected, since closing the sockets makes a blocked exchange
        // fail, and are not logged.
        if (!stop.stop_requested()) log().err("thread loop failed: %s", failure_of(std::current_exception()));
      }
      if (!sleep_for(pause, stop)) return;
    }
  });
}

// ---------------------------------------------------------------------------------------------
// The client

using call_result = result<P::Message::t>;
using pair = std::pair<connection, connection>;

// Lock order: requests_m before conns_m, never the reverse. close_connections takes only conns_m,
// so it can cut a blocked exchange without waiting for the thread that holds requests_m.
class Client {
 public:
  Client(std::string path, std::string token, Settings settings)
      : path(std::move(path)), token(std::move(token)), settings(settings) {}
  ~Client() {
    // Stopping first makes the event thread treat the failure caused by the closing as the end,
    // not as a reason to reconnect. Closing then unblocks its long poll, so the join can finish.
    events.request_stop();
    close_connections();
    if (events.joinable()) events.join();
  }

  Protocol_unix_scheduler::Scheduler& scheduler() const {
    return settings.scheduler ? *settings.scheduler : Protocol_unix_scheduler::scheduler();
  }

  connection requests() const {
    std::lock_guard lock(conns_m);
    return requests_conn;
  }
  connection events_connection() const {
    std::lock_guard lock(conns_m);
    return events_conn;
  }
  // The caller holds requests_m.
  void install(const pair& p) {
    std::lock_guard lock(conns_m);
    requests_conn = p.first;
    events_conn = p.second;
  }
  void close_connections() {
    IO::disconnect(requests());
    IO::disconnect(events_connection());
  }

  void event_loop(std::stop_token stop);

  const std::string path;
  const std::string token;
  const Settings settings;
  std::string reply_queue_name;

  // Held for every exchange on the requests connection, for the wakener table and for
  // installing new connections.
  std::mutex requests_m;
  std::map<P::message_id, std::shared_ptr<Ivar<call_result>>> wakener;

  std::jthread events;

 private:
  // Guards the two pointers only; never held during I/O.
  mutable std::mutex conns_m;
  connection requests_conn;
  connection events_conn;
};

namespace {

// Two connections, each logged in with the token; on an error the ones opened are closed.
result<pair> reconnect(const std::string& path, const std::string& token, const Settings& s,
                       std::stop_token stop) {
  return protect_connect<pair>(path, s.retry_pause, stop, [&](const connection& c1) -> result<pair> {
    if (auto l = do_rpc(c1, P::In::Login{token}); !l) return l.err();
    return protect_connect<pair>(path, s.retry_pause, stop, [&](const connection& c2) -> result<pair> {
      if (auto l = do_rpc(c2, P::In::Login{token}); !l) return l.err();
      return pair{c1, c2};
    });
  });
}

void no_wakener(const P::message_id& target) {
  std::fprintf(stderr, "no wakener for id %s,%lld\n", target.queue.c_str(), static_cast<long long>(target.number));
  std::fflush(stderr);
}

}  // namespace

void Client::event_loop(std::stop_token stop) {
  std::optional<std::string> from;
  connection ev = events_connection();
  while (!stop.stop_requested()) {
    // reply_queue_name is read without a lock because make_client sets it before the thread starts
    // and nothing writes it afterwards.
    P::In::t poll = P::In::Transfer{{from, settings.poll_timeout, {reply_queue_name}}};
    result<std::string> r = do_rpc(ev, poll);
    std::optional<P::Out::transfer> transfer;
    if (r) {
      try {
        transfer = P::Out::transfer_of_rpc(Jsonrpc::of_string(r.value()));
      } catch (...) {
        log().warn("unreadable transfer reply: %s", failure_of(std::current_exception()));
        // An unreadable transfer is handled like a failed exchange: it leads to reconnecting with
        // the same cursor.
        r = Quebus_core::Failed_to_read_response{};
      }
    }
    if (!r) {
      // A failure seen after a stop request is the effect of close_connections, so the loop ends
      // quietly.
      if (stop.stop_requested()) return;
      log().debug("transfer failed (%s); reconnecting", Quebus_core::pp_error(r.err()));
      close_connections();
      result<pair> p = reconnect(path, token, settings, stop);
      if (!p) {
        log().warn("reconnection failed: %s", Quebus_core::pp_error(p.err()));
        // The loop ends here; thread_forever runs it again after restart_pause, starting from an
        // empty cursor.
        return;
      }
      {
        std::lock_guard lock(requests_m);
        // Taking requests_m makes the swap wait for any send in progress on the old requests
        // connection.
        install(p.value());
      }
      ev = p.value().second;
      continue;
    }
    // An empty transfer is a long poll that timed out; the cursor stays as it is.
    if (transfer->messages.empty()) continue;
    bool all_handled = true;
    for (const auto& [id, message] : transfer->messages) {
      // Taken per message, so a sender can register its waiter between two replies. Because rpc
      // registers under the same lock, a reply is never looked up before its waiter exists.
      std::lock_guard lock(requests_m);
      const auto* response = std::get_if<P::Message::Response>(&message.kind);
      if (!response) continue;  // a request on a reply queue: not ours to answer
      auto waiter = wakener.find(response->id);
      if (waiter == wakener.end()) {
        no_wakener(response->id);
        continue;
      }
      // The reply is acknowledged before the waiter is woken. On a failed ack the cursor is not
      // advanced, so the same replies come again; filling the Ivar a second time is ignored.
      if (!do_rpc(ev, P::In::Ack{id})) {
        all_handled = false;
        break;
      }
      waiter->second->fill(message);
    }
    // Skipped messages (requests, or replies with no waiter) are not acknowledged, but the cursor
    // still moves past them.
    if (all_handled) from = transfer->next;
  }
}

namespace {

result<client> make_client(const std::string& path, const Settings& settings) {
  std::string token = whoami();
  // An empty stop token: this waits without limit while the broker's socket is missing.
  result<pair> p = reconnect(path, token, settings, {});
  if (!p) return p.err();
  auto [c1, c2] = p.value();
  // The transient queue is created under the login identity, and the name the broker returns is
  // the one kept.
  result<std::string> q = do_rpc(c1, P::In::CreateTransient{token});
  if (!q) {
    IO::disconnect(c1);
    IO::disconnect(c2);
    return q.err();
  }
  auto c = std::make_shared<Client>(path, token, settings);
  c->reply_queue_name = std::move(q).value();
  // Installed before the thread starts, so the event loop finds its connection already set.
  c->install(p.value());
  Client* self = c.get();  // the thread is stopped and joined before the client goes
  c->events = thread_forever([self](std::stop_token stop) { self->event_loop(stop); }, settings.restart_pause);
  return c;
}

}  // namespace

result<client> connect(const std::string& path, Settings settings) {
  // The mutex is held through make_client, so concurrent first calls wait and then share one
  // client. A failed attempt leaves the slot empty, and the next call tries again.
  static std::mutex slot_m;
  static client* slot = nullptr;  // never destroyed: its thread runs until the process ends
  std::lock_guard lock(slot_m);
  if (slot) return *slot;
  result<client> c = make_client(path, settings);
  if (c) slot = new client(c.value());
  return c;
}

result<client> create(const std::string& path, Settings settings) { return make_client(path, settings); }

void close(const client& c) {
  // The same order as the destructor: stop, close to unblock the long poll, then join.
  c->events.request_stop();
  c->close_connections();
  if (c->events.joinable()) c->events.join();
}

result<std::string> rpc(const client& c, const std::string& queue, std::optional<int> timeout,
                        const std::string& body) {
  // The cell is shared with the timer and the event thread; whichever fills it first decides the
  // result. For example, a reply that is filled before the timer fires keeps the call from timing
  // out.
  auto cell = std::make_shared<Ivar<call_result>>();
  std::optional<Protocol_unix_scheduler::t> timer;
  if (timeout) {
    auto& sched = c->scheduler();
    // The timer is armed before the first send, so time spent retrying counts against the
    // time-out.
    sched.start();
    timer = sched.one_shot(Protocol_unix_scheduler::Delta{*timeout}, "rpc",
                           [cell] { cell->fill(Quebus_core::Timeout{}); });
  }
  auto cancel_timer = [&] {
    if (timer) c->scheduler().cancel(*timer);
  };

  // Send step: holding requests_m until the call is registered, so the event thread cannot
  // see the reply before its waiter exists.
  auto send = [&]() -> result<P::message_id> {
    std::lock_guard lock(c->requests_m);
    connection conn = c->requests();
    // The queue is created again on each attempt, so a send is never made to a queue that this
    // call did not just ensure exists.
    if (auto r = do_rpc(conn, P::In::CreatePersistent{queue}); !r) return r.err();
    P::In::t request = P::In::Send{queue, {body, P::Message::Request{c->reply_queue_name}}};
    result<std::string> r = do_rpc(conn, request);
    if (!r) return r.err();
    // An empty message id from the broker means there was no queue to send to; a reply that does
    // not read throws here.
    P::message_id_opt id = P::message_id_opt_of_rpc(Jsonrpc::of_string(r.value()));
    if (!id) return Quebus_core::Queue_deleted{queue};
    c->wakener.insert_or_assign(*id, cell);  // a timed-out call under the same id gives way
    return *id;
  };

  // A placeholder only; the loop overwrites it before anything reads it.
  result<P::message_id> sent = Quebus_core::Failed_to_read_response{};
  for (;;) {
    try {
      sent = send();
    } catch (...) {
      // The timer is cancelled before a thrown failure leaves the call.
      cancel_timer();
      throw;
    }
    if (sent) break;
    if (std::holds_alternative<Quebus_core::Queue_deleted>(sent.err())) {
      cancel_timer();
      return sent.err();
    }
    log().debug("sending to %s failed (%s); trying again", queue, Quebus_core::pp_error(sent.err()));
    // An empty stop token, so the pause always runs in full. A time-out that fires during retries
    // is seen only once a send succeeds, when read returns Timeout at once.
    sleep_for(c->settings.retry_pause, {});
  }

  // Blocks until the event thread delivers the reply or the timer fills in Timeout.
  call_result reply = cell->read();
  // A timed-out call leaves its waiter in the table. A late reply is still acknowledged by the
  // event loop, and its fill is ignored.
  if (!reply) return reply.err();  // the time-out; the waiter stays registered
  cancel_timer();
  with_lock(c->requests_m, [&] { c->wakener.erase(sent.value()); });
  return std::move(reply).value().payload;
}

namespace {

template <class T>
result<T> exchange(const client& c, const P::In::t& request, const std::function<T(const std::string&)>& read) {
  std::lock_guard lock(c->requests_m);
  result<std::string> r = do_rpc(c->requests(), request);
  if (!r) return r.err();
  return read(r.value());
}

result<void> exchange_void(const client& c, const P::In::t& request) {
  std::lock_guard lock(c->requests_m);
  result<std::string> r = do_rpc(c->requests(), request);
  if (!r) return r.err();
  return {};
}

}  // namespace

result<P::Out::queue_list> list(const client& c, const std::string& prefix, P::In::filter filter) {
  return exchange<P::Out::queue_list>(c, P::In::List{prefix, filter}, [](const std::string& body) {
    return P::Out::queue_list_of_rpc(Jsonrpc::of_string(body));
  });
}

result<void> ack(const client& c, const P::message_id& id) { return exchange_void(c, P::In::Ack{id}); }

result<P::Diagnostics::t> diagnostics(const client& c) {
  return exchange<P::Diagnostics::t>(c, P::In::Diagnostics{}, [](const std::string& body) {
    return P::Diagnostics::t_of_rpc(Jsonrpc::of_string(body));
  });
}

result<P::Out::trace> trace(const client& c, int64_t from, double timeout) {
  return exchange<P::Out::trace>(c, P::In::Trace{from, timeout}, [](const std::string& body) {
    return P::Out::trace_of_rpc(Jsonrpc::of_string(body));
  });
}

result<void> shutdown(const client& c) { return exchange_void(c, P::In::Shutdown{}); }

result<void> destroy(const client& c, const std::string& queue) { return exchange_void(c, P::In::Destroy{queue}); }

void disconnect(const client& c) { c->close_connections(); }

const std::string& reply_queue_name(const client& c) { return c->reply_queue_name; }

std::size_t waiting_calls(const client& c) {
  return with_lock(c->requests_m, [&] { return c->wakener.size(); });
}

// ---------------------------------------------------------------------------------------------
// The blocking queue server

namespace Server {

namespace {

// Shared by the serving loop and every message thread; each answer thread keeps it alive through
// its own shared_ptr.
struct State {
  process_fn process;
  std::string path;
  std::string queue;
  std::string token;
  Settings settings;
  pair first_pair;  // the loop restarts on these (closed once replaced: the first transfer fails)
  // Serialises every exchange on the second connection and the reconnection.
  std::mutex m;
};

// Runs on the message's own thread. The outcomes of the send and the ack are ignored, so a lost
// acknowledgement can lead to the message being delivered again.
void answer(const std::shared_ptr<State>& st, const pair& conns, const P::message_id& id, const P::Message::t& m) {
  std::string reply;
  try {
    reply = st->process(m.payload);
  } catch (...) {
    reply = Quebus_core::failure_text(std::current_exception());
  }
  if (const auto* r = std::get_if<P::Message::Request>(&m.kind)) {
    P::In::t send = P::In::Send{r->reply_queue, {std::move(reply), P::Message::Response{id}}};
    // Several answer threads share the second connection; m keeps their exchanges from
    // interleaving. The send and the ack take it separately, so another thread's exchange can come
    // between them.
    with_lock(st->m, [&] { do_rpc(conns.second, send); });
  }
  with_lock(st->m, [&] { do_rpc(conns.second, P::In::Ack{id}); });
}

void serve(const std::shared_ptr<State>& st, pair conns, std::stop_token stop) {
  std::optional<std::string> from;
  while (!stop.stop_requested()) {
    P::In::t poll = P::In::Transfer{{from, st->settings.poll_timeout, {st->queue}}};
    result<std::string> r = do_rpc(conns.first, poll);
    if (!r) {
      log().debug("queue %s: transfer failed (%s); reconnecting", st->queue, Quebus_core::pp_error(r.err()));
      // Holding m keeps the answer threads off the second connection while it is being replaced.
      // Threads still holding the old pair see their exchanges fail.
      std::lock_guard lock(st->m);
      IO::disconnect(conns.first);
      IO::disconnect(conns.second);
      result<pair> p = reconnect(st->path, st->token, st->settings, stop);
      if (!p) {
        log().warn("queue %s: reconnection failed: %s", st->queue, Quebus_core::pp_error(p.err()));
        // serve returns; thread_forever runs it again after restart_pause on first_pair, with an
        // empty cursor.
        return;
      }
      conns = p.value();
      continue;
    }
    // A transfer that does not read throws out of serve; thread_forever logs the failure and
    // restarts the loop.
    P::Out::transfer t = P::Out::transfer_of_rpc(Jsonrpc::of_string(r.value()));
    if (t.messages.empty()) continue;
    for (auto& [id, message] : t.messages)
      std::thread([st, conns, id = id, message = std::move(message)] { answer(st, conns, id, message); }).detach();
    // The cursor advances as soon as the threads are started, without waiting for their answers.
    from = t.next;
  }
}

}  // namespace

result<void> listen(process_fn process, const std::string& path, const std::string& queue, Settings settings) {
  std::string token = whoami();
  result<pair> p = reconnect(path, token, settings, {});
  if (!p) return p.err();
  // The queue is created on the first connection. On an error both connections are closed before
  // it is returned.
  if (auto r = do_rpc(p.value().first, P::In::CreatePersistent{queue}); !r) {
    IO::disconnect(p.value().first);
    IO::disconnect(p.value().second);
    return r.err();
  }
  auto st = std::make_shared<State>();
  st->process = std::move(process);
  st->path = path;
  st->queue = queue;
  st->token = token;
  st->settings = settings;
  st->first_pair = p.value();
  // Runs until the process ends.
  thread_forever([st](std::stop_token stop) { serve(st, st->first_pair, stop); }, settings.restart_pause).detach();
  return {};
}

void shutdown() { throw Rpc::Failure("Shutdown is unimplemented"); }

}  // namespace Server

}  // namespace Quebus_unix::Protocol_unix
