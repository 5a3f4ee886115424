"""Bilinear cover of an image, written from the description alone.

Usage: cover_oracle.py SW SH W H R G B R G B ... (SW x SH source pixels, rows from the top)
Prints the W x H target's R G B values on one line.
"""
import math
import sys

sw, sh, w, h = (int(a) for a in sys.argv[1:5])
src = [int(a) for a in sys.argv[5:]]
s = max(w / sw, h / sh)
ox, oy = (sw * s - w) / 2, (sh * s - h) / 2
out = []
for y in range(h):
    v = min(max((y + 0.5 + oy) / s - 0.5, 0), sh - 1)
    y0 = math.floor(v); y1 = min(y0 + 1, sh - 1); fy = v - y0
    for x in range(w):
        u = min(max((x + 0.5 + ox) / s - 0.5, 0), sw - 1)
        x0 = math.floor(u); x1 = min(x0 + 1, sw - 1); fx = u - x0
        for c in range(3):
            p = lambda px, py: src[(py * sw + px) * 3 + c]
            m = (p(x0, y0) * ((1 - fx) * (1 - fy)) + p(x1, y0) * (fx * (1 - fy))
                 + p(x0, y1) * ((1 - fx) * fy) + p(x1, y1) * (fx * fy))
            whole = math.floor(m)
            out.append(min(whole + (1 if m - whole >= 0.5 else 0), 255))
print(" ".join(str(v) for v in out))
