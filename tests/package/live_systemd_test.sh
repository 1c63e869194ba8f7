#!/usr/bin/env bash
# The package under a live systemd on a machine whose own init is not systemd: boots a
# minimal Debian 12 (scripts/systemd-root, cached) with systemd 252 as PID 1 of a container
# (systemd-nspawn), installs the package there and runs the operator's checks of
# systemd_test.sh inside, rebooting the container between the service's own uninstall and
# the reinstall, so that "nothing starts it again" covers a boot too.
#
#   live_systemd_test.sh <repository> <package.deb>
#
# Nothing stays on the host: the container's root is a copy on a tmpfs of a private mount
# namespace, which also has its own /run (where nspawn keeps its state); the container runs in
# a PID namespace of this run's own, whose end ends every process in it, nested ones too (the
# container's init, as a namespace's init, would outlive a parent-death signal); and its
# cgroups are made in cgroups of this run's own, removed at the end. A SIGKILL of this script
# ends that namespace through the parent-death signals; the next run removes the empty
# cgroups it left. Skipped, with the reason, where it cannot run.
set -uo pipefail
readonly skip=77
repository=$1
deb=$2
name=tessary-live
say() { echo "live systemd: $*" >&2; }

if [[ ${TESSARY_LIVE_STAGE:-} != inner ]]; then
  # ---- Outer stage: what it needs, the root, and this run's cgroups; then the inner stage
  # in a private mount namespace. The cgroups go once the inner stage has ended.
  [[ $(id -u) -eq 0 ]] || { say "SKIP: needs root (containers, mounts, cgroups)"; exit $skip; }
  [[ -f $deb ]] || { say "no package at $deb"; exit 1; }
  for tool in systemd-nspawn unshare nsenter setpriv; do
    command -v "$tool" >/dev/null ||
      { say "SKIP: $tool is missing (scripts/install-deps installs systemd-container)"; exit $skip; }
  done
  unshare --mount --propagation private true 2>/dev/null ||
    { say "SKIP: mount namespaces are unavailable here"; exit $skip; }
  # The hierarchies nspawn makes the container's cgroups in: on a hybrid machine (this kind)
  # the named systemd one and the unified one, on a pure cgroup2 machine /sys/fs/cgroup.
  candidates=(/sys/fs/cgroup)
  [[ -d /sys/fs/cgroup/systemd || -d /sys/fs/cgroup/unified ]] && candidates=(/sys/fs/cgroup/systemd /sys/fs/cgroup/unified)
  hierarchies=()
  for hierarchy in "${candidates[@]}"; do
    [[ -f $hierarchy/cgroup.procs && -w $hierarchy ]] && hierarchies+=("$hierarchy")
  done
  ((${#hierarchies[@]})) || { say "SKIP: no writable cgroup hierarchy for the container"; exit $skip; }

  # The root: the package's dependencies are installed in it, as apt would have.
  depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[[:space:]]*(.*//; s/|.*//; s/^[[:space:]]*//' | grep -v '^$')
  root=$("$repository/scripts/systemd-root" $depends)
  status=$?
  ((status == 0)) || { ((status == skip)) && say "SKIP: no root to boot (above)"; exit "$status"; }

  # A run's cgroups are named by its pid and that process's start time (field 22 of its
  # stat), so that a pid used again by another process is not taken for the run.
  started() { local stat; stat=$(cat "/proc/$1/stat" 2>/dev/null) || return; set -- ${stat##*) }; echo "${20}"; }
  group=$name.$$.$(started $$)
  # This run's cgroups, and those of earlier runs killed before their end; those of runs
  # still going are left alone.
  remove_cgroups() {
    local hierarchy left pid
    for hierarchy in "${hierarchies[@]}"; do
      for left in "$hierarchy/$name".*.*; do
        [[ -d $left ]] || continue
        pid=${left#"$hierarchy/$name".}
        pid=${pid%%.*}
        [[ ${left##*/} == "$group" || $(started "$pid") != "${left##*.}" ]] || continue
        find "$left" -depth -type d -exec rmdir {} + 2>/dev/null
      done
    done
  }
  remove_cgroups
  for hierarchy in "${hierarchies[@]}"; do mkdir "$hierarchy/$group"; done

  inner=""
  finish() {
    local status=$?
    trap - EXIT INT TERM HUP
    # Stopped early (a signal): the whole namespace goes at once, which leaves nothing either,
    # since everything of the run is in it or on its tmpfs.
    if [[ -n $inner ]] && kill -0 "$inner" 2>/dev/null; then
      kill -KILL "$inner"
      wait "$inner" 2>/dev/null
    fi
    # The namespace's processes are gone once its init is; their cgroups empty a moment later.
    local tries=50
    while [[ -n $(find "${hierarchies[@]/%//$group}" -name cgroup.procs -exec cat {} + 2>/dev/null) ]] &&
          ((tries-- > 0)); do
      sleep 0.1
    done
    remove_cgroups
    for hierarchy in "${hierarchies[@]}"; do
      [[ -e $hierarchy/$group ]] && { say "cgroup $hierarchy/$group is left"; status=1; }
    done
    exit "$status"
  }
  trap finish EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  trap 'exit 129' HUP
  export TESSARY_LIVE_STAGE=inner TESSARY_LIVE_ROOT=$root TESSARY_LIVE_GROUP=$group
  TESSARY_LIVE_HIERARCHIES=$(printf '%s\n' "${hierarchies[@]}")
  export TESSARY_LIVE_HIERARCHIES
  # Into this run's cgroups first: nspawn makes the container's below the one it starts in.
  # The inner stage is the init of a new PID namespace (with its own /proc): when it ends, or
  # unshare is killed (--kill-child), the kernel ends everything in the namespace.
  setpriv --pdeathsig KILL bash -c '
    while IFS= read -r hierarchy; do echo $$ >"$hierarchy/$TESSARY_LIVE_GROUP/cgroup.procs"; done <<<"$TESSARY_LIVE_HIERARCHIES"
    exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc -- "$@"' inner "$0" "$@" &
  inner=$!
  wait "$inner"
  status=$?
  inner=""
  exit "$status"
fi

# ---- Inner stage: the init of a PID namespace of its own, alone in a private mount
# namespace, in this run's cgroups.
unset TESSARY_LIVE_STAGE
here=$(cd "$(dirname "$0")" && pwd)
mount -t tmpfs -o mode=0755 live-run /run
machine=/run/machine
mkdir "$machine"
mount -t tmpfs -o mode=0755 live-machine "$machine"
cp -a "$TESSARY_LIVE_ROOT/." "$machine/"
install -d -m 0700 "$machine/var/tmp/tessary-live"
cp "$deb" "$machine/var/tmp/tessary-live/package.deb"
cp "$here/systemd_test.sh" "$machine/var/tmp/tessary-live/"

nspawn=""
console=/run/console.log
stop_container() {
  [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null || return 0
  # SIGTERM to nspawn halts the container cleanly; SIGKILL if it has not in 20 s.
  kill -TERM "$nspawn"
  local tries=200
  while kill -0 "$nspawn" 2>/dev/null && ((tries-- > 0)); do sleep 0.1; done
  kill -0 "$nspawn" 2>/dev/null && kill -KILL "$nspawn"
  wait "$nspawn" 2>/dev/null
  nspawn=""
}
trap 'status=$?; stop_container; exit $status' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The container's PID 1, a child of nspawn.
init_pid() {
  local child
  for child in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
    [[ $(cat "/proc/$child/comm" 2>/dev/null) == systemd ]] && { echo "$child"; return; }
  done
}
inside() { nsenter -t "$(init_pid)" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

# Boots the container and waits (60 s at most) until its boot has finished.
boot() {
  # nspawn's default set for a container leaves out CAP_BPF and CAP_PERFMON, which the
  # service's unit grants its task-table source; the container gets them where this machine has
  # them, so that the unit runs as it would on a host.
  local extra
  extra=$(capsh --decode="$(awk '/^CapBnd/ { print $2 }' /proc/self/status)" | grep -o -E 'cap_(bpf|perfmon)' |
          tr a-z A-Z | paste -sd, -)
  setpriv --pdeathsig KILL systemd-nspawn --quiet --register=no --keep-unit --console=pipe \
    ${extra:+--capability="$extra"} --machine="$name" -D "$machine" -b </dev/null >>"$console" 2>&1 &
  nspawn=$!
  # Until systemd answers that the boot is over (before its socket is up, systemctl fails at
  # once, so --wait alone would not wait).
  local tries=600 state=""
  while kill -0 "$nspawn" 2>/dev/null && ((tries-- > 0)); do
    [[ -n $(init_pid) ]] && state=$(timeout 10 nsenter -t "$(init_pid)" -a systemctl is-system-running 2>/dev/null)
    [[ $state == running || $state == degraded ]] && break
    sleep 0.1
  done
  if [[ $state != running && $state != degraded ]]; then
    say "the container did not boot within 60 s (state [$state]); its console:"
    tail -n 30 "$console" | sed 's/^/  /' >&2
    return 1
  fi
  say "booted: $(inside systemctl --version | head -n 1), $state"
}

# Reboots it: systemd ends the container, and nspawn ends with 133, as for a reboot.
reboot() {
  inside systemctl reboot
  local tries=600
  while kill -0 "$nspawn" 2>/dev/null && ((tries-- > 0)); do sleep 0.1; done
  wait "$nspawn"
  local status=$?
  nspawn=""
  ((status == 133)) || { say "the reboot ended nspawn with $status, not 133"; return 1; }
  boot
}

checks=/var/tmp/tessary-live
boot || exit 1
inside bash "$checks/systemd_test.sh" --phase before-reboot "$checks/package.deb"
first=$?
reboot || exit 1
inside bash "$checks/systemd_test.sh" --phase after-reboot "$checks/package.deb"
second=$?
if ((first != 0 || second != 0)); then
  say "the container's journal of the service:"
  inside journalctl -q --no-pager -b -u K3XV8R1TQ9.tessary.helper.service -u tessary-exporter.service | tail -n 40 |
    sed 's/^/  /' >&2
  exit 1
fi
echo "live systemd: all checks passed"
