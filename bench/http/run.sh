#!/usr/bin/env bash
# HTTP engine throughput: wrk (2 threads, 50 keep-alive connections, 5 s) against the server's
# GET /info and, in the same run, against nginx (nginx-light, 2 workers, access log off)
# serving a 12-byte file: the baseline. Prints both request rates, the ratio, and the server's
# RSS when idle (before the load) and at its peak (VmHWM). The server's request log lines go
# to /dev/null. ROUNDS (default 3) alternates the two targets; the summary gives each one's
# best and median round, since other work on the machine makes single rounds noisy.
# Needs wrk and nginx (scripts/install-deps --bench).
set -euo pipefail

source "$(dirname "$0")/../common/lib.sh"
build=$root/build/release-bench
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps --bench)" >&2; exit 1; }
done

bench_build "$build" server
bench_workdir http

kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$2/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f MB", k / 1024 }'; }

p_server=$(free_port)
"$build/server" -port "$p_server" -cacheDir "$work" -binDir "$work" >/dev/null 2>"$work/server.err" &
server_pid=$!
pids+=("$server_pid")

mkdir -p "$work/www"
printf '{"ack":true}' >"$work/www/info"  # 12 bytes
chmod -R a+rX "$work"
p_nginx=$(free_port)
start_nginx "$p_nginx" "$work/www" application/json 'keepalive_requests 100000000'

wait_port "$p_server"
wait_port "$p_nginx"
curl -sf "http://127.0.0.1:$p_server/info" >/dev/null
[ "$(curl -sf "http://127.0.0.1:$p_nginx/info")" = '{"ack":true}' ]
sleep 1
idle=$(kib VmRSS "$server_pid")

rate() {  # url -> requests/s
  wrk -t2 -c50 -d"$duration" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}
server_rates=()
nginx_rates=()
for r in $(seq "$rounds"); do
  s=$(rate "http://127.0.0.1:$p_server/info")
  n=$(rate "http://127.0.0.1:$p_nginx/info")
  printf 'round %d: server %10.0f req/s   nginx %10.0f req/s   ratio %.2fx\n' "$r" "$s" "$n" \
    "$(awk -v s="$s" -v n="$n" 'BEGIN { print s / n }')"
  server_rates+=("$s")
  nginx_rates+=("$n")
done
peak=$(kib VmHWM "$server_pid")
after=$(kib VmRSS "$server_pid")

best() { printf '%s\n' "$@" | sort -g | tail -1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
bs=$(best "${server_rates[@]}"); bn=$(best "${nginx_rates[@]}")
ms=$(median "${server_rates[@]}"); mn=$(median "${nginx_rates[@]}")

echo
printf 'GET /info, wrk -t2 -c50 -d%s, %d rounds (cores: %d, load average now: %s)\n' "$duration" "$rounds" "$(nproc)" \
  "$(cut -d' ' -f1 /proc/loadavg)"
printf '                    best        median\n'
printf '  server      %10.0f    %10.0f req/s\n' "$bs" "$ms"
printf '  nginx       %10.0f    %10.0f req/s   (baseline, 12-byte static file)\n' "$bn" "$mn"
awk -v a="$bs" -v b="$bn" -v c="$ms" -v d="$mn" \
  'BEGIN { printf "  ratio       %10.2fx   %10.2fx        (goal >= 0.80x)\n", a / b, c / d }'
printf '  server RSS  idle %s, peak %s, after the load %s   (goal: idle < 10 MB)\n' \
  "$(mb "$idle")" "$(mb "$peak")" "$(mb "$after")"
