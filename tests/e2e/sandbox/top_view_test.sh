#!/usr/bin/env bash
# The CLI against the installed daemon, run inside scripts/sandbox: `tessary top` in a real
# terminal (tmux, 80x24) driven by keys and read back with capture-pane (its sort and filter;
# top_live_test.sh has the rest of the live view), its batch mode as text, and the CLI's
# replies, errors and exit statuses.
#   top_view_test.sh <tessary CLI>
set -uo pipefail
cli=$1
command -v tmux >/dev/null || { echo "SKIP: tmux is not installed (scripts/install-deps installs it)"; exit 77; }
work=$(mktemp -d /tmp/tessary-top-test.XXXXXX)
# shellcheck source=tmux_view.sh
source "$(dirname "${BASH_SOURCE[0]}")/tmux_view.sh"

# 1. The CLI's replies and exit statuses. The sampler starts at the first energy request, so
# the very first one has no report yet.
energy_out=$("$cli" energy 2>"$work/energy.err"); energy_status=$?
expect_eq "$energy_out" "{}" "the first energy reply"
expect_eq "$energy_status" 3 "exit status of an energy reply with no report yet"
expect_match "$(cat "$work/energy.err")" "no report yet" "what stderr says about it"
expect_eq "$("$cli" version --json)" '{"version":7}' "version --json"
"$cli" version >/dev/full 2>"$work/full.err"
expect_eq "$?" 1 "exit status when the reply cannot be written"
expect_match "$(cat "$work/full.err")" "cannot write the output" "what stderr says about it"
TESSARY_SOCKET=$work/none "$cli" version 2>"$work/none.err" >/dev/null
expect_eq "$?" 1 "exit status without a service"
expect_eq "$(head -n 1 "$work/none.err")" "tessary: no service at $work/none (no socket there)" "the no-service line"
expect_match "$(cat "$work/none.err")" "\./run" "the hint names ./run"
expect_match "$(cat "$work/none.err")" "K3XV8R1TQ9\.tessary\.helper\.service" "the hint names the unit"
"$cli" top -d 0 >/dev/null 2>&1
expect_eq "$?" 2 "exit status of a bad -d"

# Two processes to find by name, one with a footprint of about 32 MB and one of almost none;
# their names carry a tag of this run, as other runs may share the machine's processes.
mark=tvm$(printf '%04x' $((RANDOM % 65536)))
cp /bin/bash "$work/$mark-big"
cp /bin/sleep "$work/$mark-small"
"$work/$mark-big" -c 'x=$(head -c 33554432 /dev/zero | tr "\0" a); exec 3<&-; while :; do sleep 600; done' &
markers+=($!)
"$work/$mark-small" 600 &
markers+=($!)
big=${markers[0]} small=${markers[1]}
for _ in $(seq 100); do
  [[ $(awk '/^RssAnon/ {print $2}' "/proc/$big/status" 2>/dev/null) -gt 30000 ]] && break
  sleep 0.1
done

# 2. Batch mode, chosen because stdout is a file here: plain text, frames in memory order.
"$cli" top -n 2 -d 0.3 -o mem -p "$big,$small" >"$work/batch.txt" 2>"$work/batch.err"
expect_eq "$?" 0 "exit status of batch mode"
grep -q $'\x1b' "$work/batch.txt" && fail "batch output holds an escape character"
expect_eq "$(grep -c '^tessary top - ' "$work/batch.txt")" 2 "frames in the batch output"
expect_eq "$(grep -c '^    PID USER       CPU%  ENERGY FOOTPRINTv   DISK/s  GPUms/s NAME$' "$work/batch.txt")" 2 \
  "column headers of the batch output"
rows=$(grep -E '^ *[0-9]+ +[^[ ]' "$work/batch.txt" | awk '{print $1 ":" $NF}' | paste -sd' ')
expect_eq "$rows" "$big:$mark-big $small:$mark-small $big:$mark-big $small:$mark-small" "batch rows"

# 3. The live view in a terminal.
printf 'before the view\n' >"$work/banner"
tmux new-session -d -s view -x 80 -y 24 \
  "cat $work/banner; $cli top -d 0.5; echo \"top-exit=\$?\" >$work/exit; stty -a >$work/stty; sleep 600"
await_screen '^ *[0-9]+ +[^[ ]' "the first rows"
tmux send-keys -t view M
await_screen 'FOOTPRINTv' "the memory sort mark"
tmux send-keys -t view o
await_screen 'Show names containing' "the name prompt"
tmux send-keys -t view -l "$mark"
tmux send-keys -t view Enter
await_screen "name contains \"$mark\"" "the name filter"
sleep 1.2  # a refresh with the filter in place
view=$(screen)
expect_match "$(sed -n 1p <<<"$view")" '^tessary top [0-9:]{8} - [0-9]+ processes, 2 shown .*service version 7$' "title line"
expect_match "$(sed -n 24p <<<"$view")" "^Sorted by FOOTPRINT \\(highest first\\); name contains \"$mark\"" "status line"
header=$(grep -n '^    PID USER' <<<"$view" | cut -d: -f1)
expect_eq "$(sed -n "${header}p" <<<"$view" | sed 's/ *$//')" "    PID USER       CPU%  ENERGY FOOTPRINTv   DISK/s  GPUms/s NAME" \
  "column order and the marked sort column"
expect_eq "$(sed -n "$((header + 1)),23p" <<<"$view" | awk 'NF {print $1 ":" $NF}' | paste -sd' ')" "$big:$mark-big $small:$mark-small" \
  "only the matching rows, largest footprint first"
within 80 "the filtered view at 80x24"
tmux send-keys -t view h
await_screen 'FOOTPRINT  memory footprint' "the help screen"
tmux send-keys -t view x
await_screen 'FOOTPRINTv' "back from help"
tmux send-keys -t view q
expect_view_ended "after q"
after=$(screen)
[[ $after == *"tessary top - "* ]] && fail "the view's screen stayed after q"

# 4. uninstall --json, last: it removes the service, which then stops. A view running at that
# moment says so in its frames and keeps trying, until it is stopped.
"$cli" top -b -d 0.3 >"$work/last.txt" 2>"$work/last.err" &
last_view=$!
for _ in $(seq 50); do grep -q '^tessary top - ' "$work/last.txt" 2>/dev/null && break; sleep 0.1; done
expect_eq "$("$cli" uninstall --json)" '{"removed":true}' "uninstall --json"
for _ in $(seq 150); do grep -q 'reconnecting' "$work/last.txt" && break; sleep 0.1; done
kill -0 "$last_view" 2>/dev/null || fail "the view ended when the service went away"
expect_match "$(grep -m 1 'reconnecting' "$work/last.txt")" \
  '^tessary top - [0-9:]{8} - (the service closed the connection|no service at .*) at [0-9:]{8} - reconnecting' \
  "the frame that says why there are no figures"
kill -TERM "$last_view"
wait "$last_view"
expect_eq "$?" 0 "exit status of a view stopped by SIGTERM"
[[ -s $work/last.err ]] && fail "the view wrote to stderr: $(cat "$work/last.err")"

((failures == 0)) && echo "top view: all checks passed"
exit $((failures == 0 ? 0 : 1))
