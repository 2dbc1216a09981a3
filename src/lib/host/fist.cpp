/*
 * Gives each test point a text form through its JSON-RPC type description. The description is
 * built once on first use and shared by every later call; to_string strips the quotes from the
 * marshalled tag, and of_string adds quotes so the text can go back through the same reader and
 * unmarshaller.
 */
#include "host/fist.hpp"

#include <stdexcept>

#include "rpc/jsonrpc.hpp"

namespace Fist {

const Rpc::Types::Def<t>& t_def() {
    using Rpc::Types::enum_case;
    // A function-local static, built on the first call, so both directions of the conversion use
    // one and the same table of tags.
    static const Rpc::Types::Def<t> def = Rpc::Types::variant_of<t>(
        "t", {},
        enum_case("Distribute_state_before_new_config", t::Distribute_state_before_new_config),
        enum_case("Distribute_state_before_validate", t::Distribute_state_before_validate),
        enum_case("Distribute_state_before_pre_reload", t::Distribute_state_before_pre_reload),
        enum_case("Distribute_state_before_reload", t::Distribute_state_before_reload),
        enum_case("Distribute_state_before_abort", t::Distribute_state_before_abort),
        enum_case("Nominated_remote_eject_member", t::Nominated_remote_eject_member),
        enum_case("Before_remote_cluster_lock", t::Before_remote_cluster_lock),
        enum_case("Before_stop", t::Before_stop), enum_case("Sbd_timeout", t::Sbd_timeout),
        enum_case("Sbd_extra_options", t::Sbd_extra_options));
    return def;
}

std::string to_string(t point) {
    // The JSON text of the marshalled tag, a string, without its double quotes.
    std::string json = Jsonrpc::to_string(t_def().marshal(point));
    // The marshalled tag is a JSON string such as "\"Before_stop\"": dropping its first and last
    // character leaves Before_stop.
    return json.substr(1, json.size() - 2);
}

t of_string(std::string_view text) {
    // The text is wrapped in double quotes so that the JSON reader sees a string value, the form
    // marshal produces and unmarshal accepts.
    std::string json = "\"";
    json += text;
    json += '"';
    auto value = Jsonrpc::of_string(json);
    auto point = t_def().unmarshal(value);
    // An unmarshalling failure becomes std::invalid_argument; a JSON parse failure has already
    // thrown from Jsonrpc::of_string.
    if (!point.ok())
        throw std::invalid_argument("result value is (Error _)");
    return point.value();
}

} // namespace Fist
