#!/usr/bin/env bash
# The photo server against a misbehaving device on the home network, on
# loopback: many distinct frame ids, a 1 GB body, a 1 MB frame id, 1,100 idle
# connections, a client that never reads its answers, 256 slow readers, nine addresses holding
# every connection, 256 connections each holding a 1 MB body, a flood of
# refreshes, a flood of 300 new frame ids from 32 addresses, sixteen addresses
# holding every place past the caps while a client polls "default", a client
# naming the frame's id to take its place, a churn of newcomers past the caps
# (as fast as two processes go, then at 4,000, 10,000 and 21,000 a second;
# then fresh connections from 512 addresses while the frame speaks late),
# and a web page (then a device) taking the frames' pictures; then a second
# server over a folder of twelve 40-megapixel photos that 16 new frames ask for
# at once, a third over six sparse 511 MB files beside three photos, and a
# fourth whose photos are swapped for a 511 MB file while new frames ask for
# them. Prints the server's resident size and private memory (RssAnon, with
# its peak sampled every 50 ms), and how a registered frame (on another loopback
# address, 127.0.0.2) is answered meanwhile. Run it in a loopback-only network
# namespace (as root: unshare -n sh -c 'ip link set lo up; exec bench/photo_server_network.sh').
# Usage: bench/photo_server_network.sh [build folder]   (Release, -DTAVELO_BUILD_BENCH=ON)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib/process_memory.sh"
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
# One registered frame polls; the standalone one keeps unknown ids from being
# bound to it. The crash log is written as the application writes it.
crashlog="$work/.tavelo_crash.log"
crashcap=$((8 * 1024 * 1024))
(ulimit -n 1024; QT_LOGGING_RULES="*.debug=false" exec "$host" "$work" "$port" --frame bench-frame \
  --standalone-frame bench-other --crash-log "$crashlog" --crash-log-cap "$crashcap" >/dev/null 2>&1) &
pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "$url/api/time" && break; sleep 0.1; done

rss() { awk '/VmRSS/ {printf "%.0f MB", $2/1024}' "/proc/$pid/status"; }
peak() { awk '/VmHWM/ {printf "%.0f MB", $2/1024}' "/proc/$pid/status"; }
private() { awk '/RssAnon/ {printf "%.0f MB", $2/1024}' "/proc/$pid/status"; }
# The server's private memory every 50 ms into $1, for its peak.
sample_private() {
  sample_private_memory "$pid" "$1"
  sampler=$!
}
# A frame's poll from another address: status and seconds taken.
frame_poll() {
  curl -s -o /dev/null --interface 127.0.0.2 --max-time 5 -w '%{http_code} %{time_total}s' \
    "$url/api/status?frame_id=bench-frame&firmware_version=1.0" || echo "no answer"
}

frame_poll >/dev/null # the frame's first picture is ready from here on
sample_private "$work/private.samples"
echo "start: rss $(rss), private $(private)"

# 1. Distinct frame ids: each may cost a prepared picture while it is cached.
seq 1 300 | xargs -P 16 -I{} curl -s -o /dev/null --max-time 30 "$url/api/status?frame_id=stranger-{}"
sleep 10 # the queued preparations finish
echo "frame after the strangers: $(frame_poll)"
echo "after 300 distinct ids: rss $(rss), private $(private), peak rss $(peak), peak private $(peak_private_mb "$work/private.samples") MB (target: under 150 MB)"
# Sends a request head (with "@PAD@" replaced by PAD letters a) and BODY bytes
# of zeros; prints the answer's status line. Usage: raw_request HEAD [BODY] [PAD]
raw_request() {
  /usr/bin/python3 - "$port" "$1" "${2:-0}" "${3:-0}" <<'EOF'
import socket, sys
port, body = int(sys.argv[1]), int(sys.argv[3])
head = sys.argv[2].replace("@PAD@", "a" * int(sys.argv[4])).encode()
s = socket.create_connection(("127.0.0.1", port), timeout=60)
try:
    s.sendall(head)
    chunk = bytes(1 << 20)
    while body > 0:
        s.sendall(chunk[:min(body, len(chunk))])
        body -= len(chunk)
except OSError:
    pass  # the server answered and closed while this was still sending
try:
    print(s.recv(200).split(b"\r\n")[0].decode() or "closed without an answer")
except OSError as e:
    print(f"no answer ({e.strerror})")
EOF
}
echo "1 MB frame_id: $(raw_request "GET /api/status?frame_id=@PAD@ HTTP/1.1"$'\r\nHost: 127.0.0.1\r\n\r\n' 0 1048576), rss $(rss)"
echo "129-character frame_id: $(curl -s -o /dev/null -w '%{http_code}' "$url/api/status?frame_id=$(printf 'b%.0s' $(seq 1 129))")"

