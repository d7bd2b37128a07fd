#!/usr/bin/env bash
# The server list at fleet size, one client: starts PostgreSQL, the identity provider, the push
# fake and orlane-server (pinned to CORES), writes SERVERS server rows straight into the database
# (each with package counters, so that the list with statistics is as long as the plain one), then
# asks for the list REQUESTS times in a row per variant and round: plain, gzip, gzip with the
# entity tag of the last answer (304), and the same three with statistics. Prints p50/p95/p99 in
# milliseconds (time to the last byte; gzip bodies are not decompressed), the bytes on the wire and
# the load average, one line per variant and round; beforehand pgbench's average for the same
# SELECTs. Stops by itself.
#
#   bench/server-list.sh                                  # 10,000 servers, 3 rounds of 100
#   SERVERS=100000 REQUESTS=20 bench/server-list.sh
#   SERVER_BIN=/path/to/orlane-server BUILD=0 bench/server-list.sh   # another build, e.g. an older one
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

SERVERS=${SERVERS:-10000}
REQUESTS=${REQUESTS:-100}
ROUNDS=${ROUNDS:-3}
CORES=${CORES:-2,3}
SERVER_BIN=${SERVER_BIN:-build/bin/orlane-server}

[[ ${BUILD:-1} == 0 ]] || scripts/build orlane-server >/dev/null

work=$(mktemp -d /tmp/orlane-server-list.XXXXXX)
pgdir=$(mktemp -d /tmp/orlane-server-list-pg.XXXXXX)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  for peer in idp push; do tools/dev/pidfile stop "$work/$peer/pid"; done
  tools/dev/pg-cluster stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work" "$pgdir"
}
trap cleanup EXIT

