#!/usr/bin/env bash
# A 200 MB installer over HTTPS on loopback: download_update (with its digest check) against
# `curl -o` of the same file from the same server, in the same run; the median of N rounds.
# Prints the figures, then the throughput ratio (updater / curl) last. Goals: ratio >= 0.9;
# resident memory grows by at most 32 MB during download and verification.
# Usage: bench/updater/download.sh [rounds]   (VANTORY_BUILD_DIR selects the build)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${VANTORY_BUILD_DIR:-$top/build}
rounds=${1:-5}
driver=$(find "$build" -name updater_bench -type f -perm -u+x | head -1)
[[ -x $driver ]] || { echo "updater_bench not built in $build (cmake --build $build --target updater_bench)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((200 * 1024 * 1024)) /dev/urandom > "$work/setup.exe"
sha=$(sha256sum "$work/setup.exe" | cut -d' ' -f1)
mkdir -p "$work/ready"
# The server runs until its standard input (this pipe) closes.
exec 3> >("$driver" serve "$work/setup.exe" "$work/ready")
server_pid=$!
for _ in $(seq 100); do [[ -f $work/ready/port ]] && break; sleep 0.1; done
port=$(cat "$work/ready/port")
url="https://127.0.0.1:$port/setup.exe"

run_curl() {
  rm -f "$work/curl.out"
  local t0; t0=$(date +%s%N)
  curl -sS --fail --cacert "$work/ready/cert.pem" -o "$work/curl.out" "$url"
  curl_s=$(awk -v a="$t0" -v b="$(date +%s%N)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  rm -f "$work/curl.out"
}
run_updater() {
  line=$("$driver" download "$url" "$work/ready/cert.pem" "$work/data" "$sha")
  upd_s=$(sed -E 's/^seconds=([0-9.e+-]+) .*/\1/' <<<"$line")
}

# Each round times both back to back (alternating which goes first) and yields one ratio of
# throughputs; the median of the rounds is the figure, as the machine is shared and noisy.
ratios=() peak_growth=0
for ((i = 1; i <= rounds; i++)); do
  if ((i % 2)); then run_curl; run_updater; else run_updater; run_curl; fi
  start=$(sed -E 's/.*rss_start_kb=([0-9]+).*/\1/' <<<"$line")
  peak=$(sed -E 's/.*rss_peak_kb=([0-9]+).*/\1/' <<<"$line")
  digest=$(sed -E 's/.*digest_seconds=([0-9.e+-]+).*/\1/' <<<"$line")
  growth=$((peak - start))
  ((growth > peak_growth)) && peak_growth=$growth
  ratio=$(awk -v c="$curl_s" -v u="$upd_s" 'BEGIN { printf "%.3f", c / u }')
  ratios+=("$ratio")
  printf 'round %d: curl -o %s s (%.1f MiB/s); download_update + digest %.3f s (%.1f MiB/s; the read-back alone ~%.2f s); ratio %s; RSS %d KiB -> peak %d KiB (+%.1f MiB)\n' \
    "$i" "$curl_s" "$(awk -v t="$curl_s" 'BEGIN { print 200 / t }')" "$upd_s" "$(awk -v t="$upd_s" 'BEGIN { print 200 / t }')" \
    "$digest" "$ratio" "$start" "$peak" "$(awk -v g="$growth" 'BEGIN { print g / 1024 }')"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }')
printf 'largest RSS growth during download and verification: %.1f MiB (goal <= 32 MiB)\n' "$(awk -v g="$peak_growth" 'BEGIN { print g / 1024 }')"
printf 'throughput ratio download_update/curl -o (median of %d rounds): %.2f (goal >= 0.90)\n' "$rounds" "$median"
