#!/usr/bin/env bash
# The live view in a real terminal (tmux) against the installed daemon, inside scripts/sandbox,
# read back with capture-pane: the meters at 80x24 and 200x50, the selection moving and the
# table scrolling, the detail pane, the tree, resizing without a wrapped line, a daemon
# restart the view comes through by itself, the settings kept between runs, procps habits
# (-bn1, an unknown user), the mouse, and the terminal as it was afterwards (after q and after
# SIGTERM).
#   top_live_test.sh <tessary CLI>
set -uo pipefail
cli=$1
command -v tmux >/dev/null || { echo "SKIP: tmux is not installed (scripts/install-deps installs it)"; exit 77; }
[[ -n ${TESSARY_SANDBOX:-} ]] || { echo "SKIP: runs inside scripts/sandbox"; exit 77; }
label=K3XV8R1TQ9.tessary.helper
work=$(mktemp -d /tmp/tessary-live-test.XXXXXX)
# shellcheck source=tmux_view.sh
source "$(dirname "${BASH_SOURCE[0]}")/tmux_view.sh"

# 1. procps habits, before any terminal: packed options and a user that does not exist.
"$cli" top -bn1 -d0.3 >"$work/one.txt" 2>"$work/one.err"
expect_eq "$?" 0 "exit status of -bn1"
expect_eq "$(grep -c '^tessary top - ' "$work/one.txt")" 1 "frames printed by -bn1"
grep -q '^    PID USER ' "$work/one.txt" || fail "-bn1 printed no table: $(head -c 300 "$work/one.txt")"
"$cli" top -b -u nosuchuser-tessary -n 1 >/dev/null 2>"$work/user.err"
expect_eq "$?" 2 "exit status for an unknown user"
expect_match "$(head -n 1 "$work/user.err")" "no user named nosuchuser-tessary" "what an unknown user gets"

# A parent with one child, to find in the tree, and a busy process to sort first. Their names
# carry a tag of this run: other runs of these tests may share the machine's processes.
tag=$(printf '%04x' $((RANDOM % 65536)))
parent_name=tv${tag}parent child_name=tv${tag}child busy_name=tv${tag}busy
cp /bin/bash "$work/$parent_name"
cp /bin/sleep "$work/$child_name"
"$work/$parent_name" -c "\"$work/$child_name\" 600 & wait" &
markers+=($!)
cp /bin/sh "$work/$busy_name"
"$work/$busy_name" -c 'while :; do :; done' &
markers+=($!)
parent=${markers[0]}
for _ in $(seq 50); do child=$(pgrep -P "$parent" -x "$child_name") && break; sleep 0.1; done
[[ -n ${child:-} ]] || fail "the marker child did not start"

# The view, with settings of its own and a UTF-8 locale.
mkdir -p "$work/config"
start_view() {  # start_view WIDTH HEIGHT [ARGUMENT...]
  local width=$1 height=$2
  shift 2
  rm -f "$work/exit" "$work/stty"
  tmux new-session -d -s view -x "$width" -y "$height" \
    "printf 'before the view\n'; env XDG_CONFIG_HOME=$work/config LANG=C.UTF-8 $cli top $*; echo \"top-exit=\$?\" >$work/exit; stty -a >$work/stty; sleep 600"
}
colours() { tmux capture-pane -e -p -J -t view; }
# The table: the line of the column header, and each row line below it as "pid".
header_line() { screen | grep -nE '^ *PID[v^]? USER' | head -n 1 | cut -d: -f1; }
# The pid on the selected row: the table line drawn on the selection's cyan bar.
selected_pid() {
  local at
  at=$(header_line)
  colours | tail -n +$((at + 1)) | grep -m 1 $'\e\\[[0-9;]*46m' | sed 's/\x1b\[[0-9;]*m//g' | awk '{print $1}'
}
row_pid() { screen | tail -n +$(($(header_line) + $1)) | head -n 1 | awk '{print $1}'; }  # the Nth row

