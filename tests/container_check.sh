#!/usr/bin/env bash
# The container example run by a real container engine, as CTest runs it:
#   container_check.sh WENDREL APP DOCKERFILE WORKDIR
# builds the final stage of DOCKERFILE (FROM scratch) from a local context
# holding WENDREL (a static build) as the supervisor, APP (the static fixture
# app) as bin/acme and a Wendrel.cfg of the test's own, then runs that image
# and checks, one line each: the arguments of `run` reach the app; giving up
# after max_restarts ends the container with the last run's status; crash
# reports land in a `--tmpfs /tmp`; orphans are reaped by Wendrel as process
# 1; `kill --signal HUP` is passed on; `stop` ends it with 143, before the
# engine's SIGKILL.
#
# The engine is Debian's podman (docker's `cp` can not read a tmpfs, where the
# reports are). Skipped (status 77) only where podman is missing or can not
# run a container at all; with WENDREL_TOOLS_REQUIRED=1 (as in CI) that is
# a failure instead.
set -euo pipefail

wendrel=$1 app=$2 dockerfile=$3 work=$4

skip() {
  if [ "${WENDREL_TOOLS_REQUIRED:-0}" = 1 ]; then
    echo "FAIL: $1 (WENDREL_TOOLS_REQUIRED=1)"
    exit 1
  fi
  echo "$1: skipped"
  exit 77
}

engine=podman
command -v "$engine" >/dev/null || skip "$engine is not installed"
"$engine" info >/dev/null 2>&1 || skip "$engine is installed but does not work here ($engine info fails)"

# Names of this build directory's own, so that two builds on one machine
# never share an image or a container.
tag=wendrel-test-$(printf '%s' "$work" | sha256sum | cut -c1-12)
image=localhost/$tag
rm -rf "$work"
mkdir -p "$work/context/app"
containers=()
cleanup() {
  local name
  for name in "${containers[@]}"; do "$engine" rm -f "$name" >/dev/null 2>&1 || true; done
  "$engine" rmi -f "$image" >/dev/null 2>&1 || true
}
trap cleanup EXIT

# The image: the Dockerfile's final stage, with the supervisor taken from the
# context instead of the first stage (which needs an image from a registry).
cp "$wendrel" "$work/context/Wendrel"
cp "$app" "$work/context/app/acme"
cat >"$work/context/app/Wendrel.cfg" <<'EOF'
[CONFIG]
app_path=bin/acme
max_restarts=2
stop_timeout=20
log=restarts
EOF
sed -n '/^FROM scratch/,$p' "$dockerfile" |
  sed 's|^COPY --from=wendrel /build/Wendrel |COPY Wendrel |' >"$work/context/Containerfile"
if ! grep -q '^FROM scratch' "$work/context/Containerfile" || grep -q -- '--from=' "$work/context/Containerfile"; then
  echo "FAIL: $dockerfile has no final stage FROM scratch that copies Wendrel from the stage 'wendrel'"
  exit 1
fi
"$engine" build -q -t "$image" -f "$work/context/Containerfile" "$work/context" >/dev/null

# The engine's default limits on files and processes may exceed what it may
# raise its own to (podman's do, without CAP_SYS_RESOURCE): the container
# gets lower ones, plenty for Wendrel and the app. podman's default runtime
# (crun) refuses some cgroup set-ups, where runc with cgroupfs runs: the
# first of the two that runs the image is kept.
run_options=(--ulimit nofile=1024:1024 --ulimit nproc=1024:1024)
globals=()
candidates=("")
command -v runc >/dev/null && candidates+=("--runtime runc --cgroup-manager cgroupfs")
records=$work/records
mkdir -p "$records"
works=
for candidate in "${candidates[@]}"; do
  read -r -a globals <<<"$candidate"
  if "$engine" "${globals[@]}" run --rm "${run_options[@]}" -v "$records:/records:z" \
    -e FIXTURE_DIR=/records -e FIXTURE_PLAN=exit=0 "$image" >"$work/probe.log" 2>&1; then
    works=1
    break
  fi
done
[ -n "$works" ] || skip "$engine can not run a container here: $(tail -n1 "$work/probe.log")"
echo "engine: $engine ${globals[*]}"
rm -rf "$records"

ce() { "$engine" "${globals[@]}" "$@"; }
failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}
# wait_for FILE: true once FILE exists, false after 30 s.
wait_for() {
  local tries
  for ((tries = 0; tries < 3000; ++tries)); do
    [ -e "$1" ] && return 0
    sleep 0.01
  done
  return 1
}
# run_app NAME DIR PLAN [run option...] -- [argument...]: `run` of the image,
# in the foreground, with the fixture's records in DIR; its status is in $status.
run_app() {
  local name=$1 dir=$2 plan=$3
  shift 3
  local options=()
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  mkdir -p "$dir"
  containers+=("$tag-$name")
  status=0
  ce run --name "$tag-$name" "${run_options[@]}" "${options[@]}" -v "$dir:/records:z" \
    -e FIXTURE_DIR=/records -e "FIXTURE_PLAN=$plan" "$image" "$@" >"$dir/output" 2>&1 || status=$?
}

