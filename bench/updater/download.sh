#!/usr/bin/env bash
# A 200 MB installer over HTTPS on loopback: download_update (with its digest check) against
# `curl -o` of the same file from the same server, in the same run, alternating, best of N.
# Prints the figures, then the throughput ratio (updater / curl) last. Goals: ratio >= 0.9;
# resident memory grows by at most 32 MB during download and verification.
# Usage: bench/updater/download.sh [rounds]   (VANTORY_BUILD_DIR selects the build)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${VANTORY_BUILD_DIR:-$top/build}
rounds=${1:-3}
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

best_curl=0 best_upd=0 peak_growth=0
for ((i = 1; i <= rounds; i++)); do
  rm -f "$work/curl.out"
  t0=$(date +%s%N)
  curl -sS --fail --cacert "$work/ready/cert.pem" -o "$work/curl.out" "$url"
  t=$(awk -v a="$t0" -v b="$(date +%s%N)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  curl_mbps=$(awk -v t="$t" 'BEGIN { printf "%.1f", 200 / (t > 0 ? t : 0.001) }')
  line=$("$driver" download "$url" "$work/ready/cert.pem" "$work/data" "$sha")
  secs=$(sed -E 's/.*seconds=([0-9.e+-]+).*/\1/' <<<"$line")
  start=$(sed -E 's/.*rss_start_kb=([0-9]+).*/\1/' <<<"$line")
  peak=$(sed -E 's/.*rss_peak_kb=([0-9]+).*/\1/' <<<"$line")
  upd_mbps=$(awk -v t="$secs" 'BEGIN { printf "%.1f", 200 / t }')
  digest=$(sed -E 's/.*digest_seconds=([0-9.e+-]+).*/\1/' <<<"$line")
  growth=$(( (peak - start) ))
  echo "round $i: curl -o ${t} s (${curl_mbps} MiB/s); download_update+sha256 ${secs} s (${upd_mbps} MiB/s, of which the digest read-back ~${digest} s), RSS ${start} KiB -> peak ${peak} KiB (+$((growth / 1024)) MiB)"
  best_curl=$(awk -v a="$best_curl" -v b="$curl_mbps" 'BEGIN { print (b > a ? b : a) }')
  best_upd=$(awk -v a="$best_upd" -v b="$upd_mbps" 'BEGIN { print (b > a ? b : a) }')
  (( growth > peak_growth )) && peak_growth=$growth
done
echo "best curl -o: ${best_curl} MiB/s"
echo "best download_update (download + digest): ${best_upd} MiB/s"
echo "largest RSS growth during download and verification: $((peak_growth / 1024)) MiB (goal <= 32 MiB)"
awk -v u="$best_upd" -v c="$best_curl" 'BEGIN { printf "throughput ratio download_update/curl: %.2f (goal >= 0.90)\n", u / c }'