# 2. 80x24: the meters, inside the terminal.
start_view 80 24 -d 0.5
await_screen '^ *[0-9]+ +[^[ ]' "the first rows"
await_screen '^CPU +\[' "the CPU meter"
view=$(screen)
expect_match "$(sed -n 1p <<<"$view")" '^tessary top [0-9:]{8} - [0-9]+ processes, [0-9]+ shown .*service version 7$' \
  "the title line"
for meter in 'CPU +\[' 'Mem +\[' 'Swp +\[' 'Load +\[' 'Temp +\[' 'Energy +\['; do
  grep -qE "$meter[^]]*\]" <<<"$view" || fail "no $meter meter at 80x24"
done
cpus=$(grep -c '^cpu[0-9]' /proc/stat)
if ((cpus > 1)); then
  # An idle CPU's cell is blank, so the strip is known by its label.
  grep -qE '^Cores ' <<<"$view" || fail "no strip of CPUs at 80x24"
fi
expect_match "$(sed -n 24p <<<"$view")" '^Sorted by CPU% \(highest first\)' "the status line, at the bottom"
within 80 "80x24"

# 3. The selection: on the first row, then moved by the keys, the table scrolling with it.
# Sorted by pid, the rows keep their places from one refresh to the next.
tmux send-keys -t view N
await_screen '^Sorted by PID' "the pid sort"
tmux send-keys -t view Home
sleep 0.3
first=$(row_pid 1)
expect_eq "$(selected_pid)" "$first" "the selection starts on the first row"
tmux send-keys -t view Down Down Down
sleep 0.3
moved=$(selected_pid)
[[ -n $moved && $moved != "$first" ]] || fail "Down did not move the selection (still $moved)"
tmux send-keys -t view NPage NPage
sleep 0.3
[[ $(row_pid 1) != "$first" ]] || fail "PgDn did not scroll the table"
paged=$(selected_pid)
[[ -n $paged && $paged != "$moved" ]] || fail "PgDn did not move the selection"
tmux send-keys -t view Home
sleep 0.3
expect_eq "$(selected_pid)" "$(row_pid 1)" "Home selects the first row"

# 4. The detail pane of the busy process, found with the search, and closed again.
busy=${markers[1]}
tmux send-keys -t view / && tmux send-keys -t view -l "$busy_name"
sleep 0.3
expect_eq "$(selected_pid)" "$busy" "the search selects the matching process"
tmux send-keys -t view Enter Enter
await_screen "^ PID $busy $busy_name - user root" "the detail pane's title"
await_screen "^Command .*$busy_name -c while" "the detail pane's command line"
grep -qE 'CPU% [0-9.]+%' <<<"$(screen)" || fail "the detail pane has no CPU figure"
within 80 "80x24 with the detail pane"
tmux send-keys -t view Escape
sleep 0.3
screen | grep -q "^ PID $busy " && fail "Escape did not close the detail pane"

# 5. The tree: the child right under its parent, one level deeper.
tmux send-keys -t view o && tmux send-keys -t view -l "tv$tag" && tmux send-keys -t view Enter
tmux send-keys -t view t
await_screen 'as a tree' "the tree's status"
tree=$(screen)
parent_line=$(grep -nE "^ *$parent .* $parent_name( |$)" <<<"$tree" | cut -d: -f1)
child_line=$(grep -nE "^ *$child .*└─ $child_name( |$)" <<<"$tree" | cut -d: -f1)
if [[ -z $parent_line || -z $child_line ]]; then
  fail "the tree does not show $parent_name ($parent) and $child_name ($child) under it:"
  echo "$tree" >&2
else
  expect_eq "$child_line" "$((parent_line + 1))" "the child's line, right under its parent"
fi

# 6. Resizing: at no size does a line wrap.
for size in "200 50" "60 20" "132 40" "80 24"; do
  read -r width height <<<"$size"
  tmux resize-window -t view -x "$width" -y "$height"
  sleep 0.5
  within "$width" "after a resize to ${width}x$height"
  expect_eq "$(screen | wc -l)" "$height" "lines after a resize to ${width}x$height"