cluster=$(tools/dev/pg-cluster start "$pgdir")
psql -q "$cluster" -c 'create database server_list' >/dev/null
database=${cluster%/*}/server_list
idp=$(start_idp "$work/idp")
domain=$(idp_domain "$idp")
start_push_fake "$work/push"

port=$(free_port)
DATABASE_URL=$database LISTEN_ADDRESS=127.0.0.1:$port OIDC_DOMAIN=$domain \
  OIDC_SERVER_CLIENT_ID=orlane-server OIDC_SERVER_CLIENT_SECRET=orlane-server-secret \
  OIDC_INTROSPECTION_CACHE_SECONDS=300 SSL_CERT_FILE="$work/idp/ca.pem" REGISTRATION_KEY=server-list-key \
  SYSINFO_REFRESH_INTERVAL=86400 PACKAGE_REFRESH_INTERVAL=86400 CPU_ALERT_INTERVAL=86400 \
  ENV=dev LOG_LEVEL=warn taskset -c "$CORES" "$SERVER_BIN" >"$work/server.log" 2>&1 &
server_pid=$!
wait_for_http "http://127.0.0.1:$port/" "$work/server.log"

# The rows the list reads, written after the refresh at start has read its (empty) fleet; the
# package tables that enrolment creates are left out (the list does not read them).
psql -q -v ON_ERROR_STOP=1 "$database" >/dev/null <<SQL
alter table servers disable trigger trg_create_package_partition;
insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, hostname,
  ram, uptime, status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, server_name,
  is_online, auto_update)
select 'machine-' || n, 'Hoster ' || n % 7, '127.51.' || (n / 250) || '.' || (n % 250 + 1), 19120, 'token-' || n,
  'host-' || lpad(n::text, 6, '0'), 8589934592, 3600 * n, 0, 0, false, false,
  case when n % 3 = 0 then 4.5 else 0 end, case when n % 3 = 0 then 1 else 0 end,
  case when n % 3 = 0 then 'server ' || n else '' end, n % 10 <> 0, false
from generate_series(1, $SERVERS) as n;
update package_stats set package_count = 1200, installed_count = 1200, update_count = 3, auto_installed_count = 800,
  available_count = 60000;
vacuum analyze;
SQL

# The database's own share: pgbench running the list's SELECT (rows fetched and dropped), one client.
PGBENCH=${PGBENCH:-/usr/lib/postgresql/15/bin/pgbench}
cat >"$work/plain.sql" <<'SQL'
select machine_id, hoster, communication_host, communication_port, communication_token, hostname, ram, uptime, status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, relay_client_id, relay_server_id, server_name, is_online, auto_update from servers order by hostname asc;
SQL
cat >"$work/stats.sql" <<'SQL'
select s.machine_id, s.hoster, s.communication_host, s.communication_port, s.communication_token, s.hostname, s.ram, s.uptime, s.status, s.last_reported, s.firewall_enabled, s.sync_firewall, s.cost, s.billing_period, s.relay_client_id, s.relay_server_id, s.server_name, s.is_online, s.auto_update, ps.update_count, ps.installed_count, ps.auto_installed_count, ps.available_count from package_stats ps join servers s on s.machine_id = ps.server_id where ps.package_count > 0;
SQL
pgbench_ms() {
  "$PGBENCH" -n -M simple -c 1 -T 5 -f "$work/$1.sql" "$database" 2>/dev/null | awk '/latency average/ {print $4}'
}
echo "pgbench, one client: the list's SELECT $(pgbench_ms plain) ms on average, with statistics $(pgbench_ms stats) ms; load $(load)"

token=$(idp_token "$work/idp" "$domain")
echo "$SERVERS servers; $REQUESTS requests a variant and round, one after the other; server on cores $CORES"
printf '%-34s %8s %8s %8s %10s  %s\n' variant p50 p95 p99 bytes load
for round in $(seq "$ROUNDS"); do
  node - "$port" "$token" "$REQUESTS" "$round" <<'JS'
const http = require('node:http');
const [port, token, requests, round] = process.argv.slice(2);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

function get(path, headers) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const req = http.get({ host: '127.0.0.1', port, path, agent, headers: { Authorization: `Bearer ${token}`, ...headers } }, (res) => {
      let bytes = 0;
      res.on('data', (chunk) => { bytes += chunk.length; });
      res.on('end', () => resolve({ status: res.statusCode, etag: res.headers.etag, bytes, ms: Number(process.hrtime.bigint() - start) / 1e6 }));
    });
    req.on('error', reject);
  });
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
const load = () => require('node:fs').readFileSync('/proc/loadavg', 'utf8').split(' ')[0];

(async () => {
  for (const path of ['/api/management/server', '/api/management/server?with-stats']) {
    // A few answers first, so that the rounds measure neither a cold cache nor the first plan.
    for (let i = 0; i < 5; i += 1) await get(path, {});
    const first = await get(path, { 'Accept-Encoding': 'gzip' });
    for (const [name, headers, status] of [
      ['plain', {}, 200],
      ['gzip', { 'Accept-Encoding': 'gzip' }, 200],
      ['gzip, If-None-Match', { 'Accept-Encoding': 'gzip', 'If-None-Match': first.etag ?? '"none"' }, first.etag ? 304 : 200],
    ]) {
      const times = [];
      let bytes = 0;
      for (let i = 0; i < Number(requests); i += 1) {
        const answer = await get(path, headers);
        if (answer.status !== status) throw new Error(`${path} ${name}: ${answer.status}, expected ${status}`);
        times.push(answer.ms);
        bytes = answer.bytes;
      }
      times.sort((a, b) => a - b);
      const label = `${path.includes('with-stats') ? 'with-stats ' : ''}${name}`;
      const figures = [50, 95, 99].map((p) => percentile(times, p).toFixed(1).padStart(8)).join(' ');
      process.stdout.write(`${`${label} (round ${round})`.padEnd(34)} ${figures} ${String(bytes).padStart(10)}  ${load()}\n`);
    }
  }
  agent.destroy();
})().catch((error) => { console.error(error.message); process.exit(1); });
JS
done
