#!/bin/bash
# A measurement, not a test (CI does not run it): a joining host's first calls to a one-host
# cluster on host A (real corosync in network namespaces, set up by cluster_hosts.sh) while peers
# of STALL_COUNT (4000) other addresses churn at A's host-to-host port, as a firewall's rule lets
# new connections through (one every RENEW_MS (5000 ms) from each address, RATE a second from all
# of them, BURST at once; RATE=0: no rule): each connection does its TLS handshake and then sends
# a head that never ends, one byte per TLS record every 2 ms (SENDS=trickled-head; SENDS=head: the
# head of a POST announcing 1000 bytes, none of them sent; handshake, hello: see velkard_stallers),
# and is opened again when A closes it. With RECORDS=N a trickled head is N records long, and
# then the connection is held (sending nothing more), or with CLOSE_AFTER=1 closed as a TLS client
# closes (its close_notify, then a FIN). With more addresses than the run opens connections
# (STALL_COUNT above RATE x (LEAD + SECONDS) + BURST), every connection comes from an address A
# has never seen.
#  - The stallers (velkard_stallers) run in a namespace of their own on the hosts' switch, their
#    addresses (10.215.0.0/16, 250 of each /24) on its one link, which A reaches through the
#    stallers' address in the hosts' network (10.214.0.100). ATTACKERS=procs (the default): four processes,
#    each with a quarter of the addresses and of the rate and burst, each started in a session of
#    its own whose autogroup is niced to 19, at nice 19 itself; ATTACKERS=threads: one process of
#    four threads with all of them, in the script's own session at nice 0 (as
#    join_under_stallers.sh runs them). ATTACKER_GROUP=own|shared overrides where they run (own:
#    sessions of their own with the autogroup and nice at 19; shared: the script's session, nice
#    0). Either way each staller thread runs at the lowest CPU priority (SCHED_IDLE).
#  - A joining host's first call: a "ping" with the cluster's token (the one `brask create`
#    returned) every 0.5 s, each on a fresh TLS connection from an address never used before
#    (10.214.100.1 on, in a namespace of its own on the switch, routed as the stallers' are); a
#    call begins every FIRST_MS (500 ms) whether the last has ended or not (OVERLAP=0: each waits
#    for the last to end, as the in-process bench's calls do). With RETRY=1 each call is a second
#    attempt: a first connection from its address does its handshake and is cut as RETRY_CUT says
#    (handshake: reset before it sends anything, the default; head-fin, head-reset, body-fin,
#    body-reset: cut by a FIN or a reset once the first half of its request's head, or its head
#    and the first half of its body, has gone; see velkard_first_calls), and the call follows at
#    once (its time is the second attempt's).
#  - A member's call: the same ping every 0.3 s from host A's own address, in A's namespace
#    (MEMBER=0: none).
# NAT=1: the stallers and the first calls share addresses, as hosts behind an attacker's NAT do:
# the stallers run in the first calls' namespace (behind its slow link with DELAY_MS), from its
# first STALL_COUNT addresses with PER_SOURCE connections each (16 by default with NAT=1, else 1),
# and each first call comes from one of those same addresses in turn (say NAT=1 STALL_COUNT=44
# RENEW_MS=12000: 704 connections, opened again about 60 a second).
# LEND=N (with NAT=1): once the stallers have run LEAD seconds, before the callers start, the
# last N of those addresses (those the first calls come from last) each make one call with the
# token (velkard_first_calls, 50 ms apart, overlapping), so that each answered one lends its
# address a member's standing for a minute: the attackers' newcomers from it come as members',
# beside the first calls from the others.
# ATTACK_PATH=local puts the stallers and the first calls in A's own namespace instead, their
# addresses on its loopback device, so that their traffic reaches the daemon as the in-process
# bench's does (no veth, no bridge, no routing).
# Both callers are velkard_first_calls (bench/), each in a session of its own; they report each
# call's outcome (answered, or closed or reset before the first server byte, during the TLS
# handshake or after it) and time, then counts, median and slowest. Over the callers' SECONDS the
# script also measures velkard's CPU (the process's, its event loop's (the main thread's) and its
# busiest threads'), the CPUs' time by kind (softirq among them) on VELKARD_CPUS, the stallers'
# openings, head bytes and CPU, the packets on their link, and the event-loop stalls velkard
# logged. It samples velkard's descriptors every 0.2 s over the window (idle: before the stallers
# began), and once the stallers have ended, how long the descriptors take to come back within 4
# of idle (60 s at most).
#
#   [RATE=N (60; 0: no rule)] [BURST=N (200)] [SECONDS=N (30)] [DELAY_MS=N (0)] [BUSY=0|1]
#   [OVERLAP=1|0] [SENDS=trickled-head|head|handshake|hello|calls (trickled-head)]
#   [RENEW_MS=N (5000)] [RECORDS=N (0: no end)] [CLOSE_AFTER=0|1] [FIRST_MS=N (500)] [RETRY=0|1]
#   [RETRY_CUT=handshake|head-fin|head-reset|body-fin|body-reset] [CALL=small|costly64k|costly1m]
#   [FIN_AFTER=0|1] [FIN_DELAY_MS=N (0)] [ONCE=0|1] [END_FIN=0|1]
#   [MEMBER=1|0] [LEAD=N (10)] [STALL_COUNT=N (4000)] [FIRST_BYTES=N (0)] [CHUNKED=0|1]
#   [WAVES=0|1] [NAT=0|1] [PER_SOURCE=N] [LEND=N (0)]
#   [ATTACKERS=procs|threads] [ATTACKER_GROUP=own|shared] [ATTACK_PATH=routed|local]
#   [VELKARD_CPUS=LIST (6,7)] [STALL_CPUS=LIST (VELKARD_CPUS)] [KEEP_DIR=DIR] \
#   first_calls_under_churn.sh VELKARD BRASK BROKER STANDINS DLM_STANDIN_SO STALLERS FIRST_CALLS
#
# VELKARD_CPUS: the two CPUs (a taskset list) velkard's threads are pinned to; the stallers and
# the callers run on them too (run the script itself under `taskset -c` the same CPUs to keep
# the hosts' other processes there as well); STALL_CPUS puts the stallers on CPUs of their own.
# DELAY_MS: the first calls' link holds every packet
# that long each way (routed only): instead of a veth pair, their namespace is linked to the
# switch by velkard_slow_link (SLOW_LINK, by default beside STALLERS), two TAP devices whose
# frames it holds that long each way, as netem would on both ends of the veth. BUSY=1: one busy
# loop at normal priority, in a session of its own, pinned to the first of VELKARD_CPUS from
# before the stallers start, and the first-call caller pinned to that CPU alone. The callers
# start LEAD seconds (10) after the stallers (the table is full by then at the default rate).
# SENDS=calls: each connection calls a wrong-token "ping" over and over on its kept-alive
# connection, each call as soon as the last is answered; SENDS=call-records: each connection sends
# that call one byte per TLS record (2 ms apart) and reads its answer. CALL=small (that ping),
# costly64k or costly1m (a "ping" of 64 KiB or 1 MiB whose token is an array of zeros, costly to
# read). FIN_AFTER=1: with SENDS=hello, calls or call-records, the ClientHello (FIN_DELAY_MS after
# it, 0 by default) or the call is followed by a FIN (the connection's sending side shut, no
# close_notify), and its answer read. ONCE=1: with SENDS=calls, one call on each connection, which
# closes once it is answered. END_FIN=1: when the stallers end, their connections close as those
# of a process that ends (a FIN behind what they sent, however much is still on its way), not
# with a reset.
# STALLERS is velkard_stallers, FIRST_CALLS velkard_first_calls (bench/). Prints the
# calls that were not answered, both callers' summaries and the figures above; the last line is
# "MEASURED: first-call: ...". KEEP_DIR: a folder where the callers' lines for every call, the
# stallers' output and velkard's log are kept (first.out, member.out, stallers*.out,
# velkard.log). Exit 0 measured, 1 failed, 77 skipped.
set -u