# 2. A 1 GB body to "/api/time", with a frame polling meanwhile.
raw_request "POST /api/time HTTP/1.1"$'\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n\r\n' 1073741824 > "$work/big.code" &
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

# The registered frame polls every second (every INTERVAL seconds) while a
# test runs: prints how many polls, how many answered 200, the slowest, and
# (with "fetch") the pictures it got.
# Usage: frame_polls SECONDS [fetch] [INTERVAL]
frame_polls() {
  /usr/bin/python3 - "$port" "$1" "${2:-}" "${3:-1}" <<'EOF'
import http.client, json, sys, time
port, seconds, fetch, interval = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3] == "fetch", float(sys.argv[4])
polls = ok = pictures = 0
slowest = 0.0
end = time.time() + seconds
while time.time() < end:
    started = time.time()
    polls += 1
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5, source_address=("127.0.0.2", 0))
        c.request("GET", "/api/status?frame_id=bench-frame&firmware_version=1.0")
        r = c.getresponse()
        body = r.read()
        slowest = max(slowest, time.time() - started)
        if r.status == 200:
            ok += 1
            if fetch and json.loads(body).get("refresh"):
                c.request("GET", "/api/image?frame_id=bench-frame")
                image = c.getresponse()
                if image.status == 200 and len(image.read()) == 960000:
                    pictures += 1
        c.close()
    except Exception:
        slowest = max(slowest, time.time() - started)
    time.sleep(max(0.0, interval - (time.time() - started)))
print(f"{polls} polls, {ok} answered 200, slowest {slowest * 1000:.0f} ms" + (f", {pictures} pictures" if fetch else ""))
EOF
}
# The server's highest resident memory over SECONDS, sampled every 0.2 s.
rss_max() {
  /usr/bin/python3 - "$pid" "$1" <<'EOF'
import sys, time
pid, seconds = sys.argv[1], float(sys.argv[2])
top, end = 0, time.time() + seconds
while time.time() < end:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                top = max(top, int(line.split()[1]))
    time.sleep(0.2)
print(f"{top / 1024:.0f} MB")
EOF
}
cpu_seconds() { awk '{printf "%.2f", ($14 + $15) / 100}' "/proc/$pid/stat"; }

# 4. A client that sends requests and never reads the answers; it connects
# again whenever the server closes it.
for route in "/" "/api/status"; do
  /usr/bin/python3 - "$port" "$route" 30 > "$work/hoard.out" <<'EOF' &
import socket, sys, time
port, route, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
burst = (f"GET {route} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 1000).encode()
sent = closed = 0
end = time.time() + seconds
s = None
while time.time() < end:
    if s is None:
        s = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.30", 0))
        s.setblocking(False)
    try:
        sent += s.send(burst)
    except BlockingIOError:
        time.sleep(0.01)
    except OSError:
        closed += 1
        s.close()
        s = None
print(f"{sent // len(burst) * 1000} requests sent, closed by the server {closed} times")
EOF
  hoard=$!
  top="$(rss_max 30)"
  wait $hoard || true
  echo "client that never reads ($route, 30 s): $(cat "$work/hoard.out"); server memory at most $top (target: under 150 MB)"
done
sleep 2
echo "after the non-reading clients: rss $(rss)"

# 4b. 256 slow readers from eight addresses, each pipelining requests for a
# 60 KB path (answered 404 with the path) and reading 1 KB every 0.1 s for
# 45 s, then all closing at once: the server's resident memory while they
# read, its private memory before, and 1, 3, 5 and 10 s after they all
# closed. Twice: with no poll near the end, and with the frame fetching a
# picture just before they close (a picture is being made when they go).
slow_readers() {
  /usr/bin/python3 - "$port" "$1" "$2" <<'EOF'
import http.client, resource, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
port, seconds, poll = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3] == "poll"
request = ("GET /" + "p" * 60000 + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").encode()
block = memoryview(request * 64)
readers = []
for a in range(141, 149):
    for _ in range(32):
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connecting: a small window
            s.bind((f"127.0.0.{a}", 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            s.setblocking(False)
            readers.append([s, 0])
        except OSError:
            pass
end = time.time() + seconds
while time.time() < end:
    for r in readers:
        try:
            r[1] = (r[1] + r[0].send(block[r[1]:])) % len(request)
        except (BlockingIOError, OSError):
            pass
        try:
            r[0].recv(1024)
        except (BlockingIOError, OSError):
            pass
    time.sleep(0.1)
if poll:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=("127.0.0.2", 0))
    c.request("GET", "/api/status?frame_id=bench-frame&firmware_version=1.0")
    c.getresponse().read()
    c.request("GET", "/api/image?frame_id=bench-frame")
    c.getresponse().read()
    c.close()
for r in readers:
    r[0].close()
print(f"{len(readers)} slow readers")
EOF
}
for ending in none poll; do
  slow_before="$(private)"
  slow_readers 45 "$ending" > "$work/slow.out" &
  slow=$!
  top="$(rss_max 45)"
  wait $slow || true
  after=""
  waited=0
  for s in 1 3 5 10; do
    sleep $((s - waited))
    waited=$s
    after="$after, $s s: $(private)"
  done
  [ "$ending" = poll ] && what="a picture being made as they close" || what="no poll near the end"
  echo "slow readers ($what): $(cat "$work/slow.out") for 45 s; server resident memory at most $top; private $slow_before before; all closed, private after$after (target: near the start within 5 s)"
done

# Holds connections that never send anything, COUNT from each ADDRESS, each
# opened again as soon as the server closes it, for SECONDS; prints how many
# were opened. Usage: hold_silent SECONDS ADDRESS=COUNT...
hold_silent() {
  /usr/bin/python3 - "$port" "$@" <<'EOF'
import resource, selectors, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
port, seconds = int(sys.argv[1]), float(sys.argv[2])
wanted = [(spec.split("=")[0], int(spec.split("=")[1])) for spec in sys.argv[3:]]
sel = selectors.DefaultSelector()
opened = 0
def open_one(source):
    global opened
    try:
        s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0), timeout=2)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, source)
        opened += 1
    except OSError:
        pass
