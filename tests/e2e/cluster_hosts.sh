# shellcheck shell=bash
# Sourced by the cluster tests (two_host_test.sh, three_host_test.sh): a real cluster of hosts on
# this machine. Each host is a network namespace with one veth link to a bridge in a switch
# namespace of its own, and in it velkard with its own stand-in quebus broker, the recording
# systemctl (which starts the real `corosync -f`), /etc, /etc/corosync, /var/lib/corosync,
# /var/log/corosync and /run in temporary folders of that host (a mount namespace of its own),
# and the lock-manager stand-in preloaded for the cluster-wide lock (an flock on a folder all
# hosts share). velkard logs only to the system logger: in each host's mount namespace /dev is an
# overlay with a stand-in logger on /dev/log, which writes every message to the host's
# velkard.log.
#
# Before sourcing, the test sets VELKARD BRASK BROKER STANDINS DLM_STANDIN (the programs and
# stand-ins), HOSTS (host names, e.g. "a b c"; the first creates the cluster), DBG (the dbg text
# of every call) and RUN_LIMIT (seconds; the whole run ends with its clean-up by then), and may
# set NS_PREFIX (velkard-e2e), which begins the names of the network namespaces made, and
# LOCAL_PORT (every velkard's local HTTPS listener; none by default). Sourcing
# skips (exit 77, the reason on standard output) without root or namespaces, sets every host up
# and waits until each velkard serves. Every wait is bounded; processes, namespaces and folders
# are removed on every exit.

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

T=$(mktemp -d /tmp/velkard-cluster-XXXXXX)
ID=$$
NS_PREFIX=${NS_PREFIX:-velkard-e2e}
SWITCH=
declare -A NS ADDR ANCHOR DAEMON BROKER_PID
i=0
for h in $HOSTS; do
    i=$((i + 1))
    ADDR[$h]=10.214.0.$i
done

# The logs of every process, shown when a step fails.
show_logs() {
    local h f
    for h in $HOSTS; do
        for f in "$T/$h/velkard.log" "$T/$h/velkard.out" "$T/$h/velkard.err" \
            "$T/$h/standin/corosync.out" "$T/$h/standin/log" "$T/$h/broker.out" \
            "$T/$h/serving.out"; do
            [ -s "$f" ] || continue
            echo "---- host $h: ${f#"$T/$h/"} (last 60 lines)"
            tail -n 60 "$f" | cut -c 1-600
        done
    done
}

fail() {
    echo "FAILED: $*" >&2
    show_logs >&2
    exit 1
}