# SECONDS is also bash's own clock (imported from the environment as its start): the callers'
# time is read from the environment itself (bash's clock, unset there, may read 1 already once the
# shell's start crossed a second), then the clock starts again from 0.
LENGTH=$(printenv SECONDS)
SECONDS=0
[ "$LENGTH" -gt 0 ] 2> /dev/null || LENGTH=30

VELKARD=$1 BRASK=$2 BROKER=$3 STANDINS=$4 DLM_STANDIN=$5 STALLERS=$6 FIRST_CALLS=$7
RATE=${RATE:-60} BURST=${BURST:-200} DELAY_MS=${DELAY_MS:-0} BUSY=${BUSY:-0}
SENDS=${SENDS:-trickled-head} RENEW_MS=${RENEW_MS:-5000} STALL_COUNT=${STALL_COUNT:-4000}
OVERLAP=${OVERLAP:-1}
RECORDS=${RECORDS:-0} CLOSE_AFTER=${CLOSE_AFTER:-0} FIRST_MS=${FIRST_MS:-500} RETRY=${RETRY:-0}
RETRY_CUT=${RETRY_CUT:-handshake} CALL=${CALL:-small} FIN_AFTER=${FIN_AFTER:-0}
FIN_DELAY_MS=${FIN_DELAY_MS:-0} ONCE=${ONCE:-0} END_FIN=${END_FIN:-0}
MEMBER=${MEMBER:-1}
LEAD=${LEAD:-10}
FIRST_BYTES=${FIRST_BYTES:-0}
CHUNKED=${CHUNKED:-0}
WAVES=${WAVES:-0}
NAT=${NAT:-0}
LEND=${LEND:-0}
if [ "$NAT" = 1 ]; then PER_SOURCE=${PER_SOURCE:-16}; else PER_SOURCE=${PER_SOURCE:-1}; fi
ATTACKERS=${ATTACKERS:-procs} ATTACK_PATH=${ATTACK_PATH:-routed}
VELKARD_CPUS=${VELKARD_CPUS:-6,7}
STALL_CPUS=${STALL_CPUS:-$VELKARD_CPUS}
KEEP_DIR=${KEEP_DIR:-}
if [ "$ATTACKERS" = procs ]; then
    ATTACKER_GROUP=${ATTACKER_GROUP:-own}
