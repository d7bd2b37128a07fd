#!/usr/bin/env bash
# What one enrolment and one package refresh with updates cost the real server, beside what
# PostgreSQL spends on the same statements, and how long a whole fleet takes to enrol.
#
# 1. Enrolment: a quillet-sim fleet of AGENTS agents enrols itself through POST /api/server/enroll,
#    ENROLL_PARALLEL at once; each enrolment stores the row, refreshes the system information,
#    fetches the package list, runs the first automatic update (every output line into the
#    transaction log) and fetches the list again. Reported: the wall time, the processor time
#    (user + system, from /proc) of the server, of PostgreSQL (the postmaster and its backends)
#    and of the simulator, each per enrolment, and the agents' own pauses between the lines of
#    their update transactions (STEP_DELAY ms each), which the enrolments wait for and which are
#    the agents' time, not the server's.
# 2. Package refresh: REFRESH_AGENTS fresh agents (every one with pending updates, automatic
#    updates on), their rows written directly into a database of their own, then the server
#    started on it: its refresh at start runs the system information of every server and the
#    package run (PACKAGE_REFRESH_CONCURRENCY at once). Measured from the moment every system
#    information refresh has ended to the end of the package run: processor time per server
#    refreshed (list fetched and stored, update streamed into the log, list fetched and stored
#    again), the server's and PostgreSQL's.
#
# On a machine with more than two cores the server and PostgreSQL share its last two cores and
# the agents run on the others (the agents stand for other machines); SERVER_CPUS, DATABASE_CPUS
# and AGENT_CPUS (taskset lists) place them otherwise, PIN=0 not at all.
#
#   bench/enrolment-cost.sh                                      # 10,000 agents, 1,000 refreshes
#   AGENTS=1000 REFRESH_AGENTS=300 bench/enrolment-cost.sh
#   SERVER_CPUS=13,14 DATABASE_CPUS=11,12 AGENT_CPUS=0-10 bench/enrolment-cost.sh
#                                          # the server and PostgreSQL on two cores each
#   STATEMENTS=1 bench/enrolment-cost.sh    # also PostgreSQL's time per statement in each phase
#                                           # (pg_stat_statements), the 15 costliest
#   PERF=1 AGENTS=300 bench/enrolment-cost.sh                    # perf record -g of the server's
#                                                                # enrolment phase, kept in PERF_DIR
#   SERVER_BIN=/path/to/orlane-server BUILD=0 bench/enrolment-cost.sh   # another build
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

AGENTS=${AGENTS:-10000}
REFRESH_AGENTS=${REFRESH_AGENTS:-1000}
ENROLL_PARALLEL=${ENROLL_PARALLEL:-64}
STEP_DELAY=${STEP_DELAY:-1}
export PACKAGE_REFRESH_CONCURRENCY=${PACKAGE_REFRESH_CONCURRENCY:-16}
cores=$(nproc)
if [[ ${PIN:-1} != 0 ]] && (( cores > 2 )); then
  SERVER_CPUS=${SERVER_CPUS:-$((cores - 2)),$((cores - 1))}
  DATABASE_CPUS=${DATABASE_CPUS:-$SERVER_CPUS}
  AGENT_CPUS=${AGENT_CPUS:-0-$((cores - 3))}
fi
SERVER_CPUS=${SERVER_CPUS:-}
DATABASE_CPUS=${DATABASE_CPUS:-}
AGENT_CPUS=${AGENT_CPUS:-}
PERF=${PERF:-0}
STATEMENTS=${STATEMENTS:-0}
PERF_DIR=${PERF_DIR:-/tmp/orlane-enrolment-perf}
PERF_ARGS=${PERF_ARGS:--g}   # e.g. "--call-graph dwarf -F 499" for call chains without frame pointers
PORT=${PORT:-$(free_port)}
SERVER_BIN=${SERVER_BIN:-build/bin/orlane-server}
SIM_BIN=${SIM_BIN:-build/bin/quillet-sim}

