#!/usr/bin/env bash
# Wall and CPU time of whole kuv commands, against the floor measured in the
# same run.
#
#   bench/client_bench.sh [BUILD_DIR [BASE]]
#
# BUILD_DIR (default: build) needs kuv and testhost built there. BASE, when
# given, names another kuv (a build directory holding one, or the program
# itself) that is timed in the same run (the same host, the same floor), so a
# change is measured side by side with what it changes.
#
# Starts the test host on a fresh socket, then times with hyperfine:
#   - onerpc: a minimal C program (bench/onerpc.c) that connects to the same
#     socket, writes one request and reads its reply: the floor;
#   - kuv test: start, connect, authenticate, one request and its reply, exit;
#   - kuv completion bash: start-up and the command tree, no connection.
# Each row gives the mean and median wall time and the mean CPU time of the
# process, user and system (hyperfine reads them from the kernel's
# accounting of the finished child).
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
base_kuv=""
if [ -n "$base" ]; then
  if [ -d "$base" ]; then base_kuv="$base/kuv"; else base_kuv="$base"; fi
  if [ ! -x "$base_kuv" ]; then echo "client_bench: $base_kuv is not built (ninja -C $base kuv)" >&2; exit 2; fi
fi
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
if [ -n "$base_kuv" ]; then
  test "$("$base_kuv" test)" = "ok"
  cases+=(-n "base kuv test" "$base_kuv test" -n "base kuv completion bash" "$base_kuv completion bash")
fi
cases+=(-n "kuv test" "$kuv test" -n "kuv completion bash" "$kuv completion bash")
hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-json "$tmp/result.json" "${cases[@]}"


# Per command, in milliseconds: wall time (mean, median, sd) and CPU time
# (user and system, means); then the distances from the floor and from the
# empty program that the goals are stated in.
awk '
  /"command":/ { gsub(/.*"command": "|",$/, ""); name = $0; order[++n] = name }
  /"mean":/    { gsub(/.*"mean": |,$/, ""); mean[name] = $0 * 1000 }
  /"stddev":/  { gsub(/.*"stddev": |,$/, ""); sd[name] = $0 * 1000 }
  /"median":/  { gsub(/.*"median": |,$/, ""); med[name] = $0 * 1000 }
  /"user":/    { gsub(/.*"user": |,$/, ""); usr[name] = $0 * 1000 }
  /"system":/  { gsub(/.*"system": |,$/, ""); sys[name] = $0 * 1000 }
  END {
    printf "%-26s %10s %10s %8s %10s %10s %10s\n", "command", "wall mean", "median", "sd", "user", "system", "cpu"
    for (i = 1; i <= n; i++) {
      c = order[i]
      printf "%-26s %10.3f %10.3f %8.3f %10.3f %10.3f %10.3f\n", c, mean[c], med[c], sd[c], usr[c], sys[c], usr[c] + sys[c]
    }
    for (i = 1; i <= n; i++) {
      c = order[i]
      if (c ~ /kuv test$/ && "floor" in med)
        printf "%-26s wall %+8.3f ms over the floor (median), cpu %+8.3f ms\n", c, med[c] - med["floor"],
               usr[c] + sys[c] - usr["floor"] - sys["floor"]
      if (c ~ /completion bash$/ && "empty" in med)
        printf "%-26s %6.2fx the empty program (median)\n", c, med[c] / med["empty"]
    }
  }' "$tmp/result.json"
