#!/usr/bin/env python3
"""Include of a large tree against find over the same tree, and Images over what it registered;
then Include of images the server already compressed against the same images new.

Builds 100,000 small files in 1,000 folders (half of them .png/.jpg names), warms the page
cache, then times in the same run: `find ROOT` (the baseline) and our Include of ROOT (median
of several runs each), and Images over the registered images. A second tree of the same shape
is included afterwards to time Images over 100,000 images as well.

Recognition: 10,000 images in 100 folders, included with an empty cache folder (all new: the
baseline) and with a cache folder that holds a record and a backup for every one of them (all
recognised as compressed), alternately, a fresh manager each time; the benchmark fails unless
the first run queues every image and the second recognises every one and queues none. Also
the cost of each recognition step on its own, per image, on one thread.

Usage: bench/include/bench.py [--build build/task-release] [--runs 5] [--image-bytes 16]
                              [--recognition-only] [--legacy-records] [--keep]
Goals: Include within 2x of find; Images under 50 ms; recognised within 2x of new.
"""
import argparse, os, resource, statistics, subprocess, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "common"))
from workdir import work_folder  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXTS = [".png", ".txt", ".jpg", ".dat"]


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DPIXPRESS_SANITIZE="], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "bench_include"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "bench", "include", "bench_include")


def make_tree(root, folders=1000, per_folder=100, exts=EXTS, size=16):
    for d in range(folders):
        sub = os.path.join(root, f"d{d:03}")
        os.makedirs(sub)
        for f in range(per_folder):
            with open(os.path.join(sub, f"f{f:03}{exts[f % len(exts)]}"), "wb") as out:
                out.write(b"x" * size)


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


def load():
    return "load " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def recognition(exe, work, runs, size, legacy):
    """Include of 10,000 recognised images against the same 10,000 images new."""
    tree = os.path.join(work, "known")
    make_tree(tree, folders=100, exts=[".png", ".jpg"], size=size)
    subprocess.run(["find", tree], check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ, **({"BENCH_LEGACY_RECORDS": "1"} if legacy else {}))
    out = subprocess.run([exe, "--recognise", tree, work, str(runs)], check=True, capture_output=True, text=True,
                         env=env).stdout
    r = dict(line.split("=", 1) for line in out.split())
    n = int(r["images"])
    new_ms, known_ms = float(r["new_ms"]), float(r["recognised_ms"])
    step = {k: float(r[f"step_{k}_us"]) for k in ("encode", "record", "content", "backup", "stat", "sha", "read")}
    print(f"recognition: {n} images of {size} bytes in 100 folders, {r['records']} records ({'without' if r['record_kind'] == 'legacy' else 'with'} change time and inode); median of {runs} "
          f"alternated runs after one warm-up, fresh manager each, warm cache; {os.cpu_count()} processors, {load()}")
    print(f"                     wall        cpu")
    print(f"Include new     {new_ms:9.1f} ms {float(r['new_cpu_ms']):7.1f} ms   (baseline; all {n} queued)")
    print(f"Include known   {known_ms:9.1f} ms {float(r['recognised_cpu_ms']):7.1f} ms   ratio {known_ms / new_ms:.2f}x new "
          f"(goal <= 2x; all {n} compressed, none queued)")
    print(f"recognition     {(known_ms - new_ms) * 1000 / n:9.1f} us per image (known - new)")
    print(f"steps, one thread, us per image: encode name {step['encode']:.1f}, read record {step['record']:.1f}, "
          f"content check {step['content']:.1f} (stat {step['stat']:.1f} + SHA-256 of the file {step['sha']:.1f}; "
          f"open+read+close alone {step['read']:.1f}), backup stat {step['backup']:.1f}")
    print(f"set-up (records and backups written durably, 8 threads): {float(r['setup_ms']) / 1000:.1f} s")
    print(f"runs new ms:   {r['new_runs']}")
    print(f"runs known ms: {r['recognised_runs']}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "task-release"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--image-bytes", type=int, default=16, help="size of each image file in the recognition part")
    ap.add_argument("--recognition-only", action="store_true")
    ap.add_argument("--legacy-records", action="store_true",
                    help="records without change time and inode, as written before they kept them")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    exe = build(args.build)
    with work_folder("bench-include-", args.keep) as work:
        if args.recognition_only:
            recognition(exe, work, args.runs, args.image_bytes, args.legacy_records)
            return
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
        recognition(exe, work, args.runs, args.image_bytes, args.legacy_records)


if __name__ == "__main__":
    sys.exit(main())
