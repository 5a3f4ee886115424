"""Texture resampling judged by Pillow.

Usage: pillow_oracle.py KMDEV WORK_DIR

Lanczos: Pillow's resize of opaque random images (channels 64..191, so that no pass of either
side leaves 0..255) must agree within 1 with `kmdev resample` on every pixel whose taps all lie
inside the source: Pillow renormalises its weights at the image's edges, where kmdev repeats the
edge pixel. Mips: Pillow's reduce(2) of opaque even-sized images must equal mip level 1 exactly.
Prints every disagreement and exits 1 when there is one.
"""

import math
import os
import random
import subprocess
import sys

from PIL import Image

KMDEV, WORK = sys.argv[1], sys.argv[2]
failures = []


def kmdev(*args):
    run = subprocess.run([KMDEV, *args], capture_output=True, text=True)
    if run.returncode != 0:
        failures.append(f"kmdev {' '.join(args)}: exit {run.returncode}: {run.stderr.strip()}")
    return run.stdout


def random_image(rng, width, height, low, high, alpha):
    image = Image.new("RGBA", (width, height))
    image.putdata([(rng.randint(low, high), rng.randint(low, high), rng.randint(low, high),
                    alpha) for _ in range(width * height)])
    return image


def inside(n, m):
    """The destination pixels of an n -> m pass whose taps all lie in 0..n-1."""
    r = n / m
    support = 3 * r if r > 1 else 3
    keep = []
    for x in range(m):
        c = (x + 0.5) * r - 0.5
        if math.floor(c - support) >= 0 and math.ceil(c + support) <= n - 1:
            keep.append(x)
    return keep


def check_lanczos(rng, name, width, height, new_width, new_height, option):
    source = random_image(rng, width, height, 64, 191, 255)
    src_path = os.path.join(WORK, f"{name}.png")
    out_path = os.path.join(WORK, f"{name}.out.png")
    source.save(src_path)
    printed = kmdev("resample", src_path, out_path, *option)
    if printed.strip() != f"{new_width}x{new_height}":
        failures.append(f"{name}: kmdev printed {printed.strip()!r}")
        return 0
    ours = Image.open(out_path).convert("RGBA")
    theirs = source.resize((new_width, new_height), Image.Resampling.LANCZOS)
    columns, rows = inside(width, new_width), inside(height, new_height)
    compared = 0
    for y in rows:
        for x in columns:
            a, b = ours.getpixel((x, y)), theirs.getpixel((x, y))
            if any(abs(p - q) > 1 for p, q in zip(a, b)):
                failures.append(f"{name}: pixel ({x}, {y}): ours {a}, Pillow's {b}")
            compared += 1
    if compared == 0:
        failures.append(f"{name}: no pixel has all its taps inside the source")
    return compared


def check_mips(rng, name, width, height):
    source = random_image(rng, width, height, 0, 255, 255)
    src_path = os.path.join(WORK, f"{name}.png")
    out_dir = os.path.join(WORK, f"{name}.mips")
    source.save(src_path)
    printed = kmdev("mips", src_path, out_dir).split()
    if not printed or printed[0] != f"{width}x{height}":
        failures.append(f"{name}: kmdev printed {printed!r}")
        return
    ours = Image.open(os.path.join(out_dir, "1.png")).convert("RGBA")
    theirs = source.reduce(2)
    if ours.size != theirs.size:
        failures.append(f"{name}: level 1 is {ours.size}, Pillow's {theirs.size}")
    elif list(ours.getdata()) != list(theirs.getdata()):
        failures.append(f"{name}: level 1 differs from Pillow's reduce(2)")


rng = random.Random(74)
compared = 0
compared += check_lanczos(rng, "up4", 24, 20, 96, 80, ["--factor", "4"])
compared += check_lanczos(rng, "up_odd", 19, 13, 50, 31, ["--size", "50x31"])
compared += check_lanczos(rng, "down", 120, 90, 37, 29, ["--size", "37x29"])
compared += check_lanczos(rng, "mixed", 40, 60, 70, 23, ["--size", "70x23"])
check_mips(rng, "mips_square", 64, 64)
check_mips(rng, "mips_wide", 48, 10)

for failure in failures[:40]:
    print(failure)
if len(failures) > 40:
    print(f"... {len(failures) - 40} more")
print(f"{compared} resampled pixels compared, {len(failures)} disagreements")
sys.exit(1 if failures else 0)
