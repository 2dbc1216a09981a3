#include "broker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <map>
#include <set>

#include "quebus/connection.hpp"

namespace Quebus_broker {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace P = Quebus_core::Protocol;
using local = asio::local::stream_protocol;
using clock = std::chrono::steady_clock;

namespace {

struct Queue {
  bool transient = false;
  std::string owner;  // the session that created a transient queue
  std::map<int64_t, P::Entry::t> messages;  // unacknowledged, by number
};

struct Session {
  int connections = 0;
  clock::time_point idle_since;
};

// The state of a held transfer's watch on its socket.
struct Watch {
  asio::steady_timer* timer = nullptr;  // none once the transfer is answered
  bool armed = false;
  bool peer_gone = false;
  bool data_waiting = false;
};

struct Conn {
  explicit Conn(local::socket s) : socket(std::move(s)) {}
  int number = 0;
  local::socket socket;
  std::optional<std::string> token;
};

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t wall_whole_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<int64_t> cursor_of(const std::optional<std::string>& from) {
  if (!from) return std::nullopt;
  try {
    return Rpc::int64_of_rpc(Rpc::Value::String(*from));
  } catch (const Rpc::Failure&) {
    return std::nullopt;
  }
}

}  // namespace

class Broker::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(const asio::any_io_executor& ex, Options o) : ex(ex), options(std::move(o)) {}

  asio::any_io_executor ex;
  Options options;
  std::shared_ptr<local::acceptor> acceptor;
  bool running = false;
  int connection_count = 0;
  std::set<std::shared_ptr<Conn>> conns;
  std::set<asio::steady_timer*> pollers;

  std::map<std::string, Queue> queues;
  std::map<std::string, Session> sessions;
  int64_t counter = 0;
  int64_t start_time = wall_whole_seconds();
  std::vector<std::pair<int64_t, P::Event::t>> events;
  int64_t event_counter = 0;
  std::vector<Served> served;
  std::vector<std::string> logins;

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // Wakes every held long-poll to look again.
  void wake() {
    for (auto* t : pollers) t->cancel();
  }

  void record(P::Event::message m, const std::string& queue, std::optional<std::string> input) {
    events.emplace_back(++event_counter, P::Event::t{wall_seconds(), std::move(input), queue, std::nullopt,
                                                     std::move(m), std::nullopt});
    if (events.size() > 1000) events.erase(events.begin(), events.begin() + 100);
    wake();
  }

  void purge_idle_sessions() {
    auto now = clock::now();
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->second.connections == 0 && now - it->second.idle_since >= options.transient_grace) {
        for (auto q = queues.begin(); q != queues.end();) {
          if (q->second.transient && q->second.owner == it->first)
            q = queues.erase(q);
          else
            ++q;
        }
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }

  void leave_session(Conn& c) {
    if (!c.token) return;
    auto& s = sessions[*c.token];
    if (--s.connections == 0) s.idle_since = clock::now();
    c.token.reset();
  }

  bool alive(const Queue& q) const {
    if (!q.transient) return true;
    auto s = sessions.find(q.owner);
    return s != sessions.end() && s->second.connections > 0;
  }

  P::queue dump(const std::string& name, const Queue& q) const {
    P::queue out;
    for (const auto& [n, e] : q.messages) out.queue_contents.emplace_back(P::message_id{name, n}, e);
    return out;
  }

  P::Diagnostics::t diagnostics() const {
    P::Diagnostics::t d;
    d.start_time = start_time;
    d.current_time = wall_whole_seconds();
    for (const auto& [name, q] : queues) {
      P::queue dq = dump(name, q);
      (q.transient ? d.transient_queues : d.permanent_queues).emplace_back(name, std::move(dq));
    }
    return d;
  }

  P::Out::transfer collect(const P::In::transfer& t) const {
    P::Out::transfer out;
    auto after = cursor_of(t.from);
    int64_t last = after.value_or(0);
    std::map<int64_t, std::pair<P::message_id, P::Message::t>> found;
    for (const auto& name : t.queues) {
      auto q = queues.find(name);
      if (q == queues.end()) continue;
      auto it = after ? q->second.messages.upper_bound(*after) : q->second.messages.begin();
      for (; it != q->second.messages.end(); ++it)
        found.emplace(it->first, std::make_pair(P::message_id{name, it->first}, it->second.message));
    }
    for (auto& [n, m] : found) {
      out.messages.push_back(std::move(m));
      last = std::max(last, n);
    }
    out.next = t.from && found.empty() ? *t.from : std::to_string(last);
    return out;
  }

