#!/usr/bin/env bash
# The package installed with dpkg inside the sandbox (an overlay of this machine's root that
# vanishes afterwards), its daemon started from the installed path with only the unit's
# capabilities: the maintainer scripts' effects, the installed client answered, the service's
# own uninstall, a reinstall, and removal and purge leaving nothing of the package.
#   installed_test.sh <repository> <package.deb>
set -uo pipefail
[[ $(id -u) -eq 0 ]] || { echo "SKIP: installing a package in the sandbox needs root" >&2; exit 77; }
repository=$1
deb=$2
label=K3XV8R1TQ9.tessary.helper
work=$(mktemp -d /tmp/tessary-installed-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

# The daemon gets exactly the capabilities that the packaged unit leaves it.
unit_capabilities=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./lib/systemd/system/$label.service" |
                    sed -n 's/^CapabilityBoundingSet=//p' | tr 'A-Z' 'a-z' | sed 's/cap_//g; s/ /,/g')
[[ -n $unit_capabilities ]] || { echo "FAIL: the packaged unit has no CapabilityBoundingSet" >&2; exit 1; }

cat >"$work/inside.sh" <<'INSIDE'
set -u
label=K3XV8R1TQ9.tessary.helper
daemon=/Library/PrivilegedHelperTools/$label
plist=/Library/LaunchDaemons/$label.plist
unit=/lib/systemd/system/$label.service
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
dpkg-query -L tessary-helper | sort >/run/files

# 1. What the maintainer scripts did.
group=$(getent group tessary-client) || fail "no group tessary-client"
gid=$(echo "$group" | cut -d: -f3)
[ "${gid:-99999}" -lt 1000 ] || fail "tessary-client is not a system group: $group"
[ -z "$(echo "$group" | cut -d: -f4)" ] || fail "tessary-client has members: $group"
[ "$(dpkg-statoverride --list /usr/bin/tessary)" = "root tessary-client 2755 /usr/bin/tessary" ] ||
  fail "statoverride: [$(dpkg-statoverride --list /usr/bin/tessary)]"
[ "$(stat -c '%a %U:%G' /usr/bin/tessary)" = "2755 root:tessary-client" ] || fail "client: $(stat -c '%a %U:%G' /usr/bin/tessary)"
[ "$(stat -c '%a %U:%G' "$daemon")" = "755 root:root" ] || fail "daemon: $(stat -c '%a %U:%G' "$daemon")"
while read -r path; do
  [ -e "$path" ] || { fail "$path is listed but missing"; continue; }
  [ -L "$path" ] && continue
  mode=$(stat -c %a "$path")
  case $mode in *[2367]? | *[2367]) fail "$path is group- or other-writable ($mode)" ;; esac
done </run/files
[ "$(readlink /etc/systemd/system/multi-user.target.wants/$label.service)" = "$unit" ] ||
  fail "the service is not enabled"
systemd-analyze verify "$label.service" tessary-exporter.service >/run/verify 2>&1 ||
  fail "systemd-analyze verify: $(cat /run/verify)"
[ -s /run/verify ] && fail "systemd-analyze verify has remarks: $(cat /run/verify)"
# The exporter's unit stays disabled; its user is a system user of its own group, not in the
# client group (it gets that only from the exporter's setgid bit).
[ -e /etc/systemd/system/multi-user.target.wants/tessary-exporter.service ] && fail "the exporter is enabled"
exporter=$(getent passwd tessary-exporter) || fail "no user tessary-exporter"
[ "$(echo "$exporter" | cut -d: -f3)" -lt 1000 ] || fail "tessary-exporter is not a system user: $exporter"
[ "$(id -gn tessary-exporter)" = tessary-exporter ] || fail "tessary-exporter's group: $(id -gn tessary-exporter)"
id -Gn tessary-exporter | grep -qw tessary-client && fail "tessary-exporter is in the client group"

# 2. The installed client, run by a user, is answered by the installed daemon; the counters of
# a process of a system user carry its disk figure (procfs io needs both capabilities).
[ "$(as_nobody /usr/bin/tessary version)" = 7 ] || fail "version through the installed client"
setpriv --reuid=daemon --regid=daemon --clear-groups sleep 30 &
other=$!
sleep 0.3
as_nobody /usr/bin/tessary counters --json >/run/counters.json || fail "counters through the installed client"
grep -q "{\"pid\":$other,[^}]*\"user\":\"daemon\"[^}]*\"disk_bytes_per_second\"" /run/counters.json ||
  fail "no disk figure for a process of another user: $(grep -o "{\"pid\":$other,[^}]*}" /run/counters.json)"
kill "$other"

# 3. The service's own uninstall: a user who is not an administrator gets false and nothing
# goes; for an administrator (a member of sudo) both files go, the unload runs, the daemon ends.
[ "$(as_nobody /usr/bin/tessary uninstall 2>/run/uninstall.err)" = false ] || fail "a user's uninstall did not reply false"
[ -e "$daemon" ] && [ -e "$plist" ] || fail "a user's uninstall removed a file"
[ "$(setpriv --reuid=nobody --regid=nogroup --groups=sudo /usr/bin/tessary uninstall)" = true ] ||
  fail "an administrator's uninstall did not reply true"
