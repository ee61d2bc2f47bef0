#!/usr/bin/env bash
# The application in remote mode against a remote photo server that misbehaves:
# starts Tavelo under Xvfb with the remote server chosen at a loopback address
# where a small server answers every request in the chosen way, and prints the
# application's resident size and private memory (RssAnon) at their peak over
# SECONDS, its processor time, and what its log says of the remote server
# (whether it fell back, and why). Kinds:
#   endless   a 200 head, then a body that never ends, as fast as it is read
#   trickle   a 200 head promising 100000 bytes, then one byte every 10 s
#   redirect  302 to another loopback port; prints what reached that port
#   lost      a server that answers, is stopped 10 s after the start for 45 s
#             (connections refused) and comes back; prints the processor
#             time the application used while it was away
# A run whose application grows past 4 GB is stopped there. Runs inside a
# network namespace of its own (loopback only: nothing leaves the machine).
# Usage: bench/remote_server_answers.sh [build folder] [kind] [seconds]   (default build/, endless, 30;
#        lost wants 100 s or more to see the server taken back)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib/process_memory.sh"
. "$here/lib/app_under_xvfb.sh"
build="$(cd "${1:-$here/../build}" && pwd)"
kind="${2:-endless}"
seconds="${3:-30}"
app="$build/runner/tavelo"
[ -x "$app" ] || { echo "build $app first (cmake --build $build --target tavelo app)"; exit 1; }
case "$kind" in endless | trickle | redirect | lost) ;; *) echo "unknown kind $kind (endless, trickle, redirect, lost)"; exit 2 ;; esac
for tool in Xvfb unshare python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps installs it)"; exit 1; }
done

if [ "${TAVELO_ANSWERS_INSIDE:-}" != 1 ]; then
  args=(-n)
  [ "$(id -u)" -eq 0 ] || args=(-r -n)
  exec unshare "${args[@]}" env TAVELO_ANSWERS_INSIDE=1 "$0" "$build" "$kind" "$seconds"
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

# The misbehaving server on 8140, and for a redirect the host it points to on
# 8141, which counts what reaches it.
/usr/bin/python3 - "$kind" "$work/elsewhere.log" <<'EOF' >"$work/server.log" 2>&1 &
import socket, sys, threading, time
kind, elsewhere_log = sys.argv[1], sys.argv[2]

def serve(port, handle):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()

def answer(conn, body):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
                 + str(len(body)).encode() + b"\r\n\r\n" + body)
    conn.close()

def well(conn):
    try:
        request = conn.recv(65536)
        path = request.split(b" ")[1] if request.count(b" ") >= 2 else b"/"
        lists = {b"/admin/api/frames": b"[]", b"/admin/api/sources": b'{"sources": []}',
                 b"/admin/api/images": b'{"images": []}', b"/admin/api/smart_albums": b'{"albums": []}'}
        answer(conn, lists.get(path.split(b"?")[0], b'{"is_running": true}'))
    except OSError:
        pass

def lost():
    # Answers for 10 s, refuses for 45 s, then answers again.
    def listen_for(seconds):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 8140))
        listener.listen(64)
        listener.settimeout(0.2)
        began = time.time()
        while seconds is None or time.time() - began < seconds:
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=well, args=(conn,), daemon=True).start()
        listener.close()
    listen_for(10)
    time.sleep(45)
    listen_for(None)

def misbehave(conn):
    try:
        conn.recv(65536)
        if kind == "endless":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[")
            chunk = b"0," * 32768
            while True:
                conn.sendall(chunk)
        elif kind == "trickle":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{")
            while True:
                time.sleep(10)
                conn.sendall(b" ")
        else:
            conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:8141/admin/api/status\r\n"
                         b"Content-Length: 0\r\n\r\n")
            conn.close()
    except OSError:
        pass

def elsewhere(conn):
    request = conn.recv(65536)
    with open(elsewhere_log, "ab") as log:
        log.write(request.split(b"\r\n\r\n")[0] + b"\n--\n")
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
    conn.close()

threading.Thread(target=serve, args=(8141, elsewhere), daemon=True).start()
if kind == "lost":
    lost()
else:
    serve(8140, misbehave)
EOF
pids+=($!)

mkdir -p "$work/home/.config/Tavelo" "$work/runtime"
chmod 700 "$work/runtime"
# The key as an older version kept it, in the settings file: with no keyring
# here it stays there and is sent.
cat >"$work/home/.config/Tavelo/Tavelo.conf" <<'EOF'
[General]
server_mode=remote
server_remote_url=http://127.0.0.1:8140
server_api_key=bench-key
EOF

start_xvfb 1280x800x24 "$work/xvfb.log"

set_app_env "$work/home" "$work/runtime"
env -i "${app_env[@]}" "$app" >"$work/tavelo.log" 2>&1 &
pid=$!
pids+=("$pid")
sample_private_memory "$pid" "$work/private.samples"
pids+=($!)

echo "remote server: $kind; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
stopped=""
begin="$(date +%s.%N)"
elapsed() { awk -v b="$begin" -v n="$(date +%s.%N)" 'BEGIN {printf "%.1f", n - b}'; }
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0; }
away_from="" away_to=""
while awk -v e="$(elapsed)" -v s="$seconds" 'BEGIN {exit !(e < s)}'; do
  if [ "$kind" = lost ]; then
    # The server is away from 10 s to 55 s after the start; measured inside that.
    if [ -z "$away_from" ] && awk -v e="$(elapsed)" 'BEGIN {exit !(e >= 12)}'; then away_from="$(ticks)"; fi
    if [ -z "$away_to" ] && awk -v e="$(elapsed)" 'BEGIN {exit !(e >= 54)}'; then away_to="$(ticks)"; fi
  fi
  [ -e "/proc/$pid/status" ] || { stopped="the application ended by itself after $(elapsed) s"; break; }
  rss_kb="$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)"
  if [ "${rss_kb:-0}" -gt $((4 * 1024 * 1024)) ]; then
    stopped="stopped at 4 GB after $(elapsed) s"
    break
  fi
  sleep 0.1
done
if [ -e "/proc/$pid/status" ]; then
  hz="$(getconf CLK_TCK)"
  cpu="$(awk -v hz="$hz" '{printf "%.1f", ($14 + $15) / hz}' "/proc/$pid/stat")"
  echo "over $(elapsed) s: peak rss $(awk '/VmHWM/ {printf "%.0f", $2/1024}' "/proc/$pid/status") MB, peak private $(peak_private_mb "$work/private.samples") MB, processor time ${cpu} s"
fi
[ -z "$stopped" ] || echo "$stopped"
if [ -n "$away_from" ] && [ -n "$away_to" ]; then
  awk -v a="$away_from" -v b="$away_to" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "while the server was away (42 s measured): processor time %.2f s, %.1f %% of a core\n", (b - a) / hz, 100 * (b - a) / hz / 42}'
fi
echo "log:"
grep -E "ServerProvider|RemoteClient\] (GET|Response)" "$work/tavelo.log" | sed 's/^/  /' | head -n 20 || true
if [ "$kind" = redirect ]; then
  if [ -s "$work/elsewhere.log" ]; then
    echo "the other host received $(grep -c '^--' "$work/elsewhere.log") request(s); with the key: $(grep -ci '^x-api-key' "$work/elsewhere.log" || true)"
  else
    echo "the other host received nothing"
  fi
fi