for source, count in wanted:
    for _ in range(count):
        open_one(source)
end = time.time() + seconds
while time.time() < end:
    for key, _ in sel.select(timeout=0.2):
        try:
            data = key.fileobj.recv(4096)
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
            open_one(key.data)
print(f"{opened} connections opened by {len(wanted)} addresses")
EOF
}

# 5. Nine addresses holding 40 connections each (taken again whenever the
# server closes one) while the registered frame polls from a tenth.
hold_silent 40 $(for a in $(seq 11 19); do echo "127.0.0.$a=40"; done) > "$work/holders.out" &
holders=$!
sleep 2
polls="$(frame_polls 36)"
wait $holders || true
echo "nine addresses x 40 connections: $(cat "$work/holders.out"); frame: $polls (target: every poll within 500 ms)"
sleep 2

# 6. 256 connections from eight addresses, each holding 1 MB - 1 byte of a 1 MB body.
/usr/bin/python3 - "$port" 35 > "$work/bodies.out" <<'EOF' &
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
head = b"POST /api/time HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n"
body = b"b" * (1048576 - 1)
held = []
for a in range(41, 49):
    for _ in range(32):
        try:
            s = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.0.{a}", 0), timeout=5)
            s.sendall(head + body)
            held.append(s)
        except OSError:
            pass
print(f"{len(held)} connections holding a body")
time.sleep(seconds)
EOF
bodies=$!
sleep 3
polls="$(frame_polls 20)"
echo "256 bodies of 1 MB - 1 byte: frame: $polls; server memory $(rss), peak $(peak)"
wait $bodies || true
echo "  $(cat "$work/bodies.out")"
sleep 2

# 7. A refresh flood: sixteen clients asking for "/api/refresh" for 30 s while
# the frame polls and fetches its pictures.
log_before=$(stat -c %s "$crashlog" 2>/dev/null || echo 0)
cpu_before=$(cpu_seconds)
/usr/bin/python3 - "$port" 30 > "$work/refresh.out" <<'EOF' &
import http.client, sys, threading, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
done = [0]
def worker(n):
    end = time.time() + seconds
    c = None
    while time.time() < end:
        try:
            c = c or http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(f"127.0.0.{60 + n}", 0))
            c.request("POST", "/api/refresh", body=b"")
            c.getresponse().read()
            done[0] += 1
        except Exception:
            c = None
threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print(f"{done[0]} refreshes answered")
EOF
flood=$!
polls="$(frame_polls 30 fetch)"
wait $flood || true
cpu_after=$(cpu_seconds)
log_after=$(stat -c %s "$crashlog" 2>/dev/null || echo 0)
cores=$(awk -v a="$cpu_before" -v b="$cpu_after" 'BEGIN {printf "%.2f", (b - a) / 30}')
echo "refresh flood (16 clients, 30 s): $(cat "$work/refresh.out"), server busy $cores cores; frame: $polls"
echo "  crash log: $log_before -> $log_after bytes (cap $crashcap)"

