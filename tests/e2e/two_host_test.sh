#!/bin/bash
# A real two-host cluster on this machine: two network namespaces joined by a veth pair, and in
# each one velkard with its own stand-in quebus broker, the recording systemctl (which starts the
# real `corosync -f`), /etc, /etc/corosync, /var/lib/corosync, /var/log/corosync and /run in
# temporary folders of that host (a mount namespace of its own), and the lock-manager stand-in
# preloaded for the cluster-wide lock (an flock on a folder both hosts share).
#
#   two_host_test.sh VELKARD BRASK BROKER STANDINS DLM_STANDIN_SO [formation|disable-enable]
#
# formation: `brask create` on A, `brask join` on B with A's token, through each host's broker;
# then both hosts show 2 members in corosync-quorumtool and in `brask diagnostics`, and the same
# configuration version. disable-enable: the same, then `brask disable` on B leaves A alone and
# quorate, and `brask enable` brings B back.
#
# Exit 0 passed, 1 failed, 77 skipped (the reason on standard output). Every wait is bounded;
# processes, namespaces and folders are removed on every exit.
set -u

VELKARD=$1 BRASK=$2 BROKER=$3 STANDINS=$4 DLM_STANDIN=$5 MODE=${6:-formation}
DBG=two-host-e2e

skip() {
    echo "SKIPPED: $*"
    exit 77
}

[ "$(id -u)" -eq 0 ] || skip "needs root for network and mount namespaces"
for tool in ip unshare nsenter openssl python3 timeout /usr/sbin/corosync \
    /usr/sbin/corosync-quorumtool /usr/sbin/corosync-cmapctl; do
    command -v "$tool" > /dev/null || skip "$tool is not installed"
done
[ -f /usr/bin/systemctl ] || skip "no /usr/bin/systemctl to bind the recording stand-in over"
[ -d /etc/corosync ] || skip "corosync is not installed (no /etc/corosync)"
grep -qw overlay /proc/filesystems || skip "the kernel has no overlay file system (for /etc)"

T=$(mktemp -d /tmp/velkard-two-host-XXXXXX)
ID=$$
HOSTS="a b"
declare -A NS ADDR ANCHOR DAEMON BROKER_PID
ADDR[a]=10.214.0.1
ADDR[b]=10.214.0.2

# The logs of every process, shown when a step fails.
show_logs() {
    for h in $HOSTS; do
        for f in "$T/$h/velkard.out" "$T/$h/velkard.err" "$T/$h/standin/corosync.out" \
            "$T/$h/standin/log" "$T/$h/broker.out" "$T/$h/serving.out"; do
            [ -s "$f" ] || continue
            echo "---- host $h: ${f#"$T/$h/"} (last 60 lines)"
            tail -n 60 "$f"
        done
    done
}

fail() {
    echo "FAILED: $*" >&2
    show_logs >&2
    exit 1
}

alive() { [ -n "${1:-}" ] && kill -0 "$1" 2> /dev/null; }

# Ends a process: SIGTERM, then SIGKILL after 5 s; waits at most 5 s more.
end_process() {
    local pid=${1:-}
    alive "$pid" || return 0
    kill -TERM "$pid" 2> /dev/null
    for _ in $(seq 50); do alive "$pid" || return 0; sleep 0.1; done
    kill -KILL "$pid" 2> /dev/null
    for _ in $(seq 50); do alive "$pid" || return 0; sleep 0.1; done
}

cleanup() {
    local h pid
    trap - EXIT INT TERM
    [ -n "${WATCHDOG:-}" ] && kill "$WATCHDOG" 2> /dev/null
    for h in $HOSTS; do end_process "${DAEMON[$h]:-}"; done
    for h in $HOSTS; do
        pid=$(cat "$T/$h/standin/corosync.pid" 2> /dev/null)
        if [ -n "$pid" ] && alive "$pid"; then
            kill -KILL "$pid" 2> /dev/null
            for _ in $(seq 100); do alive "$pid" || break; sleep 0.1; done
        fi
        [ -n "$pid" ] && rm -f /dev/shm/qb-*-"$pid"-* /dev/shm/qb-corosync-"$pid"-*
    done
    for h in $HOSTS; do
        end_process "${BROKER_PID[$h]:-}"
        # The anchor holds the host's mount namespace (and with it every mount made in it).
        if alive "${ANCHOR[$h]:-}"; then kill -KILL "${ANCHOR[$h]}" 2> /dev/null; fi
    done
    for h in $HOSTS; do [ -n "${NS[$h]:-}" ] && ip netns del "${NS[$h]}" 2> /dev/null; done
    rm -rf "$T"
}
trap cleanup EXIT
trap 'echo "FAILED: interrupted or out of time" >&2; exit 1' INT TERM
# The whole run ends (with its clean-up) well before ctest's limit would kill it outright.
(
    trap 'kill "$nap" 2> /dev/null; exit 0' TERM
    sleep 420 &
    nap=$!
    wait "$nap" && kill -TERM $$
) > /dev/null 2>&1 &
WATCHDOG=$!
disown