else
    ATTACKER_GROUP=${ATTACKER_GROUP:-shared}
fi
for number in RATE BURST DELAY_MS BUSY OVERLAP STALL_COUNT RENEW_MS RECORDS CLOSE_AFTER FIRST_MS \
    RETRY MEMBER LEAD FIN_AFTER FIN_DELAY_MS ONCE END_FIN FIRST_BYTES CHUNKED WAVES NAT PER_SOURCE \
    LEND; do
    case ${!number} in
    '' | *[!0-9]*)
        echo "FAILED: $number must be a whole number, not '${!number}'" >&2
        exit 1
        ;;
    esac
done
case "$ATTACKERS/$ATTACKER_GROUP/$ATTACK_PATH" in
procs/own/routed | procs/shared/routed | threads/own/routed | threads/shared/routed) ;;
procs/own/local | procs/shared/local | threads/own/local | threads/shared/local) ;;
*)
    echo "FAILED: ATTACKERS=procs|threads, ATTACKER_GROUP=own|shared, ATTACK_PATH=routed|local" >&2
    exit 1
    ;;
esac
case "$RETRY_CUT" in
handshake | head-fin | head-reset | body-fin | body-reset) ;;
*)
    echo "FAILED: RETRY_CUT=handshake|head-fin|head-reset|body-fin|body-reset" >&2
    exit 1
    ;;
esac
case "$CALL" in
small | costly64k | costly1m) ;;
*)
    echo "FAILED: CALL=small|costly64k|costly1m" >&2
    exit 1
    ;;
esac
if [ "$NAT" -eq 1 ] && [ "$ATTACK_PATH" = local ]; then
    echo "FAILED: NAT=1 shares the first calls' namespace: it needs ATTACK_PATH=routed" >&2
    exit 1
fi
if [ "$LEND" -gt 0 ] && { [ "$NAT" -ne 1 ] || [ "$LEND" -gt "$STALL_COUNT" ]; }; then
    echo "FAILED: LEND lends the attackers' own addresses: it needs NAT=1, STALL_COUNT or fewer" >&2
    exit 1
fi
if [ "$PER_SOURCE" -lt 1 ]; then
    echo "FAILED: PER_SOURCE must be 1 or more" >&2
    exit 1
fi
if [ "$ATTACK_PATH" = local ] && [ "$DELAY_MS" -gt 0 ]; then
    echo "FAILED: DELAY_MS holds the first calls' own link: it needs ATTACK_PATH=routed" >&2
    exit 1
fi
if [ "$RATE" -lt 4 ] || [ "$BURST" -lt 4 ]; then
    echo "FAILED: RATE and BURST must be 4 or more (they are split over four)" >&2
    exit 1
fi
FIRST_CPU=$(python3 -c 'import sys
s = sys.argv[1].split(",")[0]
print(s.split("-")[0])' "$VELKARD_CPUS")
ATTACKER_PARTS=4 # processes with ATTACKERS=procs, threads with ATTACKERS=threads
DBG="first-calls-under-churn"
HOSTS="a"
RUN_LIMIT=$((LENGTH + 300))
REMOTE_PORT=8896
# shellcheck source-path=SCRIPTDIR source=cluster_hosts.sh
. "$(dirname "$0")/cluster_hosts.sh"

SLOW_LINK=${SLOW_LINK:-$(dirname "$STALLERS")/velkard_slow_link}
[ "$DELAY_MS" -eq 0 ] || [ -x "$SLOW_LINK" ] ||
    fail "no velkard_slow_link at $SLOW_LINK (for DELAY_MS)"
[ -x "$FIRST_CALLS" ] || fail "no velkard_first_calls at $FIRST_CALLS"
[ -x "$STALLERS" ] || fail "no velkard_stallers at $STALLERS"

STALL_NS=
FIRST_NS=
# The processes this script starts besides the hosts' (their pids are written into files, as
# setsid may fork), each ended on every exit.
declare -A PIDS

# Starts `$3...` in the background, its pid in $T/$1.pid and its output in $T/$1.out; with $2
# "own", in a session of its own whose autogroup is niced to 19, at nice 19 itself; with "session",
# in a session of its own at normal priority; with "shared", as it is.
start_process() {
    local name=$1 group=$2
    shift 2
    rm -f "$T/$name.pid"
    # shellcheck disable=SC2016 # the inner shell expands them
    case $group in
    own)
        setsid sh -c 'echo $$ > "$0" && echo 19 > /proc/self/autogroup && exec nice -n 19 "$@"' \
            "$T/$name.pid" "$@" > "$T/$name.out" 2>&1 < /dev/null &
        ;;
    session)
        setsid sh -c 'echo $$ > "$0" && exec "$@"' "$T/$name.pid" "$@" \
            > "$T/$name.out" 2>&1 < /dev/null &
        ;;
    *)
        sh -c 'echo $$ > "$0" && exec "$@"' "$T/$name.pid" "$@" > "$T/$name.out" 2>&1 < /dev/null &
        ;;
    esac
    disown
    eventually 5 test -s "$T/$name.pid" || fail "$name did not start: $(cat "$T/$name.out")"
    PIDS[$name]=$(cat "$T/$name.pid")
}