  asio::awaitable<P::Out::t> transfer(std::shared_ptr<Conn> c, P::In::transfer t) {
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(std::max(0.0, std::min(t.timeout, 3600.0))));
    asio::steady_timer timer(ex);
    // Watches the socket while the poll is held, so that a client that goes away releases it.
    auto watch = std::make_shared<Watch>();
    watch->timer = &timer;
    for (;;) {
      P::Out::transfer out = collect(t);
      if (!out.messages.empty() || clock::now() >= deadline || !running || !c->socket.is_open() || watch->peer_gone) {
        watch->timer = nullptr;
        if (watch->armed) {
          boost::system::error_code ignored;
          c->socket.cancel(ignored);
        }
        co_return P::Out::Transfer{std::move(out)};
      }
      if (!watch->armed && !watch->data_waiting) {
        watch->armed = true;
        c->socket.async_wait(local::socket::wait_read, [watch, c](const boost::system::error_code& ec) {
          watch->armed = false;
          if (!ec && c->socket.is_open()) {
            boost::system::error_code aec;
            if (c->socket.available(aec) == 0 || aec)
              watch->peer_gone = true;
            else
              watch->data_waiting = true;  // the next request, read once this one is answered
          }
          if (watch->timer) watch->timer->cancel();
        });
      }
      timer.expires_at(deadline);
      pollers.insert(&timer);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      pollers.erase(&timer);
    }
  }

  asio::awaitable<P::Out::t> trace(int64_t from, double timeout) {
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(std::max(0.0, std::min(timeout, 3600.0))));
    asio::steady_timer timer(ex);
    for (;;) {
      P::Out::trace out;
      for (const auto& e : events)
        if (e.first >= from) out.events.push_back(e);
      if (!out.events.empty() || clock::now() >= deadline || !running) co_return P::Out::Trace{std::move(out)};
      timer.expires_at(deadline);
      pollers.insert(&timer);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      pollers.erase(&timer);
    }
  }

  P::Out::t create(const Conn& c, const std::string& name, bool transient) {
    if (!queues.count(name)) {
      Queue q;
      q.transient = transient;
      if (transient) q.owner = *c.token;
      queues.emplace(name, std::move(q));
      wake();
    }
    return P::Out::Create{name};
  }

  void destroy(const std::string& name) {
    queues.erase(name);
    wake();
  }

  P::Out::t send(const Conn& c, const P::In::Send& s) {
    auto q = queues.find(s.queue);
    if (q == queues.end()) return P::Out::Send{std::nullopt};
    int64_t n = ++counter;
    q->second.messages.emplace(n, P::Entry::make(wall_whole_seconds(), P::Name{*c.token}, s.message));
    record(P::Event::Msg{{s.queue, n}, s.message}, s.queue, c.token);
    return P::Out::Send{P::message_id{s.queue, n}};
  }

  P::Out::t ack(const Conn& c, const P::message_id& id) {
    auto q = queues.find(id.queue);
    if (q != queues.end() && q->second.messages.erase(id.number)) record(P::Event::Ack{id}, id.queue, c.token);
    return P::Out::Ack{};
  }

  P::Out::t list(const std::string& prefix, P::In::filter f) const {
    P::Out::queue_list names;
    for (const auto& [name, q] : queues)
      if (name.compare(0, prefix.size(), prefix) == 0 && (f == P::In::filter::All || alive(q)))
        names.push_back(name);
    return P::Out::List{std::move(names)};
  }

  P::Out::t get(const std::vector<std::string>& path) const {
    std::string text = "quebus-broker (stand-in) on " + options.socket_path + "\n";
    for (const auto& p : path) text += "/" + p;
    text += "\nqueues: " + std::to_string(queues.size()) + "\n";
    return P::Out::Get{std::move(text)};
  }

  // The requests answered without waiting.
  P::Out::t answer_now(const Conn& c, const P::In::t& r, bool& stop_after) {
    if (auto* x = std::get_if<P::In::CreatePersistent>(&r)) return create(c, x->name, false);
    if (auto* x = std::get_if<P::In::CreateTransient>(&r)) return create(c, x->name, true);
    if (auto* x = std::get_if<P::In::Destroy>(&r)) {
      destroy(x->name);
      return P::Out::Destroy{};
    }
    if (auto* x = std::get_if<P::In::Send>(&r)) return send(c, *x);
    if (auto* x = std::get_if<P::In::Ack>(&r)) return ack(c, x->id);
    if (auto* x = std::get_if<P::In::List>(&r)) return list(x->prefix, x->filter);
    if (std::holds_alternative<P::In::Diagnostics>(r)) return P::Out::Diagnostics{diagnostics()};
    if (std::holds_alternative<P::In::Shutdown>(r)) {
      stop_after = true;
      return P::Out::Shutdown{};
    }
    if (auto* x = std::get_if<P::In::Get>(&r)) return get(x->path);
    return P::Out::Login{};  // Login and the waiting requests are answered by the caller
  }

  // Answers one request; the boolean asks the broker to stop once the reply is written.
  asio::awaitable<std::pair<P::Out::t, bool>> answer(std::shared_ptr<Conn> c, const P::In::t& r) {
    purge_idle_sessions();
    if (auto* login = std::get_if<P::In::Login>(&r)) {
      leave_session(*c);
      c->token = login->token;
      sessions[login->token].connections++;
      logins.push_back(login->token);
      co_return std::make_pair(P::Out::t(P::Out::Login{}), false);
    }
    if (!c->token) co_return std::make_pair(P::Out::t(P::Out::Not_logged_in{}), false);
    P::Out::t out = P::Out::Ack{};
    bool stop_after = false;
    if (auto* transfer_req = std::get_if<P::In::Transfer>(&r)) {
      auto transferred = co_await transfer(c, transfer_req->transfer);
      out = std::move(transferred);
    } else if (auto* trace_req = std::get_if<P::In::Trace>(&r)) {
      auto traced = co_await trace(trace_req->from, trace_req->timeout);
      out = std::move(traced);
    } else {
      out = answer_now(*c, r, stop_after);
    }
    co_return std::make_pair(std::move(out), stop_after);
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    auto self = shared_from_this();  // the broker's state outlives every connection
    boost::beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(std::uint64_t{1} << 30);
        boost::system::error_code ec;
        co_await http::async_read(c->socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        auto& req = parser.get();
        size_t index = served.size();
        {
          Served s;
          s.connection = c->number;
          s.token = c->token;
          s.method = std::string(req.method_string());
          s.target = std::string(req.target());
          served.push_back(std::move(s));
        }
        std::optional<P::In::t> request;
        P::Out::http_response reply;
        bool stop_after = false;
        std::string note;
        try {
          request = P::In::of_request(req.body(), served[index].method, served[index].target);
          served[index].request = request;
          if (request) {
            auto answered = co_await answer(c, *request);
            if (auto* t = std::get_if<P::Out::Transfer>(&answered.first))
              note = " (" + std::to_string(t->transfer.messages.size()) + " messages, next " + t->transfer.next + ")";
            reply = P::Out::to_response(answered.first);
            stop_after = answered.second;
          } else {
            reply = {404, "Unknown request"};
          }
        } catch (const std::exception& e) {
          reply = {400, std::string("Bad request: ") + e.what()};
        }
        if (!c->socket.is_open()) break;  // stopped while the request was held
        const Served& s = served[index];
        served[index].status = reply.status;
        log("conn " + std::to_string(c->number) + (s.token ? " [" + *s.token + "]" : std::string(" [-]")) + ": " +
            s.method + " " + s.target + " -> " + std::to_string(reply.status) + note);
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        res.body() = std::move(reply.body);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        co_await http::async_write(c->socket, res, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && options.after_request) options.after_request(served[index]);
        if (stop_after) {
          stop_self();
          break;
        }
        if (ec || !res.keep_alive()) break;
      }
    } catch (const std::exception& e) {
      log("conn " + std::to_string(c->number) + ": " + e.what());
    }
    leave_session(*c);
    boost::system::error_code ignored;
    c->socket.close(ignored);
    conns.erase(c);
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<local::acceptor> a) {
    auto self = shared_from_this();
    for (;;) {
      boost::system::error_code ec;
      local::socket s = co_await a->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!a->is_open()) co_return;
        log(std::string("accept: ") + ec.message());
        continue;
      }
      auto c = std::make_shared<Conn>(std::move(s));
      c->number = ++connection_count;
      conns.insert(c);
      asio::co_spawn(ex, serve(c), asio::detached);
    }
  }

  void start() {
    if (running) return;
    struct stat st {};
    if (::lstat(options.socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(options.socket_path.c_str());
    auto a = std::make_shared<local::acceptor>(ex);
    local::endpoint ep(options.socket_path);
    a->open(ep.protocol());
    a->bind(ep);
    a->listen();
    acceptor = a;
    running = true;
    asio::co_spawn(ex, accept_loop(a), asio::detached);
    log("listening on " + options.socket_path);
  }

  void stop() {
    if (!running) return;
    running = false;
    boost::system::error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
    ::unlink(options.socket_path.c_str());
    for (const auto& c : conns) {
      leave_session(*c);
      c->socket.close(ignored);
    }
    wake();
    log("stopped");
  }

  void stop_self() {
    stop();
    if (options.on_shutdown) options.on_shutdown();
  }
};

Broker::Broker(const asio::any_io_executor& ex, Options options)
    : impl_(std::make_shared<Impl>(ex, std::move(options))) {}

Broker::~Broker() { impl_->stop(); }

void Broker::start() { impl_->start(); }
void Broker::stop() { impl_->stop(); }
bool Broker::running() const { return impl_->running; }
const std::vector<Served>& Broker::served() const { return impl_->served; }
std::vector<std::string> Broker::logins() const { return impl_->logins; }
std::size_t Broker::open_connections() const { return impl_->conns.size(); }

std::vector<std::pair<P::message_id, P::Message::t>> Broker::pending(const std::string& queue) const {
  std::vector<std::pair<P::message_id, P::Message::t>> out;
  auto q = impl_->queues.find(queue);
  if (q == impl_->queues.end()) return out;
  for (const auto& [n, e] : q->second.messages) out.emplace_back(P::message_id{queue, n}, e.message);
  return out;
}

bool Broker::has_queue(const std::string& queue) const { return impl_->queues.count(queue) > 0; }
void Broker::destroy_queue(const std::string& queue) { impl_->destroy(queue); }
std::size_t Broker::held_polls() const { return impl_->pollers.size(); }

}  // namespace Quebus_broker
