#!/usr/bin/env bash
# The bash completion the package installs, with bash-completion's own functions: what it
# offers at each place, and that it offers exactly the options each client's help lists.
#   completion_test.sh <completion dir> <tessary> <tessary-exporter>
set -uo pipefail
dir=$1 cli=$2 exporter=$3
library=/usr/share/bash-completion/bash_completion
[[ -f $library ]] || { echo "FAIL: $library is missing (scripts/install-deps installs bash-completion)" >&2; exit 1; }
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# shellcheck disable=SC1090
source "$library"
source "$dir/tessary"
source "$dir/tessary-exporter"

# The words offered for the command line $1 (its last word being completed).
offered() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$1 COMP_POINT=${#1}
  COMPREPLY=()
  local function
  function=$(complete -p "${COMP_WORDS[0]}" | sed 's/.*-F \([^ ]*\) .*/\1/')
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
expect() { [[ $(offered "$1") == "$2" ]] || fail "[$1]: offered [$(offered "$1")], expected [$2]"; }

expect "tessary co" "counters "
expect "tessary --v" "--version "
expect "tessary counters -" "--help --json --raw "
expect "tessary energy --f" "--frequent "
expect "tessary top -o e" "energy "
expect "tessary-exporter --ene" "--energy-frequent "

# Every option a client's help names is offered, and nothing else.
listed() { "$@" 2>&1 | grep -oE '(^| )--?[a-z][a-z.-]*' | tr -d ' ' | sort -u | tr '\n' ' '; }
[[ $(offered "tessary-exporter -") == "$(listed "$exporter" --help)" ]] ||
  fail "exporter: offered [$(offered "tessary-exporter -")], its help lists [$(listed "$exporter" --help)]"
for command in version counters energy hardware uninstall top; do
  [[ $(offered "tessary $command -") == "$(listed "$cli" "$command" --help | sed 's/^/--help /' | tr ' ' '\n' | sort -u | grep . | tr '\n' ' ')" ]] ||
    fail "tessary $command: offered [$(offered "tessary $command -")], its help lists [$(listed "$cli" "$command" --help)]"
done
((failures == 0)) && echo "completion: all checks passed"
exit $((failures > 0))