# 8. 300 new frame ids from 32 addresses at once while the frame polls every
# second, then a minute of quiet.
sleep 5
start_rss="$(rss)"
/usr/bin/python3 - "$port" > "$work/strangers.out" <<'EOF' &
import http.client, sys, threading
port = int(sys.argv[1])
codes = {}
lock = threading.Lock()
def client(n):
    for i in range(n, 300, 32):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(f"127.0.1.{n + 1}", 0))
            c.request("GET", f"/api/status?frame_id=stranger-{i}")
            status = str(c.getresponse().status)
            c.close()
        except Exception:
            status = "no answer"
        with lock:
            codes[status] = codes.get(status, 0) + 1
threads = [threading.Thread(target=client, args=(n,)) for n in range(32)]
for t in threads: t.start()
for t in threads: t.join()
print(", ".join(f"{n} x {code}" for code, n in sorted(codes.items())))
EOF
strangers=$!
frame_polls 80 > "$work/flood-polls.out" &
poller=$!
top="$(rss_max 20)"
wait $strangers || true
sleep 60
wait $poller || true
echo "300 new ids from 32 addresses: $(cat "$work/strangers.out"); frame during and a minute after: $(cat "$work/flood-polls.out") (target: slowest under 500 ms)"
echo "  memory: $start_rss at the start, at most $top in the first 20 s (target: under 250 MB), peak $(peak), $(rss) a minute after the flood (target: within 30 MB of the start)"

# The registered frame polls every INTERVAL seconds (0.5 unless given), from a
# new address in SUBNET and from its own (127.0.0.2) in turn, POLLS times;
# prints how many were answered 200 of each, what else came back and the
# slowest. Usage: frame_polls_moving POLLS SUBNET [INTERVAL]
frame_polls_moving() {
  /usr/bin/python3 - "$port" "$1" "$2" "${3:-0.5}" <<'EOF'
import http.client, sys, time
port, polls, subnet, interval = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
ok = {"new": 0, "own": 0}
asked = {"new": 0, "own": 0}
other = {}
slowest = 0.0
for i in range(polls):
    kind, source = ("new", f"{subnet}.{i % 250 + 1}") if i % 2 == 0 else ("own", "127.0.0.2")
    asked[kind] += 1
    started = time.time()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5, source_address=(source, 0))
        c.request("GET", "/api/status?frame_id=bench-frame&firmware_version=1.0")
        status = c.getresponse().status
        c.close()
    except Exception:
        status = "no answer"
    if status == 200:
        ok[kind] += 1
    else:
        other[status] = other.get(status, 0) + 1
    slowest = max(slowest, time.time() - started)
    time.sleep(max(0.0, interval - (time.time() - started)))
refused = ", ".join(f"{n} x {code}" for code, n in sorted(other.items(), key=str)) or "none"
print(f"{ok['new'] + ok['own']} of {polls} polls answered 200 ({ok['new']} of {asked['new']} from new addresses, "
      f"{ok['own']} of {asked['own']} from its own; the rest: {refused}), slowest {slowest * 1000:.0f} ms")
EOF
}

# 9. Sixteen addresses take every connection and every place past the caps
# with connections that never send anything (8 x 34 and 8 x 2, each opened
# again as soon as the server closes it), and another client polls
# "default" every 0.2 s, while the registered frame polls once a second,
# from a new address each time (its lease changed, or the server restarted)
# and from its own address in turn.
hold_silent 45 $(for a in $(seq 101 116); do echo "127.0.0.$a=$([ "$a" -lt 109 ] && echo 34 || echo 2)"; done) > "$work/room.out" &
room=$!
sleep 3
/usr/bin/python3 - "$port" 40 > "$work/default.out" <<'EOF' &
import http.client, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
codes = {}
end = time.time() + seconds
while time.time() < end:
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5, source_address=("127.0.0.120", 0))
        c.request("GET", "/api/status?frame_id=default")
        status = str(c.getresponse().status)
        c.close()
    except Exception:
        status = "no answer"
    codes[status] = codes.get(status, 0) + 1
    time.sleep(0.2)
print(", ".join(f"{n} x {code}" for code, n in sorted(codes.items())))
EOF
poller=$!
frame_polls_moving 40 "127.0.3" 1 > "$work/room-frame.out"
wait $poller || true
wait $room || true
echo "16 addresses holding every place (8 x 34 + 8 x 2 silent): $(cat "$work/room.out"); frame: $(cat "$work/room-frame.out") (target: every poll answered)"
echo "  client polling default meanwhile: $(cat "$work/default.out") (past the caps only a frame's own id is served)"
sleep 2

