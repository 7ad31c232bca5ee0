#!/usr/bin/env bash
# Sets up, builds the window program and the command-line program, and opens the window. Without
# a display the window program says so, shows how to run the command-line program from the
# folder this script was started in, and fails (exit 2).
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DST_WERROR=ON >/dev/null
cmake --build build -j "$(nproc)" --target smtptest smtptest-cli
cd "$caller"
exec "$root/build/app/smtptest" "$@"
