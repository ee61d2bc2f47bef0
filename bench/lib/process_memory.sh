# Shared by bench/photo_server_daily.sh and bench/photo_server_network.sh: a
# process's private memory (RssAnon: what it holds of its own, not the shared
# libraries' pages) sampled every 50 ms for its peak, which the kernel keeps
# none of.

# Samples process PID into FILE in the background until it ends; $! is the sampler.
# Usage: sample_private_memory PID FILE
sample_private_memory() {
  (while [ -e "/proc/$1/status" ]; do
    awk '/RssAnon/ {print $2}' "/proc/$1/status" 2>/dev/null || true
    sleep 0.05
  done) >"$2" &
}

# The highest sample in FILE, in MB.
peak_private_mb() { sort -n "$1" | tail -n 1 | awk '{printf "%.0f", $1/1024}'; }
