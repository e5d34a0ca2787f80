#!/usr/bin/env python3
"""Optimizer benchmark over a generated corpus of 20 PNG + 20 JPEG photo-like images, 1-12 MP.

(a) Overhead: the release server end to end (include a fresh copy of the corpus folder, wait
    for a COMPRESS_SUCCESS or COMPRESS_FAILED event per image) against the baseline: the same
    tools with the same arguments in the same order, run over another fresh copy with
    `xargs -P` at the server's parallelism. Several rounds, the order alternating each round.
    Besides wall times it prints the processor time of each run and what the rest of the machine
    used meanwhile, since the machine may be shared and contention shows up there.
(b) Quality: bytes saved and PSNR against the original, ours (the server's output of the last
    round) against the baseline sharp (npm): PNG .png({palette: true}), JPEG
    .jpeg({quality: 67, mozjpeg: true}).

Usage: bench/tools/bench.py --build BUILD_DIR [--rounds 3] [--keep]   (bench/tools/run.sh builds)
Goals: server/xargs <= 1.05; at least as many bytes saved as sharp at equal or better quality.
"""
import argparse, concurrent.futures, hashlib, os, resource, shutil, statistics, struct, subprocess, sys, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "common"))
import corpus  # noqa: E402
from server import Server  # noqa: E402
from workdir import work_folder  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))


TICK = os.sysconf("SC_CLK_TCK")


def load():
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def machine_busy():
    """Processor seconds the whole machine spent busy since boot (all processors)."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    return (sum(fields[:8]) - fields[3] - fields[4]) / TICK  # all but idle and iowait


def process_cpu(pid):
    """Processor seconds of a live process and its waited-for children (utime stime cutime cstime)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / TICK


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def fresh_copy(src, dst):
    shutil.copytree(src, dst)
    os.sync()  # the copy's write-back must not run into the timed part


def png_second_tool(path):
    """advdef when the PNG carries a colour chunk before its image data, else advpng, as the server picks."""
    with open(path, "rb") as f:
        data = f.read()
    i = 8
    while i + 8 <= len(data):
        n, kind = struct.unpack(">I4s", data[i:i + 8])
        if kind in (b"iCCP", b"sRGB", b"gAMA"):
            return "advdef"
        if kind == b"IDAT":
            break
        i += 12 + n
    return "advpng"


def run_server(build, tools, folder, work, expected):
    """Wall seconds from POST /include to the last compression event, processor seconds of the
    server with its tools, and {name: (event, compressedSize, error)}."""
    cache = os.path.join(work, "cache")
    with Server(build, tools, cache, os.path.join(work, "server.log")) as s:
        events = s.events()
        t0 = time.perf_counter()
        files = s.include([folder])["files"]
        name_of = {f["id"]: os.path.basename(f["path"]) for f in files}
        if len(files) != expected:
            raise RuntimeError(f"include registered {len(files)} images, expected {expected}")
        outcome = {}
        for e in events:
            if e.get("event") in ("COMPRESS_SUCCESS", "COMPRESS_FAILED"):
                outcome[name_of[e["id"]]] = (e["event"], e.get("compressedSize"), e.get("error"))
                if len(outcome) == len(files):
                    break
        elapsed = time.perf_counter() - t0
        cpu = process_cpu(s.proc.pid)
    return elapsed, cpu, outcome


