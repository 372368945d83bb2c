"""Fixtures for the module's tests: heightmap arrays, the files that hold
them (PNG and float TIFF, written here byte by byte), and runs of the tool.

The tool is BUMPNORM_BINARY, the build's bumpnorm, and make_heightmap is
BUMPNORM_MAKE_HEIGHTMAP; both are set by ctest.
"""

import os
import struct
import subprocess
import zlib

import numpy as np

TOOL = os.environ.get("BUMPNORM_BINARY", "bumpnorm")
MAKE_HEIGHTMAP = os.environ.get("BUMPNORM_MAKE_HEIGHTMAP", "make_heightmap")


def terrain(height, width, channels=None, dtype=np.uint8, seed=1):
    """Smooth rolling heights with a little noise, which tile; each channel
    differs, so that the height channel chosen matters. channels None: 2-D."""
    rows = np.arange(height)[:, None] / height
    columns = np.arange(width)[None, :] / width
    random = np.random.RandomState(seed)
    planes = []
    for c in range(channels or 1):
        smooth = 0.5 + 0.25 * np.sin(2 * np.pi * (columns * (c + 1) + rows)) + 0.2 * np.cos(2 * np.pi * 2 * rows)
        planes.append(np.clip(smooth + random.uniform(-0.03, 0.03, (height, width)), 0.0, 1.0))
    unit = np.stack(planes, axis=-1)
    if dtype in (np.float32, np.float64):
        values = unit.astype(dtype)
    else:
        top = np.iinfo(dtype).max
        values = np.round(unit * top).astype(dtype)
    return values if channels is not None else values[:, :, 0]


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_bytes(array):
    """A PNG file of a uint8 or uint16 array: (H, W) or (H, W, 1) grey,
    (H, W, 2) grey and alpha, (H, W, 3) RGB, (H, W, 4) RGBA."""
    pixels = array if array.ndim == 3 else array[:, :, None]
    height, width, channels = pixels.shape
    colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    depth = 16 if pixels.dtype == np.uint16 else 8
    samples = pixels.astype(">u2" if depth == 16 else np.uint8).tobytes()
    row = width * channels * depth // 8
    raw = b"".join(b"\0" + samples[r * row:(r + 1) * row] for r in range(height))
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(raw)) +
            _chunk(b"IEND", b""))


def tiff_bytes(array):
    """An uncompressed little-endian TIFF of float32 samples, one strip:
    (H, W) grey, (H, W, 2) grey and alpha, (H, W, 3) RGB, (H, W, 4) RGBA."""
    pixels = np.ascontiguousarray(array if array.ndim == 3 else array[:, :, None], dtype="<f4")
    height, width, channels = pixels.shape
    data = pixels.tobytes()
    entries = []  # (tag, type, count, value or bytes)
    bits = struct.pack("<" + "H" * channels, *([32] * channels))
    formats = struct.pack("<" + "H" * channels, *([3] * channels))
    entries.append((256, 4, 1, width))
    entries.append((257, 4, 1, height))
    entries.append((258, 3, channels, bits if channels > 2 else 32 if channels == 1 else bits))
    entries.append((259, 3, 1, 1))
    entries.append((262, 3, 1, 2 if channels >= 3 else 1))
    entries.append((273, 4, 1, None))  # the strip's offset, filled below
    entries.append((277, 3, 1, channels))
    entries.append((278, 4, 1, height))
    entries.append((279, 4, 1, len(data)))
    entries.append((284, 3, 1, 1))
    if channels in (2, 4):
        entries.append((338, 3, 1, 2))  # unassociated alpha
    entries.append((339, 3, channels, formats if channels > 2 else 3 if channels == 1 else formats))
    directory_size = 2 + 12 * len(entries) + 4
    extra_at = 8 + directory_size
    extra = b""
    fields = []
    for tag, kind, count, value in entries:
        if isinstance(value, bytes) and len(value) > 4:
            fields.append((tag, kind, count, struct.pack("<I", extra_at + len(extra))))
            extra += value
        elif isinstance(value, bytes):
            fields.append((tag, kind, count, value.ljust(4, b"\0")))
        else:
            fields.append((tag, kind, count, value))
    strip_at = extra_at + len(extra)
    out = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(fields))
    for tag, kind, count, value in fields:
        if value is None:
            value = strip_at
        if isinstance(value, bytes):
            out += struct.pack("<HHI", tag, kind, count) + value
        elif kind == 3:
            out += struct.pack("<HHIHH", tag, kind, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, kind, count, value)
    out += struct.pack("<I", 0)
    return out + extra + data


def heightmap_file(folder, name, array):
    """The file that holds array as the tool reads it: PNG for integers,
    float TIFF for floats (float64 rounded to float32, as normal_map does)."""
    if array.dtype.kind == "f":
        path = os.path.join(folder, name + ".tif")
        data = tiff_bytes(array.astype(np.float32))
    else:
        path = os.path.join(folder, name + ".png")
        data = png_bytes(array)
    with open(path, "wb") as out:
        out.write(data)
    return path


def tool_words(options):
    """The tool's option words for normal_map's keywords."""
    words = []
    for name, value in options.items():
        if name in ("bumpiness", "order"):
            continue
        flag = "--" + name.replace("_", "-")
        if name == "alpha_height":
            if value:
                words += ["--alpha", "height"]
        elif value is True:
            words.append(flag)
        elif value is False or value is None:
            continue
        elif name == "mips" and value == "all":
            words += [flag, "all"]
        else:
            words += [flag, str(value)]
    return words


def run_tool(*words, check=True):
    """Runs the tool; its exit status, standard output and error."""
    done = subprocess.run([TOOL, *map(str, words)], capture_output=True)
    if check and done.returncode != 0:
        raise AssertionError(f"bumpnorm {' '.join(map(str, words))}: {done.stderr.decode()}")
    return done


def tool_normal_map(heightmap, output, options):
    """The tool's PNG of the heightmap file under normal_map's keywords."""
    words = tool_words(options)
    if options.get("extent") is not None:
        run_tool(heightmap, output, *words)
    else:
        run_tool(heightmap, str(options.get("bumpiness", 1.0)), output, *words)
    return output
