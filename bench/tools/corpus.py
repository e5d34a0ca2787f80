#!/usr/bin/env python3
"""Generated photo-like corpus: 20 PNG + 20 JPEG images from 1 to 12 megapixels.

Each image is made by ImageMagick from fixed seeds: a soft colour field (plasma, blurred, at a
quarter of the size) with a few blurred shapes on it for edges, a lighting layer, upscaled, then
fine grain and sensor noise at full size. No metadata (-strip), so both encoders are compared on
pixels alone. JPEGs are saved the way cameras do, quality 85..95, half 4:2:0 and half 4:4:4.

The corpus is cached in the given folder with a manifest; it is made again only when this file
or ImageMagick's version changed. Usage: corpus.py FOLDER
"""
import concurrent.futures, hashlib, json, math, os, random, shutil, subprocess, sys

COUNT = 20  # per format
ASPECTS = [(4, 3), (3, 2), (16, 9), (3, 4), (1, 1)]
JPEG_QUALITY = [85, 88, 90, 92, 95]


def plan():
    """(name, width, height, seed, jpeg options or None) for every image, small to large."""
    images = []
    for fmt in ("png", "jpg"):
        for k in range(COUNT):
            mp = 1 + 11 * k / (COUNT - 1)
            a, b = ASPECTS[(k + (fmt == "jpg")) % len(ASPECTS)]
            w = int(round(math.sqrt(mp * 1e6 * a / b) / 16)) * 16
            h = int(round(mp * 1e6 / w / 16)) * 16
            seed = (1000 if fmt == "png" else 2000) + k
            jpeg = None
            if fmt == "jpg":
                jpeg = (JPEG_QUALITY[k % len(JPEG_QUALITY)], "2x2" if k % 2 == 0 else "1x1")
            images.append((f"{fmt}{k:02}.{fmt}", w, h, seed, jpeg))
    return images


def command(name, w, h, seed, jpeg, out):
    r = random.Random(seed)
    w4, h4 = w // 4, h // 4
    draw = []
    for _ in range(r.randint(4, 9)):
        base = r.randint(40, 200)
        colour = "rgb({},{},{})".format(*(max(0, min(255, base + r.randint(-60, 60))) for _ in range(3)))
        if r.random() < 0.5:
            cx, cy = r.randint(0, w4), r.randint(0, h4)
            rx, ry = r.randint(w4 // 20, w4 // 5), r.randint(h4 // 20, h4 // 5)
            draw += ["-fill", colour, "-draw", f"ellipse {cx},{cy} {rx},{ry} 0,360"]
        else:
            x, y = r.randint(0, w4), r.randint(0, h4)
            pts = " ".join(f"{x + r.randint(-w4 // 4, w4 // 4)},{y + r.randint(-h4 // 4, h4 // 4)}"
                           for _ in range(r.randint(3, 6)))
            draw += ["-fill", colour, "-draw", f"polygon {pts}"]
    cmd = ["convert", "-seed", str(seed),
           "-size", f"{w4}x{h4}", "plasma:fractal", "-blur", "0x4", "-modulate", "100,70",
           "(", "+clone", "-alpha", "transparent", *draw, "-blur", "0x0.8", ")", "-compose", "over", "-composite",
           "(", "-size", f"{w4}x{h4}", "plasma:fractal", "-colorspace", "gray", "-blur", "0x12", "-auto-level", ")",
           "-compose", "softlight", "-composite",
           "-resize", f"{w}x{h}!",
           "(", "-size", f"{w}x{h}", "xc:gray50", "-attenuate", "1.2", "+noise", "Gaussian", "-blur", "0x0.8", ")",
           "-compose", "overlay", "-composite",
           "-attenuate", "0.15", "+noise", "Gaussian", "-depth", "8", "-strip"]
    if jpeg:
        cmd += ["-quality", str(jpeg[0]), "-sampling-factor", jpeg[1]]
    return cmd + [out]


def fingerprint():
    with open(__file__, "rb") as f:
        mine = hashlib.sha256(f.read()).hexdigest()
    magick = subprocess.run(["convert", "-version"], capture_output=True, text=True, check=True).stdout.splitlines()[0]
    return {"generator": mine, "imagemagick": magick}


def ensure(folder, jobs=2):
    """Makes the corpus in folder unless it is there already; returns the manifest."""
    manifest_path = os.path.join(folder, "manifest.json")
    want = fingerprint()
    try:
        with open(manifest_path) as f:
            manifest = json.load(f)
        if {k: manifest.get(k) for k in want} == want and all(
                os.path.getsize(os.path.join(folder, "images", i["name"])) == i["bytes"] for i in manifest["images"]):
            return manifest
    except (OSError, ValueError, KeyError):
        pass

    images_dir = os.path.join(folder, "images")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(images_dir)
    todo = plan()
    print(f"making the corpus: {len(todo)} images in {images_dir} (once; cached)", file=sys.stderr)

    def make(item):
        name, w, h, seed, jpeg = item
        out = os.path.join(images_dir, name)
        subprocess.run(command(name, w, h, seed, jpeg, out), check=True)
        return {"name": name, "width": w, "height": h, "bytes": os.path.getsize(out)}

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        made = list(pool.map(make, todo))
    manifest = dict(want, images=made)
    with open(manifest_path, "w") as f:
        json.dump(manifest, f, indent=1)
    return manifest


if __name__ == "__main__":
    m = ensure(sys.argv[1])
    for i in m["images"]:
        print(f"{i['name']}  {i['width']}x{i['height']}  {i['bytes']}")
