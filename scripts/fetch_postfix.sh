#!/usr/bin/env bash
# Postfix cannot be installed beside exim4 (the packages conflict), so the tests that use it run
# it from an extracted copy of Debian's package: this downloads the package into a cache folder
# and unpacks it there. Safe to run again. Prints the folder of the unpacked tree.
set -euo pipefail
cache="${SMTPTEST_POSTFIX_DIR:-${HOME:-/root}/.cache/smtptest-postfix}"
mkdir -p "$cache"
# Tests running side by side call this too: one unpacks, the others wait for it.
exec 9>"$cache/.lock"
flock 9
if [ ! -x "$cache/root/usr/sbin/postfix" ]; then
  cd "$cache"
  rm -f postfix_*.deb
  # As root apt warns that its sandbox user cannot write here; the download itself works.
  # A package list older than the mirror names a version it no longer has: refresh and retry.
  apt-get download postfix >download.log 2>&1 ||
    { apt-get update -qq && apt-get download postfix >download.log 2>&1; } ||
    { cat download.log >&2; exit 1; }
  rm -rf root.new
  dpkg-deb -x postfix_*.deb root.new
  rm -rf root
  mv root.new root
fi
# Postfix's daemons run as these.
getent group postdrop >/dev/null || groupadd --system postdrop
getent passwd postfix >/dev/null ||
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
    --user-group postfix
echo "$cache/root"
