// The local and host-to-host APIs: their method tables, the refusals of the argument reader, and
// every method end to end: client stub, JSON-RPC text, server, text back, decoded result.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "async/tests/loop.hpp"
#include "interfaces/local_api.hpp"
#include "interfaces/remote_api.hpp"
#include "rpc/jsonrpc.hpp"
#include "rpc/rpc_async.hpp"
#include "rpc/rpc_genfake.hpp"
#include "print.hpp"

namespace {

namespace asio = boost::asio;
using namespace Cluster_interface;
using Remote_interface::remote_api;
using V = Rpc::Value;

// The marshalled arguments of a call, in signature order.
template <class R, class E, class... A>
V marshal_args(const Idl::Method<R, E, A...>& m, const A&... args) {
  // m.params is a tuple holding one typed parameter for each argument type. Each parameter's
  // typedef marshals the argument in the same position, which gives a list in signature order. The
  // tests compare this value with what the server recorded, to check that every argument survived
  // the round trip.
  return std::apply([&](const auto&... p) { return V::Enum({p.typedef_.marshal(args)...}); }, m.params);
}

// A server whose implementations record the arguments they receive and answer a result made
// from the method's name (or, for "leave" and "config-abort", the declared error Unix_error).
struct Echo_server {
  // The record is held through a shared_ptr so that the handlers bound in gen keep writing to the
  // same record even after local_server() or remote_server() returns the Echo_server by value.
  struct Record {
    // The record is keyed by the method's declared name, for example "config-abort". A second call
    // to the same method overwrites the earlier entry.
    std::map<std::string, V> received;  // by method name: the arguments, marshalled
    // runs is incremented on every handler entry; the refusal test expects it to stay at 0.
    int runs = 0;
  };
  Rpc_async::GenServer gen;
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  // dispatch stays empty until finish() runs.
  Rpc_async::Dispatch dispatch;

  template <class R, class A0, class... A>
  void echo(const Idl::Method<R, error, A0, A...>& m) {
    // A0 is the first argument, which is dbg in every method; the refusal message is built from
    // it. The handler captures both rec and m by value.
    gen.bind(m, [rec = rec, m](A0 a0, A... args) -> asio::awaitable<Idl::result<R, error>> {
      ++rec->runs;
      rec->received[m.name] = marshal_args(m, a0, args...);
      // These two methods answer the declared error, so that the error path also crosses the JSON
      // text in both directions.
      if (m.name == "leave" || m.name == "config-abort") co_return Idl::return_err(unix_error("refused: " + a0));
      // gen_nice builds a value of the result type from a seed string. loopback makes the same
      // call again and expects an equal value.
      co_return Rpc_genfake::gen_nice(m.result_param.typedef_, "result-of-" + m.name);
    });
  }

  template <class Api>
  void serve(const Api& api) {
    // serve runs first, then echo for each method, and finish runs last, because the dispatch is
    // made from gen.table() when finish is called.
    gen.implement(api.interface);
    for (const auto& m : api.methods()) gen.declare(m.name);
  }
  void finish() { dispatch = Rpc_async::server(gen.table()); }

  // Through JSON-RPC text both ways.
  Rpc_async::Transport transport() const {
    // dispatch is captured by copy, so the transport does not refer back to the Echo_server it
    // came from.
    return [dispatch = dispatch](Rpc::call c) -> asio::awaitable<Rpc::response> {
      // The call is printed to JSON-RPC text and parsed back before it is dispatched, so every
      // call in the tests crosses the text encoding.
      auto parsed = Jsonrpc::version_id_and_call_of_string(Jsonrpc::string_of_call(c));
      Rpc::call parsed_call = std::move(parsed.call);
      auto pending = dispatch(std::move(parsed_call));
      Rpc::response r = co_await std::move(pending);
      // The response also goes through text, carrying the id parsed from the call.
      co_return Jsonrpc::response_of_string(Jsonrpc::string_of_response(r, parsed.id));
    };
  }

