#!/usr/bin/env bash
# Optimizer benchmark, one run on this machine (Release build in build/bench-tools):
#   (a) the server end to end over a generated corpus (20 PNG + 20 JPEG, 1-12 MP) against the same
#       tools run directly with xargs -P at the server's parallelism: wall times and the ratio;
#   (b) bytes saved and PSNR of our output against sharp (npm), both against the original.
# The corpus is made once and cached in build/bench-tools/corpus. ROUNDS (default 3) sets the
# number of alternating rounds of (a). Needs ImageMagick, Node.js 18.17 or later and npm
# (scripts/install-deps --bench installs them; sharp goes into bench/tools/node_modules).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common/lib.sh"  # sets $root
build=${BUILD:-$root/build/bench-tools}
rounds=${ROUNDS:-3}

for tool in convert compare node npm python3 xargs; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps --bench; node and npm)" >&2; exit 1; }
done

bench_build "$build" server tools

if [ ! -d "$here/node_modules/sharp" ]; then
  (cd "$here" && npm install --no-audit --no-fund >"$build/npm-install.log" 2>&1) || {
    tail -20 "$build/npm-install.log" >&2; exit 1; }
fi

exec python3 "$here/bench.py" --build "$build" --rounds "$rounds"
