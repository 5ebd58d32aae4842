#!/usr/bin/env bash
# korvel.exe __run on wine's console inside tmux, as a user starts it by hand:
# from a shell that shares its console (cmd.exe), the daemon's log is that
# console, as a terminal is on Linux, and a second __run there says in its
# own console why it refused. Neither writes logs\daemon.log. Started as the
# only program of its console, the daemon writes its log to that file.
#
# Wine's console renders what is written to it in the pane, with leftovers of
# its own cursor moves: this looks for texts, never for a whole screen.
#
# Argument: korvel.exe. The wine environment comes from the caller
# (scripts/test sets it for the Windows variant).
set -u
korvel=$(realpath "$1")
command -v tmux >/dev/null || { echo "tmux is not installed: skipped"; exit 77; }
command -v wine >/dev/null || { echo "wine is not installed: skipped"; exit 77; }
: "${WINEPREFIX:=$(dirname "$korvel")/../../wine}"
export WINEPREFIX

dir=$(mktemp -d)
sock=$dir/tmux.sock
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
# This test's wine processes: those with its data folder in their command
# line or environment's folder.
processes() {
  local p
  for p in $(pgrep -f '\.exe'); do
    { tr '\0' '\n' </proc/"$p"/environ; } 2>/dev/null |
      grep -qxF "KORVEL_DATA_DIR=$(winpath "$dir/data")" && echo "$p"
  done
}
cleanup() {
  tmux -S "$sock" kill-server 2>/dev/null
  local p
  for p in $(processes); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/cfg" "$dir/data" "$dir/work"
cat >"$dir/cfg/config.toml" <<TOML
version = 3
[daemon]
cloud_url = "https://cloud.test"
[[runner]]
name = "console"
runner_id = "67e55044-10b1-426f-9247-bb680e5fe0c8"
project_slug = "proj"
[runner.workspace]
working_dir = '$(winpath "$dir/work")'
[runner.codex]
binary = "korvel-test-no-such-agent"
TOML
export KORVEL_CONFIG_DIR=$(winpath "$dir/cfg") KORVEL_DATA_DIR=$(winpath "$dir/data")
log=$dir/data/logs/daemon.log

screen() { tmux -S "$sock" capture-pane -p -J -t "$1" 2>&1; }
shows() {
  local pane=$1 text=$2 until=$((SECONDS + 90))
  while ((SECONDS < until)); do
    screen "$pane" | tr -d '\n' | grep -qaF "$text" && return 0
    sleep 0.3
  done
  return 1
}
fail() {
  echo "FAIL: $*"
  local pane
  for pane in first second alone; do
    echo "--- the pane $pane:"
    screen "$pane"
  done
  echo "--- logs\\daemon.log:"
  cat "$log" 2>&1 | tail -n 20
  exit 1
}
start() {  # session name, then the command line wine runs
  local name=$1
  shift
  tmux -S "$sock" new-session -d -s "$name" -x 400 -y 50 \
    "$(printf '%q ' env KORVEL_CONFIG_DIR="$KORVEL_CONFIG_DIR" KORVEL_DATA_DIR="$KORVEL_DATA_DIR" wine "$@"); echo ended \$?; sleep 600"
}

start first cmd /c "$(winpath "$korvel")" __run --offline
shows first "starting daemon" || fail "the first daemon's log does not reach its console"
start second cmd /c "$(winpath "$korvel")" __run --offline
shows second "already serves these folders" || fail "the second daemon does not say why in its console"
shows second "ended 1" || fail "the second daemon did not exit 1"
if [ -f "$log" ] && grep -qaF -e "starting daemon" -e "already serves" "$log"; then
  fail "a daemon with a console it shares wrote its log file"
fi
tmux -S "$sock" send-keys -t first C-c
shows first "ended" || fail "the first daemon did not stop on Ctrl+C"

# Alone in its console: the file is its log, opened after the instance lock.
start alone "$(winpath "$korvel")" __run --offline
until=$((SECONDS + 90))
while ((SECONDS < until)) && ! grep -qaF "starting daemon" "$log" 2>/dev/null; do sleep 0.3; done
grep -qaF "starting daemon" "$log" || fail "a daemon alone in its console did not write its log file"
echo "PASS"
