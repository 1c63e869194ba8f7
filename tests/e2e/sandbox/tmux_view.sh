# shellcheck shell=bash
# Sourced by the tests that drive the CLI's live view in a real terminal: a tmux server of
# the test's own (its socket in $work, no configuration of the machine's user), the marker
# processes ended at exit, and the checks that count failures. The test sets `work` first, and
# starts the view in a session named "view" whose command writes "top-exit=<status>" to
# $work/exit and `stty -a` to $work/stty once the view has ended.
#   source tmux_view.sh
socket=$work/tmux.socket
tmux() { command tmux -S "$socket" -f /dev/null "$@"; }
markers=()
cleanup() {
  tmux kill-server 2>/dev/null
  ((${#markers[@]})) && kill "${markers[@]}" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { [[ $1 == "$2" ]] || fail "$3: expected [$2], got [$1]"; }
expect_match() { [[ $1 =~ $2 ]] || fail "$3: [$1] does not match [$2]"; }

# The screen as text; -J joins the lines the terminal wrapped, so that a line too wide shows.
screen() { tmux capture-pane -p -J -t view; }
# Waits up to 15 s until the screen matches $1 (a grep -E pattern).
await_screen() {
  for _ in $(seq 150); do
    screen | grep -qE "$1" && return 0
    sleep 0.1
  done
  fail "$2: the screen never showed [$1]; it showed:"
  screen >&2
  return 1
}
# Every line within the terminal's width.
within() {  # within WIDTH WHAT
  local line
  while IFS= read -r line; do
    ((${#line} <= $1)) || fail "$2: a line of ${#line} columns in $1: [$line]"
  done < <(screen)
}
# Once the view has been told to end: its exit status, and the terminal as it was before it.
expect_view_ended() {  # expect_view_ended HOW (e.g. "after q")
  for _ in $(seq 100); do [[ -s $work/stty ]] && break; sleep 0.1; done
  expect_eq "$(cat "$work/exit" 2>/dev/null)" "top-exit=0" "exit status of the view $1"
  expect_eq "$(tmux display -p -t view '#{alternate_on}')" 0 "alternate screen left $1"
  expect_eq "$(tmux display -p -t view '#{cursor_flag}')" 1 "cursor shown again $1"
  expect_eq "$(tr ' ;' '\n\n' <"$work/stty" | grep -xE -- '-?(icanon|echo)' | paste -sd' ')" "icanon echo" \
    "terminal modes restored $1"
  expect_match "$(screen)" "before the view" "the screen from before the view is back $1"
}
