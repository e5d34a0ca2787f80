#!/usr/bin/env python3
"""Include of a large tree against find over the same tree, and Images over what it registered.

Builds 100,000 small files in 1,000 folders (half of them .png/.jpg names), warms the page
cache, then times in the same run: `find ROOT` (the baseline) and our Include of ROOT (median
of several runs each), and Images over the registered images. A second tree of the same shape
is included afterwards to time Images over 100,000 images as well.

Usage: bench/include/bench.py [--build build/task-release] [--keep]
Goals: Include within 2x of find; Images under 50 ms.
"""
import argparse, os, resource, shutil, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXTS = [".png", ".txt", ".jpg", ".dat"]


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DPIXPRESS_SANITIZE="], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "bench_include"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "bench", "include", "bench_include")


def make_tree(root, folders=1000, per_folder=100):
    for d in range(folders):
        sub = os.path.join(root, f"d{d:03}")
        os.makedirs(sub)
        for f in range(per_folder):
            with open(os.path.join(sub, f"f{f:03}{EXTS[f % 4]}"), "wb") as out:
                out.write(b"x" * 16)


def time_find(root, runs):
    """Median wall and processor time (user + system) of `find ROOT`."""
    times, cpu = [], []
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        subprocess.run(["find", root], check=True, stdout=subprocess.DEVNULL)
        times.append((time.perf_counter() - t0) * 1000)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu.append((after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000)
    return statistics.median(times), statistics.median(cpu)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "task-release"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    exe = build(args.build)
    work = tempfile.mkdtemp(prefix="bench-include-")
    try:
        tree, more = os.path.join(work, "tree"), os.path.join(work, "more")
        make_tree(tree)
        make_tree(more)
        subprocess.run(["find", tree, more], check=True, stdout=subprocess.DEVNULL)  # warm the cache

        find_ms, find_cpu = time_find(tree, args.runs)
        out = subprocess.run([exe, tree, more, str(args.runs)], check=True, capture_output=True, text=True).stdout
        r = dict(line.split("=", 1) for line in out.split())
        include_ms, include_cpu = float(r["include_ms"]), float(r["include_cpu_ms"])
        floor_ms, floor_cpu = float(r["floor_ms"]), float(r["floor_cpu_ms"])
        load = os.getloadavg()[0]
        print(f"tree: 100000 files in 1000 folders, {r['included']} images; median of {args.runs} runs, warm cache; "
              f"{os.cpu_count()} processors, load {load:.1f}")
        print(f"                     wall        cpu")
        print(f"find            {find_ms:9.1f} ms {find_cpu:7.1f} ms   (baseline)")
        print(f"list+stat floor {floor_ms:9.1f} ms {floor_cpu:7.1f} ms   ratio {floor_ms / find_ms:.2f}x find "
              f"(one thread: listing and one status query per image, nothing kept)")
        print(f"Include         {include_ms:9.1f} ms {include_cpu:7.1f} ms   ratio {include_ms / find_ms:.2f}x find "
              f"(goal <= 2x), cpu {include_cpu / find_cpu:.2f}x")
        print(f"Images  {int(r['images']):7d}  {float(r['images_ms']):9.2f} ms   (goal < 50 ms)")
        print(f"Images  {int(r['images_more']):7d}  {float(r['images_more_ms']):9.2f} ms   (goal < 50 ms)")
    finally:
        if args.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
