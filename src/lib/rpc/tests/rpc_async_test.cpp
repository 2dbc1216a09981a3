// The coroutine server and client on one io_context, through JSON-RPC text.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/tests/loop.hpp"
#include "rpc/jsonrpc.hpp"
#include "rpc/rpc_async.hpp"
#include "test_api.hpp"

namespace {

namespace asio = boost::asio;
using test_api::api;
using test_api::error;
using Rpc::Types::unit;
using V = Rpc::Value;

// A gate the test opens by hand: a timer that never expires until it is cancelled.
struct Gate {
  explicit Gate(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void open() { timer.cancel(); }
  asio::steady_timer timer;
};

// The server on a test loop: `run` drives the loop until a call has ended.
struct Loop : async::test::Loop {
  Gate gate{io};
  std::vector<std::string> events;
  int runs = 0;
  Rpc_async::Dispatch dispatch;
  Rpc_async::Transport transport;

  Loop() {
    const auto& a = api();
    Rpc_async::GenServer gen;
    gen.implement(a.interface);
    for (const auto& m : a.methods()) gen.declare(m.name);
    // greet "first" waits at the gate; greet "second" opens it.
    gen.bind(a.greet, [this](std::optional<std::string> name) -> asio::awaitable<Idl::result<std::string, error>> {
      ++runs;
      std::string who = name.value_or("nobody");
      events.push_back("start " + who);
      if (who == "first") co_await gate.wait();
      if (who == "second") gate.open();
      events.push_back("end " + who);
      co_return "hello " + who;
    });
    gen.bind(a.fail, [this](std::string dbg) -> asio::awaitable<Idl::result<unit, error>> {
      ++runs;
      co_return Idl::return_err(test_api::internal_error("failed: " + dbg));
    });
    auto unit_impl = [this](auto...) -> asio::awaitable<Idl::result<unit, error>> {
      ++runs;
      co_return unit{};
    };
    gen.bind(a.nothing, unit_impl);
    gen.bind(a.join, [this](std::string, std::string, std::optional<std::string>,
                            std::vector<long>) -> asio::awaitable<Idl::result<std::string, error>> {
      ++runs;
      co_return std::string("joined");
    });
    gen.bind(a.total, [this](std::vector<std::pair<std::string, long>>) -> asio::awaitable<Idl::result<long, error>> {
      ++runs;
      co_return 0L;
    });
    gen.bind(a.add_unit, [this](long n, unit) -> asio::awaitable<Idl::result<long, error>> {
      ++runs;
      co_return n + 1;
    });
    gen.bind(a.mixed, [this](std::string d, long) -> asio::awaitable<Idl::result<std::string, error>> {
      ++runs;
      co_return d;
    });
    dispatch = Rpc_async::server(gen.table());

    transport = [this](Rpc::call c) -> asio::awaitable<Rpc::response> {
      auto parsed = Jsonrpc::version_id_and_call_of_string(Jsonrpc::string_of_call(c));
      Rpc::response r = co_await dispatch(parsed.call);
      co_return Jsonrpc::response_of_string(Jsonrpc::string_of_response(r, parsed.id));
    };
  }
};

TEST(RpcAsync, LoopbackThroughJsonRpcText) {
  Loop l;
  Rpc_async::GenClient client;
  client.implement(api().interface);
  EXPECT_EQ(l.run(client.call(l.transport, api().greet, "ann")).value(), "hello ann");
  EXPECT_EQ(l.run(client.call(l.transport, api().add_unit, 1, unit{})).value(), 2);
  auto failed = l.run(client.call(l.transport, api().fail, "x"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), test_api::internal_error("failed: x"));
  EXPECT_TRUE(l.run(client.call(l.transport, api().nothing, "x")).ok());
  EXPECT_EQ(l.runs, 4);
}

TEST(RpcAsync, TwoCallsInterleave) {
  Loop l;
  Rpc_async::GenClient client;
  client.implement(api().interface);
  std::vector<std::string> done;
  auto spawn = [&](std::string who) {
    asio::co_spawn(l.io, client.call(l.transport, api().greet, who),
                   [&done](std::exception_ptr e, Idl::result<std::string, error> r) {
                     ASSERT_FALSE(e);
                     done.push_back(r.value());
                   });
  };
  spawn("first");
  spawn("second");
  l.io.run();
  EXPECT_EQ(l.events, (std::vector<std::string>{"start first", "start second", "end second", "end first"}));
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::string>{"hello first", "hello second"}));
}

TEST(RpcAsync, FailuresOfDispatch) {
  Loop l;
  // An unknown name fails the awaitable, like every other failure; calling does not throw.
  asio::awaitable<Rpc::response> unknown = l.dispatch(Rpc::call{"nosuch", {}});
  try {
    l.run(std::move(unknown));
    FAIL();
  } catch (const Idl::UnknownMethod& e) {
    EXPECT_EQ(e.method(), "nosuch");
  }
  // A call whose arguments do not read fails its awaitable, and the implementation never runs.
  try {
    l.run(l.dispatch(Rpc::call{"greet", {V::Dict({{"name", V::Null()}})}}));
    FAIL();
  } catch (const Idl::MarshalError& e) {
    EXPECT_EQ(e.message(), "Expected string, got 'N'");
  }
  EXPECT_EQ(l.runs, 0);
  // A transport failure reaches the client's caller unchanged.
  Rpc_async::GenClient client;
  Rpc_async::Transport broken = [](Rpc::call) -> asio::awaitable<Rpc::response> {
    throw std::runtime_error("connection refused");
    co_return Rpc::success(V::Null());
  };
  EXPECT_THROW(l.run(client.call(broken, api().greet, std::nullopt)), std::runtime_error);
  // An undecodable reply is a MarshalError.
  Rpc_async::Transport odd = [](Rpc::call) -> asio::awaitable<Rpc::response> { co_return Rpc::success(V::Int(1)); };
  EXPECT_THROW(l.run(client.call(odd, api().greet, std::nullopt)), Idl::MarshalError);
}

