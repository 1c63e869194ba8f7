#!/usr/bin/env bash
# The package under a running systemd: installed on this machine for the run, started and
# enabled by its postinst, confined as its unit says, restarted after a crash, unloaded by the
# service's own uninstall (disabled, stopped, never started again without its executable),
# and gone without a trace after purge. Skipped where systemd is not the init.
#   systemd_test.sh <package.deb>
set -uo pipefail
deb=$1
label=K3XV8R1TQ9.tessary.helper
unit=$label.service
daemon=/Library/PrivilegedHelperTools/$label
if [[ ! -d /run/systemd/system ]]; then
  echo "SKIP: systemd is not the running init here (no /run/systemd/system; PID 1 is $(cat /proc/1/comm)):" \
       "the service's start, restart, unload and journal need it" >&2
  exit 77
fi
[[ $(id -u) -eq 0 ]] || { echo "SKIP: installing the package needs root" >&2; exit 77; }
if dpkg-query -W -f='${db:Status-Status}' tessary-helper 2>/dev/null | grep -qv not-installed; then
  echo "SKIP: tessary-helper is installed on this machine; this test installs and purges its own" >&2
  exit 77
fi
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
trap 'dpkg --purge tessary-helper >/dev/null 2>&1' EXIT
# Waits up to 10 s for "$@" to succeed.
await() { local tries=100; until "$@"; do ((tries-- > 0)) || return 1; sleep 0.1; done; }
main_pid() { systemctl show -p MainPID --value "$unit"; }

dpkg -i "$deb" >/dev/null || { echo "FAIL: dpkg -i" >&2; exit 1; }
await systemctl -q is-active "$unit" || fail "not active after install"
systemctl -q is-enabled "$unit" || fail "not enabled after install"
await as_nobody /usr/bin/tessary version >/dev/null || fail "the installed client is not answered"

# The confinement as systemd applies it.
[[ $(systemctl show -p LimitNOFILE --value "$unit") -ge 160000 ]] || fail "LimitNOFILE: $(systemctl show -p LimitNOFILE --value "$unit")"
status=/proc/$(main_pid)/status
[[ $(awk '/^CapEff/ { print $2 }' "$status") == 0000000000080004 ]] || fail "capabilities: $(grep Cap "$status")"
[[ $(awk '/^NoNewPrivs/ { print $2 }' "$status") == 1 ]] || fail "new privileges are allowed"
exposure=$(systemd-analyze security --no-pager "$unit" | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 3.0) }' || fail "exposure [$exposure] above 3.0"
as_nobody /usr/bin/tessary counters >/dev/null || fail "counters under the unit's confinement"
journalctl -u "$unit" --no-pager -q -n 20 >/dev/null || fail "journalctl -u $unit"

# A crash is restarted.
before=$(main_pid)
kill -SEGV "$before"
await sh -c "[ \"\$(systemctl show -p MainPID --value $unit)\" != $before ] && [ \"\$(systemctl show -p MainPID --value $unit)\" != 0 ]" ||
  fail "not restarted after a crash"
await as_nobody /usr/bin/tessary version >/dev/null || fail "not answered after the restart"

# The service's own uninstall: the unit is disabled and stopped, and it stays down.
[[ $(as_nobody /usr/bin/tessary uninstall) == true ]] || fail "uninstall did not reply true"
await sh -c "! systemctl -q is-active $unit" || fail "still active after the unload"
systemctl -q is-enabled "$unit" && fail "still enabled after the unload"
[[ ! -e $daemon && ! -e /Library/LaunchDaemons/$label.plist ]] || fail "uninstall left its files"
sleep 3
systemctl -q is-active "$unit" && fail "restarted after the unload"
systemctl start "$unit"
[[ $(systemctl show -p ConditionResult --value "$unit") == no ]] || fail "a start without the executable was not skipped"

# Purge leaves nothing.
dpkg --purge tessary-helper >/dev/null || fail "dpkg --purge"
[[ -z $(systemctl list-unit-files --no-legend "$unit" 2>/dev/null) ]] || fail "the unit is still known"
[[ -z $(find /etc/systemd /var/lib/systemd /Library -name "*$label*" 2>/dev/null) ]] || fail "files are left"
getent group tessary-client >/dev/null && fail "the group is left"

((failures == 0)) && echo "systemd: all checks passed"
exit $((failures > 0))
