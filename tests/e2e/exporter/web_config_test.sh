#!/usr/bin/env bash
# The exporter behind its web configuration file, with real clients: curl and a Prometheus
# server scraping it with basic authentication over TLS. Checks that
#   - wrong, missing or unknown credentials get 401 with "WWW-Authenticate: Basic", the right
#     ones 200, over TLS with a self-signed certificate made here by openssl;
#   - with a client CA, only a client certificate that CA signed gets through;
#   - Prometheus with the right password finds the target up, with a wrong one down on 401;
#   - a file that is missing, invalid or names a bad hash or key stops the exporter at start,
#     and the installed (setgid) exporter reads it with its caller's group only.
#   web_config_test.sh <exporter>
# Every process it starts is ended on every path; the run takes about 20 s.
set -uo pipefail
exporter=$(realpath "$1")
for tool in openssl htpasswd curl jq prometheus promtool; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/install-deps)" >&2; exit 77; }
done
work=$(mktemp -d /tmp/tessary-web-config.XXXXXX)
chmod 755 "$work"
# shellcheck source=prometheus_harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/prometheus_harness.sh"
poll_interval=0.2
cd "$work" || exit 1

# Starts the exporter with web configuration $1 on a free port; sets `port`. Further
# arguments go to the exporter. Fails the test when it does not start.
start() {
  local config=$1 log=$work/exporter.$RANDOM.log
  shift
  "$exporter" --listen 127.0.0.1:0 --socket "$work/no-service.sock" --web.config.file "$config" "$@" 2>"$log" &
  pids+=($!)
  if ! eventually "grep -q 'listening on' '$log'" 10; then
    fail "the exporter did not start with $config: $(cat "$log")"
    return 1
  fi
  port=$(sed -n 's|.*listening on https\?://127.0.0.1:\([0-9]*\)/metrics|\1|p' "$log")
}

# The status curl gets; further arguments go to curl.
status() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }

# 1. Certificates: a self-signed one for the server, and a CA that signs a client's (and a
# stranger's CA that signs another).
quiet() { "$@" >/dev/null 2>&1 || { echo "FAIL: $*" >&2; exit 1; }; }
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
      -addext subjectAltName=IP:127.0.0.1 -keyout server.key -out server.crt
for ca in clients stranger; do
  quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$ca CA" \
        -keyout "$ca-ca.key" -out "$ca-ca.crt"
  quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$ca client" \
        -keyout "$ca-client.key" -out "$ca-client.csr"
  quiet openssl x509 -req -in "$ca-client.csr" -CA "$ca-ca.crt" -CAkey "$ca-ca.key" -CAcreateserial -days 2 \
        -extfile <(echo extendedKeyUsage=clientAuth) -out "$ca-client.crt"
done
hash=$(htpasswd -nbBC 10 prometheus 'scrape secret' | cut -d: -f2)
other_hash=$(htpasswd -nbBC 10 alice 'another secret' | cut -d: -f2)

# 2. Files that cannot protect the port stop the exporter at start, with the reason.
refused() {
  local name=$1 text=$2 reason=$3 out
  printf '%s\n' "$text" > "$name.yml"
  out=$(timeout 20 "$exporter" --listen 127.0.0.1:0 --socket "$work/no-service.sock" --web.config.file "$work/$name.yml" 2>&1)
  local code=$?
  ((code == 1)) && [[ $out == *"$reason"* && $out != *"listening on"* ]] ||
    fail "$name: status $code, wanted 1 and '$reason'; said: $out"
}
out=$(timeout 20 "$exporter" --listen 127.0.0.1:0 --web.config.file "$work/absent.yml" 2>&1)
(($? == 1)) && [[ $out == *"absent.yml: does not exist"* ]] || fail "a missing file: $out"
refused unknown-key "basic_auth_user:
  prometheus: $hash" "unknown key 'basic_auth_user'"
refused plain-password "basic_auth_users:
  prometheus: scrape secret" "basic_auth_users.prometheus is not a bcrypt hash"
refused empty "" "the file sets nothing"
refused missing-cert "tls_server_config: {cert_file: nowhere.crt, key_file: server.key}" \
        "tls_server_config.cert_file $work/nowhere.crt: does not exist"
refused wrong-key "tls_server_config: {cert_file: server.crt, key_file: clients-client.key}" "with key_file"
refused not-pem "tls_server_config: {cert_file: unknown-key.yml, key_file: server.key}" "cert_file"

# Run setgid, as installed, the exporter opens the file with its caller's group: a file only
# that group may read is refused to a caller outside it.
if [[ $(id -u) == 0 ]] && command -v setpriv >/dev/null; then
  mkdir bin && cp "$exporter" bin/tessary-exporter && chgrp daemon bin/tessary-exporter && chmod 2755 bin/tessary-exporter
  printf 'basic_auth_users:\n  prometheus: %s\n' "$hash" > group-only.yml
  chgrp daemon group-only.yml && chmod 640 group-only.yml
  cp group-only.yml readable.yml && chmod 644 readable.yml
  as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  out=$("${as_nobody[@]}" timeout 20 bin/tessary-exporter --listen 127.0.0.1:0 --web.config.file "$work/group-only.yml" 2>&1)
  (($? == 1)) && [[ $out == *"group-only.yml: cannot be read"* ]] ||
    fail "the setgid exporter read a file only its group may read for a caller outside it: $out"
  "${as_nobody[@]}" bin/tessary-exporter --listen 127.0.0.1:0 --web.config.file "$work/readable.yml" 2>"$work/setgid.log" &
  pids+=($!)
  eventually "grep -q 'listening on' '$work/setgid.log'" 10 || fail "the setgid exporter with a readable file: $(cat "$work/setgid.log")"
