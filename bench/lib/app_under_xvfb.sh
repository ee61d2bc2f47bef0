# Shared by the benches that run the whole application: a virtual display and
# the application's environment, every outside peer pointed at a closed port.

# Starts Xvfb at SIZE (WIDTHxHEIGHTxDEPTH) on the first free display from :150,
# logging to LOG; sets $display and adds the server to $pids.
# Usage: start_xvfb SIZE LOG
start_xvfb() {
  local n
  display=""
  for n in $(seq 150 199); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
  done
  [ -n "$display" ] || { echo "no free X display number"; exit 1; }
  Xvfb "$display" -screen 0 "$1" -nolisten tcp >"$2" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
}

# Sets $app_env: the application's whole environment (for `env -i`), its home
# HOME, its runtime folder RUNTIME, on $display, no peer outside reachable.
# Usage: set_app_env HOME RUNTIME
set_app_env() {
  local closed="http://127.0.0.1:9"
  app_env=(PATH="$PATH" HOME="$1" XDG_RUNTIME_DIR="$2" DISPLAY="$display" QT_QPA_PLATFORM=xcb LANG=C.UTF-8
    TAVELO_FRAME_ADDRESS="$closed" TAVELO_CLOUD_ADDRESS="$closed" TAVELO_OPENAI_ADDRESS="$closed"
    TAVELO_GEMINI_ADDRESS="$closed" TAVELO_PHOTO_LIBRARY_ADDRESS="$closed")
}
