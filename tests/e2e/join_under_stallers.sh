#!/bin/bash
# A measurement, not a test (CI does not run it): how long `brask join` of host B takes into a
# one-host cluster on host A (real corosync in network namespaces, set up by cluster_hosts.sh),
# unattacked or while peers of 60 other addresses each keep two connections at A's host-to-host
# port that send a ClientHello and then nothing, each opened again when A closes it (0.5 s after
# its last opening at the soonest). The stallers run in a namespace of their own on the hosts'
# switch, their 60 addresses on its one link.
#
#   join_under_stallers.sh VELKARD BRASK BROKER STANDINS DLM_STANDIN_SO STALLERS [quiet|stallers]
#
# STALLERS is the velkard_stallers program (bench/). Prints the join's time ("join took N s")
# and, attacked, the stallers' counts. Exit 0 measured, 1 failed, 77 skipped.
set -u

VELKARD=$1 BRASK=$2 BROKER=$3 STANDINS=$4 DLM_STANDIN=$5 STALLERS=$6 MODE=${7:-quiet}
DBG=join-under-stallers
HOSTS="a b"
RUN_LIMIT=360
REMOTE_PORT=8896
# shellcheck source-path=SCRIPTDIR source=cluster_hosts.sh
. "$(dirname "$0")/cluster_hosts.sh"

STALL_NS=
STALL_PID=
# shellcheck disable=SC2317 # called from the exit trap
stop_stallers() {
    if alive "$STALL_PID"; then
        kill -TERM "$STALL_PID" 2> /dev/null
        for _ in $(seq 50); do alive "$STALL_PID" || break; sleep 0.1; done
        kill -KILL "$STALL_PID" 2> /dev/null
    fi
    STALL_PID=
    [ -n "$STALL_NS" ] && ip netns del "$STALL_NS" 2> /dev/null
    STALL_NS=
}
trap 'stop_stallers; cleanup' EXIT

say "create on a"
token=$(brask a create --json "$DBG" \
    "{\"local_ip\": [\"IPv4\", \"${ADDR[a]}\"], \"token_timeout_ms\": 2000, \"name\": \"e2e\"}") ||
    fail "brask create on a: $token"
token=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1]))' "$token") ||
    fail "create's answer is not a JSON string"
eventually 60 quorum_is a "1 Yes" || fail "a alone is not quorate: $(quorum_of a)"

if [ "$MODE" = stallers ]; then
    STALL_NS=velkard-e2e-$ID-stall
    ip netns add "$STALL_NS" || fail "ip netns add for the stallers"
    ip link add "vkx$ID" netns "$STALL_NS" type veth peer name "vky$ID" netns "$SWITCH" ||
        fail "the stallers' link"
    if ! { ip -n "$SWITCH" link set "vky$ID" master br0 && ip -n "$SWITCH" link set "vky$ID" up &&
        ip -n "$STALL_NS" link set "vkx$ID" up && ip -n "$STALL_NS" link set lo up; }; then
        fail "setting up the stallers' link"
    fi
    sources=
    for i in $(seq 100 159); do
        ip -n "$STALL_NS" addr add "10.214.0.$i/24" dev "vkx$ID" || fail "address 10.214.0.$i"
        sources="$sources${sources:+,}10.214.0.$i"
    done
    eventually 10 ip netns exec "$STALL_NS" timeout 2 bash -c \
        "exec 3<> /dev/tcp/${ADDR[a]}/$REMOTE_PORT" 2> /dev/null ||
        fail "the stallers' namespace does not reach host a's port $REMOTE_PORT"
    ip netns exec "$STALL_NS" "$STALLERS" --target "${ADDR[a]}" --port "$REMOTE_PORT" \
        --sources "$sources" --per-source 2 --renew-ms 500 > "$T/stallers.out" 2>&1 &
    STALL_PID=$!
    say "stallers started; the join comes in 5 s"
    sleep 5
    alive "$STALL_PID" || fail "the stallers ended: $(cat "$T/stallers.out")"
fi

say "join on b ($MODE)"
t0=$(date +%s.%N)
out=$(brask b join "$DBG" "$token" "[\"IPv4\", \"${ADDR[b]}\"]" "[[\"IPv4\", \"${ADDR[a]}\"]]" 2>&1)
status=$?
t1=$(date +%s.%N)
took=$(python3 -c "print('%.2f' % ($t1 - $t0))")
say "join took $took s ($MODE), exit $status"
[ "$status" -eq 0 ] || fail "brask join on b ($MODE, $took s): $out"

if [ -n "$STALL_PID" ]; then
    kill -TERM "$STALL_PID" 2> /dev/null
    for _ in $(seq 50); do alive "$STALL_PID" || break; sleep 0.1; done
    say "stallers: $(cat "$T/stallers.out")"
    STALL_PID=
fi
check_running "2 Yes" "2 2" "after the join" a b
say "MEASURED: join took $took s ($MODE)"
exit 0