# A progress line, with the seconds since the run began.
say() { echo "[${SECONDS}s] $*"; }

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
    [ -n "$SWITCH" ] && ip netns del "$SWITCH" 2> /dev/null
    rm -rf "$T"
}
trap cleanup EXIT
trap 'echo "FAILED: interrupted or out of time" >&2; exit 1' INT TERM
# The whole run ends (with its clean-up) well before ctest's limit would kill it outright.
(
    trap 'kill "$nap" 2> /dev/null; exit 0' TERM
    sleep "$RUN_LIMIT" &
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

# ---- the network: one namespace per host, each linked by a veth pair to a bridge in a switch
# namespace
SWITCH=$NS_PREFIX-$ID-switch
ip netns add "$SWITCH" 2> /dev/null || {
    SWITCH=
    skip "network namespaces are not permitted here (ip netns add)"
}
ip -n "$SWITCH" link add br0 type bridge 2> /dev/null ||
    skip "bridges cannot be made here (ip link add type bridge)"
ip -n "$SWITCH" link set br0 up || fail "setting up the switch"
for h in $HOSTS; do
    NS[$h]=$NS_PREFIX-$ID-$h
    ip netns add "${NS[$h]}" 2> /dev/null || {
        unset "NS[$h]"
        fail "ip netns add for host $h"
    }
    ip link add "vke$ID$h" netns "${NS[$h]}" type veth peer name "vks$ID$h" netns "$SWITCH" \
        2> /dev/null || skip "veth pairs cannot be made here (ip link add type veth)"
    if ! { ip -n "$SWITCH" link set "vks$ID$h" master br0 &&
        ip -n "$SWITCH" link set "vks$ID$h" up &&
        ip -n "${NS[$h]}" addr add "${ADDR[$h]}/24" dev "vke$ID$h" &&
        ip -n "${NS[$h]}" link set "vke$ID$h" up &&
        ip -n "${NS[$h]}" link set lo up; }; then
        fail "setting up the network of host $h"
    fi
done

# ---- each host: folders, certificate, mount namespace with the logger, broker, daemon

# The stand-in system logger: every datagram on /dev/log becomes one line of the first file given;
# the second file appears once the socket is bound (and so every mount of the host is made).
cat > "$T/syslog-standin.py" << 'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
open(sys.argv[2], "wb").close()
with open(sys.argv[1], "ab", buffering=0) as out:
    while True:
        out.write(s.recv(262144).rstrip(b"\n") + b"\n")
EOF

# Starts velkard on host $1 (again after a kill); its output is appended to the host's files.
# No time limit here: nsenter and env exec, so the process started is velkard itself.
start_daemon() {
    local h=$1 H=$T/$1
    nsenter -t "${ANCHOR[$h]}" -m -n -- env VELKARD_STANDIN_DIR="$H/standin" \
        LD_PRELOAD="$DLM_STANDIN" \
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
        VELKARD_DLM_STANDIN_SHARED="$T/dlm-shared" VELKARD_DLM_STANDIN_HOST="$H/dlm" \
        "$VELKARD" --db_path "$H/state/db" --boot_path "$H/state/boot-times" \
        --pem-file "$H/tavo-ssl.pem" --switch-path "$H/quebus.sock" \
        --config "$H/velkard.conf" --config-dir "$H/velkard.conf.d" \
        >> "$H/velkard.out" 2>> "$H/velkard.err" &
    DAEMON[$h]=$!
    disown
}

mkdir -p "$T/dlm-shared"
for h in $HOSTS; do
    H=$T/$h
    mkdir -p "$H"/{etc-upper,etc-work,dev-upper,dev-work,shm,corosync,lib,log,run,standin,dlm,state}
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
    # /dev gets a writable layer for the logger's socket; /dev/shm (corosync's IPC) stays shared.
    # The machine's own /dev/log (a system logger's socket, or journald's symlink into /run,
    # dangling or not) is hidden in that layer only: removing it there writes a whiteout into the
    # host's upper folder and leaves the machine's /dev as it is.
    mounts="$mounts && mount --bind /dev/shm $H/shm"
    mounts="$mounts && mount -t overlay overlay -o lowerdir=/dev,upperdir=$H/dev-upper,workdir=$H/dev-work /dev"
    mounts="$mounts && mount --move $H/shm /dev/shm"
    mounts="$mounts && rm -f /dev/log"
    # The anchor, holding the namespaces, is the host's stand-in system logger.
    ip netns exec "${NS[$h]}" unshare -m --propagation private \
        sh -c "$mounts && exec python3 $T/syslog-standin.py $H/velkard.log $H/logger.ready" \
        > "$H/anchor.out" 2>&1 &
    ANCHOR[$h]=$!
    disown
    # Not the socket itself: a machine's own /dev/log is a socket too until the mounts are made.
    eventually 10 test -e "$H/logger.ready" ||
        fail "the mount namespace of host $h was not set up: $(cat "$H/anchor.out")"

    "$BROKER" --socket "$H/quebus.sock" > "$H/broker.out" 2>&1 &
    BROKER_PID[$h]=$!
    disown

    [ -n "${LOCAL_PORT:-}" ] && echo "local_port=$LOCAL_PORT" > "$H/velkard.conf"
    start_daemon "$h"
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

# Host $1's diagnostics say it does not run the cluster. After a disable, the member that ejected
# the host asks it to stop its engine within a short limit and goes on without waiting longer, so
# the stop may still be under way when the disable returns: poll this.
not_running() {
    [ "$(diag "$1" 'd["is_running"]')" = False ]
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

# Every host named: corosync-quorumtool shows "$1" (e.g. "2 Yes"), diagnostics shows "$2" members
# known and enabled (e.g. "2 1") and quorum, and all of them run one live configuration version,
# which corosync's cmap shows too. Sets VERSION to it. $3 names the moment in failure messages.
check_running() {
    local quorum=$1 members=$2 moment=$3 h state version
    shift 3
    VERSION=
    for h in "$@"; do
        eventually 90 quorum_is "$h" "$quorum" ||
            fail "host $h $moment: corosync-quorumtool shows $(quorum_of "$h"), want $quorum"
        state=$(diag "$h" '"%d %d %s %s" % (len(d["all_members"]), len(d["live_cluster_config"]["enabled_members"]), d["is_quorate"], d["live_cluster_config"]["config_version"])') ||
            fail "host $h $moment: no diagnostics"
        version=${state##* }
        [ "${state% *}" = "$members True" ] ||
            fail "host $h $moment: diagnostics shows members and quorum ${state% *}, want $members True"
        if [ "${VERSION:-$version}" != "$version" ]; then
            fail "host $h $moment: live configuration version $version, others $VERSION"
        fi
        [ "$(config_version_of "$h")" = "$version" ] ||
            fail "host $h $moment: cmap config_version $(config_version_of "$h"), want $version"
        VERSION=$version
    done
}

for h in $HOSTS; do
    eventually 60 serving "$h" || fail "velkard on host $h is not serving"
done
# Each velkard's lines reach its own stand-in logger (not the machine's, whatever /dev/log it has).
for h in $HOSTS; do
    eventually 10 test -s "$T/$h/velkard.log" || fail "velkard on host $h logged nothing to /dev/log"
done
say "every velkard serves"

# Forms the cluster: `brask create` on the first host, `brask join` on each other with its token
# and the first host's address, through each host's broker; then every host shows all of them as
# members, quorum and one configuration version (VERSION), and every daemon joined the lockspace
# under the cluster-wide lock.
form_cluster() {
    local first token out h count=0
    for h in $HOSTS; do
        count=$((count + 1))
        [ -z "${first:-}" ] && first=$h
    done
    say "create on $first"
    token=$(brask "$first" create --json "$DBG" \
        "{\"local_ip\": [\"IPv4\", \"${ADDR[$first]}\"], \"token_timeout_ms\": 2000, \"name\": \"e2e\"}") ||
        fail "brask create on $first: $token"
    token=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1]))' "$token") ||
        fail "create's answer is not a JSON string"
    [ -n "$token" ] || fail "create gave an empty token"
    eventually 60 quorum_is "$first" "1 Yes" || fail "$first alone is not quorate: $(quorum_of "$first")"
    for h in $HOSTS; do
        [ "$h" = "$first" ] && continue
        say "join on $h"
        out=$(brask "$h" join "$DBG" "$token" "[\"IPv4\", \"${ADDR[$h]}\"]" \
            "[[\"IPv4\", \"${ADDR[$first]}\"]]") || fail "brask join on $h: $out"
    done
    say "every host: $count members, quorate, one configuration version"
    # shellcheck disable=SC2086 # the host names are single words
    check_running "$count Yes" "$count $count" "after the joins" $HOSTS
    for h in $HOSTS; do
        ls "$T/$h/dlm"/lockspace-* > /dev/null 2>&1 || fail "host $h never joined the lockspace"
    done
    ls "$T/dlm-shared"/lock-* > /dev/null 2>&1 || fail "nobody took the cluster-wide lock"
}
