#!/usr/bin/env bash
# Takes docs/window.png: the window program on a virtual X display (needs xvfb, xauth and
# imagemagick), after a build with scripts/run.sh or scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
program=build/app/smtptest
[ -x "$program" ] || { echo "build $program first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A Russian locale for the time stamp, built privately (Debian ships the data, not the locale).
localedef -i ru_RU -f UTF-8 "$work/ru_RU.UTF-8"
inner=$work/inner.sh
cat >"$inner" <<'INNER'
"$1" & pid=$!
sleep 3
import -window root -crop 730x417+0+0 +repage "$2"
kill "$pid"
wait "$pid" || true
INNER
env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=ru_RU.UTF-8 LOCPATH="$work" \
  xvfb-run -a -s "-screen 0 800x480x24" bash "$inner" "$program" docs/window.png
echo "docs/window.png written"
