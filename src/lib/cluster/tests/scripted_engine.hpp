#pragma once
// A scripted Engine for the core's tests: every operation records its call in `calls` and answers
// from plain fields that a test sets (running, quorate, live and next configuration, boot count,
// key bytes). A test can make an operation fail (`failures`, by operation name; `failing_calls`
// bounds how many of its calls fail, every one when absent), hold it at a
// gate until the test opens it (`gates`, by operation name; the call is recorded before the
// wait), and arm fault-injection points (`armed`: check_fistpoint waits for that gate).
//
// rpcfn routes a call to the dispatcher registered for the address (another in-process core,
// or a scripted peer); an address with no route fails as a refused connection.
//
// It behaves like a small engine: set_cluster_config sets `next`, start makes it run on `next`,
// stop ends it, reload adopts `next`, with_cluster_lock runs the action once.

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/oneshot.hpp"
#include "cluster/engine.hpp"
#include "host/fist.hpp"
#include "rpc/rpc_async.hpp"
#include "stdext/unixext.hpp"

namespace Cluster_test {

class Scripted_engine : public Engine {
public:
    std::vector<std::string> calls;
    bool running = false;
    bool quorate = false;
    int64_t boots = 0;
    std::optional<cluster_config> live;
    std::optional<cluster_config> next;
    // The key bytes generate_authkey gives; when unset, 128 bytes that differ on every call.
    std::optional<std::string> key;
    int keys_made = 0;
    std::map<std::string, std::exception_ptr> failures;
    std::map<std::string, int> failing_calls;
    bool stops_at_start = false;
    std::map<std::string, async::OneShot<void>> gates;
    std::map<Fist::t, async::OneShot<void>> armed;
    std::map<std::string, Rpc_async::Dispatch> routes; // by dotted quad

    // The calls recorded under one operation name (the text before any '(').
    int count(const std::string& op) const {
        int n = 0;
        for (const auto& c : calls)
            if (c.substr(0, c.find('(')) == op)
                ++n;
        return n;
    }

    awaitable<std::optional<cluster_config>> get_live_cluster_config(Db::handle) override {
        co_await enter("get_live_cluster_config");
        co_return running ? live : std::nullopt;
    }
    awaitable<std::optional<cluster_config>> get_next_cluster_config(Db::handle) override {
        co_await enter("get_next_cluster_config");
        co_return next;
    }
    awaitable<void> set_cluster_config(Db::handle, config_for_host config) override {
        std::string what = config ? config->first.cluster_name + " v" +
                                        std::to_string(config->first.config_version) + " @" +
                                        config->second.ipv4
                                  : "none";
        co_await enter("set_cluster_config", what);
        if (config)
            next = config->first;
        else
            next.reset();
    }
    awaitable<void> start(Db::handle) override {
        co_await enter("start");
        if (!running)
            live = next;
        // A member it sees runs a newer configuration: the engine stops right after its start.
        running = !stops_at_start;
    }
    awaitable<void> stop(bool force, Db::handle) override {
        co_await enter("stop", force ? "force" : "");
        running = false;
        live.reset();
    }
    awaitable<void> stop_cluster_lock(Db::handle) override { co_await enter("stop_cluster_lock"); }
    awaitable<void> reload(Db::handle) override {
        co_await enter("reload");
        live = next;
    }
    awaitable<Rpc::response> rpcfn(Db::handle, address addr, Rpc::call call) override {
        co_await enter("rpcfn", addr.ipv4 + " " + call.name);
        auto it = routes.find(addr.ipv4);
        if (it == routes.end())
            throw Unixext::Unix_error(ECONNREFUSED, "connect", "");
        Rpc_async::Dispatch d = it->second;
        auto pending = d(std::move(call));
        Rpc::response r = co_await std::move(pending);
        co_return r;
    }
    awaitable<std::string> generate_authkey() override {
        co_await enter("generate_authkey");
        if (key)
            co_return *key;
        co_return std::string(128, static_cast<char>('a' + keys_made++ % 26));
    }
    awaitable<bool> is_running(Db::handle) override {
        co_await enter("is_running");
        co_return running;
    }
    awaitable<bool> is_quorate(Db::handle) override {
        co_await enter("is_quorate");
        co_return quorate;
    }
    awaitable<void> record_boot(Db::handle) override {
        co_await enter("record_boot");
        ++boots;
    }
    awaitable<int64_t> get_num_times_booted(Db::handle) override {
        co_await enter("get_num_times_booted");
        co_return boots;
    }
    awaitable<void> with_cluster_lock(Db::handle, Action action) override {
        co_await enter("with_cluster_lock");
        co_await action();
    }
    awaitable<void> sleep(double seconds) override {
        co_await enter("sleep", std::to_string(seconds));
    }
    awaitable<void> check_fistpoint(Db::handle, Fist::t point) override {
        co_await enter("check_fistpoint", std::to_string(static_cast<int>(point)));
        auto it = armed.find(point);
        if (it != armed.end()) {
            async::OneShot<void> gate = it->second;
            co_await gate.wait();
        }
    }

private:
    awaitable<void> enter(const std::string& op, const std::string& what = "") {
        calls.push_back(what.empty() ? op : op + "(" + what + ")");
        auto f = failures.find(op);
        if (f != failures.end()) {
            auto left = failing_calls.find(op);
            if (left == failing_calls.end())
                std::rethrow_exception(f->second);
            if (left->second > 0) {
                --left->second;
                std::rethrow_exception(f->second);
            }
        }
        auto g = gates.find(op);
        if (g != gates.end()) {
            async::OneShot<void> gate = g->second;
            co_await gate.wait();
        }
    }
};

} // namespace Cluster_test
