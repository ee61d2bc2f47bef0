# Shared by scripts/sanitize and scripts/soak: the sanitizer build's folder
# and options, and how the sanitizers report. Any finding ends the program
# with an error (UBSan would otherwise only print), and leaks in Qt and the
# system libraries are suppressed by the list beside this file, each with its
# reason.
tavelo_sanitizer_lib="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$tavelo_sanitizer_lib/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$tavelo_sanitizer_lib/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
tavelo_sanitize_build="${TAVELO_SANITIZE_BUILD_DIR:-build-asan}"
tavelo_sanitize_options=(-DCMAKE_BUILD_TYPE=Debug -DTAVELO_BUILD_TESTS=ON -DTAVELO_SANITIZE=ON -DTAVELO_TEST_TIMEOUT=3600)
