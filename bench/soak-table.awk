# The series of bench/soak.sh in 5-minute rows: resident memory and descriptors (minimum, median,
# maximum), the most threads and the fewest and most database sessions.
#   awk -f bench/soak-table.awk bench/results/soak-<time>.csv
BEGIN { FS = "," }
NR == 1 { next }
{ b = int($1 / 300); n[b]++; r[b, n[b]] = $2 / 1024; f[b, n[b]] = $3; t[b, n[b]] = $4; d[b, n[b]] = $5; if (b > last) last = b }
function sortv(arr, b, m,   i, j, x) { for (i = 1; i <= m; i++) s[i] = arr[b, i]; for (i = 2; i <= m; i++) { x = s[i]; for (j = i - 1; j >= 1 && s[j] > x; j--) s[j + 1] = s[j]; s[j + 1] = x } }
function stat(arr, b, m) { sortv(arr, b, m); return sprintf("%.0f / %.0f / %.0f", s[1], s[int((m + 1) / 2)], s[m]) }
END {
  printf "%-10s %-20s %-18s %-8s %-12s\n", "minutes", "resident MiB", "descriptors", "threads", "db sessions"
  printf "%-10s %-20s %-18s %-8s %-12s\n", "", "min / median / max", "min / median / max", "max", "min / max"
  for (b = 0; b <= last; b++) {
    m = n[b]
    sortv(t, b, m); tm = s[m]
    sortv(d, b, m); dl = s[1]; dh = s[m]
    printf "%-10s %-20s %-18s %-8s %s / %s\n", (b * 5) "-" (b * 5 + 5), stat(r, b, m), stat(f, b, m), tm, dl, dh
  }
}
