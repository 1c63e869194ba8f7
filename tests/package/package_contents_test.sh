#!/usr/bin/env bash
# The built packages as files: what they hold and with which modes, their control fields and
# maintainer scripts, and lintian, whose every override must carry its reason.
#   package_contents_test.sh <package.deb> <dev package.deb> <client>...
set -uo pipefail
deb=$1
dev_deb=$2
shift 2
clients=("$@")
arch_lib=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
label=K3XV8R1TQ9.tessary.helper
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
[[ -f $deb && -f $dev_deb ]] || { echo "FAIL: no package at $deb or $dev_deb" >&2; exit 1; }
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
  [$arch_lib/libtessary-client.so.1.0.0]="-rw-r--r-- root/root"
  [$arch_lib/libtessary-client.so.1]="lrwxrwxrwx root/root"
  [/usr/share/tessary/tessary-rules.yml]="-rw-r--r-- root/root"
  [/usr/share/tessary/tessary-dashboard.json]="-rw-r--r-- root/root"
)
# The clients ship plain 0755: the postinst gives them their group (made on the machine).
for client in "${clients[@]}"; do
  expected[/usr/bin/$client]="-rwxr-xr-x root/root"
  expected[/usr/share/man/man1/$client.1.gz]="-rw-r--r-- root/root"
  expected[/usr/share/bash-completion/completions/$client]="-rw-r--r-- root/root"
done
# The exporter comes with its unit and its operator's guide.
if [[ " ${clients[*]} " == *" tessary-exporter "* ]]; then
  expected[/lib/systemd/system/tessary-exporter.service]="-rw-r--r-- root/root"
  expected[/usr/share/doc/tessary-helper/exporter-unit.md]="-rw-r--r-- root/root"
fi
for path in "${!expected[@]}"; do
  line=$(awk -v p="$path" '$3 == p { print $1, $2 }' "$work/listing")
  [[ $line == "${expected[$path]}" ]] || fail "$path: expected [${expected[$path]}], got [${line:-absent}]"
done
while read -r mode owner path; do
  [[ $owner == root/root ]] || fail "$path is owned by $owner"
  [[ $mode == l* || (${mode:5:1} != w && ${mode:8:1} != w) ]] || fail "$path is group- or other-writable ($mode)"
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
# The dashboards as installed: the rules load in Prometheus, the dashboard is JSON.
shared=$work/root/usr/share/tessary
if command -v promtool >/dev/null; then
  promtool check rules "$shared/tessary-rules.yml" >/dev/null 2>&1 || fail "the installed rules do not pass promtool check rules"
fi
jq -e '.templating.list[] | select(.type == "datasource")' "$shared/tessary-dashboard.json" >/dev/null 2>&1 ||
  fail "the installed dashboard is no dashboard with a data source variable"

# 2. Control fields and maintainer scripts.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == tessary-helper ]] || fail "Package is [$(field Package)]"
[[ $(field Depends) == *adduser* && $(field Depends) == *init-system-helpers* ]] ||
  fail "Depends lacks adduser or init-system-helpers: $(field Depends)"
[[ $(field Depends) == *libssl3* ]] || fail "Depends lacks the shared libraries (dpkg-shlibdeps): $(field Depends)"
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
  [[ -x $work/control/$script ]] || { fail "no executable $script"; continue; }
  sh -n "$work/control/$script" || fail "$script does not parse"
  grep -q '@[A-Z_]*@' "$work/control/$script" && fail "$script has an unreplaced @VARIABLE@"
done
grep -q "dpkg-statoverride --update --add root tessary-client 2755 /usr/bin/tessary" <(sed 's/"\$group"/tessary-client/; s/"\$client"/\/usr\/bin\/tessary/' "$work/control/postinst") ||
  fail "postinst does not set the client's mode through dpkg-statoverride"

