#!/bin/bash
# A measurement, not a test (CI does not run it): how velkard's HTTPS listeners end a TLS
# connection for a strict client, one that sends its close_notify and then waits for the
# listener's (Python's ssl unwrap(), over OpenSSL 3). On a one-host cluster on host A (real
# corosync in network namespaces, set up by cluster_hosts.sh, velkard's local HTTPS listener on
# LOCAL_PORT (8897)), COUNT (20) closes of each kind on each listener: after the handshake alone,
# after a whole call and its answer, and after one stray byte of a request. The local listener is
# called on 127.0.0.1, the host-to-host one from an address that is not a member's (10.214.0.50,
# on A's own link). A close counts as answered when the listener's close_notify came within
# LIMIT_S (2 s) of the client's; otherwise what the client got instead ("unexpected EOF", a
# reset, nothing).
#
#   [COUNT=N (20)] [LIMIT_S=N (2)] [LOCAL_PORT=N (8897)] \
#   strict_closes.sh VELKARD BRASK BROKER STANDINS DLM_STANDIN_SO
#
# The last line is "MEASURED: ...". Exit 0 measured, 1 failed, 77 skipped.
set -u

VELKARD=$1 BRASK=$2 BROKER=$3 STANDINS=$4 DLM_STANDIN=$5
COUNT=${COUNT:-20} LIMIT_S=${LIMIT_S:-2}
LOCAL_PORT=${LOCAL_PORT:-8897}
export LOCAL_PORT
DBG="strict-closes"
HOSTS="a"
RUN_LIMIT=600
REMOTE_PORT=8896
STRANGER=10.214.0.50
# shellcheck source-path=SCRIPTDIR source=cluster_hosts.sh
. "$(dirname "$0")/cluster_hosts.sh"

say "create on a"
brask a create --json "$DBG" \
    "{\"local_ip\": [\"IPv4\", \"${ADDR[a]}\"], \"token_timeout_ms\": 2000, \"name\": \"e2e\"}" \
    > /dev/null || fail "brask create on a"
eventually 30 in_host a python3 -c 'import socket, sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 2)' \
    "${ADDR[a]}" "$REMOTE_PORT" || fail "host a's port $REMOTE_PORT does not answer"
in_host a ip addr add "$STRANGER/32" dev lo || fail "the stranger's address on host a"

cat > "$T/strict_close.py" << 'EOF'
import socket, ssl, sys, time

host, port, source, count, limit = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
body = sys.argv[6].encode()
call = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.maximum_version = ssl.TLSVersion.TLSv1_2
# The listeners speak the `openssl-cipher` list, static RSA by default.
ctx.set_ciphers(sys.argv[7] if len(sys.argv) > 7 else "AES128-SHA256")

def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(rest) < length:
        rest += s.recv(65536)

def one(kind):
    raw = socket.create_connection((host, port), timeout=10, source_address=(source, 0))
    s = ctx.wrap_socket(raw)
    if kind == "call":
        s.sendall(call)
        read_answer(s)
    elif kind == "stray":
        s.sendall(b"P")
    s.settimeout(limit)
    t0 = time.monotonic()
    try:
        s.unwrap()
        return "close_notify", time.monotonic() - t0
    except ssl.SSLError as e:
        return "TLS error: " + (e.reason or str(e)), time.monotonic() - t0
    except socket.timeout:
        return "nothing within %.0f s" % limit, time.monotonic() - t0
    except OSError as e:
        return "system error: " + (e.strerror or str(e)), time.monotonic() - t0
    finally:
        raw.close()

answered = 0
for kind in ("nothing", "call", "stray"):
    got = {}
    slowest = 0.0
    for _ in range(count):
        what, took = one(kind)
        got[what] = got.get(what, 0) + 1
        if what == "close_notify":
            answered += 1
            slowest = max(slowest, took)
    print("%s:%d after %s: %s; slowest close_notify %.3f s" % (
        host, port, kind, ", ".join("%d %s" % (n, w) for w, n in sorted(got.items())), slowest))
print("answered %d of %d" % (answered, 3 * count))
EOF

results=()
for target in "127.0.0.1 $LOCAL_PORT 127.0.0.1 {\"method\":\"diagnostics\",\"params\":[{\"dbg\":\"t\"}],\"id\":1}" \
    "${ADDR[a]} $REMOTE_PORT $STRANGER {\"method\":\"ping\",\"params\":[{\"token\":\"wrong\",\"dbg\":\"t\"}],\"id\":1}"; do
    # shellcheck disable=SC2086 # "host port source body"
    set -- $target
    out=$(in_host a python3 "$T/strict_close.py" "$1" "$2" "$3" "$COUNT" "$LIMIT_S" "$4") ||
        fail "the strict client on $1:$2: $out"
    echo "$out"
    results+=("$1:$2 $(tail -n 1 <<< "$out")")
done
say "MEASURED: ${results[*]}"
exit 0
