#!/usr/bin/env bash
# The hardening part of the test command, in two build trees of their own (clang-19, only the
# targets they run): the unit and integration tests, the leak test and the real window's tests
# under AddressSanitizer + UndefinedBehaviorSanitizer, each fuzz target for a few seconds, and
# the concurrency tests under ThreadSanitizer. Exits non-zero on any failure or sanitizer report.
#   scripts/test-hardening.sh              everything, as the test command runs it
#   scripts/test-hardening.sh fuzz S [RE]  only the fuzz targets (matching RE), S seconds each
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base="${ZORV_TEST_BUILD_DIR:-$root/build-test}"
mode="${1:-all}"

clang=(-G Ninja -DCMAKE_C_COMPILER=/usr/bin/clang-19 -DCMAKE_CXX_COMPILER=/usr/bin/clang++-19
       -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g"
       -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DZORV_SERVICE_BASE_URL=http://127.0.0.1:47811)
asan_targets=(bridge_tests state_tests cli_config_tests service_client_tests upload_file_name_tests
              commands_tests large_upload_tests shell_tests tunnel_tests concurrency_tests
              leak_tests fuzz_targets https_redirect_tests qr_tests list_benchmark zip_bundle_tests
              zorv-desktop zorv-dev-service dev_companion drag_source program_definitions)
tsan_targets=(bridge_tests state_tests cli_config_tests tunnel_tests concurrency_tests)
concurrency='^(OverlappingCommands\.|GatedStarts\.|FaultMarkedLock\.|CliConfigWrite\.ConcurrentWriters)'

# Reports name functions and lines through this clang's own symbolizer.
symbolizer=external_symbolizer_path=/usr/lib/llvm-19/bin/llvm-symbolizer
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:$symbolizer
export UBSAN_OPTIONS=print_stacktrace=1:$symbolizer
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp:$symbolizer
cmake -S "$root" -B "$base-asan" "${clang[@]}" -DZORV_SANITIZE=ON -DZORV_FUZZ=ON >/dev/null

if [ "$mode" = fuzz ]; then
  seconds="${2:?seconds per target}"
  cmake --build "$base-asan" -j2 --target fuzz_targets
  ZORV_FUZZ_SECONDS="$seconds" ctest --test-dir "$base-asan" --output-on-failure -L fuzz \
    -R "${3:-.}" --timeout $((seconds + 300))
  exit
fi

cmake --build "$base-asan" -j2 --target "${asan_targets[@]}"
cmake -S "$root" -B "$base-tsan" "${clang[@]}" -DZORV_SANITIZE_THREAD=ON >/dev/null
cmake --build "$base-tsan" -j2 --target "${tsan_targets[@]}"

export ZORV_FUZZ_SECONDS="${ZORV_FUZZ_SECONDS:-5}"
# Tests of targets these trees do not build (the page, the benchmark) are left out; the window's
# run on their own below.
ctest --test-dir "$base-asan" --output-on-failure -j2 --timeout 600 \
  -E '_NOT_BUILT$|^e2e_|^page_tests$|^UploadBenchmark'
# The real window with the program instrumented (the system's libraries as they are): faults of
# ours in the shell show here. GTK and its libraries keep memory to the end, so leaks are not
# reported; JavaScriptCore scans the stack for its roots, which must not move to fake frames.
# A report in a process no test waits for (one ending after its test) is written to a file, and
# any file fails the run.
reports="$base-asan/window-reports"
rm -rf "$reports" && mkdir -p "$reports"
ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0:log_path=$reports/asan:$symbolizer \
UBSAN_OPTIONS=print_stacktrace=1:log_path=$reports/ubsan:suppressions=$root/tests/ubsan-window.supp:$symbolizer \
  ctest --test-dir "$base-asan" --output-on-failure -R '^e2e_program$' || window_failed=1
if compgen -G "$reports/*" >/dev/null; then
  cat "$reports"/* >&2
  echo "sanitizer reports from the real window's tests (above)" >&2
  exit 1
fi
[ -z "${window_failed:-}" ] || exit 1
ctest --test-dir "$base-tsan" --output-on-failure -j2 --timeout 600 -R "$concurrency"