# Ends every process started here, then removes the namespaces made here.
# shellcheck disable=SC2317 # called from the exit trap
stop_all() {
    local name
    [ -n "${FDS_SAMPLER:-}" ] && kill "$FDS_SAMPLER" 2> /dev/null
    for name in "${!PIDS[@]}"; do
        alive "${PIDS[$name]}" && kill -TERM "${PIDS[$name]}" 2> /dev/null
    done
    for name in "${!PIDS[@]}"; do end_process "${PIDS[$name]}"; done
    PIDS=()
    [ -n "$STALL_NS" ] && ip netns del "$STALL_NS" 2> /dev/null
    [ -n "$FIRST_NS" ] && ip netns del "$FIRST_NS" 2> /dev/null
    STALL_NS=
    FIRST_NS=
}
trap 'stop_all; cleanup' EXIT

# ---- host a: velkard on its CPUs, then the cluster
VELKARD_PID=${DAEMON[a]}
[ "$(cat "/proc/$VELKARD_PID/comm" 2> /dev/null)" = velkard ] ||
    fail "process $VELKARD_PID is not velkard"
taskset -a -p -c "$VELKARD_CPUS" "$VELKARD_PID" > /dev/null ||
    fail "pinning velkard's threads to CPUs $VELKARD_CPUS"

say "create on a"
token=$(brask a create --json "$DBG" \
    "{\"local_ip\": [\"IPv4\", \"${ADDR[a]}\"], \"token_timeout_ms\": 2000, \"name\": \"e2e\"}") ||
    fail "brask create on a: $token"
token=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1]))' "$token") ||
    fail "create's answer is not a JSON string"
[ -n "$token" ] || fail "create gave an empty token"
eventually 60 quorum_is a "1 Yes" || fail "a alone is not quorate: $(quorum_of a)"

# ---- the peers' namespaces and addresses
# A namespace $1 on the switch: its end of the link $2, the switch's $3, its address on the
# hosts' network $4; host a reaches range $5 through it. With $6 (milliseconds), the link is a
# slow link that holds every frame that long each way.
add_peer_namespace() {
    local ns=$1 link=$2 peer=$3 gateway=$4 range=$5 delay=${6:-0}
    ip netns add "$ns" || fail "ip netns add $ns"
    if [ "$delay" -gt 0 ]; then
        start_process "link-$ns" session "$SLOW_LINK" --delay-ms "$delay" --end "$ns:$link" \
            --end "$SWITCH:$peer"
        eventually 10 grep -q '^ready' "$T/link-$ns.out" ||
            fail "the slow link of $ns: $(cat "$T/link-$ns.out")"
    else
        ip link add "$link" netns "$ns" type veth peer name "$peer" netns "$SWITCH" ||
            fail "the link of $ns"
    fi
    if ! { ip -n "$SWITCH" link set "$peer" master br0 && ip -n "$SWITCH" link set "$peer" up &&
        ip -n "$ns" link set "$link" up && ip -n "$ns" link set lo up &&
        ip -n "$ns" addr add "$gateway/24" dev "$link" &&
        ip -n "${NS[a]}" route add "$range" via "$gateway"; }; then
        fail "setting up the link of $ns"
    fi
}

# `count` addresses from 10.NET.FIRST.1 (NET: $3, 214 by default): .1 to .250 of each /24 in
# turn, comma-separated.
addresses() {
    awk -v count="$1" -v first="$2" -v net="${3:-214}" 'BEGIN {
        for (i = 0; i < count; i++)
            printf "%s10.%d.%d.%d", (i ? "," : ""), net, first + int(i / 250), 1 + i % 250
    }'
}

# Puts the addresses of the list $3 on device $2 of namespace $1 (each a /32).
add_addresses() {
    local ns=$1 dev=$2 list=$3 file
    file=$(mktemp "$T/addresses-XXXXXX")
    tr ',' '\n' <<< "$list" | sed "s|.*|addr add &/32 dev $dev|" > "$file"
    ip -n "$ns" -batch "$file" || fail "the addresses on $dev in $ns"
}

[ "$STALL_COUNT" -le 64000 ] || fail "STALL_COUNT is 64000 at most"
FIRST_COUNT=$((LENGTH * 2 + 50))
[ "$FIRST_COUNT" -ge 500 ] || FIRST_COUNT=500
if [ "$NAT" -eq 1 ]; then
    [ "$STALL_COUNT" -le 250 ] || fail "with NAT=1, STALL_COUNT is 250 at most"
    STALL_SOURCES=$(addresses "$STALL_COUNT" 100)
    # The same addresses in turn, as many as the calls need.
    FIRST_SOURCES=$(for _ in $(seq $((FIRST_COUNT / STALL_COUNT + 1))); do
        tr ',' '\n' <<< "$STALL_SOURCES"
    done | head -n "$FIRST_COUNT" | paste -sd ,)
else
    STALL_SOURCES=$(addresses "$STALL_COUNT" 0 215)
    FIRST_SOURCES=$(addresses "$FIRST_COUNT" 100)
