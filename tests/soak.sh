#!/usr/bin/env bash
# Soak test: the supervisor restarts a crashing app many times over, and its
# open descriptors, resident memory and children must stay flat.
#
#   tests/soak.sh BUILD_DIR [RESTARTS [EVERY]]
#
# Runs BUILD_DIR/Wendrel on tests/helpers/soak_app.c, which crashes RESTARTS
# times (default 100000; alternately exit status 3 and SIGKILL) and then ends
# cleanly. Before the first run and after every EVERY restarts (default 10000)
# the app waits at a checkpoint while the supervisor is sampled through /proc:
# its descriptors, its resident set size, its children and how many of them
# are zombies. Fails (status 1) when the descriptor count changes, when a
# sample shows other than one live child, or when the resident set of the
# second half of the samples grows by more than RSS_SLACK_KIB (default 512)
# past the largest of the first half (the sample taken before any restart left
# out). Needs Linux's /proc.
#
# The supervisor writes its crash reports into the system's crash directory
# (/tmp/Wendrel); the reports the soak adds there are removed at the end.
set -euo pipefail

build=${1:?usage: tests/soak.sh BUILD_DIR [RESTARTS [EVERY]]}
restarts=${2:-100000}
every=${3:-10000}
slack_kib=${RSS_SLACK_KIB:-512}
build=$(cd "$build" && pwd)
[ -x "$build/Wendrel" ] && [ -x "$build/tests/helpers/soak_app" ] || {
  echo "soak: build Wendrel and tests/helpers/soak_app in $build first" >&2
  exit 2
}
[ -d /proc/self/fd ] || { echo "soak: needs /proc" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/wendrel-soak.XXXXXX")
crash_dir=/tmp/Wendrel
crash_dir_existed=$([ -d "$crash_dir" ] && echo yes || echo no)
ls -A "$crash_dir" 2>/dev/null | sort >"$work/crash-before" || true
supervisor=

cleanup() {
  if [ -n "$supervisor" ] && kill -0 "$supervisor" 2>/dev/null; then
    kill -KILL "$supervisor" 2>/dev/null || true
    [ -f "$work/checkpoint" ] && kill -KILL "$(cat "$work/checkpoint")" 2>/dev/null || true
    wait "$supervisor" 2>/dev/null || true
  fi
  # Remove the reports this soak added to the crash directory.
  if [ -d "$crash_dir" ]; then
    ls -A "$crash_dir" | sort | comm -13 "$work/crash-before" - | while IFS= read -r name; do
      rm -f -- "$crash_dir/$name"
    done
    [ "$crash_dir_existed" = yes ] || rmdir "$crash_dir" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/bin"
cp "$build/Wendrel" "$work/Wendrel"
cp "$build/tests/helpers/soak_app" "$work/bin/app"
printf '[CONFIG]\napp_path=bin/app\n' >"$work/Wendrel.cfg"

# The state letter of process $1 (R, S, Z, ...); nothing once it is gone.
state_of() {
  local line
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 0
  line=${line##*) }
  echo "${line%% *}"
}

# The pid and state of each child of the supervisor, one "pid state" per line.
children_of() {
  local f line rest
  for f in /proc/[0-9]*/stat; do
    { read -r line <"$f"; } 2>/dev/null || continue  # a process that has just ended
    rest=${line##*) }
    set -- $rest
    [ "${2:-}" = "$supervisor" ] && echo "${f//[!0-9]/} $1"
  done
  return 0
}

# The supervisor's open descriptors. A report being written holds two for a
# moment: a count above the first sample is read again for up to 2 s, since a
# leaked descriptor stays and a busy one is soon closed.
descriptor_count() {
  local count tries=200
  while :; do
    count=$(ls "/proc/$supervisor/fd" | wc -l)
    if [ ${#fds[@]} -eq 0 ] || [ "$count" -le "${fds[0]}" ] || [ $((tries -= 1)) -eq 0 ]; then
      echo "$count"
      return
    fi
    sleep 0.01
  done
}

SOAK_DIR=$work SOAK_RUNS=$((restarts + 1)) SOAK_EVERY=$every "$work/Wendrel" 2>"$work/stderr" &
supervisor=$!
started=$SECONDS

fds=() rss=()
failures=0
watch=
printf '%10s %6s %9s %9s %8s %8s\n' restarts fds rss_kib children zombies seconds
for ((done = 0; done <= restarts; done += every)); do
  # Generous, for a busy machine: a restart takes a few milliseconds.
  deadline=$((SECONDS + 60 + every / 20))
  until [ -f "$work/checkpoint" ]; do
    state=$(state_of "$supervisor")
    if [ -z "$state" ] || [ "$state" = Z ] || [ $SECONDS -gt $deadline ]; then
      echo "soak: no checkpoint after $done restarts; the supervisor's last error output:" >&2
      tail -n 5 "$work/stderr" >&2
      exit 1
    fi
    sleep 0.01
  done
  app=$(cat "$work/checkpoint")
  fd_count=$(descriptor_count)
  rss_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$supervisor/status")
  kids=$(children_of)
  # The watch process of supervisor_death (the default stop), forked at
  # start-up before any app: a child of its own for good, told of every run.
  if [ "$done" -eq 0 ]; then
    watch=$(printf '%s\n' "$kids" | awk -v app="$app" '$1 != app { print $1; exit }')
  fi
  if [ -n "$watch" ]; then
    if ! printf '%s\n' "$kids" | grep -q "^$watch "; then
      echo "soak: the watch process $watch is gone after $done restarts" >&2
      failures=$((failures + 1))
    fi
    kids=$(printf '%s\n' "$kids" | grep -v "^$watch " || true)
  fi
  child_count=$(printf '%s' "$kids" | grep -c . || true)
  zombie_count=$(printf '%s\n' "$kids" | grep -c ' Z$' || true)
  printf '%10d %6d %9d %9d %8d %8d\n' "$done" "$fd_count" "$rss_kib" "$child_count" "$zombie_count" \
    $((SECONDS - started))
  fds+=("$fd_count")
  rss+=("$rss_kib")
  if [ "$child_count" -ne 1 ] || [ "$zombie_count" -ne 0 ] || [ "$(printf '%s' "$kids" | cut -d' ' -f1)" != "$app" ]; then
    echo "soak: after $done restarts the supervisor's children are: $kids (expected only the app, $app)" >&2
    failures=$((failures + 1))
  fi
  rm -f "$work/checkpoint"
  kill -USR1 "$app"
done

status=0
wait "$supervisor" || status=$?
supervisor=
if [ "$status" -ne 0 ]; then
  echo "soak: the supervisor ended with status $status, not 0" >&2
  failures=$((failures + 1))
fi
runs=$(cat "$work/count")
if [ "$runs" -ne $((restarts + 1)) ]; then
  echo "soak: the app ran $runs times, not $((restarts + 1))" >&2
  failures=$((failures + 1))
fi
for count in "${fds[@]}"; do
  if [ "$count" -ne "${fds[0]}" ]; then
    echo "soak: the descriptor count changed: ${fds[*]}" >&2
    failures=$((failures + 1))
    break
  fi
done
# What the supervisor holds for the report of the current second grows with
# its ends (one entry each) until a batch is written (at most 128 ends, or a
# second's worth when fewer come), and the report read back to merge into
# grows with the second's ends; from then on it is flat. A leak grows with
# every restart instead: the samples of the second half may not exceed the
# largest of the first half (the one before any restart left out) by more
# than the slack.
if [ ${#rss[@]} -ge 3 ]; then
  half=$(((${#rss[@]} + 1) / 2))
  baseline=0
  for kib in "${rss[@]:1:half-1}"; do [ "$kib" -le "$baseline" ] || baseline=$kib; done
  for kib in "${rss[@]:half}"; do
    if [ "$kib" -gt $((baseline + slack_kib)) ]; then
      echo "soak: the resident set grew from $baseline KiB to $kib KiB: ${rss[*]}" >&2
      failures=$((failures + 1))
      break
    fi
  done
fi
seconds=$((SECONDS - started))
echo "soak: $restarts restarts in $seconds s; descriptors ${fds[0]}, resident set ${rss[*]} KiB"
[ "$failures" -eq 0 ] || { echo "soak: FAILED" >&2; exit 1; }
echo "soak: passed"
