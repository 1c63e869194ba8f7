#!/usr/bin/env bash
# The service unit as the package ships it: systemd's own security analysis (exposure at most
# 3.0) and the settings the daemon relies on.
#   unit_test.sh <package.deb>
set -uo pipefail
deb=$1
label=K3XV8R1TQ9.tessary.helper
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
command -v systemd-analyze >/dev/null || { echo "FAIL: systemd-analyze is missing (scripts/install-deps installs systemd)" >&2; exit 1; }
work=$(mktemp -d /tmp/tessary-unit-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
unit=$work/root/lib/systemd/system/$label.service
[[ -f $unit ]] || { echo "FAIL: the package has no $label.service" >&2; exit 1; }

systemd-analyze security --offline=true --no-pager "$unit" >"$work/security" 2>&1
security_status=$?
grep -E '^✗|Overall' "$work/security" | sed 's/^/  /'
exposure=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "$work/security")
[[ -n $exposure ]] || fail "no exposure figure (status $security_status)"
awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 3.0) }' || fail "exposure $exposure is above 3.0"
echo "exposure: $exposure (bound 3.0)"

# What the daemon relies on.
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
[[ $(setting ExecStart) == "/Library/PrivilegedHelperTools/$label" ]] || fail "ExecStart is [$(setting ExecStart)]"
[[ $(setting ConditionPathExists) == "/Library/PrivilegedHelperTools/$label" ]] ||
  fail "the unit would start a missing executable: ConditionPathExists is [$(setting ConditionPathExists)]"
[[ $(setting Restart) == on-failure ]] || fail "Restart is [$(setting Restart)]"
nofile=$(setting LimitNOFILE)
[[ $nofile =~ ^[0-9]+$ ]] && ((nofile >= 160000)) || fail "LimitNOFILE [$nofile] does not fit 50,000 processes at 3 descriptors each"
[[ -z $(setting User) ]] || fail "the daemon runs as root, not as [$(setting User)]"
read -r -a capabilities <<<"$(setting CapabilityBoundingSet)"
[[ ${capabilities[*]} == "CAP_SYS_PTRACE CAP_DAC_READ_SEARCH CAP_BPF CAP_PERFMON" ]] ||
  fail "capabilities are [${capabilities[*]}]; each one added must be explained in the unit and README"
[[ $(sed -n 's/^WantedBy=//p' "$unit") == multi-user.target ]] || fail "not wanted by multi-user.target"

((failures == 0)) && echo "unit: all checks passed"
exit $((failures > 0))
