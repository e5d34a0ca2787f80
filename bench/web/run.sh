#!/usr/bin/env bash
# Web benchmark, one run on this machine (Release build in build/web-release):
#   - GET /images with 10,000 registered images (1,000 compressed), against GET /info;
#   - event latency from the fake optimizer's exit to the WebSocket client's receipt over
#     1,000 compressions with 10 clients connected, against the ping -> pong round trip.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/web-release
pngs=${PNGS:-1000}
bogus=${BOGUS:-9000}
clients=${CLIENTS:-10}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXPRESS_TESTS=OFF >/dev/null 2>&1
cmake --build "$build" --target bench_web server -j2 >/dev/null

work=$(mktemp -d /tmp/bench-web.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The fake optimizers are links to the client, which writes the exit stamps.
mkdir -p "$work/tools" "$work/png" "$work/bogus" "$work/cache"
for t in pngquant-mod advdef advpng cjpeg-mod; do ln -s "$build/bench/web/bench_web" "$work/tools/$t"; done
sample=$root/tests/fixtures/web/basn2c08.png
for i in $(seq -w 1 "$pngs"); do cp "$sample" "$work/png/p$i.png"; done
# Small files named .png that hold no image: registered and listed, their compression fails at once.
(cd "$work/bogus" && seq -w 1 "$bogus" | sed 's/$/.png/' | xargs -n 500 touch)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$build/server" -port "$port" -binDir "$work/tools" -cacheDir "$work/cache" >"$work/server.log" 2>&1 &
pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done

"$build/bench/web/bench_web" "$port" "$work/png" "$work/bogus" "$work/tools" "$clients" "$work/server.log" || {
  echo "--- server log (tail)" >&2; tail -20 "$work/server.log" >&2; exit 1; }