  std::set<std::string> wire_names() const {
    std::set<std::string> out;
    // The handler table lists the names the server actually answers, which are the wire names, not
    // the member names.
    for (const auto& [name, h] : gen.table().handlers) out.insert(name);
    return out;
  }
};

// All nine local methods are bound. EveryMethodEndToEnd relies on this, since it expects runs of 9
// after calling each method once.
Echo_server local_server() {
  const auto& api = local_api();
  Echo_server s;
  s.serve(api);
  s.echo(api.create);
  s.echo(api.destroy);
  s.echo(api.leave);
  s.echo(api.disable);
  s.echo(api.enable);
  s.echo(api.join);
  s.echo(api.declare_changed_addrs);
  s.echo(api.declare_dead);
  s.echo(api.diagnostics);
  s.finish();
  return s;
}

Echo_server remote_server() {
  const auto& api = remote_api();
  Echo_server s;
  s.serve(api);
  s.echo(api.join);
  s.echo(api.rejoin);
  s.echo(api.eject);
  s.echo(api.config);
  s.echo(api.ping);
  s.echo(api.stop);
  s.echo(api.config_invalidate);
  s.echo(api.config_validate);
  s.echo(api.config_abort);
  s.echo(api.self_test);
  s.finish();
  return s;
}

TEST(ClusterApis, ServersAnswerExactlyTheirWireNames) {
  EXPECT_EQ(local_server().wire_names(), (std::set<std::string>{"create", "destroy", "leave", "disable", "enable", "join",
                                                                "declare-changed-addrs", "declare-dead", "diagnostics"}));
  EXPECT_EQ(remote_server().wire_names(),
            (std::set<std::string>{"join", "rejoin", "eject", "config", "ping", "stop", "config-invalidate", "config-validate",
                                   "config-abort", "self-test"}));
  async::test::Loop loop;
  auto s = local_server();
  // Each name is refused: the underscored member name, a name qualified by the interface, a method
  // of the remote API, a name in the wrong letter case, and the empty string.
  for (const char* name : {"declare_dead", "Local.join", "ping", "JOIN", ""})
    EXPECT_THROW(loop.run(s.dispatch(Rpc::call{name, {V::Dict({})}})), Idl::UnknownMethod)
        << name;
  auto r = remote_server();
  // create exists only in the local API, so the remote server does not know it.
  EXPECT_THROW(loop.run(r.dispatch(Rpc::call{"create", {V::Dict({})}})), Idl::UnknownMethod);
}

// Each method: its wire name, its parameter names in call order, its result parameter.
TEST(ClusterApis, Signatures) {
  struct Sig {
    std::string name;
    std::vector<std::string> params;
    std::string result;
    // lines is the number of description lines the method declares.
    size_t lines;
  };
  const std::vector<Sig> local{
      {"create", {"dbg", "init_config"}, "token", 3},
      {"destroy", {"dbg"}, "unit", 1},
      {"leave", {"dbg"}, "unit", 3},
      {"disable", {"dbg"}, "unit", 3},
      {"enable", {"dbg", "init_config"}, "unit", 4},
      {"join", {"dbg", "token", "new_member", "existing_members"}, "unit", 3},
      {"declare-changed-addrs", {"dbg", "changed_members"}, "unit", 5},
      {"declare-dead", {"dbg", "dead_members"}, "unit", 4},
      {"diagnostics", {"dbg"}, "diagnostics", 1},
  };
  const std::vector<Sig> remote{
      {"join", {"dbg", "token", "address"}, "cluster_config_and_all_members", 1},
      {"rejoin", {"dbg", "token", "nodeid", "address"}, "cluster_config_and_all_members", 3},
      {"eject", {"dbg", "token", "remove", "nodeid"}, "unit", 2},
      {"config", {"dbg", "token", "cluster_config_and_all_members", "start"}, "unit", 2},
      {"ping", {"dbg", "token"}, "unit", 2},
      {"stop", {"dbg", "token"}, "unit", 1},
      {"config-invalidate", {"dbg", "token", "cluster_config_and_all_members"}, "unit", 2},
      {"config-validate", {"dbg", "token"}, "unit", 1},
      {"config-abort", {"dbg", "token"}, "unit", 1},
      {"self-test", {"dbg", "token"}, "unit", 1},
  };
  // The comparison is by position, so methods() must keep the same order as the table. Every
  // parameter must be named and required, and every method's error is the same shared type, whose
  // name is "t".
  auto check = [](const std::optional<Idl::Interface>& iface, const std::vector<Idl::method_info>& methods,
                  const std::vector<Sig>& sigs) {
    ASSERT_EQ(methods.size(), sigs.size());
    for (size_t i = 0; i < sigs.size(); ++i) {
      const auto& m = methods[i];
      SCOPED_TRACE(sigs[i].name);
      EXPECT_EQ(Idl::get_wire_name(iface, m.name), sigs[i].name);
      std::vector<std::string> names;
      for (const auto& p : m.params) {
        ASSERT_TRUE(p.name);
        EXPECT_FALSE(p.is_optional());
        names.push_back(*p.name);
      }
      EXPECT_EQ(names, sigs[i].params);
      EXPECT_EQ(m.result_param.name, sigs[i].result);
      EXPECT_EQ(m.description.size(), sigs[i].lines);
      EXPECT_EQ(m.error.name, "t");
    }
  };
  check(local_api().interface, local_api().methods(), local);
  check(remote_api().interface, remote_api().methods(), remote);
  EXPECT_EQ(local_api().interface.name, "Local");
  EXPECT_EQ(remote_api().interface.name, "Remote Cluster");
  // No namespace is set, which matches the refusal of "Local.join" above.
  EXPECT_FALSE(local_api().interface.namespace_);
  EXPECT_FALSE(remote_api().interface.namespace_);
  // The new member's help is the address type's line, not the shared "address" parameter's.
  EXPECT_EQ(local_api().new_member.description, (Rpc::Types::lines{"An IPv4 address (a.b.c.d)"}));
  EXPECT_EQ(local_api().diagnostics_p.description, defs().diagnostics.description);
  EXPECT_TRUE(local_api().existing_members.description.empty());
}

TEST(ClusterApis, NamedArgumentsTravelLastDeclaredFirst) {
  const auto& api = local_api();
  Rpc::call c = Idl::make_call(api.interface, api.join, "d", "tok", address{"10.0.0.9"}, {address{"10.0.0.1"}});
  EXPECT_EQ(c.name, "join");
  ASSERT_EQ(c.params.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.params[0].as_dict()) keys.push_back(k);
  // The dict's keys come out with the last-declared parameter first, so join's dbg, token,
  // new_member and existing_members arrive as existing_members, new_member, token, dbg.
  EXPECT_EQ(keys, (std::vector<std::string>{"existing_members", "new_member", "token", "dbg"}));
  // The literal 3 is passed as the nodeid argument.
  Rpc::call e = Idl::make_call(remote_api().interface, remote_api().eject, "d", "tok", true, 3);
  keys.clear();
  for (const auto& [k, v] : e.params[0].as_dict()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"nodeid", "remove", "token", "dbg"}));
}

