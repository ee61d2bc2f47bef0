#!/usr/bin/env bash
# The application left running as a frame's photo server: starts Tavelo under
# Xvfb with a registered home-mode frame and a folder of 12-megapixel photos,
# plays the frame on loopback (a poll and a picture fetch, PICTURES times),
# and prints the resident size before, right after and a minute after the
# last picture, then the idle CPU and wake-ups over 30 s with the server
# running and the window shown. Runs inside a network namespace of its own
# (loopback only, so port 8080 is free and nothing leaves the machine).
# Usage: bench/photo_server_daily.sh [build folder] [pictures]   (default build/, 100)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
pictures="${2:-100}"
app="$build/runner/tavelo"
[ -x "$app" ] || { echo "build $app first (cmake --build $build --target tavelo app)"; exit 1; }
for tool in curl Xvfb dbus-run-session unshare; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps installs it)"; exit 1; }
done

if [ "${TAVELO_DAILY_INSIDE:-}" != 1 ]; then
  args=(-n)
  [ "$(id -u)" -eq 0 ] || args=(-r -n)
  exec unshare "${args[@]}" env TAVELO_DAILY_INSIDE=1 "$0" "$build" "$pictures"
fi

ip link set lo up
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Six camera-sized photos, made here so the run needs nothing beside the repository.
mkdir -p "$work/photos" "$work/home/.config/Tavelo" "$work/runtime"
chmod 700 "$work/runtime"
/usr/bin/python3 - "$work" <<'EOF'
import json, sys
from PIL import Image
work = sys.argv[1]
for i in range(6):
    Image.effect_noise((4000, 3000), 40 + 8 * i).convert("RGB").save(f"{work}/photos/photo{i}.jpg", quality=90)
frames = [{"id": "bench-frame", "name": "Bench", "mode": "home", "schedulingEnabled": False}]
folders = {"folders": [{"path": f"{work}/photos", "label": "Photos"}]}
def ini(text):  # a QSettings string value
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
with open(f"{work}/home/.config/Tavelo/Tavelo.conf", "w") as conf:
    conf.write("[General]\n")
    conf.write(f"registered_frames={ini(json.dumps(frames))}\n")
    conf.write(f"local_folders_config={ini(json.dumps(folders))}\n")
EOF

display=""
for n in $(seq 150 199); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no free X display number"; exit 1; }
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

closed="http://127.0.0.1:9"
env -i PATH="$PATH" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" DISPLAY="$display" \
  QT_QPA_PLATFORM=xcb LANG=C.UTF-8 TAVELO_FRAME_ADDRESS="$closed" TAVELO_CLOUD_ADDRESS="$closed" \
  TAVELO_OPENAI_ADDRESS="$closed" TAVELO_GEMINI_ADDRESS="$closed" TAVELO_PHOTO_LIBRARY_ADDRESS="$closed" \
  dbus-run-session -- "$app" >"$work/tavelo.log" 2>&1 &
pids+=($!)
url="http://127.0.0.1:8080"
for _ in $(seq 300); do curl -s -o /dev/null "$url/api/time" && break; sleep 0.1; done
curl -s -o /dev/null "$url/api/time" || { echo "the photo server did not start"; tail -n 30 "$work/tavelo.log"; exit 1; }
pid="$(pgrep -n -f "^$app" || true)"
[ -n "$pid" ] || { echo "cannot find the application's process"; exit 1; }

rss() { awk '/VmRSS/ {printf "%.0f", $2/1024}' "/proc/$pid/status"; }
peak() { awk '/VmHWM/ {printf "%.0f", $2/1024}' "/proc/$pid/status"; }
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
# Context switches per thread ("tid count"); threads that come or go between
# two samples are left out.
switches() {
  for task in /proc/"$pid"/task/*; do
    awk -v tid="${task##*/}" '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print tid, s}' "$task/status" 2>/dev/null || true
  done
}

sleep 5 # start-up settles: fonts, the first source scan
start="$(rss)"
echo "start-up: rss $start MB"

served=0
begin=$(date +%s)
for i in $(seq 1 "$pictures"); do
  curl -s -o /dev/null --max-time 30 "$url/api/status?frame_id=bench-frame&battery=80"
  code="$(curl -s -o /dev/null --max-time 60 -w '%{http_code}' "$url/api/image?frame_id=bench-frame" || true)"
  if [ "$code" = 200 ]; then served=$((served + 1)); else echo "picture $i: answer $code"; fi
done
took=$(( $(date +%s) - begin ))
after="$(rss)"
echo "after serving $served of $pictures pictures in ${took} s: rss $after MB, peak $(peak) MB (target: under 150 MB)"
sleep 60
later="$(rss)"
echo "a minute later: rss $later MB, $((later - start)) MB above start-up (target: within 30 MB)"

hz="$(getconf CLK_TCK)"
t0="$(ticks)"
switches >"$work/switches0"
sleep 30
t1="$(ticks)"
switches >"$work/switches1"
woke="$(awk 'NR == FNR {before[$1] = $2; next} ($1 in before) {s += $2 - before[$1]} END {print s + 0}' \
  "$work/switches0" "$work/switches1")"
awk -v t="$((t1 - t0))" -v hz="$hz" -v s="$woke" \
  'BEGIN {printf "idle, server running, window shown: %.2f %% of a core, %.1f wake-ups a second (target: under 0.5 %%)\n", 100 * t / hz / 30, s / 30}'
echo "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
