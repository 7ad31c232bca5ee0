#!/usr/bin/env bash
# Installs every build and test dependency. Safe to run again; needs root (or sudo) on Debian 12.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libssl-dev libc-ares-dev libicu-dev libidn2-dev libcurl4-openssl-dev libxml2-dev libpsl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-aiosmtpd python3-jsonschema openssl
  swaks libnet-ssleay-perl libauthen-ntlm-perl libdigest-hmac-perl
  dante-server tinyproxy openssh-server openssh-client squid python3-ntlm-auth
  exim4-daemon-heavy sasl2-bin libsasl2-modules
  qt6-base-dev qt6-qpa-plugins fonts-wine xvfb xauth locales gettext
  dpkg-dev desktop-file-utils lintian
  dovecot-core dovecot-submissiond nodejs
  libdb5.3 libnsl2 libicu72
  dnsmasq-base iproute2
)
# Some nodejs builds carry npm themselves; Debian's does not.
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  # The tests start their own mail servers and proxies; the packages' system services are not
  # wanted, and one that fails to start must not fail the install.
  blocker=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    blocker=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$blocker" >/dev/null
    $SUDO chmod +x "$blocker"
  fi
  rc=0
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || rc=$?
  [ -z "$blocker" ] || $SUDO rm -f "$blocker"
  [ "$rc" -eq 0 ] || exit "$rc"
fi

# The command line's report follows the user's language; its tests run it in Russian.
if ! locale -a 2>/dev/null | grep -qix 'ru_RU.utf-\?8'; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO localedef -i ru_RU -c -f UTF-8 ru_RU.UTF-8
fi

# The XOAUTH2 tests run Node.js's smtp-server package as an independent server; the tests
# install it themselves when it is missing, this only saves them the wait.
node_dir="${SMTPTEST_NODE_DIR:-${HOME:-/root}/.cache/smtptest-node}"
if [ ! -e "$node_dir/node_modules/smtp-server/package.json" ]; then
  mkdir -p "$node_dir"
  npm install --prefix "$node_dir" --no-audit --no-fund smtp-server@3.21.7 >/dev/null
fi

# Postfix conflicts with exim4 as a package; its tests run it from an unpacked copy.
"$(dirname "$0")/fetch_postfix.sh" >/dev/null
