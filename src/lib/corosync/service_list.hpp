// The real engine's service list: corosync, sbd, dlm and the shutdown hook, in start order.
#pragma once

#include <vector>

#include "corosync/services.hpp"

namespace Corosync_real {

// corosync: corosync.conf and the authkey (secret), /var/lib/corosync emptied on wipe, unit
// "corosync", started within twice the self-fence time, SIGKILLed on a forced stop.
Services::service corosync_service();

// Built from the current paths and time limits.
std::vector<Services::service> service_list();

} // namespace Corosync_real