# 9b. The frame's id is no secret (any poll of "default" answers it): while
# sixteen addresses hold every place as in 9, one other address asks for
# "/api/image?frame_id=bench-frame" as fast as it is answered, with 2 and then
# 8 connections, for 20 s each, while the frame polls every 0.5 s. Then the
# same address polls, with 2 connections for 10 s, an id that only ends like
# the frame's ("99bench-frame"): served past the caps as the frame or not.
take_id() {
  /usr/bin/python3 - "$port" "$1" "$2" "$3" <<'EOF'
import http.client, sys, threading, time
port, seconds, connections, path = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
codes, pictures = {}, [0]
lock = threading.Lock()
def worker():
    end = time.time() + seconds
    while time.time() < end:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=("127.0.0.140", 0))
            c.request("GET", path)
            r = c.getresponse()
            body = r.read()
            status = r.status
            c.close()
        except Exception:
            status = "no answer"
            body = b""
            time.sleep(0.01)
        with lock:
            codes[status] = codes.get(status, 0) + 1
            pictures[0] += 1 if status == 200 and len(body) == 960000 else 0
threads = [threading.Thread(target=worker) for _ in range(connections)]
for t in threads: t.start()
for t in threads: t.join()
print(", ".join(f"{n} x {code}" for code, n in sorted(codes.items(), key=str)) + f"; {pictures[0]} pictures taken")
EOF
}
hold_silent 60 $(for a in $(seq 101 116); do echo "127.0.0.$a=$([ "$a" -lt 109 ] && echo 34 || echo 2)"; done) > "$work/room.out" &
room=$!
sleep 3
for takers in 2 8; do
  cpu_before=$(cpu_seconds)
  take_id 20 "$takers" "/api/image?frame_id=bench-frame" > "$work/taker.out" &
  taker=$!
  sleep 0.5
  polls="$(frame_polls_moving 38 "127.0.4")"
  wait $taker || true
  cores=$(awk -v a="$cpu_before" -v b="$(cpu_seconds)" 'BEGIN {printf "%.2f", (b - a) / 20}')
  echo "id taker ($takers connections from one address asking the frame's picture, 20 s, every place held): $(cat "$work/taker.out"), server busy $cores cores"
  echo "  frame polling every 0.5 s meanwhile: $polls (target: every poll answered)"
done
echo "id ending like the frame's (99bench-frame, 2 connections, 10 s, every place held): $(take_id 10 2 "/api/status?frame_id=99bench-frame") (past the caps only the frame's own id is served)"
wait $room || true
echo "  holders: $(cat "$work/room.out")"
sleep 2

