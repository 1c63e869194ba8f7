#!/usr/bin/env bash
# The built package as a file: what it holds and with which modes, its control fields and
# maintainer scripts, and lintian, whose every override must carry its reason.
#   package_contents_test.sh <package.deb> <client>...
set -uo pipefail
deb=$1
shift
clients=("$@")
label=K3XV8R1TQ9.tessary.helper
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
[[ -f $deb ]] || { echo "FAIL: no package at $deb" >&2; exit 1; }
work=$(mktemp -d /tmp/tessary-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

# 1. Files, owners and modes, as dpkg-deb lists them ("mode owner/group size date time path").
dpkg-deb -c "$deb" | awk '{ sub(/^\.\//, "/", $6); print $1, $2, $6 }' >"$work/listing"
declare -A expected=(
  ["/Library/PrivilegedHelperTools/$label"]="-rwxr-xr-x root/root"
  ["/Library/LaunchDaemons/$label.plist"]="-rw-r--r-- root/root"
  [/bin/launchctl]="-rwxr-xr-x root/root"
  [/usr/bin/powermetrics]="-rwxr-xr-x root/root"
  ["/lib/systemd/system/$label.service"]="-rw-r--r-- root/root"
  [/usr/share/doc/tessary-helper/copyright]="-rw-r--r-- root/root"
  [/usr/share/doc/tessary-helper/changelog.gz]="-rw-r--r-- root/root"
  [/usr/share/lintian/overrides/tessary-helper]="-rw-r--r-- root/root"
)
# The clients ship plain 0755: the postinst gives them their group (made on the machine).
for client in "${clients[@]}"; do
  expected[/usr/bin/$client]="-rwxr-xr-x root/root"
  expected[/usr/share/man/man1/$client.1.gz]="-rw-r--r-- root/root"
done
for path in "${!expected[@]}"; do
  line=$(awk -v p="$path" '$3 == p { print $1, $2 }' "$work/listing")
  [[ $line == "${expected[$path]}" ]] || fail "$path: expected [${expected[$path]}], got [${line:-absent}]"
done
while read -r mode owner path; do
  [[ $owner == root/root ]] || fail "$path is owned by $owner"
  [[ ${mode:5:1} != w && ${mode:8:1} != w ]] || fail "$path is group- or other-writable ($mode)"
  [[ $mode == d* || $mode == l* || -n ${expected[$path]+set} || $path == /usr/share/* ]] ||
    fail "$path: a file outside the expected set"
  [[ $mode != *s* && $mode != *S* ]] || fail "$path carries a setuid or setgid bit in the archive ($mode)"
done <"$work/listing"

# The client in the package is still signed: nothing stripped its appended signature.
dpkg-deb -x "$deb" "$work/root"
for client in "${clients[@]}"; do
  tail -c 29 "$work/root/usr/bin/$client" | grep -q '~Code signature appended v1~' ||
    fail "/usr/bin/$client lost its code signature"
done

# 2. Control fields and maintainer scripts.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == tessary-helper ]] || fail "Package is [$(field Package)]"
[[ $(field Depends) == *adduser* && $(field Depends) == *init-system-helpers* ]] ||
  fail "Depends lacks adduser or init-system-helpers: $(field Depends)"
[[ $(field Depends) == *libssl3* ]] || fail "Depends lacks the shared libraries (dpkg-shlibdeps): $(field Depends)"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || { fail "no executable $script"; continue; }
  sh -n "$work/control/$script" || fail "$script does not parse"
  grep -q '@[A-Z_]*@' "$work/control/$script" && fail "$script has an unreplaced @VARIABLE@"
done
grep -q "dpkg-statoverride --update --add root tessary-client 2755 /usr/bin/tessary" <(sed 's/"\$group"/tessary-client/; s/"\$client"/\/usr\/bin\/tessary/' "$work/control/postinst") ||
  fail "postinst does not set the client's mode through dpkg-statoverride"

# 3. lintian: nothing at warning or error level, and every override used and explained by the
# comment right above its group of overrides.
# (--show-overrides would list the overridden tags too, but makes this lintian exit with 2.)
lintian --fail-on error,warning --pedantic --display-info "$deb" >"$work/lintian" 2>&1
lintian_status=$?
grep -v -e '^N: ' -e 'running with root privileges' "$work/lintian" | sed 's/^/  lintian: /'
((lintian_status == 0)) || fail "lintian exited with $lintian_status (errors or warnings above)"
grep -qE '(unused|mismatched)-override' "$work/lintian" && fail "an override matches nothing"
overrides=$work/root/usr/share/lintian/overrides/tessary-helper
unexplained=$(awk 'NF == 0 { reason = 0; next } /^#/ { reason = 1; next } !reason' "$overrides")
[[ -z $unexplained ]] || fail "overrides without a comment giving the reason above them: $unexplained"

((failures == 0)) && echo "package contents: all checks passed"
exit $((failures > 0))
