#!/usr/bin/env bash
# Run by the sandbox as its command: a local user (nobody) attacks the gate of the installed
# daemon. None of the attacks gets a reply, and the daemon goes on serving the user's honest
# client; an administrator's uninstall still works (last).
#   attacks_test.sh <attacks.py> <preload_probe.so> <tessary-exporter>
set -u
scratch=/run/tessary-e2e
mkdir -p "$scratch" && chmod 1777 "$scratch"
install -m 0644 "$1" "$scratch/attacks.py"
install -m 0644 "$2" "$scratch/preload_probe.so"
# The exporter as the package installs it (root-owned, setgid to the client group), on the
# sandbox's /run, a tmpfs: the gate admits no executable on the overlay.
clients=/run/tessary-e2e-clients
install -d -m 0755 "$clients"
install -o 0 -g tessary-client -m 2755 "$3" "$clients/tessary-exporter"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
# A user whose real gid is the client group: the group must have no members, and if it had,
# the setgid exec would change nothing and the gate's secure-execution check refuses.
as_member() { setpriv --reuid=nobody --regid=tessary-client --clear-groups "$@"; }
attack() { as_nobody env ATTACK_SCRATCH="$scratch" /usr/bin/python3 "$scratch/attacks.py" "$@"; }
expect() {  # expect <output> <key=value>...
  local output=$1
  shift
  for pair in "$@"; do
    grep -qx "$pair" <<<"$output" || fail "expected $pair in: $(tr '\n' ' ' <<<"$output")"
  done
}
serving() {
  [ "$(as_nobody /usr/bin/tessary version 2>&1)" = 7 ] || fail "$1: the daemon does not serve nobody's client"
}

serving "at the start"

out=$(attack relay)
echo "relay: $(tr '\n' ' ' <<<"$out")"
expect "$out" relay-bytes=0 relay-state=closed
serving "after the relay"

out=$(attack preconnected)
echo "preconnected: $(tr '\n' ' ' <<<"$out")"
expect "$out" client-output=7 inherited-bytes=0 inherited-state=closed
serving "after the socket connected before the exec"

out=$(attack trace)
echo "trace: $(tr '\n' ' ' <<<"$out")"
expect "$out" ptrace=EPERM mem=EACCES stolen-descriptors=0 client-status=0
serving "after the tracing"

out=$(attack loader)
echo "loader: $(tr '\n' ' ' <<<"$out")"
expect "$out" library-ran=no client-output=7
out=$(as_member env ATTACK_SCRATCH="$scratch" /usr/bin/python3 "$scratch/attacks.py" loader)
echo "loader as a member of the client group: $(tr '\n' ' ' <<<"$out")"
expect "$out" library-ran=yes client-status=1 "client-output=tessary: not admitted by the service"
serving "after the loader"

out=$(attack exporter-socket "$clients/tessary-exporter")
echo "exporter pointed elsewhere: $(tr '\n' ' ' <<<"$out")"
expect "$out" environment-served=yes environment-fake-connections=0 option-fake-connections=0
serving "after the exporter"

label=K3XV8R1TQ9.tessary.helper
out=$(as_nobody /usr/bin/tessary uninstall 2>/run/uninstall.err)
status=$?
echo "uninstall as nobody: $out, status $status: $(head -n 1 /run/uninstall.err)"
[ "$out" = false ] || fail "nobody's uninstall answered $out"
[ $status -eq 1 ] && grep -q "declined to uninstall itself" /run/uninstall.err ||
  fail "nobody's refused uninstall: status $status, stderr [$(cat /run/uninstall.err)]"
[ -e /Library/LaunchDaemons/$label.plist ] && [ -e /Library/PrivilegedHelperTools/$label ] ||
  fail "nobody's uninstall removed a file"
serving "after nobody's uninstall"

out=$(setpriv --reuid=nobody --regid=nogroup --groups=sudo /usr/bin/tessary uninstall 2>&1)
echo "uninstall as nobody in the group sudo: $out"
[ "$out" = true ] || fail "an administrator's uninstall answered $out"
[ ! -e /Library/LaunchDaemons/$label.plist ] && [ ! -e /Library/PrivilegedHelperTools/$label ] ||
  fail "an administrator's uninstall left a file"

echo "attacks: $failures failures"
[ "$failures" -eq 0 ]
