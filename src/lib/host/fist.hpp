// Fist: the named places where a test can hold an operation of the daemon (rendezvous points)
// and the two fencing settings a test can override (value points), with their text form. The
// names travel as text in file names, log lines and the test API.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "rpc/types.hpp"

namespace Fist {

enum class t {
    Distribute_state_before_new_config,
    Distribute_state_before_validate,
    Distribute_state_before_pre_reload,
    Distribute_state_before_reload,
    Distribute_state_before_abort,
    Nominated_remote_eject_member,
    Before_remote_cluster_lock,
    Before_stop,
    Sbd_timeout,
    Sbd_extra_options,
};

// Every point, in declaration order.
inline constexpr std::array<t, 10> all = {
    t::Distribute_state_before_new_config,
    t::Distribute_state_before_validate,
    t::Distribute_state_before_pre_reload,
    t::Distribute_state_before_reload,
    t::Distribute_state_before_abort,
    t::Nominated_remote_eject_member,
    t::Before_remote_cluster_lock,
    t::Before_stop,
    t::Sbd_timeout,
    t::Sbd_extra_options,
};

// The rendezvous points (every point but the two value points), in declaration order.
inline constexpr std::array<t, 8> list = {
    t::Distribute_state_before_new_config, t::Distribute_state_before_validate,
    t::Distribute_state_before_pre_reload, t::Distribute_state_before_reload,
    t::Distribute_state_before_abort,      t::Nominated_remote_eject_member,
    t::Before_remote_cluster_lock,         t::Before_stop,
};

// The type description: a variant "t" whose ten tags are the names, without payload.
const Rpc::Types::Def<t>& t_def();

// The point's name exactly as declared ("Before_stop").
std::string to_string(t point);

// The point named by `text`, in any letter case. A name of no point fails with
// std::invalid_argument("result value is (Error _)"); a text that does not form a JSON string
// once put between double quotes (it holds a double quote, say) fails with the JSON reader's
// error.
t of_string(std::string_view text);

} // namespace Fist
