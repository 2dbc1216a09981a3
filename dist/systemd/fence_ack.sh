#!/bin/sh
# dlm_controld's fence agent on a velkard host. A lost host fences itself through its watchdog
# once SELF_FENCE_TIMEOUT seconds have passed, so the agent waits exactly that long and then
# acknowledges the fencing (exit 0). It never acknowledges sooner: a missing, unreadable or
# malformed value fails (exit 1) and the host stays unfenced.
#
# The value is read from the sbd file (SBD_CONFIG overrides its path, for tests).
conf=${SBD_CONFIG:-/etc/sysconfig/sbd}

fail() {
    echo "fence_ack: $*" >&2
    logger -t fence_ack "$*" 2>/dev/null
    exit 1
}

# dlm_controld hands the agent its arguments on standard input; they do not change the wait.
if [ ! -t 0 ]; then cat > /dev/null; fi

[ -r "$conf" ] || fail "cannot read $conf"
value=$(sed -n 's/^[[:space:]]*SELF_FENCE_TIMEOUT=\([^[:space:]#]*\).*/\1/p' "$conf" | tail -n 1)
case "$value" in
'') fail "SELF_FENCE_TIMEOUT missing in $conf" ;;
*[!0-9]*) fail "SELF_FENCE_TIMEOUT in $conf is not a whole number of seconds: $value" ;;
esac
[ "$value" -gt 0 ] || fail "SELF_FENCE_TIMEOUT in $conf is 0"

logger -t fence_ack "waiting ${value}s for the lost host to fence itself" 2>/dev/null
sleep "$value" || fail "interrupted while waiting"
logger -t fence_ack "acknowledging fencing after ${value}s" 2>/dev/null
exit 0
