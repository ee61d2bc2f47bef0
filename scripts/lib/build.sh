# Shared by scripts/run, scripts/test and scripts/screenshot: configures and
# builds with a visible progress count.
#   tavelo_build TAG BUILD_DIR CMAKE_ARGS... [-- TARGETS...]

tavelo_build() {
  local tag="$1" build="$2"
  shift 2
  local cmake_args=() targets=()
  while (($#)); do
    if [ "$1" = "--" ]; then
      shift
      targets=("$@")
      break
    fi
    cmake_args+=("$1")
    shift
  done
  if [ ! -f "$build/build.ninja" ]; then
    echo "[$tag] configuring a new build in $build/ (first run)"
  fi
  cmake -S . -B "$build" -G Ninja "${cmake_args[@]}" >/dev/null
  local target_args=()
  if ((${#targets[@]})); then
    target_args=(--target "${targets[@]}")
  fi
  local pending
  pending="$(ninja -C "$build" -n "${targets[@]}" 2>/dev/null | grep -E '^\[' | grep -vcE 'Re-checking globbed|Re-running CMake' || true)"
  if [ "${pending:-0}" -gt 0 ]; then
    echo "[$tag] building: $pending steps (a first build takes several minutes)"
  fi
  # Ninja shows "[done/total]" before each step; on a terminal it keeps to one line.
  NINJA_STATUS="[$tag %f/%t] " cmake --build "$build" --parallel "${TAVELO_JOBS:-$(nproc)}" "${target_args[@]}"
}
