#!/usr/bin/env bash
# Smoke run of a Wendrel built for another processor, run through an emulator,
# supervising the fixture app built for this machine:
#
#   tests/cross_smoke.sh WENDREL FIXTURE_APP [EMULATOR [ARGUMENT...]]
#
# e.g. tests/cross_smoke.sh build-arm64/Wendrel build/tests/helpers/fixture_app \
#        qemu-aarch64-static -L /usr/aarch64-linux-gnu
#
# The app fails once with error output, is started again, and Wendrel gets
# SIGTERM while the second run waits. Checks: two runs, one crash report that
# holds the first run's error output and its exit status, the stop passed on
# to the app, and Wendrel's exit status 143 (128 + SIGTERM, as the app died of
# it). Fails (status 1) with the reason; 2 for a wrong call.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: tests/cross_smoke.sh WENDREL FIXTURE_APP [EMULATOR [ARGUMENT...]]" >&2; exit 2; }
wendrel=$1 app=$2
shift 2
emulator=("$@")

work=$(mktemp -d "${TMPDIR:-/tmp}/wendrel-cross-smoke.XXXXXX")
supervisor=
cleanup() {
  if [ -n "$supervisor" ] && kill -0 "$supervisor" 2>/dev/null; then kill -KILL "$supervisor" 2>/dev/null || true; fi
  [ -f "$work/records/pid.2" ] && kill -KILL "$(cat "$work/records/pid.2")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "cross smoke: $*" >&2
  [ -f "$work/stderr" ] && sed 's/^/  stderr: /' "$work/stderr" >&2
  exit 1
}

mkdir "$work/bin" "$work/records"
cp "$wendrel" "$work/Wendrel"
cp "$app" "$work/bin/app"
printf '[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\n' >"$work/Wendrel.cfg"

# Polls for a file matching the pattern $1 for up to 60 s (the emulator is
# slow to start, and a report is written shortly after its run's end).
await() {
  local tries=0
  until compgen -G "$1" >/dev/null; do
    kill -0 "$supervisor" 2>/dev/null || fail "Wendrel ended before $(basename "$1") appeared"
    tries=$((tries + 1))
    [ "$tries" -lt 3000 ] || fail "$(basename "$1") did not appear within 60 s"
    sleep 0.02
  done
}

FIXTURE_DIR=$work/records FIXTURE_PLAN='err=cross smoke failure+exit=3,ready+wait' \
  "${emulator[@]}" "$work/Wendrel" 2>"$work/stderr" &
supervisor=$!
await "$work/records/ready.2"
await "$work/crashes/[0-9]*"

reports=("$work"/crashes/*)
[ ${#reports[@]} -eq 1 ] && [ -f "${reports[0]}" ] || fail "expected one crash report, found: ${reports[*]}"
grep -q '^cross smoke failure$' "${reports[0]}" || fail "the report lacks the first run's error output"
grep -q '^exit status 3$' "${reports[0]}" || fail "the report lacks the first run's exit status"

kill -TERM "$supervisor"
status=0
wait "$supervisor" || status=$?
supervisor=
[ "$(cat "$work/records/runs")" = 2 ] || fail "expected 2 runs, counted $(cat "$work/records/runs")"
[ "$status" -eq 143 ] || fail "Wendrel ended with $status after SIGTERM, not 143"
echo "cross smoke: a restart, its report and SIGTERM -> 143, through ${emulator[0]:-no emulator}"