[ ! -e "$daemon" ] && [ ! -e "$plist" ] || fail "uninstall left $(ls "$daemon" "$plist" 2>/dev/null)"
pid=$(cat /run/tessary-sandbox/daemon.pid)
tries=0
while kill -0 "$pid" 2>/dev/null && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
kill -0 "$pid" 2>/dev/null && fail "the daemon still runs after the unload"
grep -q "	bootout	system/$label$" /run/tessary-launchctl/invocations 2>/dev/null || fail "launchctl bootout was not run"
# The package itself stays installed, with the unit guarded by the missing executable.
[ -f "$unit" ] && [ -x /usr/bin/tessary ] || fail "uninstall removed more than its two files"

# 4. Reinstalling brings both files back, keeping the group and the clients' mode.
while read -r bind; do umount "$bind"; done </run/tessary-sandbox/client-binds
dpkg -i /run/package.deb >/run/reinstall.log 2>&1 || fail "reinstall: $(cat /run/reinstall.log)"
[ -x "$daemon" ] && [ -f "$plist" ] || fail "reinstall did not bring the files back"
[ "$(getent group tessary-client | cut -d: -f3)" = "$gid" ] || fail "reinstall changed the group"
[ "$(stat -c '%a %U:%G' /usr/bin/tessary)" = "2755 root:tessary-client" ] || fail "reinstall: client $(stat -c '%a %U:%G' /usr/bin/tessary)"

# 5. Removal, then purge: nothing of the package is left.
dpkg -r tessary-helper >/run/remove.log 2>&1 || fail "dpkg -r: $(cat /run/remove.log)"
left=""
while read -r path; do
  # A directory that still holds something (or /bin, a link to one) is shared with others.
  [ -d "$path" ] && [ -n "$(ls -A "$path/")" ] && continue
  if [ -e "$path" ] || [ -L "$path" ]; then left="$left $path"; fi
done </run/files
[ -z "$left" ] || fail "dpkg -r left:$left"
[ -z "$(dpkg-statoverride --list /usr/bin/tessary)" ] || fail "dpkg -r left the mode override"
getent group tessary-client >/dev/null && fail "dpkg -r left the group"
[ -e /Library ] && fail "dpkg -r left /Library"
leftover=$(find /etc/systemd /var/lib/systemd \( -name "*$label*" -o -name "tessary-exporter*" \) 2>/dev/null)
[ -z "$leftover" ] || fail "dpkg -r left $leftover"
[ -e /run/tessary-launchctl ] && fail "dpkg -r left the launchctl stand-in's records: $(ls /run/tessary-launchctl)"
# Only dpkg's own record (with the postrm) stays until purge.
dpkg --purge tessary-helper >/run/purge.log 2>&1 || fail "dpkg --purge: $(cat /run/purge.log)"
status=$(dpkg-query -W -f='${db:Status-Status}' tessary-helper 2>/dev/null)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "dpkg still knows the package: $status"
getent passwd tessary-exporter >/dev/null && fail "purge left the user tessary-exporter"
getent group tessary-exporter >/dev/null && fail "purge left the group tessary-exporter"

# 6. The postinst takes over no group tessary-client but its own: not one outside the system
# range, nor one with a member (listed, or by primary group). Each refusal says why and sets
# no mode; once the group is fit, the configuration goes through.
groupadd --gid 1500 tessary-client
dpkg -i /run/package.deb >/run/foreign.log 2>&1 && fail "installed over the non-system group tessary-client"
grep -q "tessary-helper: the group tessary-client exists already and is not a system group (gid 1500;" /run/foreign.log ||
  fail "no clear refusal of a non-system group: $(cat /run/foreign.log)"
[ -z "$(dpkg-statoverride --list /usr/bin/tessary)" ] || fail "a refused configuration set the client's mode"
groupdel tessary-client
groupadd --system tessary-client
useradd --no-create-home --groups tessary-client tessary-member
dpkg --configure -a >/run/member.log 2>&1 && fail "configured over a group with a member"
grep -q "tessary-helper: the group tessary-client has members (tessary-member)." /run/member.log ||
  fail "no clear refusal of a group with a member: $(cat /run/member.log)"
userdel tessary-member
useradd --no-create-home --gid tessary-client tessary-primary
dpkg --configure -a >/run/primary.log 2>&1 && fail "configured over a group that is a user's primary group"
grep -q "has members (tessary-primary)." /run/primary.log || fail "no clear refusal of a primary group: $(cat /run/primary.log)"
userdel tessary-primary
dpkg --configure -a >/run/configure.log 2>&1 || fail "a fit group was refused: $(cat /run/configure.log)"
[ "$(stat -c '%a %G' /usr/bin/tessary)" = "2755 tessary-client" ] || fail "after the refusals: $(stat -c '%a %G' /usr/bin/tessary)"
dpkg --purge tessary-helper >/dev/null 2>&1 || fail "the last purge"
exit $((failures > 0))
INSIDE

# The package is copied where the command can reinstall it.
"$repository/scripts/sandbox" --deb "$deb" --daemon-caps "$unit_capabilities" -- \
  /bin/sh -c 'cp "$1" /run/package.deb && exec /bin/sh "$2"' sh "$deb" "$work/inside.sh"
status=$?
((status == 0)) && echo "installed package: all checks passed (daemon capabilities: $unit_capabilities)"
exit "$status"