[[ ${BUILD:-1} == 0 ]] || scripts/build orlane-server quillet-sim >/dev/null
[[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error  # the identity provider's packages
raise_open_files 65536

# Command prefixes that pin a program to the cores given (none: all cores).
server_on=() database_on=() agents_on=()
[[ -z $SERVER_CPUS ]] || server_on=(taskset -c "$SERVER_CPUS")
[[ -z $DATABASE_CPUS ]] || database_on=(taskset -c "$DATABASE_CPUS")
[[ -z $AGENT_CPUS ]] || agents_on=(taskset -c "$AGENT_CPUS")

work=$(mktemp -d /tmp/orlane-enrolment-cost.XXXXXX)
pgdir=$(mktemp -d /tmp/orlane-enrolment-cost-pg.XXXXXX)
server_pid= sim_pid= perf_pid=
cleanup() {
  for pid in "$perf_pid" "$server_pid" "$sim_pid"; do [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true; done
  for peer in idp push; do tools/dev/pidfile stop "$work/$peer/pid"; done
  tools/dev/pg-cluster stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work" "$pgdir"
}
trap cleanup EXIT

[[ $STATEMENTS == 0 ]] || export PG_CLUSTER_SETTINGS="-c shared_preload_libraries=pg_stat_statements -c pg_stat_statements.track_planning=on"
cluster=$("${database_on[@]}" tools/dev/pg-cluster start "$pgdir")
postmaster=$(head -1 "$pgdir/data/postmaster.pid")
idp=$(start_idp "$work/idp")
domain=$(idp_domain "$idp")
start_push_fake "$work/push"

# Processor time in seconds (user + system) of a process with all its threads; with "tree", also
# of its children, those alive and those it has reaped (PostgreSQL's backends).
cpu_seconds() {  # pid [tree]
  local ticks
  ticks=$(awk -v tree="${2:-}" '{sub(/^.*\) /, ""); print $12 + $13 + (tree == "tree" ? $14 + $15 : 0)}' "/proc/$1/stat")
  if [[ ${2:-} == tree ]]; then
    for child in $(ps -o pid= --ppid "$1"); do
      ticks=$((ticks + $(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$child/stat" 2>/dev/null || echo 0)))
    done
  fi
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / hz}'
}
# The processor time of server, database and simulator at one moment: "server database simulator".
sample() { echo "$(cpu_seconds "$server_pid") $(cpu_seconds "$postmaster" tree) $(cpu_seconds "${sim_pid:-$$}")"; }
per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN {printf "%.1f", (b - a) * 1000 / n}'; }  # before after count: ms each

start_server() {  # database
  DATABASE_URL=$1 LISTEN_ADDRESS=127.0.0.1:$PORT OIDC_DOMAIN=$domain \
    OIDC_SERVER_CLIENT_ID=orlane-server OIDC_SERVER_CLIENT_SECRET=orlane-server-secret \
    SSL_CERT_FILE="$work/idp/ca.pem" REGISTRATION_KEY=enrolment-cost-key \
    SYSINFO_REFRESH_INTERVAL=86400 PACKAGE_REFRESH_INTERVAL=86400 CPU_ALERT_INTERVAL=86400 \
    ENV=dev LOG_LEVEL=info "${server_on[@]}" "$SERVER_BIN" >"$work/server.log" 2>&1 &
  server_pid=$!
  wait_for_http "http://127.0.0.1:$PORT/" "$work/server.log"
}
stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=; }
stop_sim() { kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=; }

# PostgreSQL's costliest statements in a database since statements_reset (STATEMENTS=1).
statements=()
reset_statements() {  # database
  [[ $STATEMENTS == 0 ]] && return
  psql -qtA "$1" -c 'create extension if not exists pg_stat_statements; select pg_stat_statements_reset()' >/dev/null
}
report_statements() {  # database per-count title
  [[ $STATEMENTS == 0 ]] && return
  statements+=("PostgreSQL's costliest statements, time (planning + execution) and calls per $3:")
  mapfile -t -O "${#statements[@]}" statements < <(psql -qtA -F $'\t' "$1" -c "
    select to_char((total_plan_time + total_exec_time) / $2, 'FM990.000') || ' ms', to_char(calls::float / $2, 'FM99990.0') || ' calls',
      left(regexp_replace(query, '\s+', ' ', 'g'), 110)
    from pg_stat_statements where dbid = (select oid from pg_database where datname = current_database())
    order by total_plan_time + total_exec_time desc limit 15" | awk -F '\t' '{printf "  %10s %14s  %s\n", $1, $2, $3}')
}

rows=()
row() { rows+=("$(printf '%-40s %12s  %s' "$1" "$2" "$3")"); echo "  $1: $2  $3" >&2; }

# 1. Enrolment through the API.
if (( AGENTS > 0 )); then
  psql -q "$cluster" -c 'create database enrolment' >/dev/null
  start_server "${cluster%/*}/enrolment"
  reset_statements "${cluster%/*}/enrolment"
  mkfifo "$work/sim.out"
  "${agents_on[@]}" "$SIM_BIN" --agents "$AGENTS" --address 127.80.0.1 --quiet --threads 2 \
    --enroll "http://127.0.0.1:$PORT" --registration-key enrolment-cost-key --enroll-parallel "$ENROLL_PARALLEL" \
    --step-delay "$STEP_DELAY" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  exec 3<"$work/sim.out"
  read -r word _ <&3
  [[ $word == ready ]] || { echo "quillet-sim did not start:" >&2; cat "$work/sim.err" >&2; exit 1; }
  if [[ $PERF == 1 ]]; then
    mkdir -p "$PERF_DIR"
    perf record $PERF_ARGS -o "$PERF_DIR/perf.data" -p "$server_pid" 2>"$PERF_DIR/perf.err" &
    perf_pid=$!
  fi
  echo "enrolling $AGENTS agents, $ENROLL_PARALLEL at once ..." >&2
  before=$(sample) started=$(now) load_before=$(load)
  enrolled=
  while read -r word a b <&3; do
    if [[ $word == enrolled ]]; then enrolled="$a $b"; break; fi
  done
  after=$(sample) wall=$(seconds_since "$started")
  [[ -n "$enrolled" ]] || { echo "quillet-sim ended before enrolling:" >&2; cat "$work/sim.err" >&2; exit 1; }
  if [[ -n $perf_pid ]]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; perf_pid=; fi
  read -r ok failed <<<"$enrolled"
  (( failed == 0 )) || head -5 "$work/sim.err" >&2
  read -r s0 d0 q0 <<<"$before"
  read -r s1 d1 q1 <<<"$after"
  lines_stored=$(psql -qtA "${cluster%/*}/enrolment" -c 'select count(*) from log_entries')
  # Every line after an update's first comes STEP_DELAY ms after the one before it, and
  # ENROLL_PARALLEL enrolments wait side by side.
  agent_wait=$(awk -v l="$lines_stored" -v n="$ok" -v d="$STEP_DELAY" -v p="$ENROLL_PARALLEL" \
    'BEGIN {if (p > n) p = n; printf "%.1f", (l - n) * d / 1000 / p}')
  row "enrolment of $AGENTS agents" "$wall s" \
    "$ok enrolled, $failed failed, $ENROLL_PARALLEL at once, load $load_before before, $(load) after"
  row "  of which the agents' update pauses" "$agent_wait s" \
    "$lines_stored transaction log lines, $STEP_DELAY ms apart in each update"
  row "  server processor time per enrolment" "$(per "$s0" "$s1" "$ok") ms" \
    "peak $(peak_mib) MiB$([[ -n $SERVER_CPUS ]] && echo ", cores $SERVER_CPUS")"
  row "  PostgreSQL processor time per enrolment" "$(per "$d0" "$d1" "$ok") ms" ""
  row "  quillet-sim processor time per enrolment" "$(per "$q0" "$q1" "$ok") ms" ""
  errors=$(grep -c 'level=ERROR\|level=WARN' "$work/server.log" || true)
  row "  errors and warnings logged" "$errors" ""
  report_statements "${cluster%/*}/enrolment" "$ok" "enrolment"
  stop_sim
  stop_server
fi

# 2. The package run over fresh agents, every one with updates pending.
if (( REFRESH_AGENTS > 0 )); then
  psql -q "$cluster" -c 'create database refresh' >/dev/null
  database=${cluster%/*}/refresh
  start_server "$database"  # creates the schema
  stop_server
  rm -f "$work/sim.out"
  mkfifo "$work/sim.out"
  "${agents_on[@]}" "$SIM_BIN" --agents "$REFRESH_AGENTS" --address 127.90.0.1 --threads 2 \
    --step-delay "$STEP_DELAY" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  exec 3<"$work/sim.out"
  insert_sim_servers "$database"
  n=$sim_servers
  echo "package run over $n agents, $PACKAGE_REFRESH_CONCURRENCY at once ..." >&2
  start_server "$database"
  wait_for_lines 'msg="\(Finished updating server information\|Failed to collect sysinfo\)"' "$n" 1800
  reset_statements "$database"
  before=$(sample) started=$(now) load_before=$(load)
  updated_before=$(lines 'msg="Updated packages"')
  wait_for_lines 'msg="Finished refreshing packages"' 1 7200
  after=$(sample) wall=$(seconds_since "$started")
  updated=$(( $(lines 'msg="Updated packages"') - updated_before ))
  read -r s0 d0 _ <<<"$before"
  read -r s1 d1 _ <<<"$after"
  row "package refresh with updates, $n agents" "$wall s" \
    "$updated refreshed after the system information run, $(lines 'msg="Failed to update packages"') failed, load $load_before before, $(load) after"
  row "  server processor time per refresh" "$(per "$s0" "$s1" "$updated") ms" "peak $(peak_mib) MiB"
  row "  PostgreSQL processor time per refresh" "$(per "$d0" "$d1" "$updated") ms" ""
  errors=$(grep -c 'level=ERROR\|level=WARN' "$work/server.log" || true)
  row "  errors and warnings logged" "$errors" ""
  report_statements "$database" "$updated" "package refresh"
fi

echo
echo "enrolment-cost: $(nproc) cores; server on ${SERVER_CPUS:-all}, PostgreSQL on ${DATABASE_CPUS:-all}, quillet-sim on ${AGENT_CPUS:-all}"
printf '%s\n' "${rows[@]}"
(( ${#statements[@]} == 0 )) || printf '%s\n' "" "${statements[@]}"