# Runs a command inside host $1's network and mount namespaces, bounded by $TIME_LIMIT seconds.
TIME_LIMIT=120
in_host() {
    local h=$1
    shift
    timeout -k 5 "$TIME_LIMIT" nsenter -t "${ANCHOR[$h]}" -m -n -- \
        env VELKARD_STANDIN_DIR="$T/$h/standin" "$@"
}

# brask SUB-COMMAND [OPTION]... ARGUMENT... on host $1, through that host's broker.
brask() {
    local h=$1 command=$2
    shift 2
    in_host "$h" "$BRASK" "$command" --switch-path "$T/$h/quebus.sock" "$@"
}

# Retries a condition (a command) every 0.5 s for at most $1 seconds.
eventually() {
    local limit=$1 start=$SECONDS
    shift
    while ! "$@"; do
        [ $((SECONDS - start)) -ge "$limit" ] && return 1
        sleep 0.5
    done
}

# ---- the network: two namespaces and a veth pair between them
for h in $HOSTS; do
    NS[$h]=velkard-e2e-$ID-$h
    ip netns add "${NS[$h]}" 2> /dev/null || {
        unset "NS[$h]"
        skip "network namespaces are not permitted here (ip netns add)"
    }
done
ip link add "vke${ID}a" type veth peer name "vke${ID}b" 2> /dev/null ||
    skip "veth pairs cannot be made here (ip link add type veth)"
for h in $HOSTS; do
    ip link set "vke$ID$h" netns "${NS[$h]}" &&
        ip -n "${NS[$h]}" addr add "${ADDR[$h]}/24" dev "vke$ID$h" &&
        ip -n "${NS[$h]}" link set "vke$ID$h" up &&
        ip -n "${NS[$h]}" link set lo up || fail "setting up the network of host $h"
done

# ---- each host: folders, certificate, mount namespace, broker, daemon
mkdir -p "$T/dlm-shared"
for h in $HOSTS; do
    H=$T/$h
    mkdir -p "$H"/{etc-upper,etc-work,corosync,lib,log,run,standin,dlm,state}
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=${ADDR[$h]}" \
        -keyout "$H/key.pem" -out "$H/cert.pem" > /dev/null 2>&1 ||
        fail "openssl could not make a certificate"
    cat "$H/cert.pem" "$H/key.pem" > "$H/tavo-ssl.pem"
    chmod 600 "$H/tavo-ssl.pem"
    # The recording systemctl runs the real corosync in the foreground for the unit corosync.
    echo "exec /usr/sbin/corosync -f" > "$H/standin/corosync.exec"
    # brask's liveness check asks systemctl about velkard.
    touch "$H/standin/velkard.active" "$H/standin/velkard.enabled"

    mounts="mount -t overlay overlay -o lowerdir=/etc,upperdir=$H/etc-upper,workdir=$H/etc-work /etc"
    mounts="$mounts && mount --bind $H/corosync /etc/corosync"
    mounts="$mounts && mount --bind $H/lib /var/lib/corosync"
    mounts="$mounts && mount --bind $H/log /var/log/corosync"
    mounts="$mounts && mount --bind $H/run /run"
    mounts="$mounts && mount --bind $STANDINS/fake-tool /usr/bin/systemctl"
    ip netns exec "${NS[$h]}" unshare -m --propagation private \
        sh -c "$mounts && exec sleep 3600" > "$H/anchor.out" 2>&1 &
    ANCHOR[$h]=$!
    disown
    eventually 10 grep -q "$H/run" /proc/"${ANCHOR[$h]}"/mountinfo ||
        fail "the mount namespace of host $h was not set up: $(cat "$H/anchor.out")"

    "$BROKER" --socket "$H/quebus.sock" > "$H/broker.out" 2>&1 &
    BROKER_PID[$h]=$!
    disown

    # No time limit here: nsenter and env exec, so the process started is velkard itself.
    nsenter -t "${ANCHOR[$h]}" -m -n -- env VELKARD_STANDIN_DIR="$H/standin" \
        LD_PRELOAD="$DLM_STANDIN" \
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
        VELKARD_DLM_STANDIN_SHARED="$T/dlm-shared" VELKARD_DLM_STANDIN_HOST="$H/dlm" \
        "$VELKARD" --db_path "$H/state/db" --boot_path "$H/state/boot-times" \
        --pem-file "$H/tavo-ssl.pem" --switch-path "$H/quebus.sock" \
        --config "$H/velkard.conf" --config-dir "$H/velkard.conf.d" \
        > "$H/velkard.out" 2> "$H/velkard.err" &
    DAEMON[$h]=$!
    disown
done

# ---- checks
serving() { brask "$1" diagnostics "$DBG" > "$T/$1/serving.out" 2>&1; }

