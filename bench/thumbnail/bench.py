#!/usr/bin/env python3
"""Thumbnail benchmark: our MakeThumbnail + PNGImageToBytes against vipsthumbnail and ImageMagick.

Makes a 6000x4000 photo-like JPEG and a 4000x3000 photo-like PNG with ImageMagick (kept in the
work folder between runs), builds bench_thumbnail in a Release build folder, and times, in the same
run and interleaved, one process per thumbnail for each of:
  ours    bench_thumbnail <image> <out.png>      (decode, Mitchell filter, PNG encode)
  vips    vipsthumbnail <image> --size 400x400 -o <out.png>
  convert convert <image> -thumbnail 400x400 <out.png>
It prints the median wall time and CPU time (user + system, all threads), their ratios to
vipsthumbnail and the peak RSS of each, and the in-process median of our path (no process
start-up) for reference. On a busy machine trust the CPU column more than the wall column.

Usage: bench/thumbnail/bench.py [--runs N] [--build DIR] [--work DIR] [--no-build]
Needs: imagemagick, libvips-tools (scripts/install-deps --bench).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def convert_bin():
    # The Debian binary itself, so that no wrapper on PATH adds to its time.
    return "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else shutil.which("convert")


def make_images(work):
    os.makedirs(work, exist_ok=True)
    # Plasma with a little blur and grain: smooth areas, edges and sensor-like noise.
    specs = [
        ("photo-6000x4000.jpg", "6000x4000", ["-quality", "90", "-sampling-factor", "2x2"]),
        ("photo-4000x3000.png", "4000x3000", ["-depth", "8"]),
    ]
    paths = []
    for name, size, extra in specs:
        path = os.path.join(work, name)
        if not os.path.exists(path):
            print(f"making {path} ...", flush=True)
            tmp = path + ".tmp" + os.path.splitext(name)[1]
            subprocess.run([convert_bin(), "-seed", "42", "-size", size, "plasma:fractal", "-blur", "0x1.5",
                            "-attenuate", "0.4", "+noise", "Gaussian", *extra, tmp], check=True)
            os.replace(tmp, path)
        paths.append(path)
    return paths


def build(build_dir):
    for argv in (["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                  "-DPIXPRESS_SANITIZE=", "-DPIXPRESS_TESTS=OFF"],
                 ["cmake", "--build", build_dir, "--target", "bench_thumbnail", "-j2"]):
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(done.stdout + done.stderr)
    return os.path.join(build_dir, "bench", "thumbnail", "bench_thumbnail")


TIME = "/usr/bin/time"  # GNU time: its peak RSS figure starts from its own small image


def run_once(argv, rss_file):
    """Wall time in ms, CPU time (user + system) in ms and peak RSS in KiB of one child process."""
    # A child spawned straight from Python inherits Python's peak RSS as a floor, hence GNU time.
    wrapped = [TIME, "-f", "%M", "-o", rss_file, *argv] if os.path.exists(TIME) else argv
    start = time.perf_counter()
    pid = os.posix_spawn(wrapped[0], wrapped, os.environ, file_actions=[
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    ms = (time.perf_counter() - start) * 1000
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    rss = usage.ru_maxrss
    if wrapped is not argv:
        with open(rss_file) as f:
            rss = int(f.read().split()[-1])
    return ms, (usage.ru_utime + usage.ru_stime) * 1000, rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=11)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "img-release"))
    ap.add_argument("--work", default=os.path.join("/tmp", "pixpress-bench-thumbnail"))
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()

    vips = shutil.which("vipsthumbnail")
    if not vips or not convert_bin():
        sys.exit("needs vipsthumbnail (libvips-tools) and convert (imagemagick)")
    images = make_images(args.work)
    ours = os.path.join(args.build, "bench", "thumbnail", "bench_thumbnail") if args.no_build else build(args.build)
    out = os.path.join(args.work, "out")
    os.makedirs(out, exist_ok=True)
    rss_file = os.path.join(out, "rss.txt")

    print(f"runs per tool: {args.runs} (one process each, interleaved; median wall time)")
    for image in images:
        name = os.path.basename(image)
        tools = {
            "ours": [ours, image, os.path.join(out, "ours.png")],
            "vipsthumbnail": [vips, image, "--size", "400x400", "-o", os.path.join(out, "vips.png")],
            "convert": [convert_bin(), image, "-thumbnail", "400x400", os.path.join(out, "convert.png")],
        }
        times = {t: [] for t in tools}
        cpu = {t: [] for t in tools}
        rss = {t: 0 for t in tools}
        for argv in tools.values():  # warm the page cache and the libraries
            run_once(argv, rss_file)
        for _ in range(args.runs):
            for tool, argv in tools.items():
                ms, cpu_ms, kb = run_once(argv, rss_file)
                times[tool].append(ms)
                cpu[tool].append(cpu_ms)
                rss[tool] = max(rss[tool], kb)
        inproc_argv = [ours, image, os.path.join(out, "ours.png"), str(args.runs)]
        if os.path.exists(TIME):  # keeps Python's RSS out of the figure the executable prints
            inproc_argv = [TIME, "-f", "", "-o", rss_file, *inproc_argv]
        inproc = subprocess.run(inproc_argv, check=True, capture_output=True, text=True).stdout.strip()

        base = statistics.median(times["vipsthumbnail"])
        base_cpu = statistics.median(cpu["vipsthumbnail"])
        print(f"\n{name} ({os.path.getsize(image) / 1e6:.1f} MB)")
        print(f"  {'tool':<14} {'wall ms':>9} {'vs vips':>8} {'cpu ms':>9} {'vs vips':>8} {'peak RSS MB':>12}")
        for tool in tools:
            med, med_cpu = statistics.median(times[tool]), statistics.median(cpu[tool])
            print(f"  {tool:<14} {med:9.1f} {med / base:8.2f} {med_cpu:9.1f} {med_cpu / base_cpu:8.2f}"
                  f" {rss[tool] / 1024:12.1f}")
        print(f"  ours in-process: {inproc}")


if __name__ == "__main__":
    main()