fi
if [ "$ATTACK_PATH" = routed ]; then
    if [ "$NAT" -eq 0 ]; then
        STALL_NS=$NS_PREFIX-$ID-stall
        add_peer_namespace "$STALL_NS" "vkx$ID" "vky$ID" 10.214.0.100 10.215.0.0/16
        add_addresses "$STALL_NS" "vkx$ID" "$STALL_SOURCES"
        STALL_LINK="$STALL_NS vkx$ID"
    fi
    FIRST_NS=$NS_PREFIX-$ID-first
    add_peer_namespace "$FIRST_NS" "vkf$ID" "vkg$ID" 10.214.0.101 10.214.96.0/19 "$DELAY_MS"
    if [ "$NAT" -eq 1 ]; then
        add_addresses "$FIRST_NS" "vkf$ID" "$STALL_SOURCES"
        STALL_LINK="$FIRST_NS vkf$ID"
        stall_in=$FIRST_NS
    else
        add_addresses "$FIRST_NS" "vkf$ID" "$FIRST_SOURCES"
        stall_in=$STALL_NS
    fi
    first_in=$FIRST_NS
else
    add_addresses "${NS[a]}" lo "$STALL_SOURCES"
    add_addresses "${NS[a]}" lo "$FIRST_SOURCES"
    STALL_LINK="${NS[a]} lo"
    stall_in=${NS[a]} first_in=${NS[a]}
fi
# Host a answers the last of the stallers' addresses and the first calls' first.
for check in "$stall_in ${STALL_SOURCES##*,}" "$first_in ${FIRST_SOURCES%%,*}"; do
    # shellcheck disable=SC2086 # "namespace address"
    set -- $check
    eventually 10 ip netns exec "$1" timeout 2 python3 -c \
        'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); s.connect((sys.argv[2], int(sys.argv[3])))' \
        "$2" "${ADDR[a]}" "$REMOTE_PORT" 2> /dev/null ||
        fail "host a's port $REMOTE_PORT does not answer $2 (in $1)"
done

# ---- the busy loop and the stallers
# velkard's descriptors now.
descriptors() { find "/proc/$VELKARD_PID/fd" -mindepth 1 -maxdepth 1 2> /dev/null | wc -l; }
# velkard's resident memory now, in KiB, and its threads.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$VELKARD_PID/status" 2> /dev/null; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$VELKARD_PID/status" 2> /dev/null; }
IDLE_THREADS=$(threads)
IDLE_FDS=$(descriptors)
IDLE_RSS=$(rss_kb)
if [ "$BUSY" -eq 1 ]; then
    start_process busy session taskset -c "$FIRST_CPU" sh -c 'while :; do :; done'
    say "a busy loop on CPU $FIRST_CPU"
fi
stall_common=(--target "${ADDR[a]}" --port "$REMOTE_PORT" --per-source "$PER_SOURCE" --renew-ms "$RENEW_MS"
    --sends "$SENDS")
[ "$SENDS" = trickled-head ] && stall_common+=(--trickle-ms 2)
if [ "$SENDS" = calls ] || [ "$SENDS" = call-records ]; then
    # The call each connection makes: the small wrong-token ping, or one of CALL's size whose
    # token is an array of zeros (the most values a byte for the reader).
    python3 - "$CALL" > "$T/call.json" << 'EOF'
import sys
shell = '{"method":"ping","params":[{"token":%s,"dbg":"t"}],"id":1}'
size = {"small": 0, "costly64k": 64 * 1024, "costly1m": 1024 * 1024}[sys.argv[1]]
if size == 0:
    sys.stdout.write(shell % '"wrong"')