# New connections from 64 addresses (127.0.9.1-64) past the caps: WORKERS
# processes, PER addresses each, RATE a second in all (0: as fast as they go),
# for SECONDS, each closed once 128 newer ones are open or HOLD seconds after
# it opened (0: only the first), whichever comes first.
# Usage: churn_at WORKERS PER RATE SECONDS HOLD
churn_at() {
  PYTHONPATH="$here/lib" /usr/bin/python3 - "$port" "$@" <<'EOF'
import collections, multiprocessing, resource, sys, time
from silent_connect import open_silent
port, workers, per = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rate, seconds, hold = float(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
def churn(n, opened):
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    held = collections.deque()
    count = i = 0
    share = rate / workers
    start = time.time()
    end = start + seconds
    while True:
        now = time.time()
        if now >= end:
            break
        while held and (len(held) > 128 or (hold > 0 and now - held[0][0] > hold)):
            held.popleft()[1].close()
        if share > 0 and count >= (now - start) * share:
            time.sleep(0.0005)
            continue
        source = f"127.0.9.{1 + (n * per + i % per) % 64}"
        i += 1
        s = open_silent(source, port)
        if s is None:
            continue
        held.append((now, s))
        count += 1
    opened.value = count
start = time.time()
counts = [multiprocessing.Value("i", 0) for _ in range(workers)]
procs = [multiprocessing.Process(target=churn, args=(n, counts[n])) for n in range(workers)]
for w in procs: w.start()
for w in procs: w.join()
opened = sum(c.value for c in counts)
print(f"{opened} connections opened from 64 addresses by {workers} processes ({opened / (time.time() - start):.0f} a second)")
EOF
}

# 9c. A churn of newcomers past the caps: while sixteen addresses hold every
# place as in 9, two processes open connections from 64 addresses as fast as
# they can for 30 s (closing each a little later), each newcomer past the caps
# making way for the next, while the frame polls every 0.5 s.
hold_silent 40 $(for a in $(seq 101 116); do echo "127.0.0.$a=$([ "$a" -lt 109 ] && echo 34 || echo 2)"; done) > "$work/room.out" &
room=$!
sleep 3
churn_at 2 32 0 30 0 > "$work/churn.out" &
churn=$!
sleep 0.5
polls="$(frame_polls_moving 56 "127.0.8")"
wait $churn || true
wait $room || true
echo "churn past the caps: $(cat "$work/churn.out"); every place held ($(cat "$work/room.out"))"
echo "  frame polling every 0.5 s meanwhile: $polls (target: every poll answered)"
sleep 2

# 9d. The same churn at steady rates: 4,000, 10,000 and 21,000 new
# connections a second from 64 addresses (three processes, each closing a
# connection once 128 newer ones are open, or a second after it opened,
# whichever comes first), 20 s each, while sixteen addresses hold every place
# as in 9 and the frame polls every 0.5 s from new addresses and its own.
for rate in 4000 10000 21000; do
  hold_silent 26 $(for a in $(seq 101 116); do echo "127.0.0.$a=$([ "$a" -lt 109 ] && echo 34 || echo 2)"; done) > "$work/room.out" &
  room=$!
  sleep 3
  churn_at 3 22 "$rate" 20 1 > "$work/churn.out" &
  churn=$!
  sleep 0.5
  polls="$(frame_polls_moving 38 "127.0.10")"
  wait $churn || true
  wait $room || true
  echo "churn at $rate a second past the caps: $(cat "$work/churn.out"), load $(cut -d' ' -f1 /proc/loadavg)"
  echo "  frame polling every 0.5 s meanwhile: $polls (target: every poll answered)"
  sleep 2
done

# 9e. Fresh connections from 512 addresses past the caps (127.0.11.1 to
# 127.0.13.4): each address opens a connection every 0.4 s and says nothing,
# keeping it until the server closes it (5 s at most), while sixteen
# addresses hold every place as in 9. The frame, over a weak link, sends its
# poll LATE seconds after it connected, from a new address and from its own
# in turn, POLLS times. Usage: fresh_churn SECONDS; late_polls POLLS LATE
fresh_churn() {
  PYTHONPATH="$here/lib" /usr/bin/python3 - "$port" "$1" <<'EOF'
import multiprocessing, resource, sys, time
from silent_connect import open_silent
port, seconds = int(sys.argv[1]), float(sys.argv[2])
addresses = [f"127.0.{11 + n // 254}.{1 + n % 254}" for n in range(512)]
period, keep, workers = 0.4, 5.0, 4
def churn(n, opened):
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    mine = addresses[n::workers]
    step = period / len(mine)
    held, count = [], 0
    start = time.time()
    while time.time() - start < seconds:
        for i, source in enumerate(mine):
            due = start + count // len(mine) * period + i * step
            now = time.time()
            if due > now:
                time.sleep(due - now)
            s = open_silent(source, port)
            if s is None:
                continue
            held.append((time.time(), s))
            count += 1
            while held and time.time() - held[0][0] > keep:
                held.pop(0)[1].close()
    opened.value = count
counts = [multiprocessing.Value("i", 0) for _ in range(workers)]
procs = [multiprocessing.Process(target=churn, args=(n, counts[n])) for n in range(workers)]
start = time.time()
for w in procs: w.start()
for w in procs: w.join()
opened = sum(c.value for c in counts)
print(f"{opened} connections opened from {len(addresses)} addresses ({opened / (time.time() - start):.0f} a second)")
EOF
}
late_polls() {
  /usr/bin/python3 - "$port" "$1" "$2" <<'EOF'
import socket, sys, time
port, polls, late = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
request = b"GET /api/status?frame_id=bench-frame&firmware_version=1.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
ok, other = {"new": 0, "own": 0}, {}
for i in range(polls):
    kind, source = ("new", f"127.0.14.{i + 1}") if i % 2 == 0 else ("own", "127.0.0.2")
    status = "no answer"
    try:
        s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0), timeout=5)
        time.sleep(late)
        s.sendall(request)
        answer = b""
        while b"\r\n" not in answer:
            part = s.recv(4096)
            if not part:
                break
            answer += part
        s.close()
        if answer.startswith(b"HTTP/1.1 "):
            status = answer.split(b" ")[1].decode()
    except OSError:
        pass
    if status == "200":
        ok[kind] += 1
    else:
        other[status] = other.get(status, 0) + 1
    time.sleep(0.5)
rest = ", ".join(f"{n} x {code}" for code, n in sorted(other.items())) or "none"
print(f"{ok['new'] + ok['own']} of {polls} answered 200 ({ok['new']} from new addresses, {ok['own']} from its own; the rest: {rest})")
EOF
}
hold_silent 40 $(for a in $(seq 101 116); do echo "127.0.0.$a=$([ "$a" -lt 109 ] && echo 34 || echo 2)"; done) > "$work/room.out" &
room=$!
sleep 3
fresh_churn 34 > "$work/churn.out" &
churn=$!
sleep 6
late250="$(late_polls 10 0.25)"
late450="$(late_polls 10 0.45)"
wait $churn || true
wait $room || true
echo "fresh connections past the caps from 512 addresses, one every 0.4 s each: $(cat "$work/churn.out"), load $(cut -d' ' -f1 /proc/loadavg)"
echo "  frame polling 250 ms after connecting: $late250 (target: 10 of 10)"
echo "  frame polling 450 ms after connecting: $late450 (target: 10 of 10)"
sleep 2

