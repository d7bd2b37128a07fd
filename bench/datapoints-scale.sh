#!/usr/bin/env bash
# The data points at fleet scale, the earlier layout (one table each) beside the day tables: a
# PostgreSQL cluster of its own, pinned to two cores, filled with MACHINES machines' 15-minute
# points of DAYS days and of one day older than 28 days (bench/datapoints_scale.cpp), then the
# table sizes, the chart queries, the cleanup, the vacuum after it and the insert rate of each,
# and the migration from the one to the other. Prints one table row per layout and RUNS rows in all.
#
#   bench/datapoints-scale.sh                         # 10,000 machines, 1 day, one run
#   MACHINES=100000 DAYS=1 bench/datapoints-scale.sh  # a day of 100,000 machines (needs about 75 GB)
# The disk holds three copies at the peak (the earlier layout's database, its copy and the
# migration's copy of that) plus up to 4 GB of WAL: about 3 x 120 kB per machine and day.
#   RUNS=3 CORES=2,3 bench/datapoints-scale.sh
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${RUNS:-1}
CORES=${CORES:-2,3}
[[ ${BUILD:-1} == 0 ]] || BUILD_JOBS=${BUILD_JOBS:-6} scripts/build bench_datapoints_scale >/dev/null

pgdir=$(mktemp -d /tmp/orlane-datapoints-pg.XXXXXX)
cleanup() {
  tools/dev/pg-cluster stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$pgdir"
}
trap cleanup EXIT

# The vacuum after the earlier layout's delete is measured as its own step, so autovacuum is off.
export PG_CLUSTER_SETTINGS="-c shared_buffers=2GB -c max_wal_size=4GB -c maintenance_work_mem=512MB -c autovacuum=off"
cluster=$(taskset -c "$CORES" tools/dev/pg-cluster start "$pgdir")
echo "PostgreSQL on cores $CORES, MACHINES=${MACHINES:-10000} DAYS=${DAYS:-1} SAMPLE=${SAMPLE:-200} INSERTS=${INSERTS:-20000}"
for ((run = 1; run <= RUNS; run++)); do
  echo "run $run of $RUNS, $(uptime)"
  build/bin/bench_datapoints_scale "$cluster"
done
