#!/usr/bin/env bash
# Which process source the installed daemon chose, run inside scripts/sandbox: with CAP_BPF
# and CAP_PERFMON it reads the kernel task table and says nothing; without them it logs one
# line and reads procfs. Either way counters are answered, this script's own process among them.
#   process_source_test.sh <tessary CLI> task-table|procfs
set -uo pipefail
cli=$1
expected=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
log=$TESSARY_SANDBOX/daemon.log
# /tmp is the host's inside the sandbox, shared with the other source's run of this script.
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT

# Two snapshots a second apart, then their rates: every process that lived through both.
"$cli" counters --json >"$scratch/counters.json" 2>"$scratch/counters.err" || fail "counters: $(cat "$scratch/counters.err")"
grep -q "\"pid\":$$[,}]" "$scratch/counters.json" || fail "this script ($$) is not among the counters"
# The table names each instance's owner, looked up by pid and start: this script runs as root.
user=$("$cli" counters 2>/dev/null | awk -v pid=$$ '$1 == pid { print $2 }')
[[ $user == root ]] || fail "the table names this script's owner \"$user\", not root"
fallbacks=$(grep -c "Reading processes from procfs" "$log")
case $expected in
  task-table) [[ $fallbacks == 0 ]] || fail "the daemon fell back to procfs: $(grep 'procfs' "$log")" ;;
  procfs)
    [[ $fallbacks == 1 ]] || fail "expected one line about procfs, the log has $fallbacks: $(cat "$log")"
    grep "Reading processes from procfs" "$log" | grep -q "Operation not permitted" ||
      fail "the line does not say why: $(grep 'procfs' "$log")" ;;
esac
((failures == 0)) && echo "process source: $expected, as expected"
exit $((failures > 0))
