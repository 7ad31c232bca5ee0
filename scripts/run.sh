#!/usr/bin/env bash
# Sets up, builds the window program and the command-line program, and opens the window. Without
# a display the window program says so and shows how to run the command-line program instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DST_WERROR=ON >/dev/null
cmake --build build -j "$(nproc)" --target smtptest smtptest-cli
exec build/app/smtptest "$@"
