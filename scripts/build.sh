#!/usr/bin/env bash
# Configures and builds one variant of the tree: plain, or with a sanitizer,
# or the Windows form cross-built with MinGW-w64 (plain, no sanitizers).
#   scripts/build.sh DIR [plain|thread|address|windows]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
variant=${2:-plain}
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$variant" in
  plain) options+=(-DCORVENTIDE_SANITIZE=) ;;
  thread|address) options+=(-DCORVENTIDE_SANITIZE="$variant") ;;
  windows) options+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCORVENTIDE_SANITIZE=) ;;
  *) echo "unknown variant $variant" >&2; exit 2 ;;
esac
jobs=$(nproc)
cmake -S "$root" -B "$dir" "${options[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
