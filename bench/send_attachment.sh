#!/usr/bin/env bash
# Sends one message with a 20 MB and a 200 MB attachment to a loopback sink (smtp-sink from
# Debian's postfix package) with our client and with curl, and prints wall time, peak memory and
# the number of socket writes per run. Run by hand: bench/send_attachment.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command -v smtp-sink >/dev/null || [ -x /usr/sbin/smtp-sink ] || {
  echo "needs smtp-sink: apt-get install postfix" >&2; exit 1; }
command -v strace >/dev/null || { echo "needs strace: apt-get install strace" >&2; exit 1; }
export PATH=$PATH:/usr/sbin

build=$root/build-bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DST_BENCH=ON -DST_TESTS=OFF >/dev/null
cmake --build "$build" --target send_attachment >/dev/null

work=$(mktemp -d)
trap 'kill $sink 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user=(); [ "$(id -u)" -eq 0 ] && user=(-u nobody)
smtp-sink "${user[@]}" -c 127.0.0.1:"$port" 1000 >/dev/null 2>&1 &
sink=$!
sleep 0.5

peak() { awk '/Maximum resident/ {print $6}' "$1"; }
for mb in 20 200; do
  f=$work/file$mb.bin
  head -c $((mb * 1024 * 1024)) /dev/urandom >"$f"
  /usr/bin/time -v -o "$work/ours.time" "$build/bench/send_attachment" "$port" "$f" >"$work/ours.out"
  strace -f -c -e trace=sendto,sendmsg -o "$work/ours.strace" "$build/bench/send_attachment" "$port" "$f" >/dev/null
  ours_lines=$(sed -n 's/.*lines=\([0-9]*\).*/\1/p' "$work/ours.out")
  ours_writes=$(awk '$NF ~ /^(sendto|sendmsg)$/ {s += $4} END {print s}' "$work/ours.strace")
  start=$(date +%s.%N)
  /usr/bin/time -v -o "$work/curl.time" curl -s smtp://127.0.0.1:"$port" --mail-from bench@example.org \
    --mail-rcpt sink@example.org -F "=@$f;encoder=base64" >/dev/null
  end=$(date +%s.%N)
  curl_wall=$(echo "$end - $start" | bc)
  printf '%4d MB  ours: %s  socket_writes=%s  |  curl: wall_s=%.3f peak_rss_kb=%s\n' "$mb" \
    "$(cat "$work/ours.out")" "$ours_writes" "$curl_wall" "$(peak "$work/curl.time")"
  echo "         ours peak_rss_kb per /usr/bin/time: $(peak "$work/ours.time") (message lines: $ours_lines)"
done
