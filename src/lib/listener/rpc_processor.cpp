#include "listener/rpc_processor.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/run_blocking.hpp"
#include "host/utils.hpp"
#include "listener/stranger_log.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/debug.hpp"

namespace Rpc_processor {

namespace {

// A body of 64 KiB may hold 32K values, milliseconds of reading, and one of 1 MiB a quarter of a
// second and tens of MB while it is read: every body is read on a worker thread, one at a time
// for a listener, so that neither the loop waits for any nor many are read at once, and in turns
// fair between addresses, so that a peer waits for one body of each address ahead of it at most
// (of each member's, if it is one) and not for every connection's.
struct Context {
    Context(Rpc_async::Dispatch dispatch, std::string kind, Debug::Logger log,
            Fair_queue::First first, Screen screen, Vouch vouch, Strangers strangers)
        : dispatch(std::move(dispatch)), kind(std::move(kind)), log(std::move(log)),
          reads(std::move(first)), screen(std::move(screen)), vouch(std::move(vouch)),
          strangers(std::move(strangers)) {}
    Rpc_async::Dispatch dispatch;
    std::string kind;
    Debug::Logger log;
    Fair_queue::Queue reads;
    Screen screen;
    Vouch vouch;
    Strangers strangers;

    void prologue() const {
        if (strangers.prologue)
            strangers.prologue();
    }
};

// What the worker gives the loop of a body: the call to dispatch, or a refusal already answered
// (the call freed on the worker); either way the texts of the log lines, bounded.
struct Read {
    std::optional<Rpc::call> call;
    std::string received; // the call, filtered and bounded
    std::string method;   // its name, cut
    struct Refused {
        std::string answer;
        std::string logged; // the answer, filtered and bounded
        std::function<void()> log;
    };
    std::optional<Refused> refused;
    bool vouched = false; // the check passed the call for its token
};

std::string answer_text(const Rpc::response& response) {
    return Jsonrpc::string_of_response(response, Rpc::Value::Int(0), Jsonrpc::Version::V1);
}

// Bodies over this size are first read as an outline when there is a check: a call the check
// refuses from its strings alone is answered without its values ever being built (a 1 MiB body
// of nested arrays takes tens of MB when built).
constexpr std::size_t outlined_over = 64 * 1024;

// A call refused from its outline.
Read refused(const Rpc::call& outline, std::size_t size, Refusal refusal) {
    Read r;
    r.method = Debug::cut(outline.name);
    r.received = r.method + " (a body of " + std::to_string(size) +
                 " bytes, refused before its values were built)";
    r.refused.emplace(Read::Refused{answer_text(refusal.response),
                                    Utils::filter(refusal.response, Utils::response_bounds),
                                    std::move(refusal.log)});
    return r;
}

// On the worker: reads the body, and checks the call when there is a check.
Read read_body(const std::string& body, const Check& check) {
    if (check && body.size() > outlined_over)
        if (std::optional<Rpc::call> outline = Jsonrpc::outline_of_request(body))
            if (Verdict v = check(*outline); v.refusal)
                return refused(*outline, body.size(), std::move(*v.refusal));
    Read r;
    Rpc::call call = Jsonrpc::version_id_and_call_of_string(body).call;
    // The peer decides how long its call is, not how long the lines are.
    r.received = Utils::filter(call, Utils::request_bounds);
    r.method = Debug::cut(call.name);
    Verdict v;
    if (check)
        v = check(call);
    if (!v.refusal) {
        r.vouched = v.vouched;
        r.call.emplace(std::move(call));
        return r;
    }
    r.refused.emplace(Read::Refused{answer_text(v.refusal->response),
                                    Utils::filter(v.refusal->response, Utils::response_bounds),
                                    std::move(v.refusal->log)});
    return r;
}

// Bodies over this size are dropped unread when their peer has gone by their turn: no peer
// sends such a body and leaves but one that spends what others wait for. A smaller call is read
// and run whatever its peer did meanwhile (a peer that closed only its sending side still waits
// for the answer).
constexpr std::size_t dropped_when_gone = 64 * 1024;

boost::asio::awaitable<Read> read_call(std::shared_ptr<Context> cx, std::string body, Gone gone,
                                       std::string from, bool stranger) {
    if (body.size() <= dropped_when_gone)
        gone = nullptr;
    auto turn = co_await cx->reads.turn(std::move(from), std::move(gone));
    if (!turn)
        throw boost::system::system_error(boost::asio::error::connection_aborted,
                                          "the peer left before its request was read");
    // Prepared now, on the loop, so that it sees the store as the body's turn finds it.
    Check check = cx->screen ? cx->screen(stranger) : Check{};
    // The body, and a refused call, are freed on the worker too.
    auto job = [body = std::move(body), check = std::move(check)] {
        return read_body(body, check);
    };
    Read read = co_await async::run_blocking(std::move(job));
    co_return read;
}

boost::asio::awaitable<std::string> process(std::shared_ptr<Context> cx, std::string body,
                                            Gone gone, std::string from) {
    // A stranger's lines wait for what its call comes to; a member's begin at once.
    const bool stranger = cx->strangers.log && cx->strangers.log->stranger(from);
    if (!stranger)
        cx->prologue();
    auto reading = read_call(cx, std::move(body), std::move(gone), from, stranger);
    Read read = co_await std::move(reading);
    if (stranger) {
        if (read.refused && !cx->strangers.log->admit(from, Stranger_log::Kind::refused))
            co_return std::move(read.refused->answer); // counted, not written
        cx->prologue();
    }
    cx->log.debug("Received %s RPC call: %s", cx->kind, read.received);
    if (read.refused) {
        if (read.refused->log)
            read.refused->log();
        cx->log.debug("Returning response to %s RPC call %s: %s", cx->kind, read.method,
                      read.refused->logged);
        co_return std::move(read.refused->answer);
    }
    if (read.vouched && cx->vouch)
        cx->vouch(from);
    auto pending = cx->dispatch(std::move(*read.call));
    Rpc::response response = co_await std::move(pending);
    cx->log.debug("Returning response to %s RPC call %s: %s", cx->kind, read.method,
                  Utils::filter(response, Utils::response_bounds));
    co_return answer_text(response);
}

} // namespace

Processor json(Rpc_async::Dispatch dispatch, std::string kind, std::string component,
               Fair_queue::First first, Screen screen, Vouch vouch, Strangers strangers) {
    auto cx = std::make_shared<Context>(std::move(dispatch), std::move(kind),
                                        Debug::Logger(std::move(component)), std::move(first),
                                        std::move(screen), std::move(vouch), std::move(strangers));
    return [cx](std::string body, Gone gone, std::string from) {
        return process(cx, std::move(body), std::move(gone), std::move(from));
    };
}

} // namespace Rpc_processor
