#!/usr/bin/env bash
# The photo server against a misbehaving device on the home network, on
# loopback: many distinct frame ids, a 1 GB body, a 1 MB frame id, 1,100 idle
# connections; then a second server over a folder of twelve 40-megapixel
# photos that 16 new frames ask for at once. Prints the server's resident size
# and private memory (RssAnon, with its peak sampled every 50 ms), and whether
# a frame (on another loopback address, 127.0.0.2) is still answered within
# 100 ms.
# Usage: bench/photo_server_network.sh [build folder]   (Release, -DTAVELO_BUILD_BENCH=ON)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build-release}"
host="$build/bench/photo_server_host"
port=18081
url="http://127.0.0.1:$port"
[ -x "$host" ] || { echo "build $host first (scripts/bench builds it)"; exit 1; }
command -v curl >/dev/null || { echo "curl is missing (scripts/deps installs it)"; exit 1; }

work="$(mktemp -d)"
pid=""
sampler=""
trap '[ -n "$sampler" ] && kill $sampler 2>/dev/null; [ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$work"' EXIT
# Three 12-megapixel photos, made here so the run needs nothing beside the repository.
/usr/bin/python3 - "$work" <<'EOF'
import sys, random
from PIL import Image
for i in range(3):
    random.seed(i)
    img = Image.effect_noise((4000, 3000), 64).convert("RGB")
    img.save(f"{sys.argv[1]}/photo{i}.jpg", quality=90)
EOF

# The usual desktop limit of open files, as the issue measured it.
(ulimit -n 1024; QT_LOGGING_RULES="*.debug=false" exec "$host" "$work" "$port" >/dev/null 2>&1) &
pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "$url/api/time" && break; sleep 0.1; done

rss() { awk '/VmRSS/ {printf "%.0f MB", $2/1024}' "/proc/$pid/status"; }
peak() { awk '/VmHWM/ {printf "%.0f MB", $2/1024}' "/proc/$pid/status"; }
private() { awk '/RssAnon/ {printf "%.0f MB", $2/1024}' "/proc/$pid/status"; }
# The private memory every 50 ms into $1, for its peak (the kernel keeps none).
sample_private() {
  (while [ -e "/proc/$pid/status" ]; do
    awk '/RssAnon/ {print $2}' "/proc/$pid/status" 2>/dev/null || true
    sleep 0.05
  done) >"$1" &
  sampler=$!
}
peak_private() { sort -n "$1" | tail -n 1 | awk '{printf "%.0f", $1/1024}'; }
# A frame's poll from another address: status and seconds taken.
frame_poll() {
  curl -s -o /dev/null --interface 127.0.0.2 --max-time 5 -w '%{http_code} %{time_total}s' \
    "$url/api/status?frame_id=bench-frame" || echo "no answer"
}

frame_poll >/dev/null # the frame's first picture is ready from here on
sample_private "$work/private.samples"
echo "start: rss $(rss), private $(private)"

# 1. Distinct frame ids: each may cost a prepared picture while it is cached.
seq 1 300 | xargs -P 16 -I{} curl -s -o /dev/null --max-time 30 "$url/api/status?frame_id=stranger-{}"
sleep 10 # the queued preparations finish
echo "frame after the strangers: $(frame_poll)"
echo "after 300 distinct ids: rss $(rss), private $(private), peak rss $(peak), peak private $(peak_private "$work/private.samples") MB (target: under 150 MB)"
long_id="$(head -c 1048576 /dev/zero | tr '\0' 'a')"
echo "1 MB frame_id: $(curl -s -o /dev/null -w '%{http_code}' "$url/api/status?frame_id=$long_id" 2>/dev/null || true) (000: cut off while sending), rss $(rss)"
echo "129-character frame_id: $(curl -s -o /dev/null -w '%{http_code}' "$url/api/status?frame_id=$(printf 'b%.0s' $(seq 1 129))")"

# 2. A 1 GB body to "/api/time", with a frame polling meanwhile.
( head -c 1073741824 /dev/zero | curl -s -o "$work/big.out" -w '%{http_code}' -H 'Expect:' \
    --data-binary @- "$url/api/time" > "$work/big.code" 2>/dev/null; true ) &
