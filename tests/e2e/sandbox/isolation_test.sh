#!/usr/bin/env bash
# Run by the sandbox as its command: two ordinary users against the installed daemon. Each
# user's counters, energy and energyFrequent replies show that user's own processes and never
# the other's; then the same with /proc mounted hidepid=invisible, where the users cannot see
# each other's processes in /proc either.
set -uo pipefail
cli=/usr/bin/tessary
victim=2201 attacker=2202
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
say() { echo "isolation: $*"; }

# Ordinary users of the sandbox (its /etc is the overlay's: the host's accounts stay as they are).
for pair in "$victim:tessary-victim" "$attacker:tessary-attacker"; do
  uid=${pair%%:*} name=${pair#*:}
  getent passwd "$uid" >/dev/null || useradd --uid "$uid" --user-group --no-create-home \
    --home-dir /nonexistent --shell /usr/sbin/nologin "$name" ||
    { echo "SKIP: cannot add the user $name"; exit 77; }
done
as() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; }

# One marked process of each user, by a name of its own.
work=/run/tessary-isolation
install -d -m 0755 "$work"
install -m 0755 /usr/bin/yes "$work/isovictimspin"
install -m 0755 /usr/bin/yes "$work/isoattackspin"
# setpriv itself, not a shell function, so that $! is the process that becomes the spinner.
setpriv --reuid="$victim" --regid="$victim" --clear-groups "$work/isovictimspin" >/dev/null &
victim_pid=$!
setpriv --reuid="$attacker" --regid="$attacker" --clear-groups "$work/isoattackspin" >/dev/null &
attacker_pid=$!
cleanup() { kill "$victim_pid" "$attacker_pid" 2>/dev/null; }
trap cleanup EXIT
for _ in $(seq 50); do
  [[ $(stat -c %u "/proc/$victim_pid" 2>/dev/null) == "$victim" &&
     $(stat -c %u "/proc/$attacker_pid" 2>/dev/null) == "$attacker" ]] && break
  sleep 0.1
done

# Whether a JSON reply lists process $2: counters rows name it "pid", energy readings "id".
lists() { grep -qE "\"(pid|id)\":$2[,}]" <<<"$1"; }
# Each user's counters reply: its own process in it, the other's not.
check_counters() {  # <what> <uid> <own pid> <other pid>
  local out
  out=$(as "$2" "$cli" counters --json 2>&1) || { fail "$1: counters as $2 failed: $out"; return; }
  lists "$out" "$3" || fail "$1: user $2 does not see its own process $3 in counters"
  lists "$out" "$4" && fail "$1: user $2 sees the other user's process $4 in counters"
}
# The first energy request starts the sampler; frequent ones make it sample every 5 to 6 s.
# Waits for a report that holds the own process, then checks both request kinds.
check_energy() {  # <what> <uid> <own pid> <other pid>
  local out="" kind
  for _ in $(seq 40); do
    out=$(as "$2" "$cli" energy --frequent 2>/dev/null)
    lists "$out" "$3" && break
    sleep 0.5
  done
  lists "$out" "$3" || fail "$1: user $2 does not see its own process $3 in energyFrequent: ${out:0:200}"
  lists "$out" "$4" && fail "$1: user $2 sees the other user's process $4 in energyFrequent"
  for kind in energy "energy --frequent"; do
    out=$(as "$2" "$cli" $kind 2>/dev/null)
    lists "$out" "$4" && fail "$1: user $2 sees the other user's process $4 in $kind"
  done
  # Root's view is what the rule gives any user: neither ordinary user's live process.
  out=$("$cli" energy 2>/dev/null)
  lists "$out" "$3" && fail "$1: root sees user $2's process $3 in energy"
}
check_all() {
  check_counters "$1" "$victim" "$victim_pid" "$attacker_pid"
  check_counters "$1" "$attacker" "$attacker_pid" "$victim_pid"
  check_energy "$1" "$victim" "$victim_pid" "$attacker_pid"
  check_energy "$1" "$attacker" "$attacker_pid" "$victim_pid"
  say "$1: checked"
}

check_all "with the shared /proc"

# A proc instance of its own with hidepid=invisible over the sandbox's /proc. The daemon keeps
# the descriptors it opened on the old one and, being root, sees every process through both.
if mount -t proc -o hidepid=invisible proc /proc 2>/dev/null; then
  if as "$victim" test -e "/proc/$attacker_pid"; then
    fail "hidepid=invisible: the victim still sees the attacker's /proc/$attacker_pid"
  fi
  check_all "with /proc hidepid=invisible"
  umount -l /proc
else
  say "hidepid=invisible: skipped, this sandbox cannot mount a proc instance of its own"
fi

say "$failures failures"
[ "$failures" -eq 0 ]
