#!/usr/bin/env bash
# Run after every sandbox test: nothing of a sandbox is left on the host, neither a mount in
# the host's namespace nor a file the sandbox installs. (Processes are checked per sandbox by
# sandbox_test.sh, which knows its namespace: other sandboxes may run on this machine now.)
set -u
failures=0
if findmnt -rn -o SOURCE,TARGET | grep -E '^(tessary-sandbox|sensors) ' ; then
  echo "FAIL: sandbox mounts are left on the host" >&2
  failures=1
fi
for path in /Library /usr/bin/powermetrics /usr/bin/launchctl /run/tessary-sandbox /run/tessary-launchctl \
            /run/K3XV8R1TQ9.tessary.helper; do
  if [[ -e $path || -L $path ]]; then
    echo "FAIL: $path exists on the host" >&2
    failures=1
  fi
done
((failures == 0)) && echo "no trace of a sandbox on the host"
exit "$failures"
