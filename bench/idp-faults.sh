#!/usr/bin/env bash
# The identity provider slow and then down, against the real server: starts PostgreSQL, the
# development identity provider and two orlane-server processes on one database (one with the
# default outbound silence limit of 30 s, one with SHORT_SILENCE, default 5 s), then runs three
# phases and stops by itself with one table:
#   fast  - the provider answers at once;
#   slow  - every answer of the provider comes DELAY_MS late (default 10 s) while SLOW_CLIENTS
#           clients keep a request with a token that must be introspected waiting on each server;
#   down  - the provider is gone (its port refuses connections).
# In each phase it measures, with wrk, requests that need no answer from the provider (a token
# introspected before, an app token, an agent's communication token, a static file), and it
# reports what the requests that need the provider got and how long they took.
#
#   bench/idp-faults.sh
#   DELAY_MS=20000 SHORT_SILENCE=3 DURATION=10s SLOW_CLIENTS=200 bench/idp-faults.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

DELAY_MS=${DELAY_MS:-10000}
SHORT_SILENCE=${SHORT_SILENCE:-5}
SLOW_CLIENTS=${SLOW_CLIENTS:-50}
DURATION=${DURATION:-5s}
PORT=${PORT:-$(free_port)}
SHORT_PORT=${SHORT_PORT:-$(free_port)}
SERVER_BIN=${SERVER_BIN:-build/bin/orlane-server}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
[[ ${BUILD:-1} == 0 ]] || scripts/build orlane-server >/dev/null

work=$(mktemp -d /tmp/orlane-idp-faults.XXXXXX)
pgdir=$(mktemp -d /tmp/orlane-idp-faults-pg.XXXXXX)
pids=()
cleanup() {
  touch "$work/stop"
  for pid in "${waiting[@]}" "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for peer in idp push; do tools/dev/pidfile stop "$work/$peer/pid"; done
  wait 2>/dev/null || true
  tools/dev/pg-cluster stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work" "$pgdir"
}
trap cleanup EXIT