def run_xargs(tools, folder, names, parallel):
    jobs = []
    for n in names:
        p = os.path.join(folder, n)
        jobs += ["jpg" if n.endswith(".jpg") else png_second_tool(p), p]
    env = dict(os.environ, TOOLS=tools)
    cpu0 = children_cpu()
    t0 = time.perf_counter()
    r = subprocess.run(["xargs", "-P", str(parallel), "-n", "2", os.path.join(HERE, "optimize-one.sh")],
                       input="\n".join(jobs).encode(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    elapsed = time.perf_counter() - t0
    if r.returncode != 0:
        raise RuntimeError(f"xargs run failed ({r.returncode}): {r.stderr.decode()[-500:]}")
    return elapsed, children_cpu() - cpu0


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).digest()


def psnr(original, candidate):
    """PSNR in dB from ImageMagick's compare; inf for identical pixels."""
    r = subprocess.run(["compare", "-metric", "PSNR", original, candidate, "null:"], capture_output=True, text=True)
    text = r.stderr.strip().split()[0] if r.stderr.strip() else ""
    if r.returncode not in (0, 1) or not text:
        raise RuntimeError(f"compare {original} {candidate}: {r.stderr.strip()}")
    return float(text)


def ssim_available():
    r = subprocess.run(["compare", "-list", "metric"], capture_output=True, text=True)
    return "SSIM" in r.stdout.split()


def overhead(args, manifest, tools, work):
    # The server compresses in include order, which is the sorted walk order of the folder;
    # xargs gets the images in that order too, since the order decides how the big ones pack.
    names = sorted(i["name"] for i in manifest["images"])
    src = os.path.join(args.corpus, "images")
    processors = len(os.sched_getaffinity(0))
    parallel = processors + 1  # the server's compression loop: N slots, and N + 1 running at once
    print(f"(a) overhead: {len(names)} images ({sum(i['bytes'] for i in manifest['images']) / 1e6:.0f} MB), "
          f"{processors} processors; the server runs up to N+1 = {parallel} compressions at once, "
          f"baseline xargs -P {parallel} in the server's order; fresh copy of the corpus per run, page cache warm")
    print("    wall: seconds; cpu: processor seconds of the run itself (server or xargs, with the tools); "
          "others: processor seconds the rest of the machine used meanwhile")
    print(f"{'round':>5}  {'first':<6}  {'server wall':>11} {'cpu':>7} {'others':>7}  "
          f"{'xargs wall':>10} {'cpu':>7} {'others':>7}  {'server/xargs':>12}  load before (1/5/15 min)")
    rows, last = [], {}
    for r in range(args.rounds):
        order = ["server", "xargs"] if r % 2 == 0 else ["xargs", "server"]
        res, before = {}, load()
        for kind in order:
            folder = os.path.join(work, f"{kind}-{r}")
            fresh_copy(src, folder)
            busy0 = machine_busy()
            if kind == "server":
                run_work = os.path.join(work, f"server-work-{r}")
                os.makedirs(run_work)
                wall, cpu, outcome = run_server(args.build, tools, folder, run_work, len(names))
                last["outcome"] = outcome
            else:
                wall, cpu = run_xargs(tools, folder, names, parallel)
            res[kind] = (wall, cpu, max(0.0, machine_busy() - busy0 - cpu))
            if last.get(kind):
                shutil.rmtree(last[kind], ignore_errors=True)
            last[kind] = folder
        rows.append((res["server"], res["xargs"]))
        (sw, sc, so), (xw, xc, xo) = res["server"], res["xargs"]
        print(f"{r + 1:>5}  {order[0]:<6}  {sw:11.2f} {sc:7.1f} {so:7.1f}  {xw:10.2f} {xc:7.1f} {xo:7.1f}  "
              f"{sw / xw:12.3f}  {before}", flush=True)
    med = [statistics.median(row[k][j] for row in rows) for k in (0, 1) for j in (0, 1, 2)]
    ratios = [s[0] / x[0] for s, x in rows]
    print(f"{'median':>5}  {'':<6}  {med[0]:11.2f} {med[1]:7.1f} {med[2]:7.1f}  {med[3]:10.2f} {med[4]:7.1f} "
          f"{med[5]:7.1f}  {med[0] / med[3]:12.3f}  {load()} after")
    print(f"server/xargs wall: ratio of medians {med[0] / med[3]:.3f}, median of round ratios "
          f"{statistics.median(ratios):.3f}, best round {min(ratios):.3f}  [goal <= 1.05]; "
          f"cpu ratio of medians {med[1] / med[4]:.3f}")
    failed = {n: o for n, o in last["outcome"].items() if o[0] != "COMPRESS_SUCCESS"}
    same = sum(sha(os.path.join(last["server"], n)) == sha(os.path.join(last["xargs"], n)) for n in names)
    print(f"last round: {len(names) - len(failed)} COMPRESS_SUCCESS, {len(failed)} COMPRESS_FAILED"
          f"{' ' + str(sorted(failed)) if failed else ''}; server and xargs outputs byte-identical for "
          f"{same}/{len(names)}")
    return last


def sharp_encode(src, dst, names, extra=()):
    os.makedirs(dst)
    r = subprocess.run(["node", os.path.join(HERE, "sharp-encode.mjs"), src, dst, *extra, *names],
                       capture_output=True, text=True, check=True)
    return r.stdout.strip().splitlines()[-1]


def quality(args, manifest, ours_dir, outcome, work):
    src = os.path.join(args.corpus, "images")
    names = [i["name"] for i in manifest["images"]]
    jpegs = [n for n in names if n.endswith(".jpg")]
    sharp_dir, full_dir = os.path.join(work, "sharp"), os.path.join(work, "sharp-444")
    version = sharp_encode(src, sharp_dir, names)
    sharp_encode(src, full_dir, jpegs, ["--444"])

    def measure(job):
        folder, name = job
        return job, psnr(os.path.join(src, name), os.path.join(folder, name))

    jobs = [(d, n) for n in names for d in (ours_dir, sharp_dir)] + [(full_dir, n) for n in jpegs]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        score = dict(pool.map(measure, jobs))

    note = "" if ssim_available() else " (this ImageMagick's compare has no SSIM metric: PSNR only)"
    print()
    print(f"(b) quality: bytes saved and PSNR against the original{note}; ours = the server's output of the "
          f"last round; baseline = {version}")
    print("    sharp: PNG .png({palette: true}), JPEG .jpeg({quality: 67, mozjpeg: true}) (4:2:0), metadata "
          "dropped (default; the corpus has none)")
    print("    ours:  pngquant-mod --quality=10-98 then advpng -z -3; cjpeg-mod -optimize -quality 67 "
          "-sample 1x1 -quant-table 3 (4:4:4)")
    for fmt in ("png", "jpg"):
        print()
        print(f"{'image':<9} {'size':>9} {'MP':>5} {'original':>11} {'ours':>11} {'sharp':>11} "
              f"{'saved ours':>10} {'saved sharp':>11} {'PSNR ours':>9} {'PSNR sharp':>10}  event")
        tot = [0, 0, 0]
        ps_o, ps_s = [], []
        wins = 0
        for i in manifest["images"]:
            n = i["name"]
            if not n.endswith(fmt):
                continue
            o = os.path.getsize(os.path.join(src, n))
            a = os.path.getsize(os.path.join(ours_dir, n))
            b = os.path.getsize(os.path.join(sharp_dir, n))
            pa, pb = score[(ours_dir, n)], score[(sharp_dir, n)]
            tot = [tot[0] + o, tot[1] + a, tot[2] + b]
            ps_o.append(pa)
            ps_s.append(pb)
            wins += a <= b and pa >= pb
            event, _, code = outcome.get(n, ("none", None, None))
            ev = "SUCCESS" if event == "COMPRESS_SUCCESS" else f"{event} {code}"
            print(f"{n:<9} {i['width']:>4}x{i['height']:<4} {i['width'] * i['height'] / 1e6:5.2f} {o:>11,} {a:>11,} "
                  f"{b:>11,} {100 * (1 - a / o):9.1f}% {100 * (1 - b / o):10.1f}% {pa:9.2f} {pb:10.2f}  {ev}")
        o, a, b = tot
        mo, ms = statistics.mean(ps_o), statistics.mean(ps_s)
        print(f"{fmt.upper() + ' total':<9} {'':>9} {'':>5} {o:>11,} {a:>11,} {b:>11,} {100 * (1 - a / o):9.1f}% "
              f"{100 * (1 - b / o):10.1f}% {mo:9.2f} {ms:10.2f}  (PSNR: mean of dB)")
        print(f"{fmt.upper()}: ours saves {100 * (1 - a / o):.1f}%, sharp {100 * (1 - b / o):.1f}% (ours/sharp bytes "
              f"{a / b:.3f}); mean PSNR ours {mo:.2f} dB, sharp {ms:.2f} dB; ours no larger and no worse on "
              f"{wins}/{len(ps_o)} images  [goal: saved >= sharp at PSNR >= sharp]")
        if fmt == "jpg":
            f_bytes = sum(os.path.getsize(os.path.join(full_dir, n)) for n in jpegs)
            f_ps = statistics.mean(score[(full_dir, n)] for n in jpegs)
            print(f"JPG, like for like: sharp with chromaSubsampling '4:4:4' (as our -sample 1x1) saves "
                  f"{100 * (1 - f_bytes / o):.1f}% (ours/sharp bytes {a / f_bytes:.3f}), mean PSNR {f_ps:.2f} dB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench-tools"))
    ap.add_argument("--corpus", default=None, help="corpus cache folder (default BUILD/corpus)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.corpus = os.path.abspath(args.corpus or os.path.join(args.build, "corpus"))
    tools = os.path.join(args.build, "tools")

    manifest = corpus.ensure(args.corpus)
    with work_folder("bench-tools-", args.keep) as work:
        print(f"corpus: {args.corpus}/images; tools: {tools}; {load()}")
        last = overhead(args, manifest, tools, work)
        quality(args, manifest, last["server"], last["outcome"], work)


if __name__ == "__main__":
    sys.exit(main())
