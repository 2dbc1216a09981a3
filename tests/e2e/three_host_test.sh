#!/bin/bash
# A real three-host cluster on this machine (set up by cluster_hosts.sh): hosts A, B and C in
# network namespaces, each with velkard, its own stand-in broker and the real corosync; brask
# drives every step through each host's broker.
#
#   three_host_test.sh VELKARD BRASK BROKER STANDINS DLM_STANDIN_SO
#
# 1. A creates the cluster, B and C join: 3 members everywhere, one configuration version.
# 2. C falls silent: in its namespace the other hosts' addresses get blackhole routes, so its
#    answers are dropped and connects to it hang instead of being refused. A and B stay quorate.
# 3. `brask disable` on B answers with the failed ping of C ("ping failed (leaving cluster
#    consistent)"), and A and B still hold one configuration per version, the one they had.
# 4. `brask declare-dead` of C on A, then `brask disable` on B: both succeed; corosync shows 2
#    quorate members after the first and A alone, quorate, after the second.
# 5. velkard on A (its engine running) and then on B (disabled) is killed with SIGKILL and started
#    again: A carries on at the version it had, B rejoins at the next one, and neither logs that
#    the running engine has another configuration than the one given.
#
# Connects to a silent host give up after one SYN retry (about 3 s) in every host's namespace,
# so the failed steps take seconds rather than the kernel's two minutes.
#
# Exit 0 passed, 1 failed, 77 skipped (the reason on standard output).
set -u

VELKARD=$1 BRASK=$2 BROKER=$3 STANDINS=$4 DLM_STANDIN=$5
DBG=three-host-e2e
HOSTS="a b c"
RUN_LIMIT=480
# shellcheck source-path=SCRIPTDIR source=cluster_hosts.sh
. "$(dirname "$0")/cluster_hosts.sh"

for h in $HOSTS; do
    ip netns exec "${NS[$h]}" sh -c 'echo 1 > /proc/sys/net/ipv4/tcp_syn_retries' ||
        fail "setting tcp_syn_retries in the namespace of host $h"
done

# shellcheck disable=SC2317 # called through eventually
gone() { ! alive "$1"; }
# shellcheck disable=SC2317 # called through eventually
started() { [ "$(diag "$1" 'd["startup_finished"]' 2> /dev/null)" = True ]; }

# Host $1's stored configuration as canonical JSON text, after its live version ("<version> <json>"),
# once its configuration is valid (no change between invalidate and validate).
stored_config() {
    diag "$1" '"%s %s" % (d["live_cluster_config"]["config_version"], json.dumps(d["saved_cluster_config"], sort_keys=True)) if d["config_valid"] else "invalid"'
}

# The hosts named hold one configuration per version: equal versions, equal configurations, and
# each host's stored version is the one its engine runs.
one_config_per_version() {
    local h line lines=
    for h in "$@"; do
        line=$(stored_config "$h") || fail "diagnostics of host $h"
        [ "$line" != invalid ] || fail "host $h holds a configuration change that was not completed"
        lines+="$h $line"$'\n'
    done
    lines=${lines%$'\n'}
    python3 -c '
import json, sys
by_version = {}
for line in sys.stdin.read().splitlines():
    host, live, stored = line.split(" ", 2)
    config = json.loads(stored)
    if config["config_version"] != int(live):
        sys.exit("host %s runs version %s but stores %s" % (host, live, config["config_version"]))
    by_version.setdefault(config["config_version"], set()).add(stored)
for version, configs in by_version.items():
    if len(configs) > 1:
        sys.exit("version %s has %d configurations: %s" % (version, len(configs), sorted(configs)))
' <<< "$lines" || fail "the hosts $* do not hold one configuration per version"
}

# Kills velkard on host $1 with SIGKILL, starts it again and waits until its start-up has finished.
# Sets LOG_MARK to the line of its log where the new daemon begins.
restart_daemon() {
    local h=$1
    kill -KILL "${DAEMON[$h]}"
    eventually 10 gone "${DAEMON[$h]}" || fail "velkard on host $h outlived SIGKILL"
    LOG_MARK=$(($(wc -l < "$T/$h/velkard.log") + 1))
    start_daemon "$h"
    eventually 90 started "$h" ||
        fail "velkard on host $h did not finish its start-up after the restart"
}

# Fails when host $1's daemon logged since LOG_MARK that the engine runs another configuration.
no_config_warning() {
    local warning
    warning=$(tail -n +"$LOG_MARK" "$T/$1/velkard.log" |
        grep "The running engine has another configuration than the one given") &&
        fail "host $1 warns after the restart: $warning"
}

say "step 1: form the cluster"
form_cluster
formed=$VERSION

say "step 2: C falls silent"
for h in a b; do
    ip -n "${NS[c]}" route add blackhole "${ADDR[$h]}/32" ||
        fail "a blackhole route to host $h in the namespace of C"
done
check_running "2 Yes" "3 3" "with C silent" a b

say "step 3: disable on B fails at the ping of silent C, leaving the cluster consistent"
start=$SECONDS
out=$(brask b disable "$DBG" 2>&1) && fail "brask disable on B succeeded with C silent: $out"
case "$out" in
*"ping failed (leaving cluster consistent)"*) ;;
*) fail "brask disable on B with C silent answered: $out" ;;
esac
say "  answered after $((SECONDS - start)) s: $out"
check_running "2 Yes" "3 3" "after the failed disable" a b
[ "$VERSION" = "$formed" ] || fail "the failed disable changed the version from $formed to $VERSION"
one_config_per_version a b

say "step 4: declare C dead on A, then disable B"
out=$(brask a declare-dead "$DBG" "[[\"IPv4\", \"${ADDR[c]}\"]]" 2>&1) ||
    fail "brask declare-dead of C on A: $out"
check_running "2 Yes" "2 2" "after C was declared dead" a b
[ "$VERSION" -gt "$formed" ] || fail "declare-dead left the version at $VERSION"
one_config_per_version a b
out=$(brask b disable "$DBG" 2>&1) || fail "brask disable on B after C was declared dead: $out"
check_running "1 Yes" "2 1" "after B's disable" a
eventually 30 not_running b || fail "B still runs the cluster 30 s after its disable"
current=$VERSION

say "step 5: SIGKILL velkard on A and start it again"
restart_daemon a
check_running "1 Yes" "2 1" "after its restart" a
[ "$VERSION" = "$current" ] || fail "A came back at version $VERSION, want $current"
tail -n +"$LOG_MARK" "$T/a/velkard.log" | grep -q "Corosync is already running" ||
    fail "the restarted velkard on A did not find its engine running"
no_config_warning a

say "step 5: SIGKILL velkard on B (disabled) and start it again"
restart_daemon b
check_running "2 Yes" "2 2" "after B's restart" a b
[ "$VERSION" -gt "$current" ] || fail "B rejoined at version $VERSION, not after $current"
one_config_per_version a b
no_config_warning b

say "PASSED: three hosts, a silent member declared dead, restarts at the current version"
exit 0
