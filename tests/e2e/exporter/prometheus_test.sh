#!/usr/bin/env bash
# Inside the sandbox: the exporter beside the installed daemon, scraped every two seconds by a
# real Prometheus server with a temporary configuration and storage on loopback. Checks through
# Prometheus's HTTP API that a busy process's CPU series exists and increases, that energy
# series come from the sampler, and that the CPU temperature series is there exactly when the
# machine has a sensor (absent, not 0, when not). `promtool check metrics` lints a real scrape.
# With the package's dashboards: Prometheus loads the rules file (every rule evaluates, every
# recording rule whose metrics exist records series, no alert fires on a healthy host), and
# every query of every panel of the Grafana dashboard returns series (the temperature's none,
# without a sensor).
#   prometheus_test.sh <exporter> absent|<expected celsius> [<rules.yml> <dashboard.json>]
# Every process it starts is ended on every path; the whole run is bounded (about a minute).
set -uo pipefail
exporter=$1
temperature=$2
rules=${3:-}
dashboard=${4:-}
for tool in prometheus promtool curl jq; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/install-deps)" >&2; exit 77; }
done
work=$(mktemp -d /tmp/tessary-exporter-e2e.XXXXXX)
# shellcheck source=prometheus_harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/prometheus_harness.sh"

# A busy process with a name of its own: the kernel names a process after the file it runs.
cp /bin/sh "$work/tessary-busy"
"$work/tessary-busy" -c 'while :; do :; done' &
pids+=($!)

"$exporter" --listen 127.0.0.1:0 --top-processes 100 2>"$work/exporter.log" &
pids+=($!)
eventually "grep -q 'listening on' '$work/exporter.log'" 10 || { cat "$work/exporter.log" >&2; echo "FAIL: the exporter did not start" >&2; exit 1; }
port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/metrics|\1|p' "$work/exporter.log")
metrics=http://127.0.0.1:$port/metrics

# 1. A real scrape passes promtool's checks, in the text format a plain client gets.
curl -sf -D "$work/headers" "$metrics" > "$work/scrape.txt" || fail "the first scrape failed"
grep -qi '^content-type: text/plain; version=0.0.4' "$work/headers" || fail "text scrape content type: $(cat "$work/headers")"
lint=$(promtool check metrics < "$work/scrape.txt" 2>&1)
status=$?
((status == 0)) && [[ -z $lint ]] || fail "promtool check metrics (status $status): $lint"
grep -q '^tessary_process_cpu_seconds_total{name="tessary-busy",user="root"} ' "$work/scrape.txt" ||
  fail "no CPU series of the busy process in the scrape"
# OpenMetrics when asked for it, ending with # EOF.
curl -sf -H 'Accept: application/openmetrics-text;version=1.0.0' "$metrics" > "$work/scrape.om" || fail "OpenMetrics scrape failed"
[[ $(tail -n 1 "$work/scrape.om") == "# EOF" ]] || fail "the OpenMetrics scrape does not end with # EOF"
grep -q '^# TYPE tessary_process_cpu_seconds counter$' "$work/scrape.om" || fail "OpenMetrics counter family named with _total"

# Scrapes within the minimum interval (1 s) share one collection; a later one collects anew.
stamp() { grep '^tessary_exporter_scrape_duration_seconds{collector="counters"}' "$1"; }
curl -sf "$metrics" -o "$work/a.txt" "$metrics" -o "$work/b.txt" || fail "two scrapes on one connection"
sleep 1.2
took=$(curl -sf -w '%{time_total}' "$metrics" -o "$work/c.txt") || fail "a scrape after the interval"
[[ -n $(stamp "$work/a.txt") && $(stamp "$work/a.txt") == "$(stamp "$work/b.txt")" ]] ||
  fail "two scrapes within the interval collected twice: $(stamp "$work/a.txt") / $(stamp "$work/b.txt")"
[[ $(stamp "$work/a.txt") != "$(stamp "$work/c.txt")" ]] || fail "a scrape after the interval was served from the cache"

# 2. Prometheus, scraping every two seconds, or three times what that fresh scrape took: a
# scrape that outlasts its interval (on two loaded cores, in a sanitizer's build) times out
# and makes every series stale at once. The waits below are counted in intervals.
interval=$(awk -v t="${took:-0}" 'BEGIN { i = int(3 * t) + 1; print (i < 2 ? 2 : i) }')
window=$((5 * interval))
patience=$((window > 20 ? window : 20))
rule_files=""
[[ -n $rules ]] && rule_files="rule_files: ['$rules']"
cat > "$work/prometheus.yml" <<CONFIG
global:
  scrape_interval: ${interval}s
  scrape_timeout: ${interval}s
  evaluation_interval: ${interval}s
$rule_files
scrape_configs:
  - job_name: tessary
    static_configs:
      - targets: ['127.0.0.1:$port']
CONFIG
promtool check config "$work/prometheus.yml" >/dev/null || fail "promtool check config"
start_prometheus "$work/prometheus.yml"

# How many series the instant query $1 has.
series() { curl -sf --data-urlencode "query=$1" "$api/query" | jq -r '.data.result | length'; }