# The arguments after the image name reach the app unchanged, after its path.
run_app arguments "$work/arguments" exit=0 -- --port 8080 'two words' ''
expected=$(printf '%s\0' /app/bin/acme --port 8080 'two words' '' | od -An -c)
if [ "$status" -ne 0 ]; then
  fail "arguments: status $status: $(cat "$work/arguments/output")"
elif [ "$(od -An -c <"$work/arguments/argv.1")" != "$expected" ]; then
  fail "arguments: the app got $(od -An -c <"$work/arguments/argv.1")"
else
  echo "ok: the arguments of run reach the app"
fi

# After max_restarts (2) restarts in a row, Wendrel gives up with the last run's status.
run_app giving-up "$work/giving-up" exit=3 --tmpfs /tmp --
runs=$(cat "$work/giving-up/runs" 2>/dev/null || echo 0)
if [ "$status" -eq 3 ] && [ "$runs" -eq 3 ]; then
  echo "ok: giving up after max_restarts ends the container with the app's status 3"
else
  fail "giving up: status $status after $runs runs, not 3 after 3: $(cat "$work/giving-up/output")"
fi

# One container for the rest: run 1 dies of SIGSEGV; run 2 catches SIGHUP,
# leaves a daemon behind (which Wendrel as process 1 inherits), waits until
# the daemon has ended, says it is ready and waits.
dir=$work/running
mkdir -p "$dir"
name=$tag-running
containers+=("$name")
ce run -d --name "$name" "${run_options[@]}" --tmpfs /tmp -v "$dir:/records:z" -e FIXTURE_DIR=/records \
  -e FIXTURE_PLAN=kill=11,catch=1+daemon=50+until=daemon.2+ready+wait "$image" >/dev/null
if ! wait_for "$dir/ready.2"; then
  fail "the second run never became ready: $(ce logs "$name" 2>&1)"
  exit 1
fi

# The crash report of run 1, in the container's /tmp (a tmpfs: copied out while it runs).
if ! ce cp "$name:/tmp/Wendrel" "$work/reports" >/dev/null 2>&1; then
  fail "crash reports: no /tmp/Wendrel in the container"
else
  reports=("$work/reports"/*)
  if [ "${#reports[@]}" -eq 1 ] && grep -q '^killed by signal 11' "${reports[0]}" &&
    grep -q '^supervisor pid: 1$' "${reports[0]}"; then
    echo "ok: the crash report is in the --tmpfs /tmp"
  else
    fail "crash reports: ${#reports[@]} in /tmp/Wendrel: $(cat "${reports[@]}")"
  fi
fi

# The daemon has ended; once Wendrel has reaped it, the container holds no
# zombie. Counted by the app started again with `exec`, until none is left.
mkdir -p "$dir/probe"
zombies=
for ((tries = 0; tries < 20; ++tries)); do
  ce exec -e FIXTURE_DIR=/records/probe -e FIXTURE_PLAN=zombies "$name" /app/bin/acme >/dev/null 2>&1 || true
  zombies=$(cat "$dir/probe/zombies.$(cat "$dir/probe/runs" 2>/dev/null)" 2>/dev/null || echo "?")
  [ "$zombies" = 0 ] && break
  sleep 0.1
done
if [ "$zombies" = 0 ]; then
  echo "ok: the orphan is reaped by Wendrel as process 1"
else
  fail "orphans: $zombies zombies in the container"
fi

# SIGHUP from the engine reaches the app, and supervision goes on.
ce kill --signal HUP "$name" >/dev/null
if wait_for "$dir/caught.2" && [ "$(cat "$dir/caught.2")" = 1 ] && [ "$(cat "$dir/runs")" = 2 ]; then
  echo "ok: kill --signal HUP is passed on to the app"
else
  fail "HUP: the app recorded '$(cat "$dir/caught.2" 2>/dev/null)', runs: $(cat "$dir/runs")"
fi

# stop: SIGTERM, passed on; the app dies of it and Wendrel ends with 128 + 15
# well before the engine's SIGKILL 60 s later, which would give 137.
ce stop --time 60 "$name" >/dev/null
status=$(ce wait "$name" 2>/dev/null || ce inspect --format '{{.State.ExitCode}}' "$name")
if [ "$status" = 143 ]; then
  echo "ok: stop ends the container with 143 within the stop's bound"
else
  fail "stop: status $status, not 143: $(ce logs "$name" 2>&1)"
fi

[ "$failures" -eq 0 ] || { echo "$failures of 6 checks failed"; exit 1; }
echo "all 6 checks passed"
