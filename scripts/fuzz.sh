#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/*_fuzz.cpp) with clang in their own
# build directory and runs each for a short bounded time. A crash, a sanitizer
# report, a broken invariant or a hang fails the run. Installs nothing:
# scripts/install-deps.sh brings clang and its fuzzer runtime.
#   scripts/fuzz.sh [SECONDS]   time per target, default 25
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVENTIDE_FUZZ_BUILD:-$root/build-fuzz}
seconds=${1:-${CORVENTIDE_FUZZ_SECONDS:-25}}
# The whole tree is built with the fuzzer's coverage instrumentation and the
# sanitizers; the targets add the fuzzer's own main when they link.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

targets=()
for source in "$root"/tests/fuzz/*_fuzz.cpp; do
  [ -e "$source" ] && targets+=("$(basename "$source" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in tests/fuzz"
  exit 1
fi

jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCORVENTIDE_FUZZ=ON -DCORVENTIDE_SANITIZE= \
  -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  # New inputs go to the first corpus directory, which lives in the build;
  # the checked-in seeds are only read.
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "$root/tests/fuzz/corpus/$target" ] && dirs+=("$root/tests/fuzz/corpus/$target")
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
           -print_final_stats=1 -artifact_prefix="$build/$target-")
  [ -f "$root/tests/fuzz/$target.dict" ] && options+=(-dict="$root/tests/fuzz/$target.dict")
  log="$build/$target.log"
  echo "== fuzz $target (${seconds} s)"
  if "$build/tests/fuzz/$target" "${options[@]}" "${dirs[@]}" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" || true
  else
    echo "$target failed; the input that broke it is kept as $build/$target-*:"
    tail -n 80 "$log"
    status=1
  fi
done
if [ $status -eq 0 ]; then echo "fuzz targets passed"; else echo "fuzz targets failed"; fi
exit $status
