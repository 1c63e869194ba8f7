#!/usr/bin/env bash
# The package under a running systemd, as an administrator meets it: installed, started and
# enabled by its postinst, logging to the journal at fitting priorities, answering root,
# nobody, an ordinary user and a sudo member, confined as its unit says with the limits it
# really got, its collect threads at their nice value and GPU sampling on where the machine
# has a render node, restarted after SIGKILL, stopped cleanly, unloaded by the service's own
# uninstall and never started again, reinstalled, removed and purged without a trace.
# Every check is one line: "ok - ..." or "FAIL - ...".
#
#   systemd_test.sh [--phase all|before-reboot|after-reboot] <package.deb>
#
# The phases split the run where live_systemd_test.sh reboots the machine: before-reboot
# ends with the service uninstalled by itself, after-reboot checks that nothing started it
# again, then reinstalls, removes and purges. "all" (the default, for a machine whose init is
# systemd) runs both without the reboot. Skipped where systemd is not the init.
set -uo pipefail
phase=all
if [[ ${1:-} == --phase ]]; then
  phase=$2
  shift 2
fi
deb=$1
label=K3XV8R1TQ9.tessary.helper
unit=$label.service
exporter=tessary-exporter.service
daemon=/Library/PrivilegedHelperTools/$label
plist=/Library/LaunchDaemons/$label.plist
if [[ ! -d /run/systemd/system ]]; then
  echo "SKIP: systemd is not the running init here (no /run/systemd/system; PID 1 is $(cat /proc/1/comm)):" \
       "the service's start, restart, unload and journal need it" >&2
  exit 77
fi
[[ $(id -u) -eq 0 ]] || { echo "SKIP: installing the package needs root" >&2; exit 77; }
if [[ $phase != after-reboot ]] && dpkg-query -W -f='${db:Status-Status}' tessary-helper 2>/dev/null | grep -qv not-installed; then
  echo "SKIP: tessary-helper is installed on this machine; this test installs and purges its own" >&2
  exit 77
