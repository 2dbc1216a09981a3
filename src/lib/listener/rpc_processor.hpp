#pragma once
// Turns an RPC dispatcher into a request processor (request body text in, response text out), the
// form every listener of the daemon serves (HTTPS, plain HTTP, the quebus queue):
//  1. the body is read as a JSON-RPC request (version 1 or 2; its id and version play no part)
//     on a worker thread, one body at a time per processor, in turns fair between the peers'
//     source addresses (`from`; see Fair_queue), those of `first` (a cluster's members) before
//     all others; when the turn of a body over 64 KiB comes and its peer has gone (`gone` says
//     so) it is dropped unread: the processor fails with connection_aborted (a smaller call is
//     read and run whatever its peer did meanwhile). The event loop never reads a body,
//     so what any peer sends holds the others' handshakes and reads for no longer than it takes
//     to hand the body over. The screen, when there is one, checks the call on the worker: a
//     body over 64 KiB first as its outline (Jsonrpc::outline_of_request; its values are not
//     built), then, if the outline passes, the call read whole. A call it refuses is answered
//     and freed there, and reaches the loop only as the answer's text and its log lines;
//  2. the listener's own line before a call's (Strangers::prologue, when there is one), then
//     debug "Received <kind> RPC call: <call, secrets filtered>" (the text made on the worker;
//     for a call refused from its outline, "<method> (a body of N bytes, refused before its
//     values were built)");
//  3. the call is dispatched (a refused one: the screen's lines are logged instead), its source
//     address told to `vouch` first when the check vouched for it;
//  4. debug "Returning response to <kind> RPC call <method>: <response, secrets filtered>";
//     both lines bounded as Utils::request_bounds and Utils::response_bounds say, whatever the
//     peer sent (the method name too: a long one is shown as its prefix and size);
//  5. the response is written in the version-1 form with the id 0.
// A body that is not a request, and a failing dispatch, fail the processor: wrap the dispatcher
// first (as the operation core does) to answer failures as API errors.
// With a Stranger_log (Strangers::log), the lines of a call from an address it takes for a
// stranger's wait until the call has been read and checked: those of a call the check refused
// are written only when the log admits them in full (it heads them with the caller's address),
// else the call is only counted there; those of any other call are written whole, as a member's.
// A stranger's body that is not a request writes nothing here: the connection's failure is the
// listener's to log (Https_server::Limits::strangers).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "listener/fair_queue.hpp"
#include "rpc/rpc_async.hpp"

namespace Stranger_log {
class Log;
}

namespace Rpc_processor {

// Tells, without waiting, whether the request's peer has gone; empty where nobody can tell.
using Gone = std::function<bool()>;
// `from`: the peer's source address; empty where there is none (a local queue).
using Processor = std::function<boost::asio::awaitable<std::string>(std::string body, Gone gone,
                                                                    std::string from)>;

// A screen's refusal of a call: the answer, and the lines the refusal logs.
struct Refusal {
    Rpc::response response;
    // Logs the refusal's lines, on the event loop; owns only small, bounded values.
    std::function<void()> log;
};
// What a check says of a call: a refusal, or none to pass the call on; `vouched` when it passed
// the call for showing the secret it checks (a cluster's token).
struct Verdict {
    std::optional<Refusal> refusal;
    bool vouched = false;
};
// Runs on the worker with the call just read, or with its outline. It must decide alike on both:
// on the method, the parameters' names and number and their strings, not on other values (Null in
// an outline). Owns what it uses.
using Check = std::function<Verdict(const Rpc::call&)>;
// Prepared on the event loop for each request, so that it may capture what only the loop reads
// (a copy of a stored value); gives an empty Check to pass every call on. `stranger`: whether the
// request's address is a stranger's to the Strangers log (false without one).
using Screen = std::function<Check(bool stranger)>;

// Told, on the event loop, the source address of each call the check vouched for, as the call
// goes on to the dispatcher.
using Vouch = std::function<void(const std::string& from)>;

// How the lines of strangers' calls are written: through `log` (none: every call's lines are
// written), after the line the listener writes before each call's own (`prologue`; none: no such
// line), which comes at once for a member's call and with the rest of a stranger's.
struct Strangers {
    std::shared_ptr<Stranger_log::Log> log;
    std::function<void()> prologue;
};

// `kind` names the listener in the log lines ("remote", "local"); `component` is the logger's.
// `first` is asked for each request's source address as it comes (on the event loop: cheap).
Processor json(Rpc_async::Dispatch dispatch, std::string kind, std::string component = "ringd",
               Fair_queue::First first = {}, Screen screen = {}, Vouch vouch = {},
               Strangers strangers = {});

} // namespace Rpc_processor
