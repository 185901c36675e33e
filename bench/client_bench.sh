#!/usr/bin/env bash
# Wall time of whole kuv commands, against the floor measured in the same run.
#
#   bench/client_bench.sh [BUILD_DIR]      (default: build; needs kuv and testhost built there)
#
# Starts the test host on a fresh socket, then times with hyperfine:
#   - onerpc: a minimal C program (bench/onerpc.c) that connects to the same
#     socket, writes one request and reads its reply: the floor;
#   - kuv test: start, connect, authenticate, one request and its reply, exit;
#   - kuv completion bash: start-up and the command tree, no connection.
# Environment: RUNS (default 300), WARMUP (default 30), CC (default cc).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build}"
runs="${RUNS:-300}"
warmup="${WARMUP:-30}"
kuv="$build/kuv"
testhost="$build/testhost"
for p in "$kuv" "$testhost"; do
  if [ ! -x "$p" ]; then echo "client_bench: $p is not built (ninja -C $build kuv testhost_main)" >&2; exit 2; fi
done
if ! command -v hyperfine >/dev/null; then echo "client_bench: hyperfine is not installed (scripts/install-deps)" >&2; exit 2; fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/kuv-bench.XXXXXX")"
host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

"${CC:-cc}" -O2 -static -o "$tmp/onerpc" bench/onerpc.c 2>/dev/null || "${CC:-cc}" -O2 -o "$tmp/onerpc" bench/onerpc.c

printf '{"testmultiarg": {"data": "ok"}}\n' > "$tmp/replies.json"
sock="$tmp/host.sock"
mkfifo "$tmp/ready"
"$testhost" --socket "$sock" --replies "$tmp/replies.json" > "$tmp/ready" 2> "$tmp/testhost.log" &
host_pid=$!
read -r ready < "$tmp/ready"
case "$ready" in
  "TESTHOST-READY "*) ;;
  *) echo "client_bench: the test host did not start:" >&2; cat "$tmp/testhost.log" >&2; exit 1 ;;
esac
jwt="$(printf '%s\n' "$ready" | sed -n 's/.*"jwt":"\([^"]*\)".*/\1/p')"
if [ -z "$jwt" ]; then echo "client_bench: no token in: $ready" >&2; exit 1; fi
export VORNTERM_JWT="$jwt"
unset VORNTERM_BLOCKID VORNTERM_TABID || true

# The floor's request is answered by the host's router itself, as is the
# first of kuv's two requests.
floor_req='{"command":"controlgetrouteid","reqid":"f1d6d0b2-0000-4000-8000-000000000001","route":"$control"}'
"$tmp/onerpc" "$sock" "$floor_req"
test "$("$kuv" test)" = "ok"

hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-json "$tmp/result.json" \
  -n floor "$tmp/onerpc $sock '$floor_req'" \
  -n "kuv test" "$kuv test" \
  -n "kuv completion bash" "$kuv completion bash"

# Means and the distance of kuv test from the floor, in milliseconds.
awk '
  /"command":/ { gsub(/.*"command": "|",$/, ""); name = $0 }
  /"mean":/    { gsub(/.*"mean": |,$/, ""); mean[name] = $0 * 1000 }
  /"stddev":/  { gsub(/.*"stddev": |,$/, ""); sd[name] = $0 * 1000 }
  END {
    for (n in mean) printf "%-22s %8.3f ms  (sd %.3f)\n", n, mean[n], sd[n]
    if ("floor" in mean && "kuv test" in mean) printf "kuv test - floor        %8.3f ms\n", mean["kuv test"] - mean["floor"]
  }' "$tmp/result.json"
