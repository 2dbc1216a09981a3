#include "cluster_client.hpp"

#include <optional>

#include "interfaces/cluster_interface.hpp"
#include "service/qelp_client.hpp"
#include "stdext/settings.hpp"

namespace Cluster_client {

std::string json_url() { return "file:" + std::string(Cluster_interface::json_path); }

Rpc::response rpc_internal(const std::function<std::string()>& url, const Rpc::call& call) {
    if (Settings::use_switch()) {
        const Qelp_client::rpc_fn send =
            Qelp_client::json_switch_rpc(std::nullopt, Cluster_interface::queue_name());
        return send(call);
    }
    return Qelp_client::json_http_rpc("ringd", "ringd", url, call);
}

} // namespace Cluster_client
