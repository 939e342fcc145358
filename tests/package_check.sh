#!/usr/bin/env bash
# The Debian package as an operator meets it (run by .ci/run, as root: it
# installs the package on this machine and removes it again):
#   package_check.sh DEB EXAMPLE_APP
# lintian finds no error in DEB; `dpkg -i` installs it; the installed
# Wendrel, reached through a symbolic link beside a Wendrel.cfg, supervises
# EXAMPLE_APP (the bundled example: exit 3, SIGSEGV, then a clean end); and
# `dpkg -r` removes every file it installed.
set -euo pipefail

deb=$1 example_app=$2
for tool in dpkg dpkg-deb lintian; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "FAIL: installing a package needs root"; exit 1; }
package=$(dpkg-deb -f "$deb" Package)
if dpkg -s "$package" >/dev/null 2>&1; then
  echo "FAIL: $package is installed already: this check would replace and then remove it"
  exit 1
fi

# Errors fail; warnings and notes are listed (the reasons for those that
# stay are in README.md).
findings=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$findings" ] || printf '%s\n' "$findings"
if grep -q '^E:' <<<"$findings"; then
  echo "FAIL: lintian reports errors"
  exit 1
fi
echo "lintian: $(grep -c '^W:' <<<"$findings" || true) warnings, no error"

dpkg -i "$deb" >/dev/null
trap 'dpkg -r "$package" >/dev/null 2>&1 || true' EXIT
mapfile -t files < <(dpkg -L "$package")
for file in /usr/bin/Wendrel /usr/share/man/man1/Wendrel.1.gz /usr/share/doc/wendrel/copyright \
  /usr/share/doc/wendrel/changelog.Debian.gz /usr/share/doc/wendrel/examples/Wendrel.cfg \
  /usr/share/doc/wendrel/examples/acme.service; do
  [ -f "$file" ] || { echo "FAIL: the installed package lacks $file"; exit 1; }
done
version=$(dpkg-deb -f "$deb" Version)
grep -q "^\\.TH WENDREL 1 .*\"Wendrel ${version%-*}\"" <(zcat /usr/share/man/man1/Wendrel.1.gz) ||
  { echo "FAIL: Wendrel.1.gz is not the manual page of Wendrel ${version%-*}"; exit 1; }

# A bundle: a link to the installed Wendrel, the configuration beside it.
bundle=$(mktemp -d)
trap 'rm -rf "$bundle"; dpkg -r "$package" >/dev/null 2>&1 || true' EXIT
ln -s /usr/bin/Wendrel "$bundle/Wendrel"
mkdir "$bundle/example"
cp "$example_app" "$bundle/example/example_app"
printf '[CONFIG]\napp_path=example/example_app\ncrash_directory=crashes\n' >"$bundle/Wendrel.cfg"
status=0
(cd / && "$bundle/Wendrel") >"$bundle/stdout" 2>"$bundle/stderr" || status=$?
reports=$(find "$bundle/crashes" -type f | wc -l)
if [ "$status" -ne 0 ] || ! grep -q '^example app: run 3$' "$bundle/stdout" || [ "$reports" -lt 1 ] ||
  ! grep -q "^Wendrel\[[0-9]*\]: $bundle/example/example_app\$" "$bundle/stderr"; then
  cat "$bundle/stdout" "$bundle/stderr"
  echo "FAIL: the installed Wendrel, status $status and $reports reports, not 0 after 3 runs with a report"
  exit 1
fi
echo "the installed Wendrel supervised the example app from the Wendrel.cfg beside a link to it"

dpkg -r "$package" >/dev/null
for file in "${files[@]}"; do
  case $file in /usr | /usr/bin | /usr/share | /usr/share/doc | /usr/share/man | /usr/share/man/man1 | /.) continue ;; esac
  [ ! -e "$file" ] || { echo "FAIL: $file is left after dpkg -r"; exit 1; }
done
if dpkg -s "$package" >/dev/null 2>&1; then
  echo "FAIL: dpkg still knows $package after dpkg -r"
  exit 1
fi
echo "$package: installed with dpkg -i, removed with dpkg -r, nothing left"
