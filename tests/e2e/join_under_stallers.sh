#!/bin/bash
# A measurement, not a test (CI does not run it): how long `brask join` of host B takes into a
# one-host cluster on host A (real corosync in network namespaces, set up by cluster_hosts.sh),
# by the mode:
#  - quiet: unattacked;
#  - stallers: while peers of 60 other addresses each keep two connections at A's host-to-host
#    port that send a ClientHello and then nothing, each opened again when A closes it (0.5 s
#    after its last opening at the soonest);
#  - stall-head-640: while peers of 640 other addresses each keep one connection at that port
#    that has done its TLS handshake and sent the head of a POST announcing a 1000-byte body,
#    the body withheld, each opened again when A closes it (1 s after its last opening at the
#    soonest);
#  - churn-trickle: while peers of 4000 other addresses each keep one connection at that port
#    that has done its TLS handshake and then sends a head that never ends, one byte per TLS
#    record every 2 ms, each opened again when A closes it, as a firewall's rule lets new
#    connections through: one every 5 s from each address, RATE a second from all of them (60),
#    BURST at once (200) (the stallers on four threads).
# The stallers run in a namespace of their own on the hosts' switch, their addresses on its one
# link: the 60 in the hosts' network, the 640 in 10.214.4.0/22 and the 4000 in 10.214.16.0/20,
# which A reaches through the stallers' address in the hosts' network (10.214.0.100).
#
#   [JOIN_LEAD=S] [DELAY_MS=N] [RATE=N] [BURST=N] join_under_stallers.sh VELKARD BRASK BROKER \
#       STANDINS DLM_STANDIN_SO STALLERS [quiet|stallers|stall-head-640|churn-trickle]
#
# The join comes JOIN_LEAD seconds after the stallers start (5 s; with churn 10 s, by when the
# table is full at the default rate). With DELAY_MS, host B's link holds every packet
# that long each way, in every mode (quiet then gives the unattacked time over the same link):
# B's veth pair is replaced by velkard_slow_link (SLOW_LINK, by default beside STALLERS), two TAP
# devices whose frames it holds that long each way, as netem would on both ends of the veth.
# STALLERS is the velkard_stallers program (bench/). Prints the join's time ("join took N s")
# and, attacked, the stallers' counts. Exit 0 measured, 1 failed, 77 skipped.
set -u

VELKARD=$1 BRASK=$2 BROKER=$3 STANDINS=$4 DLM_STANDIN=$5 STALLERS=$6 MODE=${7:-quiet}
DELAY_MS=${DELAY_MS:-0} RATE=${RATE:-60} BURST=${BURST:-200}
case $MODE in
quiet | stallers | stall-head-640 | churn-trickle) ;;
*)
    echo "FAILED: unknown mode $MODE" >&2
    exit 1
    ;;
esac
for number in DELAY_MS RATE BURST; do
    case ${!number} in
    '' | *[!0-9]*)
        echo "FAILED: $number must be a whole number, not '${!number}'" >&2
        exit 1
        ;;
    esac
done
DBG=join-under-stallers
HOSTS="a b"
RUN_LIMIT=360
REMOTE_PORT=8896
# shellcheck source-path=SCRIPTDIR source=cluster_hosts.sh
. "$(dirname "$0")/cluster_hosts.sh"

STALL_NS=
STALL_PID=
SLOW_PID=
# Stops the stallers and prints their counts; removes their namespace.
# shellcheck disable=SC2317 # called from the exit trap too
stop_stallers() {
    if alive "$STALL_PID"; then
        kill -TERM "$STALL_PID" 2> /dev/null
        for _ in $(seq 50); do alive "$STALL_PID" || break; sleep 0.1; done
        kill -KILL "$STALL_PID" 2> /dev/null
        say "stallers: $(cat "$T/stallers.out" 2> /dev/null)"
    fi
    STALL_PID=
    [ -n "$STALL_NS" ] && ip netns del "$STALL_NS" 2> /dev/null
    STALL_NS=
}
# shellcheck disable=SC2317 # called from the exit trap
stop_slow_link() {
    end_process "$SLOW_PID"
    [ -n "$SLOW_PID" ] && say "host b's slow link: $(paste -sd ';' "$T/slow-link.out")"
    SLOW_PID=
}
trap 'stop_stallers; stop_slow_link; cleanup' EXIT

say "create on a"
token=$(brask a create --json "$DBG" \
    "{\"local_ip\": [\"IPv4\", \"${ADDR[a]}\"], \"token_timeout_ms\": 2000, \"name\": \"e2e\"}") ||
    fail "brask create on a: $token"
token=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1]))' "$token") ||
    fail "create's answer is not a JSON string"
eventually 60 quorum_is a "1 Yes" || fail "a alone is not quorate: $(quorum_of a)"