else
  echo "note: not root (or no setpriv): the setgid read is not checked" >&2
fi

# 3. Basic authentication over TLS.
cat > web.yml <<CONFIG
tls_server_config:
  cert_file: server.crt
  key_file: server.key
basic_auth_users:
  prometheus: $hash
  alice: '$other_hash'
CONFIG
start "$work/web.yml" || exit 1
url=https://127.0.0.1:$port/metrics
tls=(--cacert server.crt)
headers=$(curl -s -D - -o /dev/null --max-time 10 "${tls[@]}" "$url")
[[ $headers == "HTTP/1.1 401"* ]] || fail "no credentials: $headers"
grep -qi '^WWW-Authenticate: Basic' <<<"$headers" || fail "no 'WWW-Authenticate: Basic' with the 401: $headers"
[[ $(status "${tls[@]}" -u 'prometheus:wrong' "$url") == 401 ]] || fail "a wrong password was not refused with 401"
[[ $(status "${tls[@]}" -u 'alice:scrape secret' "$url") == 401 ]] || fail "another user's password was not refused with 401"
[[ $(status "${tls[@]}" -u 'mallory:scrape secret' "$url") == 401 ]] || fail "an unknown user was not refused with 401"
[[ $(status "${tls[@]}" -u 'prometheus:scrape secret' "https://127.0.0.1:$port/") == 200 ]] || fail "the right credentials: no 200 for /"
curl -sf --max-time 10 "${tls[@]}" -u 'prometheus:scrape secret' "$url" > scrape.txt || fail "the right credentials: no 200"
grep -q '^tessary_exporter_scrape_success{collector="counters"} 0$' scrape.txt || fail "the scrape: $(head -c 300 scrape.txt)"
[[ $(status "${tls[@]}" -u 'alice:another secret' "$url") == 200 ]] || fail "the second user was refused"
[[ $(status "http://127.0.0.1:$port/metrics") != 200 ]] || fail "plain HTTP was answered on the TLS port"
[[ $(status -k --tls-max 1.1 -u 'prometheus:scrape secret' "$url") != 200 ]] || fail "TLS 1.1 was accepted (TLS 1.2 is the least)"
tls_port=$port

# 4. Client certificates, verified against the client CA.
cat > client-ca.yml <<CONFIG
tls_server_config:
  cert_file: server.crt
  key_file: server.key
  client_ca_file: clients-ca.crt
  client_auth_type: RequireAndVerifyClientCert
basic_auth_users:
  prometheus: $hash
CONFIG
start "$work/client-ca.yml" || exit 1
url=https://127.0.0.1:$port/metrics
[[ $(status "${tls[@]}" --cert clients-client.crt --key clients-client.key -u 'prometheus:scrape secret' "$url") == 200 ]] ||
  fail "a client certificate from the client CA was refused"
[[ $(status "${tls[@]}" -u 'prometheus:scrape secret' "$url") != 200 ]] || fail "no client certificate, yet 200"
[[ $(status "${tls[@]}" --cert stranger-client.crt --key stranger-client.key -u 'prometheus:scrape secret' "$url") != 200 ]] ||
  fail "a client certificate from another CA, yet 200"

# 5. Prometheus scraping with basic authentication over TLS: up with the right password, down
# on 401 with a wrong one.
cat > prometheus.yml <<CONFIG
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: tessary
    scheme: https
    tls_config: {ca_file: $work/server.crt}
    basic_auth: {username: prometheus, password: scrape secret}
    static_configs: [{targets: ['127.0.0.1:$tls_port']}]
  - job_name: wrong
    scheme: https
    tls_config: {ca_file: $work/server.crt}
    basic_auth: {username: prometheus, password: not it}
    static_configs: [{targets: ['127.0.0.1:$tls_port']}]
CONFIG
promtool check config prometheus.yml >/dev/null || fail "promtool check config"
start_prometheus "$work/prometheus.yml"
eventually "[[ \$(value 'up{job=\"tessary\"}') == 1 ]]" 20 || fail "Prometheus with the password: the target is not up"
eventually "[[ -n \$(value 'tessary_exporter_scrape_success{job=\"tessary\",collector=\"counters\"}') ]]" 10 ||
  fail "Prometheus holds no series of the exporter"
eventually "[[ \$(value 'up{job=\"wrong\"}') == 0 ]]" 20 || fail "Prometheus with a wrong password: the target is not down"
wrong=$(curl -sf "$api/targets" | jq -r '.data.activeTargets[] | select(.labels.job == "wrong") | .lastError')
[[ $wrong == *401* ]] || fail "Prometheus with a wrong password: '$wrong', wanted a 401"

echo "web config: 401 without and with wrong credentials, 200 with the right ones over TLS; client CA enforced; Prometheus up with basic auth, down on '$wrong'"
exit $((failures != 0))
