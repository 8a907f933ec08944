#!/usr/bin/env bash
# Installs what the build needs, builds llama-server and llama-server.exe (or
# takes them from the cache), then builds and runs every test: on Linux in a
# plain build, a ThreadSanitizer build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build; then the Windows form, cross-built with
# MinGW-w64, whose tests run under Wine, and the Windows broker against
# llama-server.exe; then the fuzz targets for a short time.
#   scripts/test.sh [plain|thread|address|windows|fuzz ...]   (default: all)
#
# The counts come from ctest's JUnit file of each run: a test counts as
# passed only when it ran, ended well and its output shows its pass, a test
# that skipped itself counts as skipped. Under CI=true a skipped test fails the run. Only the Windows stage
# gives a failed test a second run, and only one that carries the mark of a
# start that Wine refused (see tests/support/refused_start.h), or whose
# program wrote nothing at all; each such test is named, and their number is
# the line before the last. Any failing test, sanitizer report or fuzz
# failure fails the run. The last line is
#   tests: N passed, M failed, K skipped
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(plain thread address windows fuzz)
for variant in "${variants[@]}"; do
  case "$variant" in
    plain|thread|address|windows|fuzz) ;;
    *) echo "unknown stage $variant (plain, thread, address, windows, fuzz)" >&2; exit 2 ;;
  esac
done

cache=${CORVENTIDE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corventide}
ci=${CI:-}

# Wine for the Windows tests, in a prefix of the tests' own (the first start
# sets it up, some 10 s). Its server is started to stay, and its background
# services with it, before anything runs a Windows program: started inside
# ctest they would hold ctest's output pipe, and each test would take seconds
# or ctest would not end.
export WINEDEBUG=-all
wine_prefix=${CORVENTIDE_WINEPREFIX:-$cache/wine}
wine_started=0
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
  wine_started=1
}
# The process id of the Wine server of the tests' prefix, or nothing.
wine_server_pid() {
  local pid
  for pid in $(pgrep -x wineserver64 2>/dev/null; pgrep -x wineserver 2>/dev/null); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -q -x -F "WINEPREFIX=$wine_prefix"; then
      echo "$pid"
      return
    fi
  done
}
stop_wine() {
  if [ $wine_started -eq 1 ]; then
    WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true
    wine_started=0
  fi
  unset WINEPREFIX
}
trap stop_wine EXIT

# The real llama-server and llama-server.exe with the tiny models, for the
# tests against them in every stage but fuzz. scripts/build-llama-server.sh
# builds both (about 5 minutes) or takes them from the cache; its last two
# lines are their directories. CORVENTIDE_LLAMA_DIR (bin/llama-server and
# models/) and CORVENTIDE_LLAMA_WIN_DIR (bin/llama-server.exe and models/)
# given by the caller are used as they are. Without them the tests against
# the real server skip (and fail under CI=true).
needs_llama=0
for variant in "${variants[@]}"; do
  [ "$variant" = fuzz ] || needs_llama=1
done
if [ $needs_llama -eq 1 ] && { [ -z "${CORVENTIDE_LLAMA_DIR:-}" ] || [ -z "${CORVENTIDE_LLAMA_WIN_DIR:-}" ]; }; then
  echo "== llama-server"
  # Its check of llama-server.exe runs under Wine, in the tests' prefix.
  if llama_dirs=$(WINEPREFIX=$wine_prefix "$root/scripts/build-llama-server.sh"); then
    export CORVENTIDE_LLAMA_DIR=${CORVENTIDE_LLAMA_DIR:-$(tail -n 2 <<<"$llama_dirs" | head -n 1)}
    export CORVENTIDE_LLAMA_WIN_DIR=${CORVENTIDE_LLAMA_WIN_DIR:-$(tail -n 1 <<<"$llama_dirs")}
  else
    echo "llama-server could not be built or found: the tests against it will not pass"
  fi
fi

status=0
passed=0
failed=0
skipped=0
failed_names=()
skipped_names=()
second_runs=()
other_failures=()

# Runs ctest in build directory $1 once, with the further ctest arguments
# that follow, its output in $1/ctest-$label.log and its JUnit file in
# $1/junit-$label.xml ($label is set by the caller). Prints the results of
# scripts/ctest-results.py; a run that leaves no readable JUnit file adds to
# other_failures.
run_ctest() {
  local dir=$1
  shift
  local junit="$dir/junit-$label.xml"
  rm -f "$junit"
  # A test's whole output goes into the JUnit file: the mark of a refused
  # start may come late in a failed one, and a passed one counts only when
  # its output ends with its pass. The console shows what ctest prints,
  # without the lines of passed tests.
  (cd "$dir" && ctest --output-on-failure --timeout 900 --no-tests=error \
      --test-output-size-failed 4194304 --test-output-size-passed 4194304 \
      --output-junit "$junit" "$@") 2>&1 \
    | tee "$dir/ctest-$label.log" \
    | grep --line-buffered -v -E '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed )' \
    || true
  if ! python3 "$root/scripts/ctest-results.py" "$junit" >"$dir/results-$label.txt"; then
    other_failures+=("the ctest run $label left no readable JUnit file")
    : >"$dir/results-$label.txt"
  fi
}

# Adds the results in file $1 (lines of ctest-results.py) to the counts,
# prefixing names with $label.
count_results() {
  local result mark name
  while IFS=$'\t' read -r result mark name; do
    case "$result" in
      passed) passed=$((passed + 1)) ;;
      failed) failed=$((failed + 1)); failed_names+=("$label: $name") ;;
      skipped) skipped=$((skipped + 1)); skipped_names+=("$label: $name") ;;
    esac
  done <"$1"
}

