#!/usr/bin/env bash
# The C API's ABI against the stored dump (libtessary-client.abi beside this script): abidiff
# must find no change. A deliberate change is a new dump (cmake --build <build> --target
# tessary-abi-dump) and, if it is not compatible, a new soname. Also: abidiff sees a changed
# record in the dump, and the package's symbols file names exactly the exported functions.
#   abi_test.sh <abidiff> <library> <headers> <stored dump> <symbols file>
set -uo pipefail
abidiff=$1 library=$2 headers=$3 stored=$4 symbols=$5
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
work=$(mktemp -d /tmp/tessary-abi-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$abidiff" --headers-dir2 "$headers" --drop-private-types "$stored" "$library" >"$work/report" 2>&1
status=$?
if ((status != 0)); then
  sed 's/^/  /' "$work/report" >&2
  fail "the C API's ABI differs from the stored dump (abidiff status $status); if that is meant, regenerate it with the target tessary-abi-dump"
fi

# The check itself: the first two fields of a record swapped in the dump are seen.
sed "/<class-decl name='tessary_process'/,/<\\/class-decl>/{s/offset-in-bits='0'/offset-in-bits='X'/;s/offset-in-bits='32'/offset-in-bits='0'/;s/offset-in-bits='X'/offset-in-bits='32'/}" \
  "$stored" >"$work/changed.abi"
cmp -s "$stored" "$work/changed.abi" && fail "the stored dump has no tessary_process record to change"
"$abidiff" --headers-dir2 "$headers" --drop-private-types "$work/changed.abi" "$library" >"$work/changed" 2>&1
changed_status=$?
grep -q "'int32_t pid' offset changed" "$work/changed" && ((changed_status != 0)) ||
  fail "abidiff did not see two fields of tessary_process swap (status $changed_status): $(cat "$work/changed")"

exported=$(nm -D --defined-only "$library" | awk '$3 ~ /^tessary_/ { sub(/@.*/, "", $3); print $3 }' | sort)
listed=$(awk '/^ tessary_/ { sub(/@.*/, "", $1); print $1 }' "$symbols" | sort)
[[ $exported == "$listed" ]] || fail "the symbols file and the library differ: $(diff <(echo "$listed") <(echo "$exported") | grep '^[<>]')"

((failures == 0)) && echo "abi: $(echo "$exported" | wc -l) functions as stored; a changed record is seen"
exit $((failures > 0))