big=$!
sleep 0.5
echo "frame during the 1 GB body: $(frame_poll)"
wait $big || true
echo "1 GB body answered: $(cat "$work/big.code" 2>/dev/null || echo none), rss $(rss), peak $(peak)"

# 3. 1,100 idle connections from one client, held for 3 s.
/usr/bin/python3 - "$port" > "$work/idle.out" <<'EOF' &
import resource, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
held, refused = [], 0
for _ in range(1100):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", int(sys.argv[1])))
        held.append(s)
    except OSError:
        refused += 1
time.sleep(1)
turned_away = still_open = 0
for s in held:
    s.setblocking(False)
    try:
        data = s.recv(4096)
        turned_away += 1 if data.startswith(b"HTTP/1.1 503") or data == b"" else 0
    except BlockingIOError:
        still_open += 1
    except OSError:
        turned_away += 1
print(f"{len(held)} connected, {turned_away} turned away by the server, {still_open} held open")
time.sleep(2)
EOF
idle=$!
sleep 1.5
echo "frame during 1,100 idle connections: $(frame_poll)"
wait $idle || true
echo "idle client: $(cat "$work/idle.out")"
echo "end: rss $(rss), private $(private), peak rss $(peak), peak private $(peak_private "$work/private.samples") MB"
kill "$sampler" "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
sampler=""
pid=""

# 4. Twelve 40-megapixel photos, made here, prepared for 16 new frames at once.
mkdir -p "$work/large"
/usr/bin/python3 - "$work/large" <<'EOF'
import sys
from multiprocessing import Pool
from PIL import Image
def make(i):
    Image.effect_noise((7296, 5472), 20 + i).convert("RGB").save(f"{sys.argv[1]}/large{i:02}.jpg", quality=90)
with Pool(4) as pool:
    pool.map(make, range(12))
EOF
(ulimit -n 1024; QT_LOGGING_RULES="*.debug=false" exec "$host" "$work/large" "$port" >"$work/large.out" 2>&1) &
pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "$url/api/time" && break; sleep 0.1; done
budget="$(sed -n 's/.*picture memory budget \([0-9]*\) MB.*/\1/p' "$work/large.out")"
frame_poll >/dev/null
sample_private "$work/large.samples"
echo "40-megapixel folder ($(du -sh "$work/large" | cut -f1)): start rss $(rss), private $(private), budget ${budget:-?} MB, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
# Each new frame polls, then fetches its picture (which may wait for it).
new_frame() {
  local status image
  status="$(curl -s -o /dev/null --max-time 30 -w '%{http_code}' "$url/api/status?frame_id=new-$1" || true)"
  image="$(curl -s -o /dev/null --max-time 90 -w '%{http_code}' "$url/api/image?frame_id=new-$1" || true)"
  echo "$status $image"
}
export -f new_frame
export url
begin=$(date +%s)
seq 1 16 | xargs -P 16 -I{} bash -c 'new_frame {}' >"$work/new.codes" &
burst=$!
# Meanwhile the registered frame keeps polling from its own address.
: >"$work/frame.polls"
while kill -0 $burst 2>/dev/null; do
  echo "$(frame_poll)" >>"$work/frame.polls"
  sleep 0.5
done
took=$(( $(date +%s) - begin ))
polls="$(grep -c . "$work/frame.polls" || true)"
answered="$(grep -c '^200 ' "$work/frame.polls" || true)"
slowest="$(awk '$1 == 200 {sub("s", "", $2); if ($2 > m) m = $2} END {printf "%.3f", m}' "$work/frame.polls")"
statuses="$(awk '$1 == 200' "$work/new.codes" | wc -l)"
pictures="$(awk '$2 == 200' "$work/new.codes" | wc -l)"
echo "16 new frames in ${took} s: $statuses of 16 polls and $pictures of 16 pictures answered 200"
echo "registered frame meanwhile: $answered of $polls polls answered, slowest ${slowest}s"
echo "40-megapixel burst: peak private $(peak_private "$work/large.samples") MB, peak rss $(peak) (target: private under budget + 150 = $(( ${budget:-0} + 150 )) MB); after: rss $(rss), private $(private)"
