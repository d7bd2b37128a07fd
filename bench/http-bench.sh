#!/usr/bin/env bash
# HTTP load test: our router and server against a bare Beast server, on the same machine in the
# same run, driven by wrk. Prints requests per second and latency for each pair of server and
# route.
#
#   bench/http-bench.sh              # 3 rounds of 10 s per server and route, 64 connections
#   DURATION=30s CONNECTIONS=128 bench/http-bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
OURS_PORT=${OURS_PORT:-18090}
BARE_PORT=${BARE_PORT:-18091}
ROUNDS=${ROUNDS:-3}

if ! command -v wrk >/dev/null; then
  echo "wrk is missing (Debian package wrk)" >&2
  exit 1
fi
scripts/build bench_http_bench_server bench_bare_beast_server >/dev/null

build/bin/bench_http_bench_server "127.0.0.1:${OURS_PORT}" &
ours=$!
build/bin/bench_bare_beast_server "${BARE_PORT}" &
bare=$!
trap 'kill "$ours" "$bare" 2>/dev/null || true' EXIT

for port in "$OURS_PORT" "$BARE_PORT"; do
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:${port}/api/bench/status" && break
    sleep 0.1
  done
done

echo "wrk -t${THREADS} -c${CONNECTIONS} -d${DURATION}, ${ROUNDS} alternating rounds, median shown;" \
  "$(nproc) cores shared by both servers and wrk; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-24s %12s %10s %10s  %s\n' server route requests/s p50 p99 "all rounds (requests/s)"
for route in /api/bench/status /static/css/page.css; do
  declare -A rounds=() p50s=() p99s=()
  for _ in $(seq "$ROUNDS"); do
    for server in ours bare; do
      port=$OURS_PORT
      [[ $server == bare ]] && port=$BARE_PORT
      out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:${port}${route}")
      if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
        echo "errors from $server $route:" >&2
        grep -E 'Non-2xx|Socket errors' <<<"$out" >&2
      fi
      rounds[$server]+="$(awk '/^Requests\/sec/ {print $2}' <<<"$out") "
      p50s[$server]+="$(awk '$1 == "50%" {print $2}' <<<"$out") "
      p99s[$server]+="$(awk '$1 == "99%" {print $2}' <<<"$out") "
    done
  done
  declare -A medians=()
  for server in ours bare; do
    # The round with the median throughput, and its latencies.
    read -r -a rps <<<"${rounds[$server]}"
    read -r -a p50 <<<"${p50s[$server]}"
    read -r -a p99 <<<"${p99s[$server]}"
    median=$(for i in "${!rps[@]}"; do echo "${rps[$i]} $i"; done | sort -n | awk -v n="${#rps[@]}" 'NR == int((n + 1) / 2) {print $2}')
    printf '%-6s %-24s %12s %10s %10s  %s\n' "$server" "$route" "${rps[$median]}" "${p50[$median]}" "${p99[$median]}" "${rounds[$server]}"
    medians[$server]=${rps[$median]}
  done
  awk -v ours="${medians[ours]}" -v bare="${medians[bare]}" -v route="$route" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { printf "%-6s %-24s %11.1f%%  (load average %s)\n", "ratio", route, 100 * ours / bare, load }'
  unset rounds p50s p99s medians
done