done

# 7. The mouse, as a terminal reports it (X10 sequences, 0-based cells): a click on a header
# sorts by its column, a click on a row selects it; turned off with m, clicks do nothing.
click() {  # click X Y
  local press release x y
  x=$(printf '\\x%x' $((33 + $1))) y=$(printf '\\x%x' $((33 + $2)))
  printf -v press '\e[M %b%b' "$x" "$y"
  printf -v release '\e[M#%b%b' "$x" "$y"
  tmux send-keys -t view -l "$press$release"
}
at=$(header_line)
footprint=$(screen | sed -n "${at}p" | awk '{ print index($0, "FOOTPRINT") }')
click $((footprint + 1)) $((at - 1))
await_screen '^Sorted by FOOTPRINT \(highest first\)' "a click on the FOOTPRINT header"
click 3 $((at + 1))  # the second row
sleep 0.5
expect_eq "$(selected_pid)" "$(row_pid 2)" "a click on the second row selects it"
tmux send-keys -t view m
await_screen '^Mouse off' "the mouse turned off"
clicked=$(selected_pid)
click 3 "$at"  # the first row
sleep 0.5
expect_eq "$(selected_pid)" "$clicked" "a click with the mouse off"
tmux send-keys -t view m

# 8. q quits, the settings are kept (the tree was turned on), the terminal is as it was.
tmux send-keys -t view q
expect_view_ended "after q"
grep -qx 'tree=on' "$work/config/tessary/top.conf" 2>/dev/null || fail "the settings file does not keep the tree: $(cat "$work/config/tessary/top.conf" 2>&1)"
tmux kill-session -t view

# 9. 200x50, from the saved settings: a meter per CPU, the command line, the tree at once.
start_view 200 50 -d 0.5
await_screen 'as a tree' "the saved tree setting"
if ((cpus > 1)); then
  await_screen '^0 +\[[^]]*[0-9.]+%\]' "a meter of CPU 0 at 200x50"
fi
wide=$(screen)
grep -qE '^ +PID[v^]? USER .* NAME +COMMAND' <<<"$wide" || fail "no command line column at 200x50"
within 200 "200x50"
# Back to the list by CPU (the pid sort was saved too), so that the busy process shows.
tmux send-keys -t view t P
await_screen '^Sorted by CPU% \(highest first\) - ' "the list by CPU again"

# 10. A daemon restart: the view says so, keeps going, and shows figures again.
daemon=$(cat "$TESSARY_SANDBOX/daemon.pid")
kill -TERM "$daemon"
for _ in $(seq 100); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
await_screen '^tessary top .*(reconnecting|closed the connection|no service)' "the header saying the service went away"
before_restart=$(screen)
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin setsid "/Library/PrivilegedHelperTools/$label" </dev/null \
  >>"$TESSARY_SANDBOX/daemon.log" 2>&1 &
await_screen '^tessary top .*reconnected at [0-9:]{8} - service version 7$' "the header after the restart"
# On a loaded machine the busy loop need not be among the rows that fit: show it alone.
tmux send-keys -t view o && tmux send-keys -t view -l "$busy_name" && tmux send-keys -t view Enter
await_screen "^ *$busy root +[0-9]+\.[0-9] " "the busy process's figures after the restart"
expect_match "$(cat "$work/exit" 2>/dev/null)" "^$" "the view ended on the restart"
grep -qE '^ *[0-9]+ root ' <<<"$before_restart" || { fail "the rows went away while the service was down:"; echo "$before_restart" >&2; }
# 11. A stop signal gives the terminal back as q does.
view_pid=$(pgrep -P "$(tmux display -p -t view '#{pane_pid}')" -x tessary)
kill -TERM "$view_pid"
expect_view_ended "after SIGTERM"

((failures == 0)) && echo "live view: all checks passed"
exit $((failures == 0 ? 0 : 1))
