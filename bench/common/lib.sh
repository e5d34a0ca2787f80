# Shell pieces the HTTP benchmarks share. Source it after `set -euo pipefail`; it sets $root.
#   bench_build DIR TARGET...   release build of the targets (log in DIR/bench-build.log)
#   bench_workdir NAME          a fresh /tmp folder in $work, removed (with every pid in $pids
#                               stopped) on exit
#   free_port, wait_port PORT   a free loopback port; wait until something listens on it
#   start_nginx PORT ROOT TYPE [DIRECTIVE...]
#                               nginx-light, 2 workers, access log off, serving ROOT with
#                               default type TYPE and the extra http-level directives
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
pids=()

bench_build() {
  local dir=$1; shift
  mkdir -p "$dir"
  if ! { cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXPRESS_TESTS=OFF &&
         cmake --build "$dir" --target "$@" -j2; } >"$dir/bench-build.log" 2>&1; then
    tail -30 "$dir/bench-build.log" >&2; exit 1
  fi
}

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

bench_workdir() {
  work=$(mktemp -d "/tmp/bench-$1.XXXXXX")
  chmod 755 "$work"  # nginx workers run as nobody
  trap bench_cleanup EXIT
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2; exit 1
}

start_nginx() {
  local port=$1 www=$2 type=$3; shift 3
  local extra=""
  for d in "$@"; do extra+="  $d;"$'\n'; done
  cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type $type;
$extra  server {
    listen 127.0.0.1:$port;
    root $www;
  }
}
CONF
  nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" -g 'daemon off;' &
  pids+=($!)
}
