#!/usr/bin/env bash
# SMTP over STARTTLS against a loopback exim (Debian's exim4-daemon-heavy, configured here in a
# temporary folder with a certificate made for the run):
#   - one message with a 20 MB attachment, our client next to curl, same server, same run
#     (wall time, CPU time, peak memory);
#   - STARTTLS sessions per second without and with session resumption.
# Needs root (exim's daemon). Run by hand: bench/tls_bench.sh [sessions]
# DRIVERS="label=path ..." times other builds of tls_driver side by side (default: this tree's).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sessions=${1:-200}
[ "$(id -u)" -eq 0 ] || { echo "run as root (exim daemon)" >&2; exit 1; }

build=$root/build-bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DST_BENCH=ON -DST_TESTS=OFF >/dev/null
cmake --build "$build" --target tls_driver >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
exim_pid=
trap '[ -n "$exim_pid" ] && kill $exim_pid 2>/dev/null; rm -rf "$work"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/spool" "$work/log"
chown Debian-exim: "$work/spool" "$work/log" "$work/key.pem"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/exim.conf" <<EOF
primary_hostname = localhost
spool_directory = $work/spool
log_file_path = $work/log/%slog
local_interfaces = 127.0.0.1
tls_advertise_hosts = *
tls_resumption_hosts = *
tls_certificate = $work/cert.pem
tls_privatekey = $work/key.pem
message_size_limit = 100M
smtp_accept_max = 0
queue_only = true
acl_smtp_rcpt = acl_check_rcpt
keep_environment =
begin acl
acl_check_rcpt:
  accept
EOF
/usr/sbin/exim4 -C "$work/exim.conf" -bdf -oX "$port" >"$work/daemon.out" 2>&1 &
exim_pid=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.05
done

file=$work/file20.bin
head -c $((20 * 1024 * 1024)) /dev/urandom >"$file"
times() { # wall, cpu (user+sys), peak RSS from /usr/bin/time -f "%e %U %S %M"
  awk '{printf "wall_s=%.3f cpu_s=%.3f peak_rss_kb=%s", $1, $2 + $3, $4}' "$1"
}
drivers=${DRIVERS:-ours=$build/bench/tls_driver}
for round in 1 2 3; do
  line="20 MB over STARTTLS, run $round:"
  for d in $drivers; do
    /usr/bin/time -f "%e %U %S %M" -o "$work/ours.time" \
      "${d#*=}" send "$port" "$work/cert.pem" "$file" >/dev/null
    line+="  ${d%%=*}: $(times "$work/ours.time")  |"
    rm -rf "$work/spool/input" 2>/dev/null || true
  done
  /usr/bin/time -f "%e %U %S %M" -o "$work/curl.time" \
    curl -s --ssl-reqd --cacert "$work/cert.pem" smtp://localhost:"$port" \
      --mail-from bench@example.org --mail-rcpt sink@example.org -F "=@$file;encoder=base64" \
      >/dev/null
  echo "$line  curl: $(times "$work/curl.time")"
  rm -rf "$work/spool/input" 2>/dev/null || true
done

for d in $drivers; do
  for resume in 0 1; do
    echo "${d%%=*}: STARTTLS sessions, resumption=$resume: $("${d#*=}" handshakes "$port" "$work/cert.pem" "$sessions" "$resume")"
  done
done
