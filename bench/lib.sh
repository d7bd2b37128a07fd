# Shell helpers shared by the bench/ drivers. Source it from the repository's root:
#   source bench/lib.sh

now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}'; }
load() { cut -d' ' -f1 /proc/loadavg; }
# Peak and current resident memory (MiB) and open descriptors of a process (default: $server_pid).
peak_mib() { awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/${1:-$server_pid}/status"; }
resident_mib() { awk '/VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/${1:-$server_pid}/status"; }
descriptors() { ls "/proc/${1:-$server_pid}/fd" | wc -l; }

# One figure of wrk's output: avg p50 p99 rps errors.
wrk_field() {
  case $2 in
    avg) awk '$1 == "Latency" && $2 != "Distribution" {print $2}' <<<"$1" ;;
    p50) awk '$1 == "50%" {print $2}' <<<"$1" ;;
    p99) awk '$1 == "99%" {print $2}' <<<"$1" ;;
    rps) awk '/Requests\/sec/ {printf "%.0f", $2}' <<<"$1" ;;
    errors) grep -E 'Non-2xx|Socket errors' <<<"$1" | tr -s ' ' | paste -sd';' - || true ;;
  esac
}

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Lines of the server's log ($work/server.log) that match a grep pattern, and a wait until
# there are enough of them.
lines() { grep -c "$1" "$work/server.log" || true; }
wait_for_lines() {  # pattern, count, limit in seconds
  local deadline=$(( $(date +%s) + $3 ))
  while (( $(lines "$1") < $2 )); do
    (( $(date +%s) < deadline )) || { echo "gave up waiting for $2 lines \"$1\"" >&2; return 1; }
    sleep 0.2
  done
}

# Waits up to 60 s until url answers at all; fails with the tail of log when it does not.
wait_for_http() {  # url log
  for _ in $(seq 600); do curl -s -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "nothing answers at $1:" >&2; tail -20 "$2" >&2; return 1
}

# The development identity provider in dir (its CA in dir/ca.pem), with further settings such as
# IDP_DELAY_MS=10000; prints its ready line. `idp_set_delay dir ms` slows a running one down
# (0: answers at once again).
start_idp() {  # dir [NAME=VALUE ...]
  local dir=$1; shift
  tools/dev/node-peer "$dir" tools/idp/server.mjs IDP_PORT=0 IDP_DIR="$dir" "$@"
}
idp_set_delay() { echo "$2" >"$1/delay-ms.new" && mv "$1/delay-ms.new" "$1/delay-ms"; }
idp_domain() { node -e 'console.log(JSON.parse(process.argv[1]).domain)' "$1"; }
# An access token of the server's client (client credentials grant).
idp_token() {  # dir domain
  curl -s --cacert "$1/ca.pem" -u orlane-server:orlane-server-secret -d grant_type=client_credentials \
    "https://$2/token" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).access_token))'
}

# The push fake in dir; exports GOOGLE_APPLICATION_CREDENTIALS and FCM_SEND_URL for the servers
# started afterwards. Call it directly, not in $(...).
start_push_fake() {  # dir
  local ready
  ready=$(tools/dev/node-peer "$1" tools/push-fake/server.mjs PUSH_FAKE_PORT=0 PUSH_FAKE_DIR="$1")
  GOOGLE_APPLICATION_CREDENTIALS=$(node -e 'console.log(JSON.parse(process.argv[1]).credentials)' "$ready")
  FCM_SEND_URL=$(node -e 'console.log(JSON.parse(process.argv[1]).url)' "$ready")
  export GOOGLE_APPLICATION_CREDENTIALS FCM_SEND_URL
}

# Raises this shell's open-file limits (soft and, as root, hard) to at least n, for the server,
# the simulator and the clients it starts. Call it directly, not in $(...).
raise_open_files() {  # n
  if [[ $(ulimit -Hn) != unlimited ]] && (( $(ulimit -Hn) < $1 )); then ulimit -Hn "$1" 2>/dev/null || true; fi
  ulimit -Sn "$(ulimit -Hn)"
}

# Reads quillet-sim's "agent ..." lines from descriptor 3 up to its "ready" line and writes each
# agent as a server row (automatic updates on) into the database $1, 50 rows a statement (each
# row creates its package table, and one transaction can lock only so many tables). Sets
# sim_servers to the number written.
insert_sim_servers() {  # database
  sim_servers=0
  local word _ host port machine token hostname
  while read -r word _ host port machine token hostname <&3; do
    [[ $word == ready ]] && break
    [[ $word == agent ]] || continue
    if ((sim_servers % 50 == 0)); then
      ((sim_servers == 0)) || echo ";"
      echo "insert into servers (machine_id, communication_host, communication_port, communication_token, hoster," \
        "hostname, status, auto_update, firewall_enabled, sync_firewall, last_reported, cost, billing_period," \
        "server_name) values"
    else
      echo ","
    fi
    echo "('$machine', '$host', $port, '$token', 'simulated', '$hostname', 0, true, false, false, 0, 0, 0, '')"
    sim_servers=$((sim_servers + 1))
  done >"$work/servers.sql"
  echo ";" >>"$work/servers.sql"
  psql -q -v ON_ERROR_STOP=1 "$1" -f "$work/servers.sql" >/dev/null
}
