#!/usr/bin/env bash
# Answers per second and latency of the photo server's small answers: starts
# photo_server_host over a folder of photos on a loopback port, warms the
# frame up (its first picture is prepared) and runs wrk against /api/status
# and /api/time three ways: one kept-alive connection, 32 kept-alive
# connections, and a new connection for every request. Prints requests/s and
# the 50th and 99th percentile of the latency of each, with the load average
# and the core count. Every change to the HTTP layer gives these figures.
# Usage: bench/photo_server_status.sh [photo folder] [build folder] [seconds per run]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
folder="${1:-$here/../tests/data/photos}"
build="${2:-$here/../build-release}"
seconds="${3:-10}"
host="$build/bench/photo_server_host"
port=18080
url="http://127.0.0.1:$port"
[ -x "$host" ] || { echo "build $host first (-DTAVELO_BUILD_BENCH=ON)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps installs it)"; exit 1; }
QT_LOGGING_RULES="*.debug=false" "$host" "$folder" "$port" >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null' EXIT
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$url/api/time" && break
  sleep 0.1
done
curl -s -o /dev/null "$url/api/status?frame_id=bench"

# wrk's latency figures in milliseconds ("512.00us", "1.20ms", "2.00s").
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.2f", n }'
}

# One wrk run: route, connections, requests/s, p50, p99 and errors on a line.
run() {
  local name="$1" path="$2" shape="$3" args=()
  case "$shape" in
    "1 kept-alive") args=(-t1 -c1) ;;
    "32 kept-alive") args=(-t2 -c32) ;;
    "new per request") args=(-t1 -c1 -H "Connection: close") ;;
  esac
  local out
  out="$(wrk "${args[@]}" -d"${seconds}s" --latency "$url$path")"
  local rps p50 p99 errors
  rps="$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")"
  p50="$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")"
  p99="$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
  errors="$(awk '/Non-2xx|Socket errors/ {sub(/^ +/, ""); printf "%s; ", $0}' <<<"$out")"
  printf '%-12s %-22s %10s %10s %10s  %s\n' "$name" "$shape" "$rps" "$p50" "$p99" "${errors:-none}"
}

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start, ${seconds} s a run"
printf '%-12s %-22s %10s %10s %10s  %s\n' route connections "requests/s" "p50 ms" "p99 ms" errors
for route in status time; do
  case "$route" in
    status) path="/api/status?frame_id=bench&battery=80" ;;
    time) path="/api/time" ;;
  esac
  for shape in "1 kept-alive" "32 kept-alive" "new per request"; do
    run "$route" "$path" "$shape"
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
