#!/usr/bin/env bash
# Slow and idle HTTP clients against the real server: starts PostgreSQL, the development identity
# provider and orlane-server, measures two routes with wrk (a static file, and an app route that
# checks an app token and reads the database), then keeps HALF connections that sent half a
# request head, IDLE connections that send nothing and DRIP connections that send a byte a second
# open against the server (bench/slow-clients.mjs, each one the server closes replaced at once)
# and measures the same routes again. Finally it lets them go and checks that the server's header
# time limit closed every one and that its descriptors are back where they were. Stops by itself
# with one table.
#
#   bench/slow-clients.sh
#   HALF=10000 IDLE=0 DRIP=0 DURATION=10s HEADER_TIMEOUT=5 bench/slow-clients.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

HALF=${HALF:-5000}
IDLE=${IDLE:-500}
DRIP=${DRIP:-500}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-8}
HEADER_TIMEOUT=${HEADER_TIMEOUT:-}  # the server's default (10 s) when empty
PORT=${PORT:-$(free_port)}
SERVER_BIN=${SERVER_BIN:-build/bin/orlane-server}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
[[ ${BUILD:-1} == 0 ]] || scripts/build orlane-server >/dev/null
raise_open_files $(( 2 * (HALF + IDLE + DRIP) + 1024 ))
limit=$(ulimit -Sn)

work=$(mktemp -d /tmp/orlane-slow-clients.XXXXXX)
pgdir=$(mktemp -d /tmp/orlane-slow-clients-pg.XXXXXX)
server_pid= clients_pid=
cleanup() {
  for pid in "$clients_pid" "$server_pid"; do [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true; done
  for peer in idp push; do tools/dev/pidfile stop "$work/$peer/pid"; done
  tools/dev/pg-cluster stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work" "$pgdir"
}
trap cleanup EXIT

cluster=$(tools/dev/pg-cluster start "$pgdir")
psql -q "$cluster" -c 'create database slow_clients' >/dev/null
database=${cluster%/*}/slow_clients
idp=$(start_idp "$work/idp")
domain=$(idp_domain "$idp")
start_push_fake "$work/push"
DATABASE_URL=$database LISTEN_ADDRESS=127.0.0.1:$PORT OIDC_DOMAIN=$domain \
  OIDC_SERVER_CLIENT_ID=orlane-server OIDC_SERVER_CLIENT_SECRET=orlane-server-secret \
  SSL_CERT_FILE="$work/idp/ca.pem" REGISTRATION_KEY=slow-clients-key HTTP_HEADER_TIMEOUT="$HEADER_TIMEOUT" \
  SYSINFO_REFRESH_INTERVAL=86400 PACKAGE_REFRESH_INTERVAL=86400 CPU_ALERT_INTERVAL=86400 \
  ENV=dev LOG_LEVEL=info "$SERVER_BIN" >"$work/server.log" 2>&1 &
server_pid=$!
wait_for_http "http://127.0.0.1:$PORT/" "$work/server.log"
psql -q "$database" <<'SQL'
insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, hostname,
  ram, uptime, status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, server_name, is_online,
  auto_update)
values ('slow-clients-1', 'bench', 'slow-clients-1.invalid', 1, 'agent-token', 'alpha', 1024, 60, 0, 0, false, false,
  0, 1, 'alpha', true, false);
insert into pavilo_token (token, device_name) values ('bench-app-token-0123456789abcdefghijk', 'bench');
SQL

rows=()
row() { rows+=("$(printf '%-8s %-34s %s' "$1" "$2" "$3")"); echo "  $1 $2: $3" >&2; }
measure() {  # phase
  local out
  out=$(wrk -t1 -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$PORT/static/css/page.css")
  row "$1" "static file" "p50 $(wrk_field "$out" p50), p99 $(wrk_field "$out" p99), $(wrk_field "$out" rps)/s $(wrk_field "$out" errors)"
  out=$(wrk -t1 -c"$CONNECTIONS" -d"$DURATION" --latency -H 'Authorization: Bearer bench-app-token-0123456789abcdefghijk' \
    "http://127.0.0.1:$PORT/api/pavilo/server/slow-clients-1/network")
  row "$1" "app route (token check, database)" "p50 $(wrk_field "$out" p50), p99 $(wrk_field "$out" p99), $(wrk_field "$out" rps)/s $(wrk_field "$out" errors)"
}

measure before
descriptors_before=$(descriptors)  # with the database connections the measurement opened
row before "server" "$descriptors_before descriptors, $(resident_mib) MiB resident, open-file limit $limit"

mkfifo "$work/clients.out"
node bench/slow-clients.mjs 127.0.0.1 "$PORT" "$HALF" "$IDLE" "$DRIP" >"$work/clients.out" 2>"$work/clients.err" &
clients_pid=$!
exec 3<"$work/clients.out"
started=$(now)
read -r word opened <&3 || { echo "the slow clients did not start:" >&2; cat "$work/clients.err" >&2; exit 1; }
[[ $word == open ]] || { echo "unexpected: $word $opened" >&2; exit 1; }
row during "slow clients open" "$opened after $(seconds_since "$started") s"
echo 5 >"/proc/$server_pid/clear_refs"
measure during
row during "server" "$(descriptors) descriptors, $(resident_mib) MiB resident, peak $(peak_mib) MiB"

kill -USR1 "$clients_pid"
released=$(now)
read -r summary <&3 || summary='{}'
wait "$clients_pid" || true
clients_pid=
closed_s=$(seconds_since "$released")
for kind in half idle drip; do
  text=$(node -e '
    const r = JSON.parse(process.argv[1])[process.argv[2]];
    if (!r) process.exit(0);
    const a = r.closedAfter;
    console.log(`${r.closedByServer} closed by the server` + (a ? ` after ${a.min} / ${a.p50} / ${a.max} s (min / median / max)` : "") +
      `, ${r.failed} failed to connect ${JSON.stringify(r.errors)}`);' "$summary" "$kind")
  [[ -n "$text" ]] && row after "$kind connections" "$text"
done
sleep 1
row after "server" "$(descriptors) descriptors ($descriptors_before before), $(resident_mib) MiB resident; last closed ${closed_s} s after release; $(node -e 'console.log(JSON.parse(process.argv[1]).stillOpen ?? "?")' "$summary") left open"
measure after

echo
echo "slow-clients: $HALF half-sent, $IDLE idle, $DRIP dripping; header limit ${HEADER_TIMEOUT:-10 (default)} s; wrk -c$CONNECTIONS -d$DURATION; $(nproc) cores, load $(load)"
printf '%-8s %-34s %s\n' phase measure result
printf '%s\n' "${rows[@]}"
echo "errors logged: $(grep -c 'level=ERROR' "$work/server.log" || true); warnings: $(grep -c 'level=WARN' "$work/server.log" || true)"
