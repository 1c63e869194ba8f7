# shellcheck shell=bash
# Sourced by the exporter's tests that run a real Prometheus server: the processes ended and
# $work removed at exit, the checks that count failures, polling, and the server itself on a
# free loopback port. The test sets `work` first; `poll_interval` (seconds) may be set before
# or after.
#   source prometheus_harness.sh
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Polls `$1` (a shell condition) every $poll_interval seconds (half a second unless the test
# sets it) for up to $2 seconds.
eventually() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    ((SECONDS < deadline)) || return 1
    sleep "${poll_interval:-0.5}"
  done
}

# Starts Prometheus with configuration $1, its storage and log in $work, and sets `api` to
# its HTTP API. A random port may be taken by another program: up to five are tried. Ends the
# test when none answers.
start_prometheus() {
  local config=$1 web server
  api=""
  for _ in 1 2 3 4 5; do
    web=$((20000 + RANDOM % 20000))
    prometheus --config.file="$config" --storage.tsdb.path="$work/data" \
               --web.listen-address="127.0.0.1:$web" --log.level=warn 2>"$work/prometheus.log" &
    server=$!
    if eventually "curl -sf http://127.0.0.1:$web/-/ready >/dev/null || ! kill -0 $server 2>/dev/null" 30 &&
       kill -0 "$server" 2>/dev/null; then
      pids+=("$server")
      api=http://127.0.0.1:$web/api/v1
      return 0
    fi
    kill "$server" 2>/dev/null; wait "$server" 2>/dev/null  # the port was taken: another one
  done
  cat "$work/prometheus.log" >&2
  echo "FAIL: Prometheus did not start" >&2
  exit 1
}

# The value of the instant query $1 (first series), or empty when it has none.
value() { curl -sf --data-urlencode "query=$1" "$api/query" | jq -r '.data.result[0].value[1] // empty'; }
