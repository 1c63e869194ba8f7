#!/usr/bin/env bash
# The service units as the package ships them: systemd's own security analysis and the
# settings each program relies on. The daemon's unit: exposure at most 3.0. The exporter's:
# no setting that would cost its setgid exec (its exposure is printed; see the unit's comment
# for why it cannot reach the daemon's).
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

# The exporter's unit, where the package has the exporter.
exporter=$work/root/lib/systemd/system/tessary-exporter.service
if [[ -f $work/root/usr/bin/tessary-exporter ]]; then
  [[ -f $exporter ]] || fail "the package has the exporter but no tessary-exporter.service"
fi
if [[ -f $exporter ]]; then
  in_exporter() { sed -n "s/^$1=//p" "$exporter" | tail -n 1; }
  systemd-analyze security --offline=true --no-pager "$exporter" >"$work/exporter-security" 2>&1
  exporter_exposure=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "$work/exporter-security")
  [[ -n $exporter_exposure ]] || fail "no exposure figure for the exporter's unit"
  echo "exporter exposure: $exporter_exposure (what a non-root unit whose exec gains a group can reach)"
  # Each of these sets no_new_privs for a unit of an unprivileged user, and the exec then
  # keeps the user's own group: the service would refuse every scrape.
  for option in NoNewPrivileges DynamicUser PrivateUsers SystemCallFilter SystemCallArchitectures \
                RestrictAddressFamilies RestrictNamespaces RestrictRealtime RestrictSUIDSGID \
                LockPersonality MemoryDenyWriteExecute PrivateDevices ProtectClock ProtectHostname \
                ProtectKernelTunables ProtectKernelModules ProtectKernelLogs; do
    grep -q "^$option=" "$exporter" && fail "the exporter's unit sets $option=, which costs its setgid exec"
  done
  [[ $(in_exporter User) == tessary-exporter ]] || fail "the exporter runs as [$(in_exporter User)], not its own user"
  [[ -z $(in_exporter CapabilityBoundingSet) && -n $(grep '^CapabilityBoundingSet=$' "$exporter") ]] ||
    fail "the exporter keeps capabilities: [$(in_exporter CapabilityBoundingSet)]"
  [[ $(in_exporter ExecStart) == "/usr/bin/tessary-exporter --listen 127.0.0.1:9847" ]] ||
    fail "the exporter does not listen on loopback by default: [$(in_exporter ExecStart)]"
  [[ $(in_exporter ProtectSystem) == strict ]] || fail "the exporter may write the file system"
fi

((failures == 0)) && echo "unit: all checks passed"
exit $((failures > 0))
