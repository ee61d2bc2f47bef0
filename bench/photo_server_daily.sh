#!/usr/bin/env bash
# The application left running as a frame's photo server: starts Tavelo under
# Xvfb with a registered home-mode frame and a folder of 12-megapixel photos,
# plays the frame on loopback (a poll and a picture fetch, PICTURES times),
# and prints the resident size and the private memory (RssAnon: what the
# process holds of its own, not the shared libraries' pages) at start-up, at
# the peak, right after and a minute after the last picture, then the idle
# CPU and wake-ups over 30 s with the server running and the window shown,
# first in the background, then active. BUSY threads spin beside it from
# start-up to the minute after (a machine kept busy). Runs inside a network
# namespace of its own (loopback only, so port 8080 is free and nothing leaves
# the machine) and a process namespace of its own, whose every process (the
# session bus and what it started, a keyring daemon among them) ends with the
# bench, however it ends.
# Usage: bench/photo_server_daily.sh [build folder] [pictures] [busy threads]   (default build/, 100, 0)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib/process_memory.sh"
. "$here/lib/app_under_xvfb.sh"
build="$(cd "${1:-$here/../build}" && pwd)"
pictures="${2:-100}"
busy="${3:-0}"
app="$build/runner/tavelo"
[ -x "$app" ] || { echo "build $app first (cmake --build $build --target tavelo app)"; exit 1; }
for tool in curl Xvfb xdotool dbus-run-session unshare; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps installs it)"; exit 1; }
done

if [ "${TAVELO_DAILY_INSIDE:-}" != 1 ]; then
  # The bench is the first process of its process namespace: when it ends,
  # the kernel ends every process left in it.
  args=(-n -p -f --mount-proc)
  [ "$(id -u)" -eq 0 ] || args=(-r "${args[@]}")
  exec unshare "${args[@]}" env TAVELO_DAILY_INSIDE=1 "$0" "$build" "$pictures" "$busy"
fi

ip link set lo up
work="$(mktemp -d)"
pids=()
spinners=()
# Its own loop variable: $pid is the application's.
stop_spinners() {
  local spinner
  for spinner in "${spinners[@]}"; do kill "$spinner" 2>/dev/null || true; done
  spinners=()
}
# Ends what the bench started, in reverse: the application and its session
# bus, the bus's own children (a keyring daemon, the accessibility bus), Xvfb.
cleanup() {
  local started left
  trap - EXIT INT TERM HUP
  stop_spinners
  for ((started = ${#pids[@]} - 1; started >= 0; started--)); do
    kill "${pids[started]}" 2>/dev/null || true
  done
  for _ in $(seq 50); do
    left="$(still_running)"
    [ -z "$left" ] && break
    # shellcheck disable=SC2086 # one pid a word
    kill $left 2>/dev/null || true
    sleep 0.1
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
# The namespace's processes other than the bench (and the subshell asking).
still_running() {
  local entry
  for entry in /proc/[0-9]*; do
    entry="${entry#/proc/}"
    [ "$entry" = 1 ] || [ "$entry" = "$BASHPID" ] || echo "$entry"
  done
}
trap cleanup EXIT
# The first process of a namespace ignores signals it has no handler for.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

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

start_xvfb 1600x1000x24 "$work/xvfb.log"

for _ in $(seq 1 "$busy"); do
  (while :; do :; done) &
  spinners+=($!)
done
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"

set_app_env "$work/home" "$work/runtime"
env -i "${app_env[@]}" dbus-run-session -- "$app" >"$work/tavelo.log" 2>&1 &
pids+=($!)
url="http://127.0.0.1:8080"
for _ in $(seq 300); do curl -s -o /dev/null "$url/api/time" && break; sleep 0.1; done
curl -s -o /dev/null "$url/api/time" || { echo "the photo server did not start"; tail -n 30 "$work/tavelo.log"; exit 1; }
pid="$(pgrep -n -f "^$app" || true)"
[ -n "$pid" ] || { echo "cannot find the application's process"; exit 1; }

rss() { awk '/VmRSS/ {printf "%.0f", $2/1024}' "/proc/$pid/status"; }
peak() { awk '/VmHWM/ {printf "%.0f", $2/1024}' "/proc/$pid/status"; }
private() { awk '/RssAnon/ {printf "%.0f", $2/1024}' "/proc/$pid/status"; }
sample_private_memory "$pid" "$work/private.samples"
pids+=($!)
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
start_private="$(private)"
echo "workers: $(nproc) cores, $busy busy threads beside; load average $load_before at start-up"
echo "start-up: rss $start MB, private $start_private MB"

served=0
begin=$(date +%s)
for i in $(seq 1 "$pictures"); do
  curl -s -o /dev/null --max-time 30 "$url/api/status?frame_id=bench-frame&battery=80"
  code="$(curl -s -o /dev/null --max-time 60 -w '%{http_code}' "$url/api/image?frame_id=bench-frame" || true)"
  if [ "$code" = 200 ]; then served=$((served + 1)); else echo "picture $i: answer $code"; fi
done
took=$(( $(date +%s) - begin ))
after="$(rss)"
after_private="$(private)"
echo "after serving $served of $pictures pictures in ${took} s: rss $after MB, private $after_private MB"
echo "peak: rss $(peak) MB, private $(peak_private_mb "$work/private.samples") MB (target: private under 350 MB)"
sleep 60
later="$(rss)"
later_private="$(private)"
echo "a minute later: rss $later MB, private $later_private MB, $((later_private - start_private)) MB above start-up (target: within 40 MB)"
echo "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg)"
stop_spinners

hz="$(getconf CLK_TCK)"
# Idle CPU and wake-ups over 30 s, described by $1.
idle() {
  local t0 t1 woke
  t0="$(ticks)"
  switches >"$work/switches0"
  sleep 30
  t1="$(ticks)"
  switches >"$work/switches1"
  woke="$(awk 'NR == FNR {before[$1] = $2; next} ($1 in before) {s += $2 - before[$1]} END {print s + 0}' \
    "$work/switches0" "$work/switches1")"
  awk -v t="$((t1 - t0))" -v hz="$hz" -v s="$woke" -v what="$1" \
    'BEGIN {printf "idle, server running, %s: %.2f %% of a core, %.1f wake-ups a second (target: under 0.5 %%)\n", what, 100 * t / hz / 30, s / 30}'
}
idle "window in the background"
# Xvfb has no window manager: giving the window the keyboard focus makes it
# the active window, the one whose "Photo server" entry glows and pulses.
window="$(DISPLAY="$display" xdotool search --pid "$pid" --onlyvisible 2>/dev/null | head -n 1 || true)"
if [ -n "$window" ] && DISPLAY="$display" xdotool windowfocus --sync "$window"; then
  sleep 2
  idle "window active"
else
  echo "idle with the window active: not measured (xdotool found no window)"
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
