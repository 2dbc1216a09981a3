/*
 * Builds the service records from the current paths every time it is called, so an earlier
 * set_paths is picked up. service_list puts corosync first, then sbd, dlm and the shutdown hook;
 * Services::start walks that order and Services::stop reverses it.
 */
#include "corosync/service_list.hpp"

#include "corosync/corosync_conf.hpp"
#include "corosync/dlm_direct.hpp"
#include "corosync/paths.hpp"
#include "host/dlm_sbd.hpp"

namespace Corosync_real {

Services::service corosync_service() {
    auto p = paths();
    Services::service s;
    // Only the authkey is marked secret, so create logs corosync.conf's text but never the key's.
    s.files = {{p.corosync_conf, build_corosync_conf, false}, {p.authkey, build_authkey, true}};
    s.dirs = {p.corosync_state_dir};
    s.start_timeout = 2.0 * Dlm_sbd::timeouts().self_fence_timeout();
    s.systemd_unit = "corosync";
    s.hard_kill = true;
    return s;
}

std::vector<Services::service> service_list() {
    return {corosync_service(), Dlm_sbd::sbd_service(), Dlm_direct::dlm_service(),
            Dlm_direct::shutdown_hook_service()};
}

} // namespace Corosync_real
