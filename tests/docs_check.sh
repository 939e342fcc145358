#!/usr/bin/env bash
# Checks of what is shipped beside the program, run by CTest. Each passes when
# its tool reports nothing, and is skipped (status 77) where the tool is not
# installed; with WENDREL_TOOLS_REQUIRED=1 (as in CI) that is a failure.
#   docs_check.sh mandoc PAGE      mandoc -Tlint, every level down to style
#   docs_check.sh groff PAGE       groff -ww with the man macros
#   docs_check.sh unit UNIT BINARY systemd-analyze verify of the unit, its
#                                  bundle /opt/acme made in a temporary
#                                  directory with BINARY as Wendrel
#   docs_check.sh exposure UNIT MAX systemd-analyze security --offline=true
#                                  of the unit: its overall exposure at most MAX
set -euo pipefail

need() {
  command -v "$1" >/dev/null && return
  if [ "${WENDREL_TOOLS_REQUIRED:-0}" = 1 ]; then
    echo "FAIL: $1 is not installed (WENDREL_TOOLS_REQUIRED=1)"
    exit 1
  fi
  echo "$1 is not installed: skipped"
  exit 77
}

# Runs a checker; any output or a non-zero status is a finding.
clean() {
  local output status=0
  output=$("$@" 2>&1) || status=$?
  if [ -n "$output" ] || [ "$status" -ne 0 ]; then
    printf '%s\n' "$output"
    echo "$1: status $status, findings above"
    exit 1
  fi
  echo "$1: clean"
}

case $1 in
mandoc)
  need mandoc
  clean mandoc -Tlint -Wstyle "$2"
  ;;
groff)
  need groff
  clean groff -ww -z -man -Tutf8 "$2"
  ;;
unit)
  need systemd-analyze
  bundle=$(mktemp -d)
  trap 'rm -rf "$bundle"' EXIT
  cp "$3" "$bundle/Wendrel"
  sed "s|/opt/acme|$bundle|g" "$2" >"$bundle/$(basename "$2")"
  clean systemd-analyze verify "$bundle/$(basename "$2")"
  ;;
exposure)
  need systemd-analyze
  output=$(systemd-analyze security --offline=true --no-pager "$2" 2>&1) || true
  figure=$(printf '%s\n' "$output" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  if [ -z "$figure" ]; then
    printf '%s\n' "$output"
    echo "systemd-analyze security gave no overall exposure"
    exit 1
  fi
  if awk -v figure="$figure" -v max="$3" 'BEGIN { exit !(figure > max) }'; then
    printf '%s\n' "$output" | grep '✗' || true
    echo "exposure $figure: above $3"
    exit 1
  fi
  echo "exposure $figure: at most $3"
  ;;
*)
  echo "usage: $0 mandoc|groff PAGE, unit UNIT BINARY, or exposure UNIT MAX" >&2
  exit 2
  ;;
esac
