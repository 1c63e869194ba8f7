#!/usr/bin/env bash
# The development package as an app developer uses it: inside the sandbox, with both packages
# installed and nothing of the source tree on the compiler's paths, the C, C++ and Python
# examples shipped in libtessary-client-dev are built with pkg-config and find_package alone,
# signed with the installed tessary-sign and installed setgid tessary-client; each prints the
# five busiest processes with their owners. Unsigned and not setgid, the same programs get
# the library's "not admitted" error.
#   sdk_test.sh <repository> <helper.deb> <dev.deb> <signing dir (team.key, team.pem)>
set -uo pipefail
[[ $(id -u) -eq 0 ]] || { echo "SKIP: installing packages in the sandbox needs root" >&2; exit 77; }
repository=$1
helper_deb=$2
dev_deb=$3
signing=$4
for tool in cc c++ cmake pkg-config python3-config; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/tessary-sdk-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
install -m 0600 "$signing/team.key" "$work/team.key"
install -m 0644 "$signing/team.pem" "$work/team.pem"

cat >"$work/inside.sh" <<'INSIDE'
set -u
keys=$1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
examples=/usr/share/doc/libtessary-client-dev/examples
identifier=$(pkg-config --variable=client_identifier tessary-client)
group=$(pkg-config --variable=client_group tessary-client)
[ -n "$identifier" ] && [ "$group" = tessary-client ] || fail "pkg-config variables: [$identifier] [$group]"
# /run is a tmpfs here: the gate admits no executable on the overlay.
build=/run/sdk-build
apps=/run/sdk-apps
install -d -m 0755 "$build" "$apps"
cp -r "$examples/." "$build/"
cd "$build" || exit 1

# C, with pkg-config.
cc -std=c11 -Wall -Wextra -Werror -pedantic c/top_processes.c $(pkg-config --cflags --libs tessary-client) \
   -o top-c 2>/run/c.log || fail "C example: $(cat /run/c.log)"
# C++, with find_package; signed by its own build through tessary_client_sign.
{ cmake -S cpp -B build-cpp -DTEAM_KEY="$keys/team.key" -DTEAM_CERT="$keys/team.pem" &&
  cmake --build build-cpp; } >/run/cpp.log 2>&1 || fail "C++ example: $(tail -20 /run/cpp.log)"
# Python: the script installed root-owned, run by the signed launcher.
install -m 0644 python/top_processes.py "$apps/top_processes.py"
home=$(/usr/bin/python3 -c 'import sys; print(sys.prefix)')
cc -DSCRIPT="\"$apps/top_processes.py\"" -DPYTHON_HOME="\"$home\"" python/launcher.c \
   $(pkg-config --cflags --libs python3-embed) -o top-python 2>/run/py.log || fail "Python launcher: $(cat /run/py.log)"

# Unsigned and not setgid: the library's own error, exit 1.
for program in ./top-c "/usr/bin/python3 python/top_processes.py"; do
  as_nobody $program >/run/out 2>/run/err
  status=$?
  [ $status -eq 1 ] && grep -q "top_processes: not admitted by the service" /run/err ||
    fail "unsigned $program: status $status, [$(cat /run/err)]"
done

cp top-c top-c.unsigned
for program in top-c top-python; do
  tessary-sign sign --key "$keys/team.key" --cert "$keys/team.pem" --identifier "$identifier" "$program" >/dev/null ||
    fail "signing $program"
done
cp build-cpp/top_processes top-cpp
tessary-sign show top-cpp | grep -q "identifier=$identifier" || fail "the C++ build did not sign itself"
for program in top-c top-cpp top-python; do
  install -o root -g "$group" -m 2755 "$program" "$apps/$program"
done
# Signed but not setgid: still not admitted.
install -m 0755 top-c "$apps/top-c-plain"
as_nobody "$apps/top-c-plain" >/dev/null 2>/run/err
grep -q "not admitted by the service" /run/err || fail "a signed copy without setgid: [$(cat /run/err)]"

# A busy process of a system account, which every user may see: among the five, unless this
# machine is busy with more than five such processes of its own. Its name holds an escape
# sequence and a newline, which the examples must not pass to the terminal.
hostile="/run/$(printf 'busy\033[2J\nc')"
cp /bin/sh "$hostile"
nice -n -19 setpriv --reuid=daemon --regid=daemon --clear-groups "$hostile" -c 'while :; do :; done' &
busy=$!
sleep 0.5
for program in top-c top-cpp top-python; do
  as_nobody "$apps/$program" >/run/out 2>/run/err || { fail "$program: $(cat /run/err)"; continue; }
  echo "== $program (as nobody)"
  cat /run/out
  [ "$(wc -l </run/out)" -eq 6 ] || fail "$program printed $(wc -l </run/out) lines, not a header and five"
  head -n 1 /run/out | grep -q "PID *USER *CPU% *FOOTPRINT *NAME" || fail "$program: header [$(head -n 1 /run/out)]"
  if tr -d '\n' </run/out | LC_ALL=C grep -q '[[:cntrl:]]'; then fail "$program wrote a control character"; fi
  awk -v pid=$busy '$1 == pid && $2 != "daemon"' /run/out | grep -q . &&
    fail "$program: the busy process $busy is not shown as daemon's"
  busy_cpu=$(awk -v pid=$busy '$1 == pid { print int($3) }' /run/out)
  [ -n "$busy_cpu" ] || [ "$(awk 'NR > 1 && $3 >= 90' /run/out | wc -l)" -eq 5 ] ||
    fail "$program: the busy process $busy is not among the five"
  # Every owner is an account of this machine (a name, where the passwd database has one);
  # "?" only for a process that ended between the snapshot and the owner's lookup.
  awk 'NR > 1 { print $1, $2 }' /run/out >/run/owners
  while read -r pid owner; do
    [ "$owner" = "?" ] && [ ! -d "/proc/$pid" ] && continue
    getent passwd "$owner" >/dev/null || fail "$program: owner [$owner] of $pid is no account"
  done </run/owners
done
# The caller's PATH must not choose the launcher's interpreter: a "python3" of the caller's
# with a pyvenv.cfg beside it would make site run the .pth files of a folder the caller owns,
# inside the admitted process.
planted=$(as_nobody mktemp -d /tmp/tessary-planted.XXXXXX)
version=$(/usr/bin/python3 -c 'import sys; print("python%d.%d" % sys.version_info[:2])')
as_nobody sh -c "mkdir -p '$planted/bin' '$planted/lib/$version/site-packages' &&
  cp /bin/true '$planted/bin/python3' && echo 'include-system-site-packages = false' >'$planted/bin/pyvenv.cfg' &&
  echo \"import os; open('$planted/ran', 'w')\" >'$planted/lib/$version/site-packages/planted.pth'"
as_nobody env PATH="$planted/bin:/usr/bin:/bin" "$apps/top-python" >/run/out 2>/run/err ||
  fail "top-python with a planted PATH: $(cat /run/err)"
[ ! -e "$planted/ran" ] || fail "top-python ran a .pth file of the caller's, chosen by PATH"
rm -rf "$planted"
kill $busy
exit $((failures > 0))
INSIDE

"$repository/scripts/sandbox" --deb "$helper_deb" --deb "$dev_deb" --bind "$work" -- /bin/sh "$work/inside.sh" "$work"
status=$?
((status == 0)) && echo "sdk: the C, C++ and Python examples built from the installed packages and were admitted"
exit "$status"
