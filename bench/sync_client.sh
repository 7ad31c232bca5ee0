#!/usr/bin/env bash
# The blocking layer by hand: CPU time a 5-second wait on a silent server burns, and 200 short
# messages on one connection to a loopback sink (Postfix's smtp-sink) with our blocking
# operations, with curl (one config, 200 URLs on one reused connection) and with Python's
# smtplib, in the same run. Run by hand: bench/sync_client.sh [count]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-200}
work=$(mktemp -d)
sink=
trap '[ -n "$sink" ] && kill $sink 2>/dev/null; rm -rf "$work"' EXIT

# smtp-sink without installing postfix (it conflicts with exim4).
sinkbin=$(command -v smtp-sink || true)
if [ -z "$sinkbin" ]; then
  (cd "$work" && apt-get download postfix >/dev/null && dpkg-deb -x postfix_*.deb pf)
  sinkbin=$work/pf/usr/sbin/smtp-sink
fi
libs=$(dirname "$sinkbin")/../lib/postfix

build=$root/build-bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DST_BENCH=ON -DST_TESTS=OFF >/dev/null
cmake --build "$build" --target sync_client >/dev/null

"$build/bench/sync_client" idle 5

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user=(); [ "$(id -u)" -eq 0 ] && user=(-u nobody)
LD_LIBRARY_PATH=$libs "$sinkbin" "${user[@]}" -c 127.0.0.1:"$port" 1000 >/dev/null 2>&1 &
sink=$!
sleep 0.5

msg=$work/msg.eml
printf 'From: bench@example.org\r\nTo: sink@example.org\r\nSubject: blocking benchmark\r\n\r\nHello,\r\n\r\nthis is one of many short messages sent on one connection\r\nto see what a blocking session costs per message.\r\n\r\nBench\r\n' >"$msg"
for i in $(seq "$count"); do
  [ "$i" -gt 1 ] && echo next
  printf 'url = "smtp://127.0.0.1:%s/bench.local"\nmail-from = "bench@example.org"\nmail-rcpt = "sink@example.org"\nupload-file = "%s"\n' "$port" "$msg"
done >"$work/curl.cfg"

ours=$("$build/bench/sync_client" send "$port" "$count")
start=$(date +%s.%N)
curl -s -K "$work/curl.cfg" >/dev/null
curl_s=$(echo "$(date +%s.%N) - $start" | bc)
py_s=$(python3 - "$port" "$count" "$msg" <<'PY'
import smtplib, sys, time
port, count, msg = int(sys.argv[1]), int(sys.argv[2]), open(sys.argv[3], "rb").read()
start = time.monotonic()
with smtplib.SMTP("127.0.0.1", port, local_hostname="bench.local") as s:
    for _ in range(count):
        s.sendmail("bench@example.org", ["sink@example.org"], msg)
print("%.3f" % (time.monotonic() - start))
PY
)
printf '%d messages on one connection: ours %ss  curl %.3fs  smtplib %ss\n' "$count" "$ours" "$curl_s" "$py_s"
