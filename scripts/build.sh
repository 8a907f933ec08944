#!/usr/bin/env bash
# Configures and builds one variant of the tree.
#   scripts/build.sh DIR [plain|thread|address]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
variant=${2:-plain}
sanitize=""
[ "$variant" = plain ] || sanitize=$variant
jobs=$(nproc)
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVENTIDE_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j "$jobs"
