#!/usr/bin/env bash
# The dashboards the package ships, as files: the Prometheus rules pass `promtool check rules`
# and the unit tests of rules_test.yml (`promtool test rules`: the recorded figures and when
# each alert fires); the Grafana dashboard is JSON whose every panel and query takes its data
# source from the "datasource" variable, and whose every query is PromQL that Prometheus
# parses (checked as a recording rule with the dashboard's variables filled in). That the
# queries return series from a real scrape is the exporter's end-to-end test.
#   monitoring_test.sh <rules.yml> <dashboard.json> <rules_test.yml>
set -uo pipefail
rules=$1
dashboard=$2
rules_test=$3
for tool in promtool jq; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/install-deps)" >&2; exit 77; }
done
work=$(mktemp -d /tmp/tessary-monitoring-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# 1. The rules.
promtool check rules "$rules" >"$work/check.log" 2>&1 || fail "promtool check rules: $(cat "$work/check.log")"
cp "$rules" "$work/rules.yml"
sed 's|RULES|rules.yml|' "$rules_test" >"$work/rules_test.yml"
promtool test rules "$work/rules_test.yml" >"$work/test.log" 2>&1 || fail "promtool test rules: $(cat "$work/test.log")"
for alert in TessaryExporterDown TessaryCollectionFailing TessaryCpuHot; do
  grep -q "alert: $alert$" "$rules" || fail "no alert $alert"
done

# 2. The dashboard.
jq empty "$dashboard" 2>"$work/json.log" || fail "the dashboard is not JSON: $(cat "$work/json.log")"
variable=$(jq -r '[.templating.list[] | select(.type == "datasource" and .name == "datasource" and .query == "prometheus")] | length' "$dashboard")
[[ $variable == 1 ]] || fail "no Prometheus data source variable named datasource"
# No data source but the variable, anywhere (a panel, a query, another variable), but for
# Grafana's own built-in annotations.
others=$(jq -r '[.. | objects | select(has("datasource")) | .datasource | select(type == "object" and .type != "grafana" and .uid != "${datasource}")] | length' "$dashboard")
[[ $others == 0 ]] || fail "$others data sources other than \${datasource}"
[[ $(jq '[.panels[].id] | length == (unique | length)' "$dashboard") == true ]] || fail "panel ids repeat"
[[ $(jq '[.panels[] | select((.targets | length) == 0)] | length' "$dashboard") == 0 ]] || fail "a panel without a query"
for title in "Top processes by CPU" "Top processes by energy impact" "Top processes by disk" "Energy impact by user" \
             "CPU temperature" "Scrape health"; do
  [[ $(jq --arg t "$title" '[.panels[] | select(.title == $t)] | length' "$dashboard") == 1 ]] || fail "no panel \"$title\""
done
# Every query parses: each one a recording rule, the variables filled in as Grafana would.
{
  echo "groups:"
  echo "  - name: dashboard"
  echo "    rules:"
  jq -r '.panels[].targets[].expr' "$dashboard" | sed 's/\$__rate_interval/1m/g; s/\$job/tessary/g; s/\$instance/.*/g' |
    while IFS= read -r expr; do
      printf '      - record: dashboard:query\n        expr: %s\n' "$(jq -Rn --arg e "$expr" '$e')"
    done
} >"$work/queries.yml"
promtool check rules "$work/queries.yml" >"$work/queries.log" 2>&1 || fail "a dashboard query does not parse: $(cat "$work/queries.log")"

((failures == 0)) && echo "monitoring: rules and dashboard checked"
exit $((failures != 0))