fi
failures=0
# check "what must hold" command...: one assertion.
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok - $what"
  else
    echo "FAIL - $what" >&2
    failures=$((failures + 1))
  fi
}
# Waits up to 10 s for "$@" to succeed.
await() { local tries=100; until "$@"; do ((tries-- > 0)) || return 1; sleep 0.1; done; }
main_pid() { systemctl show -p MainPID --value "$unit"; }
show() { systemctl show -p "$1" --value "$2"; }
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
as_user() { local user=$1; shift; setpriv --reuid="$user" --regid="$user" --init-groups "$@"; }
answers() { [[ $("$@" /usr/bin/tessary version 2>/dev/null) == 7 ]]; }
active() { systemctl -q is-active "$1"; }
inactive() { ! systemctl -q is-active "$1"; }
enabled() { systemctl -q is-enabled "$1" 2>/dev/null; }
# Runs "$@" without its output, which is shown (its end) only when it fails.
quietly() {
  local out
  out=$("$@" 2>&1) && return 0
  echo "$out" | tail -n 5 | sed 's/^/#   /' >&2
  return 1
}
# The journal's position now, and the daemon's own lines after position $1 at priorities $2
# (e.g. 0..4), found through the unit as an administrator asks for them (journalctl -u) and
# told from systemd's lines about the unit by their identifier.
journal_position() { journalctl -q -n 1 --show-cursor -o cat | sed -n 's/^-- cursor: //p'; }
daemon_lines() {
  journalctl -q --no-pager -o short -u "$unit" --after-cursor "$1" -p "$2" | sed -n "s/^.* $label\[[0-9]*\]: //p"
}
daemon_logged() { [[ $(daemon_lines "$1" "$2") == "$3" ]]; }
security() {
  systemd-analyze security --no-pager "$1" 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p'
}
at_most() { [[ -n $1 ]] && awk -v e="$1" -v bound="$2" 'BEGIN { exit !(e <= bound) }'; }
nothing_left() {
  [[ -z $(find /etc/systemd /var/lib/systemd /Library /run/tessary-launchctl \
                \( -name "*$label*" -o -name 'tessary-*' -o -path /run/tessary-launchctl \) 2>/dev/null) ]]
}
# The capability names of a mask, one a line, sorted.
capabilities() { capsh --decode="$1" | sed 's/^[^=]*=//' | tr ',' '\n' | grep -v '^$' | sort; }
# The "Max open files" soft and hard limits of process $1.
open_files() { awk '/^Max open files/ { print $4, $5 }' "/proc/$1/limits"; }
# The nice values of the daemon's collect threads ("TessaryHelper.collect", cut to 15 bytes),
# one a line, sorted.
collect_nice() {
  local task
  for task in /proc/"$(main_pid)"/task/*; do
    [[ $(cat "$task/comm" 2>/dev/null) == TessaryHelper.c ]] && awk '{ print $19 }' "$task/stat"
  done | sort -u
}
# Whether a process holding render node $1 open has a GPU figure in the counters: 0 ms/s is a
# figure, and where GPU sampling is off no process has one.
gpu_figure_for_a_client() {
  local holder object
  sleep 30 3<"$1" &
  holder=$!
  object=$(as_nobody /usr/bin/tessary counters --json | grep -o "{\"pid\":$holder,[^}]*}")
  kill "$holder"
  wait "$holder" 2>/dev/null
  [[ $object == *'"gpu_milliseconds_per_second":'* ]]
}
# Whether the driver of render node $1 reports engine time in fdinfo (drm-engine-*).
engine_time_reported() {
  local holder reported
  sleep 5 3<"$1" 2>/dev/null &
  holder=$!
  sleep 0.2
  grep -q '^drm-engine-' "/proc/$holder/fdinfo/3" 2>/dev/null
  reported=$?
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  return $reported
}
# The exporter's scrape of the service's counters succeeded.
scraped() { curl -fs --max-time 10 http://127.0.0.1:9847/metrics 2>/dev/null | grep -qx 'tessary_exporter_scrape_success{collector="counters"} 1'; }

# The accounts the checks call as: an ordinary user and an administrator (a sudo member).
for user in tessary-user tessary-admin; do
  getent passwd "$user" >/dev/null || useradd --no-create-home --shell /usr/sbin/nologin "$user"
done
usermod -aG sudo tessary-admin

before_reboot() {
  local since
  since=$(journal_position)
  check "dpkg -i installs the package" quietly dpkg -i "$deb"
  check "the service is active after the install" await active "$unit"
  check "the service is enabled" enabled "$unit"
  check "the exporter's unit is installed and disabled" \
    test "$(systemctl is-enabled "$exporter" 2>/dev/null)" = disabled
  check "root is answered" await answers env
  check "nobody is answered" answers as_nobody
  check "an ordinary user is answered" answers as_user tessary-user
  check "a sudo member is answered" answers as_user tessary-admin
  check "counters for nobody under the unit's confinement" quietly as_nobody /usr/bin/tessary counters --json
  # The unit's system-call filter lets setpriority through, so the collect threads, made by
  # the counters request above, run at their nice value.
  check "the collect threads run at nice 10" test "$(collect_nice)" = 10
  # GPU sampling is switched on at start by a render node in /sys/class/drm, although the
  # unit's private /dev hides /dev/dri from the daemon. Checked where this machine has one,
  # its device node can be opened here and its driver reports engine time in fdinfo.
  local render
  render=$(ls /sys/class/drm 2>/dev/null | grep -m 1 '^renderD')
  if [[ -n $render && -c /dev/dri/$render ]] && engine_time_reported "/dev/dri/$render"; then
    check "GPU sampling is on where /sys/class/drm has a render node ($render)" gpu_figure_for_a_client "/dev/dri/$render"
  else
    echo "# skipped: GPU sampling, for want of a render node whose driver reports engine time" \
         "(/sys/class/drm: ${render:-no renderD*}; /dev/dri/${render:-renderD*} $([[ -n $render && -c /dev/dri/$render ]] && echo present || echo absent))"
  fi
  check "the journal has the start line at info" await daemon_logged "$since" 6..6 "Serving version 7 at /run/$label"
  # (A warning may come where the kernel will not run the task-table program: procfs serves.)
  check "the journal has no error of the daemon's" daemon_logged "$since" 0..3 ""
  echo "# the daemon's warnings at its start: [$(daemon_lines "$since" 4..4 | paste -sd';')]"

  local pid status
  pid=$(main_pid)
  status=/proc/$pid/status
  # Exactly the unit's capabilities, of those the service manager has itself to give.
  local granted wanted_caps
  granted=$(capabilities "$(awk '/^CapEff/ { print $2 }' "$status")")
  wanted_caps=$(comm -12 <(show CapabilityBoundingSet "$unit" | tr ' ' '\n' | sort) \
                         <(capabilities "$(awk '/^CapBnd/ { print $2 }' /proc/1/status)"))
  echo "# capabilities: $(echo $granted)"
  check "the daemon runs with exactly the unit's capabilities" test "$granted" = "$wanted_caps"
  check "the daemon may gain no privileges" test "$(awk '/^NoNewPrivs/ { print $2 }' "$status")" = 1
  # The unit asks for 262144 descriptors; what applies is at most the hard limit that the
  # service manager itself has (a container's may be lower), and the daemon raises its soft
  # limit to the hard one.
  local wanted manager expected
  wanted=$(show LimitNOFILE "$unit")
  manager=$(awk '/^Max open files/ { print $5 }' /proc/1/limits)
  expected=$((wanted < manager ? wanted : manager))
  echo "# open files: the unit asks for $wanted, the manager's hard limit is $manager, the daemon has $(open_files "$pid")"
  check "the daemon's open-files limit is $expected, soft and hard" test "$(open_files "$pid")" = "$expected $expected"
  local helper_exposure exporter_exposure
  helper_exposure=$(security "$unit")
  exporter_exposure=$(security "$exporter")
  echo "# exposure: the service $helper_exposure, the exporter $exporter_exposure"
  check "systemd-analyze security rates the service at most 3.0" at_most "$helper_exposure" 3.0
  # The exporter cannot have what would cost its setgid exec (its unit says why): 5.5 is
  # what the rest gives.
  check "systemd-analyze security rates the exporter at most 5.5" at_most "$exporter_exposure" 5.5
  check "systemd-analyze verify has nothing to say of either unit" \
    test -z "$(systemd-analyze verify "$unit" "$exporter" 2>&1)"

  # The exporter, enabled, keeps its setgid exec under its unit's hardening and is admitted.
  check "the exporter starts when enabled" systemctl enable --now --quiet "$exporter"
  check "the exporter's scrape of the counters succeeds" await scraped
  # Its effective ids: its own user, and the client group gained by its exec (real group its
  # own), under no no_new_privs.
  local exporter_pid ids
  exporter_pid=$(show MainPID "$exporter")
  ids="$(awk '/^Uid:/ { print $3 } /^Gid:/ { print $2, $3 } /^NoNewPrivs:/ { print $2 }' "/proc/$exporter_pid/status" | paste -sd' ')"
  check "the exporter runs as its own user with the client group gained by its exec" \
    test "$ids" = "$(id -u tessary-exporter) $(id -g tessary-exporter) $(getent group tessary-client | cut -d: -f3) 0"

  # A crash is restarted.
  local before
  before=$(main_pid)
  kill -KILL "$before"
  check "SIGKILL: the service is restarted" \
    await sh -c "pid=\$(systemctl show -p MainPID --value $unit); [ \"\$pid\" != $before ] && [ \"\$pid\" != 0 ]"
  check "the restarted service answers" await answers as_nobody

  # A stop is clean: inactive, not failed, and nothing logged at warning or error.
  since=$(journal_position)
  check "systemctl stop" systemctl stop "$unit"
  check "the stopped service is inactive, not failed" test "$(show ActiveState "$unit")/$(show Result "$unit")" = inactive/success
  check "the stop logged its line at info" await daemon_logged "$since" 6..6 "Stopped by signal 15"
  check "the stop logged no warning or error" daemon_logged "$since" 0..4 ""
  check "systemctl start" systemctl start "$unit"
  check "the started service answers" await answers as_nobody

  # The service's own uninstall: refused to a user, done for an administrator.
  check "nobody's uninstall is refused" test "$(as_nobody /usr/bin/tessary uninstall)" = false
  check "the refused uninstall left both files" test -e "$daemon" -a -e "$plist"
  check "a sudo member's uninstall is done" test "$(as_user tessary-admin /usr/bin/tessary uninstall)" = true
  check "the service is inactive after the unload" await inactive "$unit"
  check "the service is disabled after the unload" test "$(systemctl is-enabled "$unit" 2>/dev/null)" = disabled
  check "the uninstall removed both files" test ! -e "$daemon" -a ! -e "$plist"
  sleep 3
  check "nothing restarted the service" inactive "$unit"
  systemctl start "$unit" 2>/dev/null
  check "a start without the executable is skipped" test "$(show ConditionResult "$unit")" = no
  local hint
  hint=$(as_nobody /usr/bin/tessary version 2>&1 >/dev/null)
  check "the installed client's hint names the unit, not the repository" \
    eval '[[ $hint == *"systemctl status $unit"* && $hint != *./run* && $hint != *TESSARY_SOCKET* ]]'
}

after_reboot() {
  check "after the reboot the service is not running" inactive "$unit"
  check "after the reboot the service is not enabled" test "$(systemctl is-enabled "$unit" 2>/dev/null)" = disabled
  check "after the reboot the enabled exporter runs" active "$exporter"

  check "dpkg -i reinstalls the package" quietly dpkg -i "$deb"
  check "the reinstalled service is active" await active "$unit"
  check "the reinstalled service is enabled" enabled "$unit"
  check "the reinstalled service answers" await answers as_nobody
  check "the exporter stays enabled across the reinstall" enabled "$exporter"
  check "a sudo member's uninstall of the reinstalled service is done" \
    test "$(as_user tessary-admin /usr/bin/tessary uninstall)" = true
  check "the service is inactive after the second unload" await inactive "$unit"

  check "dpkg -r removes the package" quietly dpkg -r tessary-helper
  check "the removal stopped the exporter" inactive "$exporter"
  check "no unit is known after the removal" \
    test -z "$(systemctl list-unit-files --no-legend "$unit" "$exporter" 2>/dev/null)"
  check "the removal left no file of the package" test ! -e /Library -a ! -e /usr/bin/tessary -a ! -e /bin/launchctl
  check "the removal left no launchctl records" test ! -e /run/tessary-launchctl
  check "the removal left no client group" sh -c '! getent group tessary-client'
  check "dpkg --purge purges the package" quietly dpkg --purge tessary-helper
  check "the purge left nothing in the unit, state and package paths" nothing_left
  check "the purge left no exporter user" sh -c '! getent passwd tessary-exporter && ! getent group tessary-exporter'
  check "dpkg no longer knows the package" \
    sh -c '[ -z "$(dpkg-query -W -f="\${db:Status-Status}" tessary-helper 2>/dev/null | grep -v not-installed)" ]'
}

case $phase in
  all) before_reboot; after_reboot ;;
  before-reboot) before_reboot ;;
  after-reboot) after_reboot ;;
  *) echo "usage: systemd_test.sh [--phase all|before-reboot|after-reboot] <package.deb>" >&2; exit 2 ;;
esac
if [[ $phase != before-reboot ]]; then
  for user in tessary-user tessary-admin; do userdel "$user" 2>/dev/null; done
fi
((failures == 0)) && echo "systemd ($phase): all checks passed"
exit $((failures > 0))