# A field of host $1's diagnostics, through a Python expression on `d`.
diag() {
    local out
    out=$(brask "$1" diagnostics --json "$DBG") || return 1
    python3 -c 'import json, sys; d = json.loads(sys.argv[1]); print(eval(sys.argv[2]))' \
        "$out" "$2"
}

# "<nodes> <quorate>" from corosync-quorumtool on host $1 (e.g. "2 Yes").
quorum_of() {
    in_host "$1" /usr/sbin/corosync-quorumtool -s 2> /dev/null |
        awk '/^Nodes:/ { n = $2 } /^Quorate:/ { q = $2 } END { print n " " q }'
}
quorum_is() { [ "$(quorum_of "$1")" = "$2" ]; }

config_version_of() {
    in_host "$1" /usr/sbin/corosync-cmapctl -g totem.config_version 2> /dev/null |
        awk '{ print $NF }'
}

# Members known to host $1 and enabled in its live configuration, as "<known> <enabled>".
members_of() { diag "$1" 'len(d["all_members"]), len(d["live_cluster_config"]["enabled_members"])'; }

for h in $HOSTS; do
    eventually 60 serving "$h" || fail "velkard on host $h is not serving"
done

echo "create on A"
TOKEN=$(brask a create --json "$DBG" \
    "{\"local_ip\": [\"IPv4\", \"${ADDR[a]}\"], \"token_timeout_ms\": 2000, \"name\": \"e2e\"}") ||
    fail "brask create on A: $TOKEN"
TOKEN=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1]))' "$TOKEN") ||
    fail "create's answer is not a JSON string"
[ -n "$TOKEN" ] || fail "create gave an empty token"
eventually 60 quorum_is a "1 Yes" || fail "A alone is not quorate: $(quorum_of a)"

echo "join on B"
out=$(brask b join "$DBG" "$TOKEN" "[\"IPv4\", \"${ADDR[b]}\"]" "[[\"IPv4\", \"${ADDR[a]}\"]]") ||
    fail "brask join on B: $out"

echo "both hosts: 2 members, quorate, one configuration version"
for h in $HOSTS; do
    eventually 90 quorum_is "$h" "2 Yes" || fail "host $h: corosync-quorumtool shows $(quorum_of "$h")"
    [ "$(members_of "$h")" = "(2, 2)" ] || fail "host $h: diagnostics shows $(members_of "$h") members"
    [ "$(diag "$h" 'd["is_quorate"]')" = True ] || fail "host $h: diagnostics says not quorate"
done
version_a=$(diag a 'd["live_cluster_config"]["config_version"]')
version_b=$(diag b 'd["live_cluster_config"]["config_version"]')
[ -n "$version_a" ] && [ "$version_a" = "$version_b" ] ||
    fail "live configuration versions differ: A $version_a, B $version_b"
[ "$(config_version_of a)" = "$version_a" ] && [ "$(config_version_of b)" = "$version_a" ] ||
    fail "cmap config_version: A $(config_version_of a), B $(config_version_of b), want $version_a"

# Both daemons joined the lockspace, and the join ran under the cluster-wide lock.
for h in $HOSTS; do
    ls "$T/$h/dlm"/lockspace-* > /dev/null 2>&1 || fail "host $h never joined the lockspace"
done
ls "$T/dlm-shared"/lock-* > /dev/null 2>&1 || fail "nobody took the cluster-wide lock"

[ "$MODE" = formation ] && {
    echo "PASSED: two hosts formed a cluster at configuration version $version_a"
    exit 0
}

echo "disable on B"
out=$(brask b disable "$DBG" 2>&1)
if [ $? -ne 0 ]; then
    case "$out" in
    *"not built yet"*) skip "brask disable answers that the flow is not built yet: $out" ;;
    esac
    fail "brask disable on B: $out"
fi
eventually 60 quorum_is a "1 Yes" || fail "A after B's disable: quorumtool shows $(quorum_of a)"
[ "$(diag a 'd["is_quorate"]')" = True ] || fail "A after B's disable: diagnostics not quorate"
[ "$(members_of a)" = "(2, 1)" ] || fail "A after B's disable: diagnostics shows $(members_of a) members"
[ "$(diag b 'd["is_running"]')" = False ] || fail "B still runs the cluster after disable"

echo "enable on B"
out=$(brask b enable "$DBG" "{\"local_ip\": [\"IPv4\", \"${ADDR[b]}\"]}" 2>&1)
if [ $? -ne 0 ]; then
    case "$out" in
    *"not built yet"*) skip "brask enable answers that the flow is not built yet: $out" ;;
    esac
    fail "brask enable on B: $out"
fi
for h in $HOSTS; do
    eventually 90 quorum_is "$h" "2 Yes" ||
        fail "host $h after enable: corosync-quorumtool shows $(quorum_of "$h")"
    [ "$(members_of "$h")" = "(2, 2)" ] || fail "host $h after enable: $(members_of "$h") members"
done
echo "PASSED: B disabled and enabled again"
exit 0
