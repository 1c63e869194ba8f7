#!/bin/sh
# A misbehaving stand-in for the energy sampler, installed by the fault tests in place of the
# real one. The daemon gives it no environment to speak of, so the test chooses the fault by
# writing a mode to /run/tessary-sandbox/sampler.mode before its first energy request:
#   half-document  one good document, then half of another, then silence (the test kills it)
#   hang           no output at all; every signal 29 is recorded in sampler.signals
#   flood          a document that starts and then runs on for 256 MB without its end, then
#                  that end and one good document (recorded in sampler.flooded), then silence
#   silent         one good document at once, then alive but silent: signal 29 is ignored
#                  (each recorded in sampler.signals)
#   large          on every signal 29, one document of 50,000 tasks: pids 100000 to 149999,
#                  named "task-<pid>", 0.5 per second (each recorded in sampler.large)
#   exit-at-once   exits with status 3 before writing anything
#   garbage        documents that are no report, as fast as it can write them, for ever
# Every start is recorded, by pid, in sampler.starts. The good document lists one task: pid
# 4242, named "marker", 1.5 per second.
record=/run/tessary-sandbox
mode=$(cat "$record/sampler.mode" 2>/dev/null)
[ "$mode" = warm-up ] && kill -TERM $$
echo $$ >>"$record/sampler.starts"

document() {
  printf '%s\n' '<?xml version="1.0" encoding="UTF-8"?>' '<plist version="1.0">' '<dict>' \
    '<key>elapsed_ns</key><integer>1000000000</integer>' '<key>tasks</key>' '<array>' \
    '<dict><key>pid</key><integer>4242</integer><key>name</key><string>marker</string><key>energy_impact_per_s</key><real>1.5</real></dict>' \
    '</array>' '</dict>' '</plist>'
}

case $mode in
  half-document)
    trap '' 29
    document
    printf '%s' '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>elapsed_ns</key><integer>5'
    exec sleep 600 ;;
  hang)
    trap 'echo 29 >>"$record/sampler.signals"' 29
    while :; do sleep 1 & wait $!; done ;;
  flood)
    trap '' 29
    printf '%s' '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>padding</key><string>'
    head -c 268435456 /dev/zero | tr '\0' x
    printf '%s\n' '</string></dict>' '</plist>'
    document
    echo flooded >>"$record/sampler.flooded"
    exec sleep 600 ;;
  silent)
    trap 'echo 29 >>"$record/sampler.signals"' 29
    document
    while :; do sleep 1 & wait $!; done ;;
  large)
    large() {
      printf '%s\n' '<?xml version="1.0" encoding="UTF-8"?>' '<plist version="1.0">' '<dict>' \
        '<key>elapsed_ns</key><integer>5000000000</integer>' '<key>tasks</key>' '<array>'
      awk 'BEGIN { for (pid = 100000; pid < 150000; pid++)
        printf "<dict><key>pid</key><integer>%d</integer><key>name</key><string>task-%d</string><key>energy_impact_per_s</key><real>0.5</real><key>cputime_ms_per_s</key><real>1.25</real><key>wakeups_per_s</key><real>10</real></dict>\n", pid, pid }'
      printf '%s\n' '</array>' '</dict>' '</plist>'
      echo large >>"$record/sampler.large"
    }
    pending=0
    trap 'pending=1' 29
    while :; do
      sleep 1 & wait $!
      if [ $pending = 1 ]; then pending=0; large; fi
    done ;;
  exit-at-once)
    exit 3 ;;
  garbage)
    trap '' 29
    while :; do printf '%s\n' '<plist version="1.0"><dict><key>elapsed_ns</key><string>soon</string></dict></plist>'; done ;;
  *)
    echo "fault sampler: unknown mode '$mode'" >&2
    exit 64 ;;
esac