busy='tessary_process_cpu_seconds_total{name="tessary-busy",user="root"}'
eventually "[[ -n \$(value '$busy') ]]" "$patience" || fail "Prometheus holds no CPU series of the busy process"
first=$(value "$busy")
eventually "[[ \$(value 'up{job=\"tessary\"}') == 1 ]]" 10 || fail "the target is not up"
target=$(curl -sf "$api/targets" | jq -r '.data.activeTargets[0] | "\(.health) \(.lastError)"')
[[ $target == "up " ]] || fail "the target: $target"
sleep $((2 * interval + 1))
second=$(value "$busy")
if [[ -n $first && -n $second ]]; then
  # Any increase: on a loaded machine a busy loop may get well under one core.
  awk -v a="$first" -v b="$second" 'BEGIN { exit !(b > a) }' ||
    fail "the busy process's CPU did not increase in $((2 * interval + 1)) s: $first -> $second"
fi
rate=$(value "rate(${busy}[${window}s])")
[[ -n $rate ]] && awk -v r="$rate" 'BEGIN { exit !(r > 0) }' || fail "rate of the busy process's CPU: '$rate'"
# On a loaded machine many processes are as busy as ours, and a busy loop may get little CPU
# in one second: it must be among the top 100 at some recent scrape.
top_busy="count_over_time(tessary_top_process_cpu_seconds_total{name=\"tessary-busy\"}[$((patience + 10))s])"
eventually "[[ -n \$(value '$top_busy') ]]" "$patience" || fail "the busy process is never among the top processes by pid"
top=$(series 'tessary_top_process_cpu_seconds_total')
((top >= 1 && top <= 100)) || fail "$top per-pid series for the top 100"
[[ $(series '{__name__=~"tessary_process_cpu_seconds_created"}') == 0 ]] || fail "_created series without --created-samples"
[[ $(series 'tessary_exporter_scrape_success == 0') == 0 ]] || fail "a call to the service failed: $(value 'tessary_exporter_scrape_success == 0')"

# 3. Energy from the sampler stand-in: it delivers its first report within seconds.
energy='tessary_process_energy_impact{name="tessary-busy"}'
eventually "[[ -n \$(value '$energy') ]]" 40 || fail "no energy series of the busy process"
impact=$(value "$energy")
[[ -z $impact ]] || awk -v e="$impact" 'BEGIN { exit !(e > 0) }' || fail "energy impact of a busy process: $impact"

# 4. Temperature: present with the sensor's value, or absent (no series at all) without one.
celsius=$(value 'tessary_cpu_temperature_celsius{sensor="die"}')
[[ $(value 'tessary_exporter_scrape_success{collector="hardware"}') == 1 ]] || fail "the hardware call failed"
if [[ $temperature == absent ]]; then
  [[ $(series '{__name__=~"tessary_.*temperature.*"}') == 0 ]] || fail "temperature series without a sensor: $celsius"
else
  [[ $celsius == "$temperature" ]] || fail "CPU temperature: expected $temperature, got '$celsius'"
fi

# Whether the instant query $1 has series within $2 seconds.
has_series() {
  local deadline=$((SECONDS + $2))
  until (($(series "$1") > 0)); do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}

# 5. The package's rules, evaluated by this Prometheus.
recorded=0
if [[ -n $rules ]]; then
  unevaluated() { curl -sf "$api/rules" | jq '[.data.groups[].rules[] | select(.lastEvaluation | startswith("0001"))] | length'; }
  for _ in $(seq 40); do [[ $(unevaluated) == 0 ]] && break; sleep 0.5; done
  [[ $(unevaluated) == 0 ]] || fail "the rules were never evaluated"
  bad=$(curl -sf "$api/rules" | jq -r '.data.groups[].rules[] | select(.health != "ok") | "\(.name): \(.lastError)"')
  [[ -z $bad ]] || fail "rules that do not evaluate: $bad"
  while IFS= read -r record; do
    # GPU time exists only where the machine has a DRM client; the temperature only with a sensor.
    [[ $record == *gpu* ]] && continue
    [[ $record == *temperature* && $temperature == absent ]] && continue
    has_series "$record" "$patience" || fail "the recording rule $record records no series"
    recorded=$((recorded + 1))
  done < <(curl -sf "$api/rules" | jq -r '.data.groups[].rules[] | select(.type == "recording") | .name')
  alerts=$(curl -sf "$api/alerts" | jq -r '.data.alerts[] | "\(.labels.alertname) \(.state)"')
  [[ -z $alerts ]] || fail "alerts on a healthy host: $alerts"
fi

# 6. Every query of the dashboard, its variables filled in as Grafana would for this job.
queried=0
if [[ -n $dashboard ]]; then
  while IFS=$'\t' read -r title expr; do
    query=$(sed "s/\\\$__rate_interval/${window}s/g; s/\\\$job/tessary/g; s/\\\$instance/.*/g" <<<"$expr")
    if [[ $query == *temperature* && $temperature == absent ]]; then
      [[ $(series "$query") == 0 ]] || fail "panel \"$title\": series without a sensor: $query"
    else
      has_series "$query" "$patience" || fail "panel \"$title\": no series for $query"
    fi
    queried=$((queried + 1))
  done < <(jq -r '.panels[] | .title as $title | .targets[] | [$title, .expr] | @tsv' "$dashboard")
  ((queried > 0)) || fail "no dashboard query was run"
fi

echo "exporter e2e: scraped every ${interval} s (a scrape took ${took} s); busy CPU $first -> $second s, rate $rate, energy impact ${impact:-none}, temperature ${celsius:-absent}," \
  "$recorded recording rules and $queried dashboard queries with series"
((failures == 0)) || { echo "--- exporter log" >&2; cat "$work/exporter.log" >&2; }
exit $((failures != 0))
