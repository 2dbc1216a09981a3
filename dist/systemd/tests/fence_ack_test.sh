#!/bin/sh
# fence_ack.sh: acknowledges only after waiting SELF_FENCE_TIMEOUT seconds, read from the sbd
# file; a missing, unreadable or malformed value fails without acknowledging. The sleep it calls
# is a recording stand-in, so the test does not wait.
set -u
script=${1:?usage: fence_ack_test.sh FENCE_ACK}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"
cat > "$dir/bin/sleep" <<'STUB'
#!/bin/sh
echo "$*" >> "$SLEEP_LOG"
STUB
chmod +x "$dir/bin/sleep"
printf '#!/bin/sh\nexit 0\n' > "$dir/bin/logger"; chmod +x "$dir/bin/logger"
failures=0

# case: file content (or "MISSING"), expected status, expected sleep argument ("" for none)
check() {
    name=$1 content=$2 want_status=$3 want_sleep=$4
    rm -f "$dir/sbd" "$dir/sleep.log"
    [ "$content" = MISSING ] || printf '%s' "$content" > "$dir/sbd"
    SBD_CONFIG="$dir/sbd" SLEEP_LOG="$dir/sleep.log" PATH="$dir/bin:$PATH" \
        sh "$script" < /dev/null > "$dir/out" 2>&1
    status=$?
    slept=$(cat "$dir/sleep.log" 2>/dev/null)
    if [ "$status" != "$want_status" ] || [ "$slept" != "$want_sleep" ]; then
        echo "FAIL $name: status $status (want $want_status), slept '$slept' (want '$want_sleep')"
        cat "$dir/out"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

nl='
'
check "value as the generator writes it" \
    "SBD_WATCHDOG_TIMEOUT=3${nl}SELF_FENCE_TIMEOUT=6 # not used by SBD, store here to have a single config for fencing${nl}" 0 6
check "the last assignment counts" "SELF_FENCE_TIMEOUT=2${nl}SELF_FENCE_TIMEOUT=9${nl}" 0 9
check "missing file" MISSING 1 ""
check "no value in the file" "SBD_WATCHDOG_TIMEOUT=3${nl}" 1 ""
check "empty value" "SELF_FENCE_TIMEOUT=${nl}" 1 ""
check "not a number" "SELF_FENCE_TIMEOUT=6s${nl}" 1 ""
check "negative" "SELF_FENCE_TIMEOUT=-5${nl}" 1 ""
check "zero" "SELF_FENCE_TIMEOUT=0${nl}" 1 ""
check "commented out" "# SELF_FENCE_TIMEOUT=6${nl}" 1 ""
exit $failures