# 10. A web page in the user's browser takes the frames' pictures: an image
# on another site's page and a page under a name rebound to this computer ask
# for "/api/image?frame_id=default" as fast as they are answered for 60 s,
# while the frame polls every 2 s and fetches its pictures. Then the same
# from a device on the network that sends what a frame sends, for 30 s.
steal() {
  /usr/bin/python3 - "$port" "$1" "$2" <<'EOF'
import http.client, sys, time
port, seconds, kind = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
headers = [{"Host": f"127.0.0.1:{port}", "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Dest": "image"},
           {"Host": f"photos.attacker.example:{port}"}] if kind == "page" else [{"Host": f"127.0.0.1:{port}"}]
codes, pictures, i = {}, 0, 0
end = time.time() + seconds
while time.time() < end:
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=("127.0.0.130", 0))
        c.request("GET", "/api/image?frame_id=default", headers=headers[i % len(headers)])
        r = c.getresponse()
        body = r.read()
        codes[r.status] = codes.get(r.status, 0) + 1
        pictures += 1 if r.status == 200 and len(body) == 960000 else 0
        c.close()
    except Exception:
        codes["no answer"] = codes.get("no answer", 0) + 1
        time.sleep(0.1)
    i += 1
print(", ".join(f"{n} x {code}" for code, n in sorted(codes.items(), key=str)) + f"; {pictures} pictures taken")
EOF
}
for kind in page device; do
  seconds=$([ "$kind" = page ] && echo 60 || echo 30)
  cpu_before=$(cpu_seconds)
  steal "$seconds" "$kind" > "$work/steal.out" &
  stealer=$!
  polls="$(frame_polls "$seconds" fetch 2)"
  wait $stealer || true
  cores=$(awk -v a="$cpu_before" -v b="$(cpu_seconds)" -v s="$seconds" 'BEGIN {printf "%.2f", (b - a) / s}')
  echo "picture taker ($kind, $seconds s): $(cat "$work/steal.out"), server busy $cores cores; frame polling every 2 s: $polls"
done
echo "end: rss $(rss), private $(private), peak rss $(peak), peak private $(peak_private_mb "$work/private.samples") MB"
kill "$sampler" "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
sampler=""
pid=""

# 11. Twelve 40-megapixel photos, made here, prepared for 16 new frames at once.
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
# Each new frame polls from an address of its own (one address may bring only
# a few new ids a minute), then fetches its picture (which may wait for it).
new_frame() {
  local status image
  status="$(curl -s -o /dev/null --interface "127.0.2.$1" --max-time 30 -w '%{http_code}' "$url/api/status?frame_id=new-$1" || true)"
  image="$(curl -s -o /dev/null --interface "127.0.2.$1" --max-time 90 -w '%{http_code}' "$url/api/image?frame_id=new-$1" || true)"
  echo "$status $image"
}
export -f new_frame
export url
# COUNT new frames at once, each's two answers to CODES; meanwhile the
# registered frame keeps polling from its own address, each poll to POLLS.
# Usage: new_frames_while_polled COUNT CODES POLLS
new_frames_while_polled() {
  seq 1 "$1" | xargs -P "$1" -I{} bash -c 'new_frame {}' >"$2" &
  local burst=$!
  : >"$3"
  while kill -0 $burst 2>/dev/null; do
    echo "$(frame_poll)" >>"$3"
    sleep 0.5
  done
}
begin=$(date +%s)
new_frames_while_polled 16 "$work/new.codes" "$work/frame.polls"
took=$(( $(date +%s) - begin ))
polls="$(grep -c . "$work/frame.polls" || true)"
answered="$(grep -c '^200 ' "$work/frame.polls" || true)"
slowest="$(awk '$1 == 200 {sub("s", "", $2); if ($2 > m) m = $2} END {printf "%.3f", m}' "$work/frame.polls")"
statuses="$(awk '$1 == 200' "$work/new.codes" | wc -l)"
pictures="$(awk '$2 == 200' "$work/new.codes" | wc -l)"
echo "16 new frames in ${took} s: $statuses of 16 polls and $pictures of 16 pictures answered 200"
echo "registered frame meanwhile: $answered of $polls polls answered, slowest ${slowest}s"
echo "40-megapixel burst: peak private $(peak_private_mb "$work/large.samples") MB, peak rss $(peak) (target: private under budget + 150 = $(( ${budget:-0} + 150 )) MB); after: rss $(rss), private $(private)"
kill "$sampler" "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
sampler=""
pid=""

