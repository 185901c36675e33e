#!/usr/bin/env bash
# Wall time of whole kuv commands, against the floor measured in the same run.
#
#   bench/client_bench.sh [BUILD_DIR [BASE_DIR]]
#
# BUILD_DIR (default: build) needs kuv and testhost built there. BASE_DIR,
# when given, names another build whose kuv is timed in the same run (the
# same host, the same floor), so a change is measured side by side with what
# it changes.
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
base="${2:-}"
runs="${RUNS:-300}"
warmup="${WARMUP:-30}"
kuv="$build/kuv"
testhost="$build/testhost"
for p in "$kuv" "$testhost"; do
  if [ ! -x "$p" ]; then echo "client_bench: $p is not built (ninja -C $build kuv testhost_main)" >&2; exit 2; fi
done
if [ -n "$base" ] && [ ! -x "$base/kuv" ]; then echo "client_bench: $base/kuv is not built (ninja -C $base kuv)" >&2; exit 2; fi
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

# Empty: what starting any static program costs on this machine.
printf 'int main(void) { return 0; }\n' > "$tmp/empty.c"
"${CC:-cc}" -O2 -static -o "$tmp/empty" "$tmp/empty.c" 2>/dev/null || "${CC:-cc}" -O2 -o "$tmp/empty" "$tmp/empty.c"

cases=(-n empty "$tmp/empty" -n floor "$tmp/onerpc $sock '$floor_req'")
if [ -n "$base" ]; then
  test "$("$base/kuv" test)" = "ok"
  cases+=(-n "base kuv test" "$base/kuv test" -n "base kuv completion bash" "$base/kuv completion bash")
fi
cases+=(-n "kuv test" "$kuv test" -n "kuv completion bash" "$kuv completion bash")
hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-json "$tmp/result.json" "${cases[@]}"

# Means, medians and the distance of kuv test from the floor, in milliseconds.
awk '
  /"command":/ { gsub(/.*"command": "|",$/, ""); name = $0 }
  /"mean":/    { gsub(/.*"mean": |,$/, ""); mean[name] = $0 * 1000 }
  /"stddev":/  { gsub(/.*"stddev": |,$/, ""); sd[name] = $0 * 1000 }
  /"median":/  { gsub(/.*"median": |,$/, ""); med[name] = $0 * 1000 }
  END {
    for (n in mean) printf "%-26s mean %8.3f ms  median %8.3f ms  (sd %.3f)\n", n, mean[n], med[n], sd[n]
    if ("floor" in med && "kuv test" in med) printf "kuv test - floor (median)  %8.3f ms\n", med["kuv test"] - med["floor"]
    if ("base kuv test" in med) printf "base kuv test - floor      %8.3f ms\n", med["base kuv test"] - med["floor"]
  }' "$tmp/result.json"
