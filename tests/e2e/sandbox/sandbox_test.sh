#!/usr/bin/env bash
# The sandbox and the launchctl stand-in, with a stand-in daemon: what is installed inside,
# what a command may read, how the stand-in stops the job, and that nothing is left behind
# after a normal end, a failing command and an interrupt. Runs as root.
#   sandbox_test.sh <repository> <launchctl stand-in>
set -uo pipefail
[[ $(id -u) -eq 0 ]] || { echo "sandbox tests need root" >&2; exit 77; }
repository=$1
launchctl=$2
here=$(cd "$(dirname "$0")" && pwd)
label=K3XV8R1TQ9.tessary.helper
work=$(mktemp -d /tmp/tessary-sandbox-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { [[ $1 == "$2" ]] || fail "$3: expected [$2], got [$1]"; }

sandbox=("$repository/scripts/sandbox" --daemon "$here/standin_daemon.sh" --sampler /bin/true
         --launchctl "$launchctl" --probe "grep -q 'stand-in daemon up' /run/tessary-sandbox/daemon.log")

# Nothing of a sandbox whose mount namespace was $1 may remain on the host.
expect_no_trace() {
  local what=$1 namespace=$2
  findmnt -rn -o SOURCE,TARGET | grep -q tessary-sandbox && fail "$what: a sandbox mount is left on the host"
  for path in /Library /usr/bin/powermetrics /usr/bin/launchctl /run/tessary-sandbox /run/tessary-launchctl \
              "/run/$label"; do
    [[ -e $path || -L $path ]] && fail "$what: $path exists on the host"
  done
  [[ -n $namespace ]] || { fail "$what: the command did not report its namespace"; return; }
  # Processes killed by their parent's death take a moment to go: allow five seconds.
  local left attempt
  # One stat over every process, not a readlink each: on a host of 50,000 processes the loop
  # of readlinks took minutes. "mnt:[N]" names the namespace whose inode is N.
  local inode=${namespace//[^0-9]/}
  for attempt in $(seq 50); do
    left=$(stat -L -c '%i %n' /proc/[0-9]*/ns/mnt 2>/dev/null |
           awk -v inode="$inode" '$1 == inode { split($2, part, "/"); printf " %s", part[3] }')
    [[ -z $left ]] && return
    sleep 0.1
  done
  fail "$what: process(es)$left left ($(for pid in $left; do tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null; echo -n '; '; done))"
}

# 1. What is installed, what the command sees, and the launchctl stand-in's behaviour.
cat >"$work/inside.sh" <<INSIDE
set -u
readlink /proc/self/ns/mnt > "$work/namespace"
plist=/Library/LaunchDaemons/$label.plist
{
  echo "program=\$(sed -n '/<key>Program</{n;p}' \$plist | sed 's/[[:space:]]*<[/]*string>//g')"
  echo "machservice=\$(grep -c '<key>$label</key>' \$plist)"
  cmp -s "$here/standin_daemon.sh" /Library/PrivilegedHelperTools/$label && echo executable=installed
  cmp -s /bin/true /usr/bin/powermetrics && echo sampler=installed
  [ -x /bin/launchctl ] && echo launchctl=installed
  echo "sandbox=\$TESSARY_SANDBOX"
  grep -q 'stand-in daemon up' /run/tessary-sandbox/daemon.log && echo daemon-log=readable
  for arguments in "" "bootout" "bootout system/" "bootout user/$label" "bootout system/$label extra" \
                   "kickstart system/$label" "bootout system/../etc"; do
    /bin/launchctl \$arguments 2>/dev/null; echo "usage[\$arguments]=\$?"
  done
  # Where systemd runs, the unit is disabled, then stopped (a recording systemctl stands in).
  mkdir -p /run/systemd/system "$work/bin"
  printf '#!/bin/sh\necho "\$*" >> "$work/systemctl"\n' > "$work/bin/systemctl"
  chmod +x "$work/bin/systemctl"
  PATH="$work/bin:\$PATH" /bin/launchctl bootout system/$label; echo "systemd-bootout=\$?"
  echo "systemctl=\$(paste -sd';' "$work/systemctl")"
  rmdir /run/systemd/system
  # A caller who may not signal the job: a failure, and the job stays loaded and running.
  setpriv --reuid=nobody --regid=nogroup --clear-groups /bin/launchctl bootout system/$label 2>/dev/null
  echo "refused-bootout=\$?"
  [ -s /run/tessary-launchctl/$label.job ] && kill -0 \$(cat /run/tessary-sandbox/daemon.pid) && echo job-kept
  /bin/launchctl bootout system/$label; echo "bootout=\$?"
  pid=\$(cat /run/tessary-sandbox/daemon.pid)
  while kill -0 \$pid 2>/dev/null; do sleep 0.1; done
  while [ ! -s /run/tessary-sandbox/daemon.status ]; do sleep 0.1; done
  echo "daemon-status=\$(cat /run/tessary-sandbox/daemon.status)"
  /bin/launchctl bootout system/$label 2>/dev/null; echo "second-bootout=\$?"
  echo "invocations=\$(wc -l < /run/tessary-launchctl/invocations)"
  echo "last=\$(tail -n 1 /run/tessary-launchctl/invocations | cut -f2-)"
} > "$work/report"
INSIDE
"${sandbox[@]}" -- /bin/sh "$work/inside.sh"
expect_eq "$?" 0 "a sandbox run that succeeds"
expected_report="program=/Library/PrivilegedHelperTools/$label
machservice=1
executable=installed
sampler=installed
launchctl=installed
sandbox=/run/tessary-sandbox
daemon-log=readable
usage[]=2
usage[bootout]=2
usage[bootout system/]=2
usage[bootout user/$label]=2
usage[bootout system/$label extra]=2
usage[kickstart system/$label]=2
usage[bootout system/../etc]=2
systemd-bootout=0
systemctl=disable --now --no-block --quiet $label.service
refused-bootout=1
job-kept
bootout=0
daemon-status=0
second-bootout=3
invocations=10
last=bootout	system/$label"
expect_eq "$(cat "$work/report" 2>/dev/null)" "$expected_report" "what the command saw inside"
expect_no_trace "after a normal end" "$(cat "$work/namespace" 2>/dev/null)"

# 2. A failing command: its status is the sandbox's, and nothing is left.
rm -f "$work/namespace"
"${sandbox[@]}" -- /bin/sh -c "readlink /proc/self/ns/mnt > $work/namespace; exit 7" 2>/dev/null
expect_eq "$?" 7 "the status of a failing command"
expect_no_trace "after a failing command" "$(cat "$work/namespace" 2>/dev/null)"

# Starts a sandbox whose command is $2 (after it has noted its namespace), sends the sandbox
# signal $1 once the command runs, and sets `status` to how the sandbox ended.
signal_sandbox() {
  rm -f "$work/namespace"
  "${sandbox[@]}" -- /bin/sh -c "readlink /proc/self/ns/mnt > $work/namespace; $2" 2>/dev/null &
  local sandbox_pid=$!
  for _ in $(seq 200); do [[ -s $work/namespace ]] && break; sleep 0.1; done
  kill "-$1" "$sandbox_pid"
  wait "$sandbox_pid" 2>/dev/null
  status=$?
}

# 3. An interrupt while the command runs: the sandbox ends with 128+15 and leaves nothing; the
# command's own child, started in the background, is ended too.
signal_sandbox TERM "sleep 1000 & sleep 1000"
expect_eq "$status" 143 "the status after SIGTERM"
expect_no_trace "after an interrupt" "$(cat "$work/namespace" 2>/dev/null)"

# 3b. A SIGKILL skips the teardown, yet the daemon and the command (which started no
# children of its own) end with it, and with them the namespace and its mounts.
signal_sandbox KILL "exec sleep 1000"
namespace=$(cat "$work/namespace" 2>/dev/null)
# The parent-death signals take a moment to reach everyone.
for _ in $(seq 50); do
  stat -L -c %i /proc/[0-9]*/ns/mnt 2>/dev/null | grep -qx "${namespace//[^0-9]/}" || break
  sleep 0.1
done
expect_no_trace "after a SIGKILL" "$namespace"

# 4. A daemon that ends before it answers is reported, and the command does not run.
printf '#!/bin/sh\necho broken >&2\nexit 4\n' >"$work/broken-daemon"
chmod +x "$work/broken-daemon"
output=$("$repository/scripts/sandbox" --daemon "$work/broken-daemon" --sampler /bin/true --launchctl "$launchctl" \
         --probe false -- touch "$work/ran" 2>&1)
expect_eq "$?" 1 "the status when the daemon ends at once"
[[ $output == *"the daemon ended before it answered (status 4)"* && $output == *broken* ]] ||
  fail "the report of a daemon that ended at once: $output"
[[ -e $work/ran ]] && fail "the command ran without a daemon"

# 5. Refusals: not root; a missing input.
output=$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$repository/scripts/sandbox" -- true 2>&1)
expect_eq "$?" 77 "the status when not root"
[[ $output == *"must run as root"* ]] || fail "the refusal when not root: $output"
output=$("$repository/scripts/sandbox" --daemon /nonexistent/daemon -- true 2>&1)
expect_eq "$?" 77 "the status without a daemon"
[[ $output == *"no executable daemon at /nonexistent/daemon"* ]] || fail "the refusal without a daemon: $output"

((failures == 0)) && echo "sandbox: all checks passed"
exit $((failures != 0))
