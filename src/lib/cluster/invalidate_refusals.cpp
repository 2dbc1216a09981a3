/*
 * Builds the InternalError answers a host gives to "config-invalidate", and sorts such answers by
 * how their message begins. Every maker except not_put_back starts its message with the shared
 * prefix, so changed_nothing can recognise those by the prefix alone, along with the screen's
 * invalid-token answer. cluster_went_on matches only the two longer heads. Editing a head string
 * therefore changes how the answer is classified, not just its text.
 */
#include "cluster/invalidate_refusals.hpp"

#include "cluster/remote_screen.hpp"

namespace Impl_corosync::Invalidate_refusals {

using Cluster_interface::error;
using Cluster_interface::internal_error;

namespace {

const std::string prefix = "config-invalidate: ";
const std::string not_newer_head = prefix + "the proposed configuration's version ";
const std::string stopped_head = prefix + "this host's engine is stopped and ";

// For example, held_text(7, true) gives "the version 7 this host holds (a change pending)".
std::string held_text(int64_t held, bool pending) {
    return "the version " + std::to_string(held) + " this host holds" +
           (pending ? " (a change pending)" : "");
}

// This is false for any error alternative other than InternalError. rfind(head, 0) == 0 tests for
// a match at position 0 only, so it is a prefix test that does not scan the rest of the message.
bool begins(const error& e, const std::string& head) {
    const auto* internal = std::get_if<Cluster_interface::InternalError>(&e);
    return internal && internal->message.rfind(head, 0) == 0;
}

} // namespace

// For example, not_newer(5, 7, false) reads "config-invalidate: the proposed configuration's
// version 5 is not above the version 7 this host holds".
error not_newer(int64_t proposed, int64_t held, bool pending) {
    return internal_error(not_newer_head + std::to_string(proposed) + " is not above " +
                          held_text(held, pending));
}

error pending_while_stopped(int64_t held) {
    return internal_error(stopped_head + held_text(held, true) + " is not yet validated");
}

error unusable(const std::string& why) { return internal_error(prefix + why); }

error not_written(const std::string& why) {
    return internal_error(prefix +
                          "writing the proposed configuration to the engine failed: " + why);
}

// The message does not begin with the prefix, so changed_nothing and cluster_went_on both return
// false for it.
error not_put_back(const std::string& why, const std::string& back) {
    return internal_error("writing the proposed configuration to the engine failed (" + why +
                          "), and writing back the configuration this host held failed too (" +
                          back + "): its engine's files may hold the proposal");
}

bool changed_nothing(const error& e) {
    return begins(e, prefix) || e == Remote_screen::invalid_token();
}

bool cluster_went_on(const error& e) {
    return begins(e, not_newer_head) || begins(e, stopped_head);
}

} // namespace Impl_corosync::Invalidate_refusals
