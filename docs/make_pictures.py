#!/usr/bin/env python3
"""Makes the README's pictures from the sample heightmap.

    docs/make_pictures.py BUILD_DIR

Runs the built make_heightmap and bumpnorm, then writes as PNG, into docs/:
the heightmap, its normal map, and the surface lit from the left by a light
source low over it, shaded from the normal map alone (Lambert's law). The BMP
files are read and the PNG files written by the small codecs below, which
serve these pictures only.
"""

import math
import os
import struct
import subprocess
import sys
import tempfile
import zlib

BUMPINESS = 2


def read_bmp24_or_8(path):
    """Pixels of an uncompressed 8-bit grey or 24-bit bottom-up BMP, as rows of (r, g, b), top row first."""
    data = open(path, "rb").read()
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    stride = (width * bits + 31) // 32 * 4
    palette = [tuple(data[54 + 4 * i: 57 + 4 * i][::-1]) for i in range(256)] if bits == 8 else None
    rows = []
    for stored in range(height - 1, -1, -1):
        row = data[offset + stored * stride: offset + stored * stride + stride]
        if bits == 8:
            rows.append([palette[row[x]] for x in range(width)])
        else:
            rows.append([(row[3 * x + 2], row[3 * x + 1], row[3 * x]) for x in range(width)])
    return rows


def write_png(path, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for pixel in row for v in pixel) for row in rows)
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
                  chunk(b"IEND", b""))


def lit(normal_rows):
    """Lambert shading with the light to the left of the picture, 30 degrees above the surface."""
    elevation = math.radians(30)
    light = (-math.cos(elevation), 0.0, math.sin(elevation))
    shaded = []
    for row in normal_rows:
        out = []
        for r, g, b in row:
            n = [(c + 0.5) / 127.5 - 1 for c in (r, g, b)]
            length = math.sqrt(sum(c * c for c in n)) or 1
            brightness = max(0.0, sum(nc * lc for nc, lc in zip(n, light)) / length)
            v = min(255, int(round(25 + 230 * brightness)))
            out.append((v, v, v))
        shaded.append(out)
    return shaded


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    docs = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as work:
        height = os.path.join(work, "height.bmp")
        normal = os.path.join(work, "normal.bmp")
        subprocess.run([os.path.join(build, "make_heightmap"), height], check=True)
        subprocess.run([os.path.join(build, "bumpnorm"), height, str(BUMPINESS), normal], check=True)
        height_rows = read_bmp24_or_8(height)
        normal_rows = read_bmp24_or_8(normal)
    write_png(os.path.join(docs, "heightmap.png"), height_rows)
    write_png(os.path.join(docs, "normalmap.png"), normal_rows)
    write_png(os.path.join(docs, "lit.png"), lit(normal_rows))
    print("wrote docs/heightmap.png, docs/normalmap.png and docs/lit.png")


if __name__ == "__main__":
    main()
