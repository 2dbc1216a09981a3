#!/bin/bash
# A real two-host cluster on this machine (set up by cluster_hosts.sh): hosts A and B in network
# namespaces, each with velkard, its own stand-in broker and the real corosync.
#
#   two_host_test.sh VELKARD BRASK BROKER STANDINS DLM_STANDIN_SO [formation|disable-enable]
#
# formation: `brask create` on A, `brask join` on B with A's token, through each host's broker;
# then both hosts show 2 members in corosync-quorumtool and in `brask diagnostics`, and the same
# configuration version. disable-enable: the same, then `brask disable` on B leaves A alone and
# quorate, and `brask enable` brings B back.
#
# Exit 0 passed, 1 failed, 77 skipped (the reason on standard output).
set -u

VELKARD=$1 BRASK=$2 BROKER=$3 STANDINS=$4 DLM_STANDIN=$5 MODE=${6:-formation}
DBG=two-host-e2e
HOSTS="a b"
RUN_LIMIT=420
# shellcheck source-path=SCRIPTDIR source=cluster_hosts.sh
. "$(dirname "$0")/cluster_hosts.sh"

form_cluster

[ "$MODE" = formation ] && {
    say "PASSED: two hosts formed a cluster at configuration version $VERSION"
    exit 0
}

say "disable on B"
out=$(brask b disable "$DBG" 2>&1) || fail "brask disable on B: $out"
check_running "1 Yes" "2 1" "after B's disable" a
eventually 30 not_running b || fail "B still runs the cluster 30 s after disable"

say "enable on B"
out=$(brask b enable "$DBG" "{\"local_ip\": [\"IPv4\", \"${ADDR[b]}\"]}" 2>&1) ||
    fail "brask enable on B: $out"
check_running "2 Yes" "2 2" "after enable" a b
say "PASSED: B disabled and enabled again"
exit 0
