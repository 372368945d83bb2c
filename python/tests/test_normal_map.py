"""normal_map on arrays of every dtype, shape and layout, against the tool's
PNG of the same heights (written as PNG or float TIFF, read back with
read_heightmap) for a table of options."""

import threading

import numpy as np
import pytest

import bumpnorm
import heightmaps

DTYPES = [np.uint8, np.uint16, np.float32, np.float64]
# None: a 2-D array; else (H, W, C).
CHANNELS = [None, 1, 2, 3, 4]

# Keywords of normal_map, each run against the tool with the same options.
OPTIONS = [
    {},
    {"bumpiness": 2.5},
    {"bumpiness": -1.0, "kernel": "sobel"},
    {"kernel": "scharr", "edges": "clamp"},
    {"y_down": True, "invert": True},
    {"height": "green"},
    {"height": "luma", "depth": 16},
    {"height": "max", "alpha_height": True},
    {"height": "alpha", "alpha_height": True, "depth": 16},
    {"dequantize": True, "edges": "clamp"},
    {"extent": 2.0, "height_range": 0.05},
    {"threads": 3, "kernel": "sobel"},
    {"order": "zyx", "bumpiness": 0.5},
]


def has_alpha(channels):
    return channels in (2, 4)


def expected(tmp_path, heights, options):
    """The tool's normal map of the heights, as normal_map returns it."""
    heightmap = heightmaps.heightmap_file(str(tmp_path), "heights", heights)
    output = heightmaps.tool_normal_map(heightmap, str(tmp_path / "normal.png"), options)
    samples = bumpnorm.read_heightmap(output)
    if options.get("order") == "zyx":
        samples = np.concatenate([samples[:, :, 2::-1], samples[:, :, 3:]], axis=2)
    return samples


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("channels", CHANNELS, ids=lambda c: "2d" if c is None else f"c{c}")
def test_every_option_matches_the_tool(tmp_path, dtype, channels):
    heights = heightmaps.terrain(23, 37, channels, dtype, seed=channels or 0)
    for options in OPTIONS:
        if options.get("height") == "alpha" and not has_alpha(channels):
            continue
        normal = bumpnorm.normal_map(heights, **options)
        want = expected(tmp_path, heights, options)
        samples = 4 if options.get("alpha_height") else 3
        assert normal.shape == (23, 37, samples), options
        assert normal.dtype == (np.uint16 if options.get("depth") == 16 else np.uint8), options
        assert np.array_equal(normal, want), options


def test_float64_heights_are_those_rounded_to_float32():
    heights = heightmaps.terrain(16, 16, None, np.float64)
    # Values between two float32s: only the rounding to float32 makes them
    # the float32 array's.
    nudged = heights + np.float64(2.0**-30)
    assert np.array_equal(bumpnorm.normal_map(nudged, 3.0),
                          bumpnorm.normal_map(nudged.astype(np.float32), 3.0))


def layouts(heights):
    """The same picture in other memory layouts, by name."""
    padded = np.zeros((heights.shape[0] * 2,) + heights.shape[1:], heights.dtype)
    padded[::2] = heights
    wide = np.zeros((heights.shape[0], heights.shape[1] * 2) + heights.shape[2:], heights.dtype)
    wide[:, ::2] = heights
    flipped = np.ascontiguousarray(heights[::-1])
    buffer = np.zeros(heights.nbytes + heights.itemsize, np.uint8)
    unaligned = buffer[1:1 + heights.nbytes].view(heights.dtype).reshape(heights.shape) if heights.itemsize > 1 else None
    if unaligned is not None:
        unaligned[...] = heights
    swapped = heights.astype(heights.dtype.newbyteorder(">" if heights.dtype.byteorder != ">" else "<"))
    yield "row steps", padded[::2], False
    yield "column steps", wide[:, ::2], True
    yield "fortran order", np.asfortranarray(heights), True
    yield "transposed twice", np.ascontiguousarray(np.swapaxes(heights, 0, 1)).swapaxes(0, 1), True
    yield "rows reversed", flipped[::-1], True
    if unaligned is not None:
        yield "unaligned", unaligned, True
    if heights.itemsize > 1:
        yield "byte-swapped", swapped, True
    yield "broadcast rows", np.broadcast_to(heights[:1], heights.shape), True


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32], ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("channels", [None, 1, 3, 4], ids=lambda c: "2d" if c is None else f"c{c}")
def test_any_layout_gives_the_packed_array_s_normal_map(dtype, channels):
    heights = heightmaps.terrain(12, 9, channels, dtype, seed=5)
    for name, view, copied in layouts(heights):
        want = bumpnorm.normal_map(np.ascontiguousarray(view), 2.0, kernel="sobel")
        assert np.array_equal(bumpnorm.normal_map(view, 2.0, kernel="sobel"), want), name
        # Packed pixels are read where they are, whatever the row stride.
        assert (bumpnorm._heights(view) is not view) == copied, name


def test_a_row_slice_is_the_normal_map_of_those_rows(tmp_path):
    heights = heightmaps.terrain(40, 30, 3, np.uint16, seed=9)
    rows = heights[7:31:3]
    assert np.array_equal(bumpnorm.normal_map(rows, 1.5, edges="clamp"),
                          expected(tmp_path, np.ascontiguousarray(rows), {"bumpiness": 1.5, "edges": "clamp"}))


def test_the_result_owns_its_samples_and_outlives_the_heights():
    heights = heightmaps.terrain(64, 64, None, np.uint8)
    normal = bumpnorm.normal_map(heights)
    del heights
    want = bumpnorm.normal_map(heightmaps.terrain(64, 64, None, np.uint8))
    assert np.array_equal(normal, want)
    assert normal.flags.c_contiguous and normal.flags.writeable
    normal[0, 0, 0] ^= 1
    assert not np.array_equal(normal, want)


def test_threads_convert_at_once_with_the_same_results():
    arrays = [heightmaps.terrain(96, 80, 3, np.uint8, seed=s) for s in range(6)]
    alone = [bumpnorm.normal_map(a, 2.0, height="luma", threads=1) for a in arrays]
    results = [None] * len(arrays)

    def convert(i):
        results[i] = bumpnorm.normal_map(arrays[i], 2.0, height="luma", threads=1)

    workers = [threading.Thread(target=convert, args=(i,)) for i in range(len(arrays))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for got, want in zip(results, alone):
        assert np.array_equal(got, want)
