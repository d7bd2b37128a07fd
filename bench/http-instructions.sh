#!/usr/bin/env bash
# The CPU cost of one request, counted rather than timed: each server of bench/http-bench.sh runs
# under valgrind's callgrind while wrk sends it requests, and the instructions the server executes
# in user space (system calls excluded) are divided by the requests answered. The count does not
# depend on what else the machine is doing, so servers can be compared on a busy machine.
#
#   bench/http-instructions.sh       # needs valgrind and wrk (Debian packages)
set -euo pipefail
cd "$(dirname "$0")/.."

PORT=${PORT:-18092}
for tool in valgrind wrk; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (Debian package $tool)" >&2; exit 1; }
done
scripts/build bench_http_bench_server bench_bare_beast_server >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions per request of server `label` (program bench_`server`) on `route`, after a warm-up
# that is not counted.
measure() {
  local label=$1 server=$2 route=$3 address=$4
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/out" \
    "build/bin/bench_${server}" "$address" >/dev/null 2>"$work/log" &
  local pid=$!
  for _ in $(seq 200); do
    curl -sf -o /dev/null "http://127.0.0.1:${PORT}${route}" && break
    sleep 0.1
  done
  wrk -t1 -c8 -d2s "http://127.0.0.1:${PORT}${route}" >/dev/null
  callgrind_control -i on "$pid" >/dev/null 2>&1
  local requests
  requests=$(wrk -t1 -c8 -d5s "http://127.0.0.1:${PORT}${route}" | awk '/requests in/ {print $1}')
  callgrind_control -i off "$pid" >/dev/null 2>&1
  callgrind_control -d "$pid" >/dev/null 2>&1
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  local instructions
  instructions=$(callgrind_annotate "$work/out.1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  rm -f "$work"/out*
  printf '%-6s %-24s %10s %16s\n' "$label" "$route" "$requests" "$((instructions / requests))"
}

printf '%-6s %-24s %10s %16s\n' server route requests instructions/request
for route in /api/bench/status /static/css/page.css; do
  measure ours http_bench_server "$route" "127.0.0.1:${PORT}"
  measure bare bare_beast_server "$route" "${PORT}"
done
