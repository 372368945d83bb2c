"""bumpnorm.dask.convert_tree on a LocalCluster of four worker processes on
127.0.0.1: the local batch's outputs, byte for byte; a killed worker's files
done again elsewhere; a second run with update=True doing nothing."""

import logging
import os
import signal

import numpy as np
import pytest
from distributed import Client, LocalCluster

import bumpnorm
import bumpnorm.dask
import heightmaps

# Debian's tornado under Debian's distributed.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


@pytest.fixture(scope="module")
def client():
    cluster = LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=None, silence_logs=logging.ERROR)
    with cluster, Client(cluster) as connected:
        yield connected


def heightmap_tree(root, count, side):
    """count heightmaps under root (a third in a subfolder, a third 16-bit),
    a damaged one and a file that is no heightmap."""
    (root / "sub").mkdir(parents=True)
    for i in range(count):
        folder = root / "sub" if i % 3 == 0 else root
        dtype = np.uint16 if i % 3 == 1 else np.uint8
        heightmaps.heightmap_file(str(folder), f"h{i:02d}", heightmaps.terrain(side, side + i, 3, dtype, seed=i))
    (root / "sub" / "damaged.png").write_bytes(heightmaps.png_bytes(heightmaps.terrain(8, 8))[:60])
    (root / "readme.txt").write_text("not a heightmap\n")
    return root


def tree(folder):
    """Every file under folder but the temporary files of killed writes
    (.NAME.XXXXXX): relative path to bytes."""
    files = {}
    for top, _, names in os.walk(folder):
        for name in names:
            if name.startswith("."):
                continue
            path = os.path.join(top, name)
            with open(path, "rb") as source:
                files[os.path.relpath(path, folder)] = source.read()
    return files


def test_the_outputs_are_the_local_batch_s(client, tmp_path):
    inputs = heightmap_tree(tmp_path / "in", 12, 40)
    options = dict(recursive=True, kernel="sobel", suffix="-n", bumpiness=2.0)
    report = bumpnorm.dask.convert_tree(client, inputs, tmp_path / "cluster", **options)
    local = bumpnorm.batch([inputs], tmp_path / "local", **options)
    assert tree(tmp_path / "cluster") == tree(tmp_path / "local")
    assert len(tree(tmp_path / "local")) == 12
    assert (report.total, report.converted, report.up_to_date) == (local.total, local.converted, 0)
    assert sorted(report.outputs) == sorted((i, o.replace("/local", "/cluster")) for i, o in local.outputs)
    [failure] = report.failures
    assert failure.input == str(inputs / "sub" / "damaged.png")
    assert isinstance(failure.error, bumpnorm.FormatError)
    assert str(failure.error) == str(local.failures[0].error)


def test_a_killed_worker_s_files_are_done_again(client, tmp_path):
    # Work enough per file that the workers are still busy when the first
    # results come back, however loaded the machine.
    inputs = heightmap_tree(tmp_path / "in", 24, 640)
    killed = []

    def progress(done, total, path):
        if killed:
            return
        pids = client.run(os.getpid)
        busy = [address for address, keys in client.processing().items() if keys]
        if busy:
            killed.append(pids[busy[0]])
            os.kill(pids[busy[0]], signal.SIGKILL)

    options = dict(recursive=True, dequantize=True, threads=1)
    report = bumpnorm.dask.convert_tree(client, inputs, tmp_path / "cluster", progress=progress, **options)
    assert killed, "no worker was busy to kill"
    bumpnorm.batch([inputs], tmp_path / "local", **options)
    assert tree(tmp_path / "cluster") == tree(tmp_path / "local")
    assert (report.total, report.converted) == (25, 24), [repr(f.error) for f in report.failures]
    assert [f.input for f in report.failures] == [str(inputs / "sub" / "damaged.png")]


def test_a_second_run_with_update_does_nothing(client, tmp_path):
    inputs = heightmap_tree(tmp_path / "in", 6, 24)
    first = bumpnorm.dask.convert_tree(client, inputs, tmp_path / "out", recursive=True, update=True)
    assert (first.total, first.converted) == (7, 6)
    times = {path: os.stat(tmp_path / "out" / path).st_mtime_ns for path in tree(tmp_path / "out")}
    again = bumpnorm.dask.convert_tree(client, inputs, tmp_path / "out", recursive=True, update=True)
    # The damaged heightmap has no output, so it is tried again.
    assert (again.total, again.converted, again.up_to_date, again.outputs) == (1, 0, 6, [])
    assert {path: os.stat(tmp_path / "out" / path).st_mtime_ns for path in times} == times
    touched = inputs / "h01.png"
    os.utime(touched, ns=(os.stat(touched).st_mtime_ns + 10**10,) * 2)
    third = bumpnorm.dask.convert_tree(client, inputs, tmp_path / "out", recursive=True, update=True)
    assert [source for source, _ in third.outputs] == [str(touched)]


def test_a_batch_that_must_write_nothing_submits_nothing(client, tmp_path):
    inputs = tmp_path / "in"
    inputs.mkdir()
    heightmaps.heightmap_file(str(inputs), "x", heightmaps.terrain(8, 8))
    # Inputs that would share an output fail, each as the batch words it,
    # and nothing of theirs is written.
    (inputs / "x.jpg").write_bytes(b"never read")
    report = bumpnorm.dask.convert_tree(client, inputs, tmp_path / "out")
    local = bumpnorm.batch([inputs], tmp_path / "local")
    assert report.converted == local.converted == 0
    assert sorted(str(f.error) for f in report.failures) == sorted(
        str(f.error).replace("/local/", "/out/") for f in local.failures)
    assert len(report.failures) == 2
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())
    (inputs / "x.jpg").unlink()
    for options in ({"depth": 16, "format": "bmp"}, {"compression": "none"}, {"format": "dds", "alpha_height": True},
                    {"zstd": True, "format": "dds"}):
        with pytest.raises(bumpnorm.OptionsError) as raised:
            bumpnorm.dask.convert_tree(client, inputs, tmp_path / "out", **options)
        with pytest.raises(bumpnorm.OptionsError) as local:
            bumpnorm.batch([inputs], tmp_path / "out", **options)
        assert (raised.value.code, str(raised.value)) == (local.value.code, str(local.value)), options
    with pytest.raises(TypeError):
        bumpnorm.dask.convert_tree(client, inputs, tmp_path / "out", colour="red")
    assert not (tmp_path / "out").exists()


def test_a_missing_folder_is_a_file_error(client, tmp_path):
    for folder, code in ((tmp_path / "missing", 100), (tmp_path / "file.png", 103)):
        if code == 103:
            folder.write_bytes(b"")
        with pytest.raises(bumpnorm.FileError) as raised:
            bumpnorm.dask.convert_tree(client, folder, tmp_path / "out")
        assert raised.value.code == code and str(folder) in str(raised.value)
