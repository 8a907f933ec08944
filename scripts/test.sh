#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test three times
# on Linux: a plain build, a ThreadSanitizer build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build; then the Windows form, cross-built with
# MinGW-w64, whose tests run under Wine. Any failing test or sanitizer report
# fails.
#   scripts/test.sh [plain|thread|address|windows ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(plain thread address windows)

# A llama-server built by scripts/build-llama-server.sh is used by the tests
# against the real server when it is in the cache: CORVENTIDE_LLAMA_DIR holds
# bin/llama-server and models/, CORVENTIDE_LLAMA_WIN_DIR bin/llama-server.exe
# and models/ (the same model files).
cache=${CORVENTIDE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corventide}
if [ -z "${CORVENTIDE_LLAMA_DIR:-}" ] && [ -f "$cache/llama/current" ]; then
  export CORVENTIDE_LLAMA_DIR="$cache/llama/$(cat "$cache/llama/current")"
fi
if [ -z "${CORVENTIDE_LLAMA_WIN_DIR:-}" ] && [ -f "$cache/llama/current-windows" ]; then
  export CORVENTIDE_LLAMA_WIN_DIR="$cache/llama/$(cat "$cache/llama/current-windows")"
fi

# Wine for the Windows tests, in a prefix of the tests' own (the first start
# sets it up, some 10 s). Its server is started to stay, and its background
# services with it, before anything runs a Windows program: started inside
# ctest they would hold ctest's output pipe, and each test would take seconds
# or ctest would not end.
export WINEDEBUG=-all
wine_prefix=${CORVENTIDE_WINEPREFIX:-$cache/wine}
start_wine() {
  export WINEPREFIX=$wine_prefix
  mkdir -p "$(dirname "$WINEPREFIX")"
  # A server that an earlier run left for this prefix (the tests' own) goes
  # first: "wineserver -p" refuses to start beside one.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wine cmd /c exit >/dev/null 2>&1 || true
    wineserver -w
  fi
  wineserver -p
  wine cmd /c exit >/dev/null 2>&1
}
stop_wine() {
  [ "${WINEPREFIX:-}" = "$wine_prefix" ] && wineserver -k 2>/dev/null || true
  unset WINEPREFIX
}

status=0
passed=0
failed=0
# Runs ctest in build directory $1 with the further ctest arguments that
# follow, writes its output to $1/$log_name, and adds its counts.
run_ctest() {
  local dir=$1
  shift
  if ! (cd "$dir" && ctest --output-on-failure --timeout 900 "$@") 2>&1 | tee "$dir/$log_name"; then
    status=1
  fi
  # ctest's summary: "NN% tests passed, F tests failed out of T"
  local summary f t
  summary=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$dir/$log_name" | tail -n 1 || true)
  if [ -n "$summary" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
    passed=$((passed + t - f))
    failed=$((failed + f))
  else
    status=1
  fi
}

for variant in "${variants[@]}"; do
  build="$root/build-$variant"
  reports="$build/sanitizer-reports"
  jobs=$(nproc)
  if [ "$variant" = windows ]; then
    start_wine
    # Test discovery at build time runs the programs under Wine too. More
    # tests at once than this have, on a loaded machine, seen the Wine
    # server lose its socket directory mid-run.
    jobs=${CORVENTIDE_WINE_JOBS:-4}
  fi
  echo "== $variant build"
  "$root/scripts/build.sh" "$build" "$variant"
  rm -rf "$reports" && mkdir -p "$reports"
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$reports/tsan"
  export ASAN_OPTIONS="abort_on_error=1 detect_leaks=1 log_path=$reports/asan"
  export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 log_path=$reports/ubsan"
  echo "== $variant tests"
  if [ "$variant" = windows ]; then
    # Wine now and then fails to start a program at all (no output, a
    # failing exit code) or to create a process (ERROR_INTERNAL_ERROR): a
    # test gets a second run before it counts as failed; the log shows it.
    log_name=ctest.log run_ctest "$build" -j "$jobs" --repeat until-pass:2
  else
    log_name=ctest.log run_ctest "$build" -j "$jobs"
  fi
  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports in the $variant build:"
    for f in "$reports"/*; do echo "--- $f"; head -c 20000 "$f"; done
    status=1
  fi
  unset TSAN_OPTIONS ASAN_OPTIONS UBSAN_OPTIONS
  if [ "$variant" = windows ]; then
    # llm-broker.exe against a real llama-server.exe under Wine, driven from
    # Linux by the plain build's integration tests (they skip without
    # CORVENTIDE_WIN_BROKER, as in the Linux stages).
    echo "== windows end to end against llama-server.exe"
    "$root/scripts/build.sh" "$root/build-plain" plain
    CORVENTIDE_WIN_BROKER="$build/llm-broker.exe" log_name=ctest-wine-e2e.log \
      run_ctest "$root/build-plain" -R WineRealLlama --repeat until-pass:2
    stop_wine
  fi
done

if [ -x "$root/scripts/fuzz.sh" ]; then
  echo "== fuzz"
  "$root/scripts/fuzz.sh" || status=1
fi

[ $status -eq 0 ] || [ $failed -gt 0 ] || failed=1
echo "tests: $passed passed, $failed failed"
exit $status