held=
if [ "$DELAY_MS" -gt 0 ]; then
    SLOW_LINK=${SLOW_LINK:-$(dirname "$STALLERS")/velkard_slow_link}
    [ -x "$SLOW_LINK" ] || fail "no velkard_slow_link at $SLOW_LINK (for DELAY_MS)"
    ip -n "${NS[b]}" link del "vke${ID}b" || fail "removing host b's veth"
    "$SLOW_LINK" --delay-ms "$DELAY_MS" --end "${NS[b]}:vke${ID}b" --end "$SWITCH:vks${ID}b" \
        > "$T/slow-link.out" 2>&1 &
    SLOW_PID=$!
    eventually 10 grep -q '^ready' "$T/slow-link.out" ||
        fail "host b's slow link: $(cat "$T/slow-link.out")"
    if ! { ip -n "$SWITCH" link set "vks${ID}b" master br0 &&
        ip -n "$SWITCH" link set "vks${ID}b" up &&
        ip -n "${NS[b]}" addr add "${ADDR[b]}/24" dev "vke${ID}b" &&
        ip -n "${NS[b]}" link set "vke${ID}b" up; }; then
        fail "setting up host b's slow link"
    fi
    eventually 10 in_host b timeout 2 bash -c "exec 3<> /dev/tcp/${ADDR[a]}/$REMOTE_PORT" \
        2> /dev/null || fail "host b does not reach host a's port $REMOTE_PORT over its slow link"
    held=", b's link holding each packet $DELAY_MS ms each way"
fi

if [ "$MODE" != quiet ]; then
    STALL_NS=$NS_PREFIX-$ID-stall
    ip netns add "$STALL_NS" || fail "ip netns add for the stallers"
    ip link add "vkx$ID" netns "$STALL_NS" type veth peer name "vky$ID" netns "$SWITCH" ||
        fail "the stallers' link"
    if ! { ip -n "$SWITCH" link set "vky$ID" master br0 && ip -n "$SWITCH" link set "vky$ID" up &&
        ip -n "$STALL_NS" link set "vkx$ID" up && ip -n "$STALL_NS" link set lo up; }; then
        fail "setting up the stallers' link"
    fi
    sources=
    if [ "$MODE" = stallers ]; then
        for i in $(seq 100 159); do
            ip -n "$STALL_NS" addr add "10.214.0.$i/24" dev "vkx$ID" || fail "address 10.214.0.$i"
            sources="$sources${sources:+,}10.214.0.$i"
        done
        stall_args=(--per-source 2 --renew-ms 500)
    else
        # `count` addresses in `range`: 10.214.FIRST.1 to .250, then the same in the next /24, ...
        if [ "$MODE" = stall-head-640 ]; then
            count=640 first=4 range=10.214.4.0/22
            stall_args=(--per-source 1 --renew-ms 1000 --sends head --announced 1000)
        else
            count=4000 first=16 range=10.214.16.0/20
            stall_args=(--per-source 1 --renew-ms 5000 --rate "$RATE" --burst "$BURST"
                --sends trickled-head --trickle-ms 2 --threads 4)
        fi
        ip -n "$STALL_NS" addr add 10.214.0.100/24 dev "vkx$ID" || fail "address 10.214.0.100"
        for i in $(seq 0 $((count - 1))); do
            address=10.214.$((first + i / 250)).$((1 + i % 250))
            echo "addr add $address/32 dev vkx$ID"
            sources="$sources${sources:+,}$address"
        done > "$T/stall-addresses"
        ip -n "$STALL_NS" -batch "$T/stall-addresses" || fail "the stallers' $count addresses"
        ip -n "${NS[a]}" route add "$range" via 10.214.0.100 ||
            fail "host a's route to the stallers"
    fi
    eventually 10 ip netns exec "$STALL_NS" timeout 2 bash -c \
        "exec 3<> /dev/tcp/${ADDR[a]}/$REMOTE_PORT" 2> /dev/null ||
        fail "the stallers' namespace does not reach host a's port $REMOTE_PORT"
    # From the last of the stallers' addresses too (host a answers it through its route).
    eventually 10 ip netns exec "$STALL_NS" timeout 2 python3 -c \
        'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); s.connect((sys.argv[2], int(sys.argv[3])))' \
        "${sources##*,}" "${ADDR[a]}" "$REMOTE_PORT" 2> /dev/null ||
        fail "host a does not answer the stallers' address ${sources##*,}"
    ip netns exec "$STALL_NS" "$STALLERS" --target "${ADDR[a]}" --port "$REMOTE_PORT" \
        --sources "$sources" "${stall_args[@]}" > "$T/stallers.out" 2>&1 &
    STALL_PID=$!
    lead=${JOIN_LEAD:-$([ "$MODE" = churn-trickle ] && echo 10 || echo 5)}
    say "stallers started; the join comes in $lead s"
    sleep "$lead"
    alive "$STALL_PID" || fail "the stallers ended: $(cat "$T/stallers.out")"
fi

say "join on b ($MODE$held)"
t0=$(date +%s.%N)
out=$(brask b join "$DBG" "$token" "[\"IPv4\", \"${ADDR[b]}\"]" "[[\"IPv4\", \"${ADDR[a]}\"]]" 2>&1)
status=$?
t1=$(date +%s.%N)
took=$(python3 -c "print('%.2f' % ($t1 - $t0))")
say "join took $took s ($MODE$held), exit $status"
[ "$status" -eq 0 ] || fail "brask join on b ($MODE$held, $took s): $out"

stop_stallers
check_running "2 Yes" "2 2" "after the join" a b
say "MEASURED: join took $took s ($MODE$held)"
exit 0
