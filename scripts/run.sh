#!/usr/bin/env bash
# Installs what the build needs, builds the broker and runs it with the given
# arguments, for example: scripts/run.sh --port 8765 -debug
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" plain >/dev/null
exec "$root/build/llm-broker" "$@"
