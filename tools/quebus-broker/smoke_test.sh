#!/usr/bin/env bash
# Runs the quebus-broker program on a socket in a temporary directory, speaks to it with curl,
# asks it to shut down and checks that it ends by itself and logged each request.
set -euo pipefail
broker=$1
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
sock=$dir/sock
"$broker" --socket "$sock" 2>"$dir/log" &
pid=$!
for _ in $(seq 1 200); do [ -S "$sock" ] && break; sleep 0.05; done
[ -S "$sock" ] || { echo "broker did not listen"; cat "$dir/log"; exit 1; }

q() { curl -sS --unix-socket "$sock" "$@"; }
# Logs in, then sends one more request on the same connection.
q2() { curl -sS --unix-socket "$sock" http://localhost/login/smoke --next --unix-socket "$sock" "$@"; }
check() { [ "$1" = "$2" ] || { echo "expected [$2], got [$1]"; cat "$dir/log"; exit 1; }; }

check "$(q -w '%{http_code}' -o /dev/null http://localhost/persistent/q)" 404
check "$(q http://localhost/login/smoke http://localhost/persistent/a%20b)" "a b"
check "$(q2 -X POST --data-binary hello http://localhost/request/a%20b/r)" '[["a b",1]]'
check "$(q2 -X POST --data-binary '{"timeout":0.0,"queues":["a b"]}' http://localhost/transfer)" \
  '{"messages":[[["a b",1],{"payload":"hello","kind":["Request","r"]}]],"next":"1"}'
check "$(q2 -X POST http://localhost/shutdown -w '%{http_code}')" 200

for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$pid" 2>/dev/null; then echo "broker still running after shutdown"; exit 1; fi
wait "$pid"
grep -q 'POST /request/a%20b/r -> 200' "$dir/log" || { echo "request not logged"; cat "$dir/log"; exit 1; }
echo "quebus-broker smoke test passed"