// The same error type with a matcher that also takes every std::exception as InternalError.
Idl::Error_desc<error> catch_all_err() {
  return Idl::Error::Make<error>(api().error_def, [](const std::exception_ptr& p) -> std::optional<error> {
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      return test_api::internal_error(e.what());
    } catch (...) {
    }
    return std::nullopt;
  });
}

struct DiskOnFire : std::runtime_error {
  DiskOnFire() : std::runtime_error("disk on fire") {}
};

// An implementation's exception is answered through the method's error matcher when it
// recognises it, and fails the dispatch unchanged when it does not; arguments that do not read
// fail the dispatch whatever the matcher would say.
TEST(RpcAsync, ThrownErrorsGoThroughTheMatcher) {
  enum class Throw { raised_declared, runtime, raised_before_awaitable };
  struct Case {
    const char* label;
    bool catch_all;
    Throw what;
    std::optional<error> answered;  // absent: DiskOnFire reaches the dispatch's caller
  };
  const Case cases[] = {
      {"declared error raised in the coroutine", false, Throw::raised_declared, test_api::internal_error("raised")},
      {"declared error raised before the awaitable", false, Throw::raised_before_awaitable,
       test_api::internal_error("raised")},
      {"other error, matcher without internal_error_of", false, Throw::runtime, std::nullopt},
      {"other error, matcher mapping it", true, Throw::runtime, test_api::internal_error("disk on fire")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Idl::Error_desc<error> err = c.catch_all ? catch_all_err() : api().err;
    auto m = Idl::declare("boom", {"Throws"}, Idl::returning(api().unit_p, err), api().dbg);
    Rpc_async::GenServer gen;
    gen.implement(api().interface);
    Throw what = c.what;
    if (what == Throw::raised_before_awaitable) {
      // Not a coroutine: it throws when called, before any awaitable exists.
      gen.bind(m, [err](std::string) -> Rpc_async::Reply<decltype(m)> {
        std::rethrow_exception(err.raiser(test_api::internal_error("raised")));
      });
    } else {
      gen.bind(m, [err, what](std::string) -> Rpc_async::Reply<decltype(m)> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (what == Throw::runtime) throw DiskOnFire();
        std::rethrow_exception(err.raiser(test_api::internal_error("raised")));
      });
    }
    Rpc_async::Dispatch dispatch = Rpc_async::server(gen.table());
    Loop l;
    if (c.answered) {
      Rpc::response r = l.run(dispatch(Rpc::call{"boom", {V::Dict({{"dbg", V::String("x")}})}}));
      auto decoded = Idl::decode_response(m.result_param, m.error, false, r);
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error(), *c.answered);
    } else {
      EXPECT_THROW(l.run(dispatch(Rpc::call{"boom", {V::Dict({{"dbg", V::String("x")}})}})), DiskOnFire);
    }
    // A call whose arguments do not read fails the dispatch, even with a matcher that maps all.
    EXPECT_THROW(l.run(dispatch(Rpc::call{"boom", {V::Dict({})}})), Idl::MarshalError);
  }
}

// A core whose handlers are member functions taking a leading value (a store handle, say).
struct Core {
  long base = 10;
  Rpc_async::Reply<decltype(test_api::Api::add_unit)> add(long store, long n, unit) {
    co_return n + base + store;
  }
  Rpc_async::Reply<decltype(test_api::Api::fail)> refuse(std::string dbg) {
    co_return Idl::return_err(test_api::internal_error("refused " + dbg + " by " + std::to_string(base)));
  }
};

TEST(RpcAsync, BindsMemberFunctions) {
  auto core = std::make_shared<Core>();
  Rpc_async::GenServer gen;
  gen.implement(api().interface);
  gen.bind(api().add_unit, core.get(), &Core::add, 100L);
  gen.bind(api().fail, core, &Core::refuse);  // a shared_ptr keeps the core alive
  Rpc_async::Dispatch dispatch = Rpc_async::server(gen.table());
  Rpc_async::Transport direct = dispatch;
  Rpc_async::GenClient client;
  client.implement(api().interface);
  Loop l;
  EXPECT_EQ(l.run(client.call(direct, api().add_unit, 1, unit{})).value(), 111);
  core->base = 20;
  auto refused = l.run(client.call(direct, api().fail, "x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), test_api::internal_error("refused x by 20"));
}

TEST(RpcAsync, UnboundImplementation) {
  Rpc_async::GenServer gen;
  gen.implement(api().interface);
  gen.declare(api().greet);
  EXPECT_THROW(Rpc_async::server(gen.table()), Idl::UnboundImplementation);
}

}  // namespace
