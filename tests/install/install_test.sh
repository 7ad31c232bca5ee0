#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the Debian package from it: the programs,
# the menu entry and the icon land where desktops look for them, the entry passes
# desktop-file-validate, the manual pages and the report's schema are there, the package declares
# the Qt, OpenSSL and c-ares libraries and what the window loads at run time, and lintian finds
# no error and no warning in it.
# Usage: install_test.sh BUILD_DIR CPACK_COMMAND
set -euo pipefail
build=$1
cpack=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

files=(bin/smtptest bin/smtptest-cli share/applications/smtptest.desktop
  share/icons/hicolor/scalable/apps/smtptest.svg share/locale/ru/LC_MESSAGES/smtptest.mo
  share/man/man1/smtptest.1.gz share/man/man1/smtptest-cli.1.gz
  share/smtptest/diagnosis.schema.json
  share/doc/smtptest/copyright share/doc/smtptest/changelog.gz)

# 1. cmake --install into a prefix of our own.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in "${files[@]}"; do
  [ -f "$prefix/$f" ] || fail "cmake --install did not install $f"
done
for p in smtptest smtptest-cli; do
  [ -x "$prefix/bin/$p" ] || fail "bin/$p is not executable"
done
"$prefix/bin/smtptest-cli" --version | grep -qx 'smtptest-cli 1.0' || fail "installed smtptest-cli does not run"
# The installed program finds its installed catalogue: a diagnosis of a closed port in Russian.
report=$(LC_ALL= LANG=ru_RU.UTF-8 "$prefix/bin/smtptest-cli" --diagnose --server 127.0.0.1 \
  --port 1 --timeout 2 || true)
grep -qx 'Рекомендуемые настройки' <<<"$report" || fail "installed smtptest-cli does not speak Russian"

entry=$prefix/share/applications/smtptest.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
grep -qx 'Name=SMTP Test' "$entry" || fail "no English Name"
grep -qx 'Name\[ru\]=Проверка SMTP' "$entry" || fail "no Russian Name"
grep -q '^Comment\[ru\]=.*исходящей почты' "$entry" || fail "no Russian Comment"
grep -qx 'Exec=smtptest' "$entry" || fail "Exec does not name the installed program"
grep -qx 'Icon=smtptest' "$entry" || fail "Icon does not name the installed icon"
python3 - "$prefix/share/icons/hicolor/scalable/apps/smtptest.svg" <<'PY' || fail "the icon is not an SVG document"
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
sys.exit(0 if root.tag == "{http://www.w3.org/2000/svg}svg" and root.get("viewBox") else 1)
PY

# 2. The Debian package, built from the same tree.
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; exit 1; }
deb=$(ls "$work"/package/smtptest_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libqt6core6 libqt6gui6 libqt6widgets6 qt6-qpa-plugins fonts-wine libssl3 libc-ares2; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends does not name $lib"
done
contents=$(dpkg-deb -c "$deb")
for f in "${files[@]}"; do
  grep -Eq " \./usr/$f\$" <<<"$contents" || fail "the package does not hold /usr/$f"
done
# The manual pages open, and the command-line program's shows its options.
zcat "$prefix/share/man/man1/smtptest-cli.1.gz" | man -l - 2>"$work/man.err" | grep -q -- '--body-file FILE' ||
  fail "the manual page of smtptest-cli does not show its options"
[ -s "$work/man.err" ] && fail "man warns about the page of smtptest-cli: $(cat "$work/man.err")"
cmp -s "$prefix/share/smtptest/diagnosis.schema.json" "$(dirname "$0")/../../docs/diagnosis.schema.json" ||
  fail "the installed schema is not docs/diagnosis.schema.json"

# lintian: no error and no warning (informational tags and the overrides the package carries,
# each with its reason, are not failures).
rc=0
lintian --tag-display-limit 0 --fail-on error,warning "$deb" >"$work/lintian.log" 2>"$work/lintian.err" || rc=$?
cat "$work/lintian.log"
case $rc in
0) grep -Eq '^[EW]: ' "$work/lintian.log" && fail "lintian reports errors or warnings" ;;
1) fail "lintian reports errors or warnings" ;;
*)
  cat "$work/lintian.err" >&2
  fail "lintian did not run (exit $rc)"
  ;;
esac

dpkg-deb -x "$deb" "$work/unpacked"
"$work/unpacked/usr/bin/smtptest-cli" --version | grep -qx 'smtptest-cli 1.0' ||
  fail "the packaged smtptest-cli does not run"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install and package checks passed"