TEST(ClusterApis, BadArgumentsAreRefusedBeforeTheImplementation) {
  async::test::Loop loop;
  const V addr = V::Enum({V::String("IPv4"), V::String("10.0.0.9")});
  // This is a valid marshalled config, so the config case fails only because the start argument is
  // absent.
  const V config = defs().cluster_config_and_all_members.marshal({cluster_config{"c", {}, "k", 1, 1, 1}, {}});
  struct Case {
    bool local;
    std::string method;
    Rpc::List params;
    std::string message;
  };
  // Each case pairs a request that the argument reader refuses with the exact message it gives: a
  // name that is absent or has the wrong letter case, a value of the wrong kind, a record with an
  // absent field, or a positional list where a dict is required. The destroy case shows that the
  // dict is required even when dbg is the only parameter.
  const std::vector<Case> cases{
      {true, "join", {V::Dict({{"dbg", V::String("d")}, {"token", V::String("t")}, {"new_member", addr}})},
       "Expecting named argument 'existing_members'"},
      // Names are matched exactly.
      {true, "join",
       {V::Dict({{"dbg", V::String("d")}, {"token", V::String("t")}, {"new_member", addr}, {"Existing_Members", V::Enum({})}})},
       "Expecting named argument 'existing_members'"},
      {true, "join",
       {V::Dict({{"dbg", V::String("d")}, {"token", V::String("t")}, {"new_member", addr}, {"existing_members", V::String("x")}})},
       "Expecting array"},
      {true, "create", {V::Dict({{"dbg", V::String("d")}, {"init_config", V::Dict({})}})},
       "No value found for key: 'local_ip' when unmarshalling 'init_config'"},
      {true, "diagnostics", {V::Dict({{"dbg", V::Int(1)}})}, "Expected string, got 'I(1)'"},
      {true, "destroy", {}, "Marshalling error: Expecting dict as first argument when named parameters exist"},
      {false, "config",
       {V::Dict({{"dbg", V::String("d")}, {"token", V::String("t")}, {"cluster_config_and_all_members", config}})},
       "Expecting named argument 'start'"},
      {false, "eject", {V::Dict({{"dbg", V::String("d")}, {"token", V::String("t")}, {"remove", V::String("yes")}, {"nodeid", V::Int(1)}})},
       "Expected bool, got 'S(yes)'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + ": " + c.message);
    // A fresh server is made for each case, so runs counts only that case's dispatch.
    Echo_server s = c.local ? local_server() : remote_server();
    try {
        loop.run(s.dispatch(Rpc::call{c.method, c.params}));
        ADD_FAILURE() << "accepted";
    } catch (const Idl::MarshalError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // A runs value of 0 proves the refusal happened before the implementation was entered.
    EXPECT_EQ(s.rec->runs, 0);
  }
}

// Calls one method through the stub with arguments made from the declaration and checks what
// the implementation received and what came back.
template <class R, class... A>
void loopback(async::test::Loop& loop, Echo_server& s, const std::optional<Idl::Interface>& iface,
              const Idl::Method<R, error, A...>& m) {
  SCOPED_TRACE(m.name);
  std::tuple<A...> args = std::apply(
      [&](const auto&... p) { return std::tuple<A...>{Rpc_genfake::gen_nice(p.typedef_, "arg-" + *p.name)...}; }, m.params);
  Rpc_async::GenClient client;
  client.implement(*iface);
  Rpc_async::Transport transport = s.transport();
  // The stub marshals the arguments, the transport sends them through JSON text to the server's
  // dispatch, and the answer is decoded back into the typed result.
  Idl::result<R, error> r =
      std::apply([&](const A&... a) { return loop.run(client.call(transport, m, a...)); }, args);
  // at() throws if the handler never ran, which would fail the test.
  EXPECT_EQ(s.rec->received.at(m.name), std::apply([&](const A&... a) { return marshal_args(m, a...); }, args));
  if (m.name == "leave" || m.name == "config-abort") {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), unix_error("refused: arg-dbg"));
  } else {
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value() == Rpc_genfake::gen_nice(m.result_param.typedef_, "result-of-" + m.name));
  }
}