# The library: its soname, only the C API exported, and what an app's package learns from it.
readelf -d "$work/root$arch_lib/libtessary-client.so.1.0.0" | grep -q 'SONAME.*\[libtessary-client.so.1\]' ||
  fail "libtessary-client has no soname libtessary-client.so.1"
exported=$(nm -D --defined-only "$work/root$arch_lib/libtessary-client.so.1.0.0" | awk '$3 !~ /^tessary_/ && $3 !~ /^TESSARY_CLIENT_/')
[[ -z $exported ]] || fail "the library exports more than tessary_*: $exported"
[[ $(dpkg-deb -I "$deb" shlibs) == "libtessary-client 1 tessary-helper (>= 7.0)" ]] ||
  fail "shlibs is [$(dpkg-deb -I "$deb" shlibs)]"
[[ $(dpkg-deb -I "$deb" triggers) == "activate-noawait ldconfig" ]] || fail "no ldconfig trigger"

# The development package: the headers, the link name, pkg-config and CMake files, the signing
# tool and its page, the guide and the examples; nothing setgid; this version of the service.
dpkg-deb -c "$dev_deb" | awk '{ sub(/^\.\//, "/", $6); print $1, $2, $6 }' >"$work/dev-listing"
for path in /usr/include/tessary/client.h /usr/include/tessary/client.hpp "$arch_lib/libtessary-client.so" \
            "$arch_lib/pkgconfig/tessary-client.pc" "$arch_lib/cmake/TessaryClient/TessaryClientConfig.cmake" \
            "$arch_lib/cmake/TessaryClient/TessaryClientConfigVersion.cmake" /usr/bin/tessary-sign \
            /usr/share/man/man1/tessary-sign.1.gz /usr/share/doc/libtessary-client-dev/copyright \
            /usr/share/doc/libtessary-client-dev/app-developer-guide.md \
            /usr/share/doc/libtessary-client-dev/examples/c/top_processes.c \
            /usr/share/doc/libtessary-client-dev/examples/cpp/top_processes.cpp \
            /usr/share/doc/libtessary-client-dev/examples/python/top_processes.py; do
  awk -v p="$path" '$3 == p' "$work/dev-listing" | grep -q . || fail "the dev package lacks $path"
done
while read -r mode owner path; do
  [[ $owner == root/root && $mode != *s* && ($mode == l* || (${mode:5:1} != w && ${mode:8:1} != w)) ]] ||
    fail "dev package: $path is $mode $owner"
done <"$work/dev-listing"
[[ $(dpkg-deb -f "$dev_deb" Package) == libtessary-client-dev ]] || fail "dev Package is [$(dpkg-deb -f "$dev_deb" Package)]"
[[ $(dpkg-deb -f "$dev_deb" Depends) == *"tessary-helper (= 7.0)"* ]] ||
  fail "the dev package does not depend on this version of the service: $(dpkg-deb -f "$dev_deb" Depends)"

# 3. lintian: nothing at warning or error level, and every override used and explained by the
# comment right above its group of overrides.
# (--show-overrides would list the overridden tags too, but makes this lintian exit with 2.)
lintian --fail-on error,warning --pedantic --display-info "$deb" "$dev_deb" >"$work/lintian" 2>&1
lintian_status=$?
grep -v -e '^N: ' -e 'running with root privileges' "$work/lintian" | sed 's/^/  lintian: /'
((lintian_status == 0)) || fail "lintian exited with $lintian_status (errors or warnings above)"
grep -qE '(unused|mismatched)-override' "$work/lintian" && fail "an override matches nothing"
overrides=$work/root/usr/share/lintian/overrides/tessary-helper
unexplained=$(awk 'NF == 0 { reason = 0; next } /^#/ { reason = 1; next } !reason' "$overrides")
[[ -z $unexplained ]] || fail "overrides without a comment giving the reason above them: $unexplained"

((failures == 0)) && echo "package contents: all checks passed (both packages)"
exit $((failures > 0))