cluster=$(tools/dev/pg-cluster start "$pgdir")
psql -q "$cluster" -c 'create database idp_faults' >/dev/null
database=${cluster%/*}/idp_faults
idp=$(start_idp "$work/idp")
domain=$(idp_domain "$idp")
start_push_fake "$work/push"

start_server() {  # port log [NAME=VALUE ...]
  local port=$1 log=$2; shift 2
  env DATABASE_URL="$database" LISTEN_ADDRESS="127.0.0.1:$port" OIDC_DOMAIN="$domain" \
    OIDC_SERVER_CLIENT_ID=orlane-server OIDC_SERVER_CLIENT_SECRET=orlane-server-secret \
    OIDC_INTROSPECTION_CACHE_SECONDS=600 SSL_CERT_FILE="$work/idp/ca.pem" REGISTRATION_KEY=idp-faults-key \
    SYSINFO_REFRESH_INTERVAL=86400 PACKAGE_REFRESH_INTERVAL=86400 CPU_ALERT_INTERVAL=86400 \
    ENV=dev LOG_LEVEL=info "$@" "$SERVER_BIN" >"$log" 2>&1 &
  pids+=($!)
  wait_for_http "http://127.0.0.1:$port/" "$log"
}
start_server "$PORT" "$work/server.log"
server_pid=${pids[-1]}
start_server "$SHORT_PORT" "$work/short.log" OUTBOUND_SILENCE_TIMEOUT="$SHORT_SILENCE"

psql -q "$database" <<'SQL'
insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, hostname,
  ram, uptime, status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, server_name, is_online,
  auto_update)
values ('idp-faults-1', 'bench', 'idp-faults-1.invalid', 1, 'agent-token', 'alpha', 1024, 60, 0, 0, false, false,
  0, 1, 'alpha', true, false);
insert into pavilo_token (token, device_name) values ('bench-app-token-0123456789abcdefghijk', 'bench');
SQL
cached=$(idp_token "$work/idp" "$domain")
for port in "$PORT" "$SHORT_PORT"; do
  code=$(curl -s -o "$work/body" -w "%{http_code}" -H "Authorization: Bearer $cached" "http://127.0.0.1:$port/api/management/server")
  [[ $code == 200 ]] || { echo "the token was refused ($code): $(cat "$work/body")" >&2; exit 1; }
done
fresh=()
for _ in 1 2 3 4; do fresh+=("$(idp_token "$work/idp" "$domain")"); done

rows=()
row() { rows+=("$(printf '%-6s %-44s %s' "$1" "$2" "$3")"); echo "  $1 $2: $3" >&2; }

# Requests that need no answer from the provider, each for DURATION on 4 connections.
measure_independent() {  # phase
  local base=http://127.0.0.1:$PORT out
  for probe in "token introspected before|$base/api/management/server|Bearer $cached" \
               "app token|$base/api/pavilo/server/idp-faults-1/network|Bearer bench-app-token-0123456789abcdefghijk" \
               "agent (communication token)|$base/api/server/idp-faults-1/firewall|Bearer agent-token" \
               "static file|$base/static/css/page.css|"; do
    IFS='|' read -r name url authorization <<<"$probe"
    out=$(wrk -t1 -c4 -d"$DURATION" --latency ${authorization:+-H "Authorization: $authorization"} "$url")
    row "$1" "$name" "p50 $(wrk_field "$out" p50), p99 $(wrk_field "$out" p99), $(wrk_field "$out" rps)/s $(wrk_field "$out" errors)"
  done
}

# One request with a valid token that the server has not seen: status, time, body.
ask_provider() {  # phase label port token
  local answer
  answer=$(curl -s -o "$work/body" -w '%{http_code} %{time_total}' -H "Authorization: Bearer $4" \
    "http://127.0.0.1:$3/api/management/server")
  read -r status seconds <<<"$answer"
  local body
  body=$(head -c 160 "$work/body" | tr '\n' ' ')
  [[ $status == 200 ]] && body="(the server list)"
  row "$1" "$2" "$status after ${seconds} s: $body"
}

# SLOW_CLIENTS clients per server, each sending one request after the other with a token the
# provider never issued (never kept, so every request is introspected), until told to stop.
waiting=()
start_waiting_clients() {
  for port in "$PORT" "$SHORT_PORT"; do
    for i in $(seq "$SLOW_CLIENTS"); do
      while [[ ! -f "$work/stop" ]]; do
        curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H "Authorization: Bearer not-issued-$i" \
          "http://127.0.0.1:$port/api/management/server" || true
      done >>"$work/waiting-$port" &
      waiting+=($!)
    done
  done
}
summarise_waiting() {  # phase port label
  awk -v phase="$1" -v label="$3" '
    { n++; count[$1]++; if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2 }
    END {
      s = ""; for (c in count) s = s sprintf("%s%d answered %s", s == "" ? "" : ", ", count[c], c)
      printf "%s|%s|%s, after %.2f to %.2f s\n", phase, label, s, min, max
    }' "$work/waiting-$2"
}

measure_independent fast
ask_provider fast "new token, default limits" "$PORT" "${fresh[0]}"

idp_set_delay "$work/idp" "$DELAY_MS"
start_waiting_clients
sleep 1
row slow "server while clients wait" "$(descriptors) descriptors, $(resident_mib) MiB resident"
measure_independent slow
ask_provider slow "new token, default limits (silence 30 s)" "$PORT" "${fresh[1]}"
ask_provider slow "new token, silence limit ${SHORT_SILENCE} s" "$SHORT_PORT" "${fresh[2]}"
touch "$work/stop"
wait "${waiting[@]}"
waiting=()
for entry in "$(summarise_waiting slow "$PORT" "waiting clients, default limits")" \
             "$(summarise_waiting slow "$SHORT_PORT" "waiting clients, silence limit ${SHORT_SILENCE} s")"; do
  IFS='|' read -r phase label text <<<"$entry"
  row "$phase" "$label" "$text"
done
rm -f "$work/stop"

kill "$(tools/dev/pidfile pid "$work/idp/pid")"
rm -f "$work/idp/pid"
sleep 0.5
ask_provider down "new token" "$PORT" "${fresh[3]}"
measure_independent down
row down "server afterwards" "$(descriptors) descriptors, $(resident_mib) MiB resident, running: $(kill -0 "$server_pid" && echo yes)"

echo
echo "idp-faults: provider delay $DELAY_MS ms, $SLOW_CLIENTS waiting clients per server, $(nproc) cores, load $(load)"
printf '%-6s %-44s %s\n' phase measure result
printf '%s\n' "${rows[@]}"
echo "errors logged: $(grep -c 'level=ERROR' "$work/server.log" "$work/short.log" | paste -sd' ' -)"