else:
    room = size - (len(shell) - 2)
    zeros = "[" + ",".join(["0"] * ((room - 1) // 2)) + "]"
    sys.stdout.write(shell % (zeros + " " * (room - len(zeros))))
EOF
    stall_common+=(--call-file "$T/call.json")
fi
[ "$SENDS" = call-records ] && stall_common+=(--trickle-ms 2)
[ "$FIN_AFTER" -eq 1 ] && stall_common+=(--fin-after --fin-delay-ms "$FIN_DELAY_MS")
[ "$ONCE" -eq 1 ] && stall_common+=(--once)
[ "$END_FIN" -eq 1 ] && stall_common+=(--close-at-end)
# CHUNKED=1: with SENDS=calls or call-records, each call's body sent chunked (no length announced).
[ "$CHUNKED" -eq 1 ] && stall_common+=(--chunked)
# WAVES=1: the openings come as waves of BURST every BURST / RATE seconds (each attacker process
# its share of both).
[ "$WAVES" -eq 1 ] && stall_common+=(--waves)
[ "$RECORDS" -gt 0 ] && stall_common+=(--records "$RECORDS")
[ "$CLOSE_AFTER" -eq 1 ] && stall_common+=(--close-after)
STALL_NAMES=()
if [ "$ATTACKERS" = procs ]; then
    per=$((STALL_COUNT / ATTACKER_PARTS))
    for k in $(seq 0 $((ATTACKER_PARTS - 1))); do
        # (In a file: a quarter of 36000 addresses is longer than one argument may be.)
        tr ',' '\n' <<< "$STALL_SOURCES" | sed -n "$((k * per + 1)),$(((k + 1) * per))p" \
            > "$T/sources$k"
        rate=$((RATE / ATTACKER_PARTS + (k < RATE % ATTACKER_PARTS ? 1 : 0)))
        burst=$((BURST / ATTACKER_PARTS + (k < BURST % ATTACKER_PARTS ? 1 : 0)))
        start_process "stallers$k" "$ATTACKER_GROUP" ip netns exec "$stall_in" \
            taskset -c "$STALL_CPUS" "$STALLERS" "${stall_common[@]}" --sources-file "$T/sources$k" \
            --rate "$rate" --burst "$burst" --threads 1
        STALL_NAMES+=("stallers$k")
    done
else
    tr ',' '\n' <<< "$STALL_SOURCES" > "$T/sources"
    start_process stallers "$ATTACKER_GROUP" ip netns exec "$stall_in" \
        taskset -c "$STALL_CPUS" "$STALLERS" "${stall_common[@]}" --sources-file "$T/sources" \
        --rate "$RATE" --burst "$BURST" --threads "$ATTACKER_PARTS"
    STALL_NAMES+=(stallers)
fi
say "stallers started ($ATTACKERS, group $ATTACKER_GROUP, $ATTACK_PATH, $RATE a second," \
    "$BURST at once); the callers come in $LEAD s"
sleep "$LEAD"
for name in "${STALL_NAMES[@]}"; do
    alive "${PIDS[$name]}" || fail "$name ended: $(cat "$T/$name.out")"
done
if [ "$LEND" -gt 0 ]; then
    start_process lend session ip netns exec "$FIRST_NS" taskset -c "$VELKARD_CPUS" "$FIRST_CALLS" \
        --target "${ADDR[a]}" --port "$REMOTE_PORT" --token "$token" --overlap --interval-ms 50 \
        --limit-ms 10000 --seconds $((LEND / 20 + 12)) --label lend \
        --sources "$(tr ',' '\n' <<< "$STALL_SOURCES" | tail -n "$LEND" | paste -sd ,)"
    eventually $((LEND / 20 + 30)) bash -c "! kill -0 ${PIDS[lend]} 2> /dev/null" ||
        fail "the lending calls did not end"
    say "lent: $(tail -n 1 "$T/lend.out")"
fi

# ---- the window: samples at its start and end
CLK_TCK=$(getconf CLK_TCK)
# utime + stime (ticks) of the process or thread whose stat file is $1.
ticks_of() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$1" 2> /dev/null; }
# One line per thread of velkard: "tid ticks name".
thread_ticks() {
    local f tid
    for f in /proc/"$VELKARD_PID"/task/*/stat; do
        tid=${f%/stat}
        tid=${tid##*/}
        echo "$tid $(ticks_of "$f") $(cat "/proc/$VELKARD_PID/task/$tid/comm" 2> /dev/null)"
    done
}
# The CPUs' lines of /proc/stat for VELKARD_CPUS.
cpu_lines() {
    local cpus
    cpus=$(python3 -c 'import sys
out = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    out += [str(c) for c in range(int(a), int(b or a) + 1)]
print(" ".join(out))' "$VELKARD_CPUS")
    for c in $cpus; do grep "^cpu$c " /proc/stat; done
}
# The stallers' CPU (ticks, all of their processes).
stallers_ticks() {
    local name sum=0 t
    for name in "${STALL_NAMES[@]}"; do
        t=$(ticks_of "/proc/${PIDS[$name]}/stat")
        sum=$((sum + ${t:-0}))
    done
    echo "$sum"
}
# Packets through the stallers' link: "out in" (what the stallers' side sent and received).
link_packets() {
    # shellcheck disable=SC2086 # "namespace device"
    set -- $STALL_LINK
    # shellcheck disable=SC2016 # the inner shell expands it
    ip netns exec "$1" sh -c 'cat "/sys/class/net/$0/statistics/tx_packets" \
        "/sys/class/net/$0/statistics/rx_packets"' "$2" | paste -sd ' '
}
# Whether file $1 has more than $2 lines of counts.
# shellcheck disable=SC2317 # called through eventually
more_counts() { [ "$(grep -c '^counts at' "$1")" -gt "$2" ]; }
# Asks every staller for its counts so far, then waits for their lines (each says when it was
# written: at their priority on busy CPUs that may be seconds later).
ask_counts() {
    local name
    declare -A before
    for name in "${STALL_NAMES[@]}"; do
        before[$name]=$(grep -c '^counts at' "$T/$name.out")
        kill -USR1 "${PIDS[$name]}"
    done
    for name in "${STALL_NAMES[@]}"; do
        eventually 60 more_counts "$T/$name.out" "${before[$name]}" ||
            fail "$name (pid ${PIDS[$name]}) gave no counts: $(tail -n 3 "$T/$name.out")"
    done
}
sample() {
    local at=$1
    date +%s.%N > "$T/$at.time"
    ticks_of "/proc/$VELKARD_PID/stat" > "$T/$at.velkard"
    thread_ticks > "$T/$at.threads"
    cpu_lines > "$T/$at.cpus"
    stallers_ticks > "$T/$at.stallers"
    link_packets > "$T/$at.link"
    # The log's lines and bytes, and the stand-in system logger's CPU (the host's anchor).
    echo "$(wc -l < "$T/a/velkard.log") $(stat -c %s "$T/a/velkard.log")" > "$T/$at.log"
    ticks_of "/proc/${ANCHOR[a]}/stat" > "$T/$at.logger"
    ask_counts
}

sample start
# velkard's descriptors and resident memory over the window: "seconds count KiB" lines.
(
    while :; do
        echo "$(date +%s.%N) $(descriptors) $(rss_kb)"
        sleep 0.2
    done
) > "$T/fds" 2> /dev/null &
FDS_SAMPLER=$!
first_cpus=$VELKARD_CPUS
[ "$BUSY" -eq 1 ] && first_cpus=$FIRST_CPU
overlap=()
[ "$OVERLAP" -eq 1 ] && overlap=(--overlap)
retry=()
[ "$RETRY" -eq 1 ] && retry=(--retry --cut "$RETRY_CUT")
# FIRST_BYTES: each first call's debug tag that long (a large call: 29000 is about the largest a
# member sends).
[ "$FIRST_BYTES" -gt 0 ] && retry+=(--dbg "$(head -c "$FIRST_BYTES" /dev/zero | tr '\0' x)")
start_process first session ip netns exec "$first_in" taskset -c "$first_cpus" "$FIRST_CALLS" \
    --target "${ADDR[a]}" --port "$REMOTE_PORT" --sources "$FIRST_SOURCES" --token "$token" \
    --interval-ms "$FIRST_MS" --limit-ms 10000 --seconds "$LENGTH" --label first-call \
    "${overlap[@]}" "${retry[@]}"
CALLERS=(first)
if [ "$MEMBER" -eq 1 ]; then
    start_process member session ip netns exec "${NS[a]}" taskset -c "$VELKARD_CPUS" \
        "$FIRST_CALLS" --target "${ADDR[a]}" --port "$REMOTE_PORT" --sources "${ADDR[a]}" --same \
        --token "$token" --interval-ms 300 --limit-ms 10000 --seconds "$LENGTH" --label member
    CALLERS+=(member)
fi
held=
[ "$DELAY_MS" -gt 0 ] && held=" (its link holding each packet $DELAY_MS ms each way)"
[ "$RETRY" -eq 1 ] && held="$held, each a second attempt after one cut ($RETRY_CUT)"
say "callers started: a first call every $FIRST_MS ms$held, ${CALLERS[*]}, for $LENGTH s"
sleep "$LENGTH"
sample end
kill "$FDS_SAMPLER" 2> /dev/null
for name in "${CALLERS[@]}"; do
    eventually 20 bash -c "! kill -0 ${PIDS[$name]} 2> /dev/null" ||
        fail "the $name caller did not end"
done
for name in "${STALL_NAMES[@]}"; do
    alive "${PIDS[$name]}" || fail "$name ended early: $(cat "$T/$name.out")"
done

# ---- the figures
say "---- $VELKARD on CPUs $VELKARD_CPUS: $ATTACKERS ($ATTACKER_GROUP group), $ATTACK_PATH," \
    "RATE=$RATE BURST=$BURST SECONDS=$LENGTH DELAY_MS=$DELAY_MS BUSY=$BUSY OVERLAP=$OVERLAP"
grep -v '^first-call [0-9]* at .*: answered 200 ' "$T/first.out" | grep '^first-call [0-9]' |
    sed 's/^/  not answered: /'
say "$(tail -n 1 "$T/first.out")"
if [ "$MEMBER" -eq 1 ]; then
    grep -v '^member [0-9]* at .*: answered 200 ' "$T/member.out" | grep '^member [0-9]' |
        sed 's/^/  not answered: /'
    say "$(tail -n 1 "$T/member.out")"
fi
python3 - "$T" "$CLK_TCK" "$VELKARD_PID" << 'EOF'
import re, sys
t, tck, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def read(name):
    with open(f"{t}/{name}") as f:
        return f.read()
s = float(read("end.time")) - float(read("start.time"))
cores = lambda a, b: (int(b) - int(a)) / tck / s
print(f"window {s:.1f} s")
print("velkard: %.2f cores (process), event loop (main thread) %.2f cores" % (
    cores(read("start.velkard"), read("end.velkard")),
    cores(*(next((l.split()[1] for l in read(w + ".threads").splitlines()
                  if l.split()[0] == pid), "0")
            for w in ("start", "end")))))
start = {l.split()[0]: l.split() for l in read("start.threads").splitlines()}
busiest = []
for l in read("end.threads").splitlines():
    tid, ticks, *name = l.split()
    busiest.append((int(ticks) - int(start.get(tid, [tid, "0"])[1]), tid, " ".join(name)))
busiest.sort(reverse=True)
print("velkard's busiest threads (cores): " + ", ".join(
    "%s %s %.2f" % (name, tid + ("(main)" if tid == pid else ""), d / tck / s)
    for d, tid, name in busiest[:6]))
names = ["user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"]
for a, b in zip(read("start.cpus").splitlines(), read("end.cpus").splitlines()):
    x, y = a.split(), b.split()
    d = [int(q) - int(p) for p, q in zip(x[1:9], y[1:9])]
    total = sum(d) or 1
    print("%s: " % x[0] + ", ".join("%s %.0f%%" % (n, 100 * v / total)
                                    for n, v in zip(names, d) if n != "steal" or v))
print("stallers: %.2f cores" % cores(read("start.stallers"), read("end.stallers")))
(l1, b1), (l2, b2) = (map(int, read(w + ".log").split()) for w in ("start", "end"))
print("velkard's log: %.0f lines, %.0f kB a second; the stand-in logger %.2f cores" % (
    (l2 - l1) / s, (b2 - b1) / 1000 / s, cores(read("start.logger"), read("end.logger"))))
o1, i1 = map(int, read("start.link").split())
o2, i2 = map(int, read("end.link").split())
print("stallers' link: %.0f packets a second out, %.0f in" % ((o2 - o1) / s, (i2 - i1) / s))
EOF
python3 - "$T" "${STALL_NAMES[@]}" << 'EOF'
import re, sys
t, names = sys.argv[1], sys.argv[2:]
keys = ["opened", "made", "ready", "closed by the listener", "head bytes trickled", "late",
        "calls answered", "fins", "heard after the fin"]
total = dict.fromkeys(keys, 0.0)
for name in names:
    lines = [l for l in open(f"{t}/{name}.out") if l.startswith("counts at")]
    a, b = lines[-2], lines[-1]
    at = lambda l: float(re.match(r"counts at ([0-9.]+) s", l).group(1))
    num = lambda l, k: int(re.search(k + r" (\d+)", l).group(1))
    for k in keys:
        total[k] += (num(b, k) - num(a, k)) / (at(b) - at(a))
print("stallers a second over the window: " +
      ", ".join("%s %.0f" % (k, v) for k, v in total.items()))
EOF
loglines=$(cut -d ' ' -f 1 "$T/start.log")
stalls=$(tail -n +$((loglines + 1)) "$T/a/velkard.log" |
    grep -o 'Event loop stalled for up to [0-9]* ms' |
    grep -o '[0-9]* ms' | sort -n | paste -sd ' ')
say "event-loop stalls velkard logged in the window: ${stalls:-none}"
python3 - "$T/fds" "$IDLE_FDS" "$IDLE_RSS" << 'EOF'
import sys
rows = [l.split() for l in open(sys.argv[1]) if len(l.split()) == 3]
counts = sorted(int(r[1]) for r in rows)
rss = sorted(int(r[2]) for r in rows)
if counts:
    print("velkard's descriptors over the window (idle %s): median %d, most %d (%d samples); "
          "RSS (idle %.1f MB): median %.1f MB, most %.1f MB" % (
        sys.argv[2], counts[len(counts) // 2], counts[-1], len(counts), int(sys.argv[3]) / 1024,
        rss[len(rss) // 2] / 1024, rss[-1] / 1024))
EOF
END_RSS=$(rss_kb)
for name in "${STALL_NAMES[@]}"; do end_process "${PIDS[$name]}"; done
left=$(date +%s.%N)
back=
# RSS once the stallers have ended: sampled while the descriptors come back, and 10 s after.
most_rss=$(rss_kb)
for _ in $(seq 600); do
    r=$(rss_kb)
    [ "${r:-0}" -gt "$most_rss" ] && most_rss=$r
    if [ "$(descriptors)" -le $((IDLE_FDS + 4)) ]; then
        back=$(python3 -c 'import sys, time; print("%.1f" % (time.time() - float(sys.argv[1])))' \
            "$left")
        break
    fi
    sleep 0.1
done
if [ -n "$back" ]; then
    say "descriptors back within 4 of idle ($IDLE_FDS) $back s after the stallers ended"
else
    say "descriptors NOT back within 4 of idle ($IDLE_FDS) 60 s after the stallers ended:" \
        "$(descriptors)"
fi
for _ in $(seq 50); do
    r=$(rss_kb)
    [ "${r:-0}" -gt "$most_rss" ] && most_rss=$r
    sleep 0.2
done
say "$(python3 -c 'import sys; i, e, m, a = (int(x) / 1024 for x in sys.argv[1:]); print(
    "RSS idle %.1f MB, %.1f MB as the stallers ended, at most %.1f MB after (%+.1f MB), "
    "%.1f MB 10 s after the descriptors came back" % (i, e, m, m - e, a))' \
    "$IDLE_RSS" "$END_RSS" "$most_rss" "$(rss_kb)")"
say "velkard's threads: $IDLE_THREADS idle before, $(threads) now"
for name in "${STALL_NAMES[@]}"; do say "$name: $(tail -n 2 "$T/$name.out" | paste -sd ' ')"; done
if [ -n "${PIDS[link-$FIRST_NS]:-}" ]; then
    end_process "${PIDS[link-$FIRST_NS]}"
    say "the first calls' slow link: $(grep -v '^ready' "$T/link-$FIRST_NS.out" | paste -sd ';')"
fi
if [ -n "$KEEP_DIR" ]; then
    if ! { mkdir -p "$KEEP_DIR" &&
        cp "$T/first.out" "$T/member.out" "$T"/stallers*.out "$T/a/velkard.log" \
            "$KEEP_DIR/"; }; then
        fail "keeping the outputs in $KEEP_DIR"
    fi
fi
say "MEASURED: $(tail -n 1 "$T/first.out")"
exit 0
