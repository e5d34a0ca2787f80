#!/usr/bin/env bash
# File serving throughput: one 2 MB file fetched with wrk (2 threads, 50 keep-alive
# connections, 5 s) from
#   1. the HTTP engine with the file server alone (bench_files),
#   2. the real server's GET /image/1/original (registry lookup, image lock held per answer),
#   3. nginx (nginx-light, 2 workers, sendfile on) serving the same bytes: the baseline,
# all in this one run on this machine. Prints requests/s, throughput and the ratios.
# DURATION (default 5s) and ROUNDS (default 3) change the length of the run.
# Needs wrk and nginx (scripts/install-deps --bench).
set -euo pipefail

source "$(dirname "$0")/../common/lib.sh"
build=$root/build/files-release
duration=${DURATION:-5s}

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps --bench)" >&2; exit 1; }
done

bench_build "$build" bench_files server
bench_workdir files

# A PNG signature and 2 MB of incompressible bytes: what matters here is moving them.
file=$work/photo.png
{ printf '\x89PNG\r\n\x1a\n'; head -c $((2 * 1024 * 1024 - 8)) /dev/urandom; } >"$file"
mkdir -p "$work/www/image/1" "$work/cache" "$work/nobin"
cp "$file" "$work/www/image/1/original"
chmod -R a+rX "$work"

# 1. file server alone
p_bench=$(free_port)
"$build/bench/files/bench_files" "$file" "$p_bench" >/dev/null &
pids+=($!)

# 2. the real server; without optimizers the compression fails at once and leaves the file as it was
p_server=$(free_port)
"$build/server" -port "$p_server" -cacheDir "$work/cache" -binDir "$work/nobin" >"$work/server.log" 2>&1 &
pids+=($!)

# 3. nginx
p_nginx=$(free_port)
start_nginx "$p_nginx" "$work/www" image/png 'sendfile on' 'tcp_nopush on'

wait_port "$p_bench"
wait_port "$p_server"
wait_port "$p_nginx"

curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' \
  --data "{\"paths\":[\"$file\"]}" "http://127.0.0.1:$p_server/include"
sleep 1  # let the (failing) compression finish so the image lock is free

# Every endpoint must hand out the exact bytes before its speed means anything.
for url in "http://127.0.0.1:$p_bench/image/1/original" "http://127.0.0.1:$p_server/image/1/original" \
           "http://127.0.0.1:$p_nginx/image/1/original"; do
  curl -fsS -o "$work/got" "$url"
  cmp -s "$work/got" "$file" || { echo "wrong bytes from $url" >&2; exit 1; }
done

# wrk's summary -> "requests/s bytes/s"
measure() {
  wrk -t2 -c50 -d"$duration" --latency "$1" >"$work/wrk.out"
  awk '
    function bytes(v) {
      if (v ~ /GB$/) return v * 1024 * 1024 * 1024
      if (v ~ /MB$/) return v * 1024 * 1024
      if (v ~ /KB$/) return v * 1024
      return v + 0
    }
    /^Requests\/sec:/ { r = $2 }
    /^Transfer\/sec:/ { t = bytes($2) }
    /Non-2xx/ { bad = 1 }
    END { if (bad || r == "") exit 1; printf "%.1f %.0f\n", r, t }' "$work/wrk.out" ||
    { echo "wrk against $1 failed:" >&2; cat "$work/wrk.out" >&2; exit 1; }
}

# Rounds interleave the three so a burst of other load on the machine hits all of them;
# each figure is the median over the rounds.
rounds=${ROUNDS:-3}
: >"$work/rates"
for i in $(seq "$rounds"); do
  echo "nginx $(measure "http://127.0.0.1:$p_nginx/image/1/original")" >>"$work/rates"
  echo "bench $(measure "http://127.0.0.1:$p_bench/image/1/original")" >>"$work/rates"
  echo "server $(measure "http://127.0.0.1:$p_server/image/1/original")" >>"$work/rates"
done
median() { awk -v k="$1" -v col="$2" '$1 == k { print $col }' "$work/rates" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "2 MB file, wrk -t2 -c50 -d$duration, keep-alive, loopback, $(nproc) cores shared with wrk, median of $rounds rounds"
awk -v rn="$(median nginx 2)" -v tn="$(median nginx 3)" -v rb="$(median bench 2)" -v tb="$(median bench 3)" \
    -v rs="$(median server 2)" -v ts="$(median server 3)" 'BEGIN {
  printf "%-38s %10s %12s %7s\n", "", "req/s", "MiB/s", "ratio"
  printf "%-38s %10.1f %12.1f %7s\n", "nginx (baseline)", rn, tn / 1048576, "1.00x"
  printf "%-38s %10.1f %12.1f %6.2fx\n", "file server (bench_files)", rb, tb / 1048576, rb / rn
  printf "%-38s %10.1f %12.1f %6.2fx\n", "server GET /image/1/original", rs, ts / 1048576, rs / rn
  printf "goal: file server >= 0.80x nginx: %s\n", (rb / rn >= 0.8 ? "met" : "NOT met")
}'
