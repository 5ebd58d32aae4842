#!/usr/bin/env bash
# korvel.exe's terminal UI on wine's console inside tmux: the first frame with
# its tabs, keys that move between the tabs, the help box, Ctrl+C and `q`
# opening the exit box, `y` quitting, and the console given back (its modes
# as before, the terminal line-editing and echoing again).
#
# Wine's console renders its screen buffer to the terminal itself, and its
# renderer breaks rows that reach the last column (it counts the bytes of its
# own cursor moves as columns): the pane shows the frame's texts with
# leftovers of other rows around them. So this looks for texts that only the
# step under test can have drawn, never for their absence.
#
# Arguments: korvel.exe, console_around.exe. The wine environment comes from
# the caller (scripts/test sets it for the Windows variant).
set -u
korvel=$(realpath "$1")
around=$(realpath "$2")
command -v tmux >/dev/null || { echo "tmux is not installed: skipped"; exit 77; }
command -v wine >/dev/null || { echo "wine is not installed: skipped"; exit 77; }
: "${WINEPREFIX:=$(dirname "$korvel")/../../wine}"
export WINEPREFIX

dir=$(mktemp -d)
sock=$dir/tmux.sock
cleanup() {
  [ -n "${sock:-}" ] && tmux -S "$sock" kill-server 2>/dev/null
  # A wine process wedged with the hang-up blocked outlives its pane: this
  # test's own (they carry its folder in their command line) are ended.
  local p
  for p in $(processes | awk '{ print $1 }'); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/cfg" "$dir/data"
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

screen() { tmux -S "$sock" capture-pane -p -t tui 2>&1; }
# With the cells' attributes: a tab shown as the current one is reversed.
screen_styled() { tmux -S "$sock" capture-pane -e -p -t tui; }
# This test's wine processes, oldest first: korvel.exe and console_around,
# the programs with its data folder in their command line.
processes() {
  ps -eo pid=,ppid=,stat=,etime=,args= --sort=start_time |
    DATA=$(winpath "$dir/data") awk '$5 ~ /\.exe$/ && index($0, ENVIRON["DATA"])' | cut -c1-200
}
# What tells a UI that ended apart from one still running or wedged: the
# screen, whether wine ended and how, what is still running, the UI's log.
fail() {
  echo "FAIL: $*"
  echo "--- the pane's screen:"
  screen
  echo "--- the pane: $(tmux -S "$sock" display -p -t tui 'dead=#{pane_dead}' 2>&1)"
  if [ -f "$dir/wine.exit" ]; then
    echo "--- wine ended with $(cat "$dir/wine.exit")"
  else
    echo "--- wine has not ended"
  fi
  echo "--- this test's wine processes (pid, parent, state, age; a korvel.exe whose"
  echo "    parent is the UI is a child the UI is starting):"
  processes | head -n 20 | grep . || echo "    none"
  echo "--- the last lines of the UI's log:"
  tail -n 20 "$dir/data/runtime/tui.log" 2>&1 | cut -c1-300
  exit 1
}
key() { tmux -S "$sock" send-keys -t tui "$@"; }
# Polls (bounded) until the pane shows one of the texts, plain or with its
# cells' attributes (a tab shown as the current one is reversed: "7mRuns").
# Several texts, because the renderer may break any one of them. shows_within
# polls for at most $1 seconds, shows for 60.
shows_within() {
  local args=() t until=$((SECONDS + $1))
  shift
  for t in "$@"; do args+=(-e "$t"); done
  while ((SECONDS < until)); do
    { screen; screen_styled; } | grep -qaF "${args[@]}" && return 0
    sleep 0.2
  done
  return 1
}
shows() { shows_within 60 "$@"; }

# The tmux server passes on none of this environment: the command sets it.
vars="WINEPREFIX=$(quote "$WINEPREFIX") WINEARCH=win64 WINEDEBUG=-all LANG=C.UTF-8"
vars+=" WINEDLLOVERRIDES='mscoree,mshtml='"
# A Ctrl+C typed into the pane would reach its shell too: it carries on.
script="trap : INT; env -u DISPLAY $vars wine $(quote "$around") $(quote "$(winpath "$korvel")")"
script+=" --config-dir $(quote "$(winpath "$dir/cfg")") --data-dir $(quote "$(winpath "$dir/data")") tui"
script+="; s=\$?; echo \"\$s\" >$(quote "$dir/wine.exit"); echo \"done=\$s\""
# Wine can give the terminal's modes back a moment after wine has returned
# (under load the shell once read them still raw, and back 2 s later): the
# shell waits for them, for at most 10 s, before it shows them.
modes="stty -a | tr ' ' '\\n' | grep -x -- '-\\?icanon\\|-\\?echo'"
script+="; i=0; while [ \$i -lt 100 ] && [ \"\$($modes | grep -c '^[^-]')\" != 2 ]; do"
script+=" sleep 0.1; i=\$((i + 1)); done; $modes; sleep 600"

# Wine's console hands over the first keys only once it has started its
# desktop, seconds after the first key: "2" is pressed again until it acts
# (pressed twice it does what it does once). Later keys arrive at once.
runners=("7mRunners" "runners configured" "No runners")
first_key_to_runners() {
  local until=$((SECONDS + 90)) args=() t
  for t in "${runners[@]}"; do args+=(-e "$t"); done
  while ((SECONDS < until)); do
    key 2
    for _ in $(seq 25); do
      { screen; screen_styled; } | grep -qaF "${args[@]}" && return 0
      sleep 0.2
    done
  done
  return 1
}
# Each UI in a tmux server of its own: one just ended may still hold its
# socket.
runs=0
start() {
  tmux -S "$sock" kill-server 2>/dev/null
  runs=$((runs + 1))
  rm -f "$dir/wine.exit"
  sock=$dir/tmux-$runs.sock
  tmux -S "$sock" -f /dev/null new-session -d -s tui -x 100 -y 30 "/bin/sh -c $(quote "$script")" \
    </dev/null >/dev/null 2>&1 || fail "tmux did not start"
}
exit_box=("sure to exit" "┌ Exit " "y / n / Esc" "Yes      No" "confirm   ")
quits_restored() {
  # A key decides only when it arrives alone in its read, and wine's console
  # can hand a key over in one batch with what came before it: "y" is
  # pressed again until it acts, as a user would press it again.
  local until=$((SECONDS + 60)) quit=0
  while ((SECONDS < until)); do
    key y
    shows_within 5 "console modes" && { quit=1; break; }
  done
  ((quit)) || fail "y did not quit"
  # The shell's check of the terminal's modes comes after.
  shows "done=" || fail "the shell did not carry on"
  local until=$((SECONDS + 30)) s
  while ((SECONDS < until)); do
    s=$(screen)
    grep -qx "icanon" <<<"$s" && grep -qx "echo" <<<"$s" && break
    grep -qx -e "-icanon" -e "-echo" <<<"$s" && break
    sleep 0.2
  done
  grep -qF "exit=0 console modes restored" <<<"$s" ||
    fail "the UI did not end with 0 and the console modes as before"
  grep -qx "icanon" <<<"$s" || fail "the terminal does not edit lines again"
  grep -qx "echo" <<<"$s" || fail "the terminal does not echo again"
}
# The first frame: the tab bar, or the General tab's first box (the
# renderer's scrolling can push rows out at the top).
frame=("General │ Runners │ Runs │ Approvals" "Register with cloud" "isn't configured yet")

start
shows "${frame[@]}" || fail "no first frame"
first_key_to_runners || fail "2 did not open the Runners tab"
key 3
shows "7mRuns" "ecent runs" "Recent" || fail "3 did not open the Runs tab"
key Right
shows "7mApprovals" "ending" "Pending" || fail "Right did not move on to the Approvals tab"
# Ctrl+C is a key of the UI: it asks before quitting. Under wine the
# terminal's Ctrl+C is a SIGINT to the pane's process group, which wine
# turns into the console's Ctrl+C event. Sent to the group it also reaches
# a child the UI is just forking (the UI runs schtasks on every tick), and
# wine's handler there starts a thread before the child has exec'd: it
# blocks on a lock the fork left taken, and the UI, waiting for that child,
# clears its screen on "y" but never exits. So the SIGINT goes to the UI's
# process alone, the oldest korvel.exe of this test (a child being forked
# has its command line too).
ctrl_c() {
  local ui
  ui=$(processes | EXE="\\$(basename "$korvel")" awk '
    substr($5, length($5) - length(ENVIRON["EXE"]) + 1) == ENVIRON["EXE"] { print $1; exit }')
  [ -n "$ui" ] || fail "no UI process to send Ctrl+C to"
  kill -INT "$ui"
}
ctrl_c
shows "${exit_box[@]}" || fail "Ctrl+C did not open the exit box"
quits_restored
echo "ok: frame, tab keys, Ctrl+C, quit with the console restored"

# The help, then `q` and `y`, the way a user quits. ("?" closes the help:
# Esc would wait in wine's console for the rest of a sequence.)
start
shows "${frame[@]}" || fail "no first frame the second time"
first_key_to_runners || fail "2 did not open the Runners tab the second time"
key '?'
shows "jump to view" "move selection" "toggle this help" || fail "? did not open the help"
key '?'
key q
shows "${exit_box[@]}" || fail "q did not open the exit box"
quits_restored
echo "ok: q then y quits with the console restored"
