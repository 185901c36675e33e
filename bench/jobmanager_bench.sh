#!/usr/bin/env bash
# The job manager benchmarks (bench/jobmanager_bench.cpp) beside script, tmux
# and dtach in the same run.
#
#   bench/jobmanager_bench.sh [BUILD_DIR] [benchmark flags...]
#
# BUILD_DIR (default: build) needs kuv and bench/jobmanager_bench built there.
# dtach is only a yardstick: it is installed from the distribution here when
# missing, never needed by kuv itself.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build}"
shift || true
for p in "$build/kuv" "$build/bench/jobmanager_bench"; do
  if [ ! -x "$p" ]; then echo "jobmanager_bench: $p is not built (ninja -C $build kuv jobmanager_bench)" >&2; exit 2; fi
done
for tool in script tmux; do
  if ! command -v "$tool" >/dev/null; then echo "jobmanager_bench: $tool is not installed" >&2; exit 2; fi
done
if ! command -v dtach >/dev/null; then
  apt-get install -y -q dtach >/dev/null || { apt-get update -q >/dev/null && apt-get install -y -q dtach >/dev/null; }
fi

KUV_BINARY="$build/kuv" exec "$build/bench/jobmanager_bench" "$@"