# 12. Six files of 511 MB each (sparse: nothing on disk; read, they are zeros)
# beside three photos, as a swapped-in file under the 512 MB bound: eight new
# frames ask at once while the registered frame polls.
mkdir -p "$work/huge"
cp "$work"/photo*.jpg "$work/huge/"
for i in 1 2 3 4 5 6; do truncate -s 511M "$work/huge/huge$i.jpg"; done
(ulimit -n 1024; QT_LOGGING_RULES="*.debug=false" exec "$host" "$work/huge" "$port" --frame bench-frame >"$work/huge.out" 2>&1) &
pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "$url/api/time" && break; sleep 0.1; done
sample_private "$work/huge.samples"
echo "six 511 MB files beside three photos: start rss $(rss), private $(private), budget $(sed -n 's/.*picture memory budget \([0-9]*\) MB.*/\1/p' "$work/huge.out") MB"
new_frames_while_polled 8 "$work/huge.codes" "$work/huge.polls"
echo "8 new frames: $(awk '$1 == 200' "$work/huge.codes" | wc -l) of 8 polls and $(awk '$2 == 200' "$work/huge.codes" | wc -l) of 8 pictures answered 200; registered frame: $(grep -c '^200 ' "$work/huge.polls" || true) of $(grep -c . "$work/huge.polls" || true) polls answered"
echo "511 MB files: peak private $(peak_private_mb "$work/huge.samples") MB, peak rss $(peak); after: private $(private)"

# 13. Photos swapped for a larger file after their room was sized: three
# photos replaced every 5-40 ms by a hard link to a 511 MB file (and back)
# while four 120 MB files keep the budget busy, and 16 registered frames ask
# at once; twice, without and with the swapping. A read takes no more than the room it
# holds: a photo that grew asks for its own room first.
kill "$sampler" "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
sampler=""
mkdir -p "$work/swap" "$work/swap-src"
cp "$work"/photo*.jpg "$work/swap/"
cp "$work"/photo*.jpg "$work/swap-src/"
for i in 1 2 3 4; do truncate -s 120M "$work/swap/busy$i.jpg"; done
truncate -s 511M "$work/swap-src/huge.jpg"
new_swap_frame() {
  local status image
  status="$(curl -s -o /dev/null --interface "127.0.4.$1" --max-time 30 -w '%{http_code}' "$url/api/status?frame_id=$2-$1" || true)"
  image="$(curl -s -o /dev/null --interface "127.0.4.$1" --max-time 90 -w '%{http_code}' "$url/api/image?frame_id=$2-$1" || true)"
  echo "$status $image"
}
export -f new_swap_frame
export url
for round in unswapped swapped; do
  # A server of its own each time (the 120 MB files are left out once read),
  # with the frames registered, so their preparations run side by side and
  # wait for room.
  swap_frames=()
  for i in $(seq 1 16); do swap_frames+=(--frame "$round-$i"); done
  (ulimit -n 1024; QT_LOGGING_RULES="*.debug=false" exec "$host" "$work/swap" "$port" "${swap_frames[@]}" >"$work/swap.out" 2>&1) &
  pid=$!
  for _ in $(seq 1 100); do curl -s -o /dev/null "$url/api/time" && break; sleep 0.1; done
  swap_budget="$(sed -n 's/.*picture memory budget \([0-9]*\) MB.*/\1/p' "$work/swap.out")"
  swapper=""
  if [ "$round" = swapped ]; then
    /usr/bin/python3 - "$work/swap" "$work/swap-src" 120 <<'EOF' &
import os, random, sys, time
folder, src, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
end = time.time() + seconds
while time.time() < end:
    name = f"photo{random.randrange(3)}.jpg"
    for target in (f"{src}/huge.jpg", f"{src}/{name}"):
        tmp = f"{folder}/.swap-{os.getpid()}"
        try:
            os.link(target, tmp)
            os.replace(tmp, f"{folder}/{name}")
        except OSError:
            pass
        time.sleep(random.uniform(0.005, 0.04))
EOF
    swapper=$!
  fi
  sample_private "$work/swap-$round.samples"
  seq 1 16 | xargs -P 16 -I{} bash -c "new_swap_frame {} $round" >"$work/swap-$round.codes"
  kill "$sampler" 2>/dev/null || true
  sampler=""
  if [ -n "$swapper" ]; then
    kill "$swapper" 2>/dev/null || true
    wait "$swapper" 2>/dev/null || true
  fi
  echo "photos $round (budget ${swap_budget:-?} MB): $(awk '$2 == 200' "$work/swap-$round.codes" | wc -l) of 16 frames got a picture; peak private $(peak_private_mb "$work/swap-$round.samples") MB, private after $(private)"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
done