# A ctest regular expression that matches exactly the test named $1.
exact_test_pattern() {
  printf '^%s$' "$(sed -E 's/[][\^$.|?*+(){}]/\\&/g' <<<"$1")"
}

# The Windows stage's run in build directory $1: every failed test that
# carries a refused start's mark gets one second run, which alone decides
# its result; every other result counts as it came.
run_ctest_with_second_runs() {
  local dir=$1
  shift
  run_ctest "$dir" "$@"
  local first="$dir/results-$label.txt" kept="$dir/results-$label-kept.txt"
  local result mark name patterns=() names=()
  : >"$kept"
  while IFS=$'\t' read -r result mark name; do
    if [ "$result" = failed ] && [ "$mark" != - ]; then
      names+=("$name")
      patterns+=("$(exact_test_pattern "$name")")
      echo "second run ($mark): $label: $name"
    else
      printf '%s\t%s\t%s\n' "$result" "$mark" "$name" >>"$kept"
    fi
  done <"$first"
  count_results "$kept"
  [ ${#names[@]} -gt 0 ] || return 0
  for name in "${names[@]}"; do second_runs+=("$label: $name"); done
  local joined
  joined=$(IFS='|'; echo "${patterns[*]}")
  local second="$dir/results-$label-second.txt"
  label="$label-second" run_ctest "$dir" -R "$joined"
  label="$label-second" count_results "$second"
  # A test that the second run did not report counts as failed.
  for name in "${names[@]}"; do
    if ! cut -f 3 "$second" | grep -q -x -F -- "$name"; then
      failed=$((failed + 1))
      failed_names+=("$label-second: $name (not run)")
    fi
  done
}

format_time() { echo "$(($1 / 60)) min $(($1 % 60)) s"; }

for variant in "${variants[@]}"; do
  stage_started=$(date +%s)
  if [ "$variant" = fuzz ]; then
    echo "== fuzz"
    "$root/scripts/fuzz.sh" || other_failures+=("the fuzz targets")
    echo "== fuzz took $(format_time $(( $(date +%s) - stage_started )))"
    continue
  fi
  build="$root/build-$variant"
  reports="$build/sanitizer-reports"
  jobs=$(nproc)
  if [ "$variant" = windows ]; then
    start_wine
    # The server is watched to the stage's end.
    wine_server=$(wine_server_pid)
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
    # Tests that need what Wine's drives do not have (symbolic links, names
    # that differ only in letter case) are left out here; Linux runs them.
    wine_lacks='^(SessionLogTest\.AFailingRetentionPassLosesOnlyThatTextAndWaitsForTheDeadline|Retention\.AFailureWhileCountingDeletesNothing|Retention\.AFailureInASessionReleasesItsMarkerAndEndsTheRun|Cases/RetentionTable\.RemovesExactlyTheExpectedPaths/(namesthatlooklikeoutputfiles|lookalikeoutputfilesarenotcounted|namesthatlooklikesessiondirectoriesareneithercountednorpruned|alinktoadirectoryisasession))( |$)'
    label=windows run_ctest_with_second_runs "$build" -j "$jobs" -E "$wine_lacks"
  else
    # The Wine end-to-end tests belong to the Windows stage alone.
    label=$variant run_ctest "$build" -j "$jobs" -E '^(Ends/)?WineRealLlama'
    label=$variant count_results "$build/results-$variant.txt"
  fi
  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports in the $variant build:"
    for f in "$reports"/*; do echo "--- $f"; head -c 20000 "$f"; done
    other_failures+=("sanitizer reports in the $variant build")
  fi
  unset TSAN_OPTIONS ASAN_OPTIONS UBSAN_OPTIONS
  if [ "$variant" = windows ]; then
    # llm-broker.exe against a real llama-server.exe under Wine, driven from
    # Linux by the plain build's integration tests. These are Linux
    # programs: no second runs.
    echo "== windows end to end against llama-server.exe"
    "$root/scripts/build.sh" "$root/build-plain" plain
    CORVENTIDE_WIN_BROKER="$build/llm-broker.exe" label=windows-e2e \
      run_ctest "$root/build-plain" -R '^(Ends/)?WineRealLlama'
    label=windows-e2e count_results "$root/build-plain/results-windows-e2e.txt"
    # A Wine server that ended under the tests leaves their programs without
    # it: those in flight hang, later ones start a server of their own. Their
    # results count as they came; the run fails here too, with the reason.
    if [ -z "$wine_server" ] || [ "$(wine_server_pid)" != "$wine_server" ]; then
      other_failures+=("the Wine server of the Windows stage ended while it ran")
    fi
    stop_wine
  fi
  echo "== $variant took $(format_time $(( $(date +%s) - stage_started )))"
done

# Prints the title $1 and each further argument on a line of its own; false
# when there is none.
list() {
  local title=$1
  shift
  [ $# -gt 0 ] || return 1
  echo "$title"
  printf '  %s\n' "$@"
}

echo "== summary"
list "failed tests:" "${failed_names[@]}" && status=1
if list "skipped tests:" "${skipped_names[@]}" && [ "$ci" = true ]; then
  echo "under CI=true a skipped test fails the run: something it needs is missing"
  status=1
fi
list "failed outside the test counts:" "${other_failures[@]}" && status=1
list "tests that needed a second run:" "${second_runs[@]}" || true
echo "second runs: ${#second_runs[@]}"
echo "tests: $passed passed, $failed failed, $skipped skipped"
exit $status
