#!/usr/bin/python3
"""Times what a user could use instead of our panel processing, on the same picture.

  bench/dither_peers.py PHOTO [--runs N] [--landscape]

The photo is cover-cropped and resized to the panel grid (1200 x 1600, or 1600 x 1200
with --landscape) once, outside the timing. Then, each over N runs, median in ms:
  pillow_fs      Pillow: quantize to the six inks with Floyd-Steinberg dithering
  magick_remap   ImageMagick: -dither FloydSteinberg -remap to the six inks (process
                 start included, so it is an upper bound)
Needs python3-pil (and imagemagick for the second line): apt-get install python3-pil imagemagick
"""
import argparse, os, shutil, statistics, subprocess, sys, tempfile, time

INKS = [(0, 0, 0), (255, 255, 255), (255, 255, 0), (255, 0, 0), (0, 0, 255), (0, 255, 0)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("photo")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--landscape", action="store_true")
    a = ap.parse_args()
    from PIL import Image, ImageOps
    w, h = (1600, 1200) if a.landscape else (1200, 1600)
    img = ImageOps.fit(Image.open(a.photo).convert("RGB"), (w, h), Image.BICUBIC)
    pal = Image.new("P", (1, 1))
    flat = [c for ink in INKS for c in ink]
    pal.putpalette(flat + flat[:3] * (256 - len(INKS)))
    times = []
    for _ in range(a.runs):
        t = time.perf_counter()
        img.quantize(palette=pal, dither=Image.Dither.FLOYDSTEINBERG)
        times.append((time.perf_counter() - t) * 1000)
    print(f"pillow_fs {statistics.median(times):.1f} ms")
    magick = shutil.which("convert")
    if magick and "ImageMagick" in subprocess.run([magick, "-version"], capture_output=True, text=True).stdout:
        with tempfile.TemporaryDirectory() as d:
            src, palf, out = (os.path.join(d, n) for n in ("in.ppm", "pal.ppm", "out.ppm"))
            img.save(src)
            p = Image.new("RGB", (len(INKS), 1))
            p.putdata(INKS)
            p.save(palf)
            times = []
            for _ in range(max(3, a.runs // 2)):
                t = time.perf_counter()
                subprocess.run([magick, src, "-dither", "FloydSteinberg", "-remap", palf, out], check=True)
                times.append((time.perf_counter() - t) * 1000)
            print(f"magick_remap {statistics.median(times):.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