// Each block shares one server across all of its methods, and the two blocks use separate servers,
// so the remote join does not overwrite the local join's record. The counts show that every
// handler ran exactly once.
TEST(ClusterApis, EveryMethodEndToEnd) {
  async::test::Loop loop;
  {
    const auto& api = local_api();
    Echo_server s = local_server();
    loopback(loop, s, api.interface, api.create);
    loopback(loop, s, api.interface, api.destroy);
    loopback(loop, s, api.interface, api.leave);
    loopback(loop, s, api.interface, api.disable);
    loopback(loop, s, api.interface, api.enable);
    loopback(loop, s, api.interface, api.join);
    loopback(loop, s, api.interface, api.declare_changed_addrs);
    loopback(loop, s, api.interface, api.declare_dead);
    loopback(loop, s, api.interface, api.diagnostics);
    EXPECT_EQ(s.rec->runs, 9);
    EXPECT_EQ(s.rec->received.size(), 9u);
  }
  {
    const auto& api = remote_api();
    Echo_server s = remote_server();
    loopback(loop, s, api.interface, api.join);
    loopback(loop, s, api.interface, api.rejoin);
    loopback(loop, s, api.interface, api.eject);
    loopback(loop, s, api.interface, api.config);
    loopback(loop, s, api.interface, api.ping);
    loopback(loop, s, api.interface, api.stop);
    loopback(loop, s, api.interface, api.config_invalidate);
    loopback(loop, s, api.interface, api.config_validate);
    loopback(loop, s, api.interface, api.config_abort);
    loopback(loop, s, api.interface, api.self_test);
    EXPECT_EQ(s.rec->runs, 10);
    EXPECT_EQ(s.rec->received.size(), 10u);
  }
}

}  // namespace
