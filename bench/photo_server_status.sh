#!/usr/bin/env bash
# Answers per second of the photo server's poll route: starts
# photo_server_host over a folder of photos on a loopback port, warms the
# frame up (its first picture is prepared) and runs wrk against /api/status.
# Usage: bench/photo_server_status.sh [photo folder] [build folder]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
folder="${1:-$here/../tests/data/photos}"
build="${2:-$here/../build-release}"
host="$build/bench/photo_server_host"
port=18080
[ -x "$host" ] || { echo "build $host first (-DTAVELO_BUILD_BENCH=ON)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps installs it)"; exit 1; }
QT_LOGGING_RULES="*.debug=false" "$host" "$folder" "$port" >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null' EXIT
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/api/time" && break
  sleep 0.1
done
curl -s -o /dev/null "http://127.0.0.1:$port/api/status?frame_id=bench"
wrk -t2 -c32 -d10s "http://127.0.0.1:$port/api/status?frame_id=bench&battery=80"
