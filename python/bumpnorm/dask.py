"""A folder's batch over a Dask cluster: bumpnorm.dask.convert_tree.

The caller lists the folder as the batch does (bumpnorm.batch, the tool's
--output-dir) and checks the outputs' names for clashes before anything
runs; each file is then one task, which converts it with bumpnorm.batch on
the worker, so that its output's name, bytes and atomic replacement are the
batch's own. The workers must see the input and output folders at the same
paths as the caller (a shared file system), and import this package.

A task that fails is a failure in the report, not an exception: a heightmap
that cannot be read, and a task the cluster gave up on. A worker that dies
has its tasks run again elsewhere by the scheduler (a conversion replaces its
output only once complete; a worker killed while writing may leave the
output's .name.XXXXXX temporary file, as a killed tool does).
"""

import os

import numpy as np

import bumpnorm
from bumpnorm import BatchFailure, BatchReport, Error, OptionsError
from bumpnorm._errors import _REMEDY

# The extensions of the heightmaps a batch takes from a folder (any case),
# as the library's header lists them, and the extensions of the outputs: the
# input's own where the library writes that format, else PNG's.
HEIGHTMAP_EXTENSIONS = (".png", ".bmp", ".jpg", ".jpeg", ".tif", ".tiff", ".exr", ".r16", ".raw")
_WRITTEN_EXTENSIONS = {".png": ".png", ".bmp": ".bmp"}
_FORMAT_EXTENSIONS = {"bmp": ".bmp", "png": ".png", "dds": ".dds", "ktx2": ".ktx2"}
_BAD_ARGUMENT = 404


def _identity(path):
    """The same file under any of its names, as the batch tells them apart."""
    return os.path.normpath(os.path.realpath(path))


def _walk(top, recursive, output_identity):
    """The heightmaps of a folder as the batch walks it: (path, relative
    folder) in path order, and the folders that could not be read."""
    found, failures, pending = [], [], [top]
    while pending:
        folder = pending.pop()
        try:
            entries = list(os.scandir(folder))
        except OSError as error:
            failures.append((folder, error))
            continue
        for entry in entries:
            try:
                if not entry.is_symlink() and entry.is_dir():
                    if recursive and _identity(entry.path) != output_identity:
                        pending.append(entry.path)
                    continue
                if os.path.splitext(entry.name)[1].lower() not in HEIGHTMAP_EXTENSIONS:
                    continue
                if not entry.is_file():
                    continue
            except OSError:
                continue
            relative = os.path.relpath(folder, top)
            found.append((entry.path, "" if relative == "." else relative))
    # The batch sorts by path, element by element, comparing bytes.
    found.sort(key=lambda item: [os.fsencode(part) for part in item[0].split(os.sep)])
    failures.sort(key=lambda item: [os.fsencode(part) for part in item[0].split(os.sep)])
    return found, failures


def _output_name(path, suffix, fmt):
    stem, extension = os.path.splitext(os.path.basename(path))
    if fmt is not None:
        return stem + suffix + _FORMAT_EXTENSIONS[fmt]
    return stem + suffix + _WRITTEN_EXTENSIONS.get(extension.lower(), ".png")


def _up_to_date(source, output):
    try:
        return os.stat(output).st_mtime_ns >= os.stat(source).st_mtime_ns
    except OSError:
        return False


def plan_tree(input_dir, output_dir, *, suffix="_normal", recursive=False, update=False, format=None):
    """The batch's list of a folder: (jobs, up_to_date, unreadable folders).

    Each job is (input, output folder, output, failure); up_to_date counts
    the inputs left out by update. Inputs that would share an output fail
    (failure is their Error, as the batch words it), and the others go on.
    Raises OptionsError, as the batch does, for an output that is one of the
    inputs.
    """
    top = os.fsdecode(os.fspath(input_dir))
    out = os.fsdecode(os.fspath(output_dir))
    if not os.path.isdir(top):
        if os.path.exists(top):
            raise bumpnorm.FileError(103, f"cannot read folder '{top}': not a folder")
        raise bumpnorm.FileError(100, f"cannot read folder '{top}': no such folder")
    output_identity = _identity(out)
    found, failures = _walk(top, recursive, output_identity)
    jobs, inputs, outputs, up_to_date = [], set(), {}, 0
    unique = []
    for path, relative in found:
        identity = _identity(path)
        if identity not in inputs:
            inputs.add(identity)
            unique.append((path, relative))
    named = []
    for path, relative in unique:
        name = _output_name(path, suffix, format)
        folder = os.path.join(out, relative) if relative else out
        output = os.path.join(folder, name)
        identity = os.path.normpath(os.path.join(output_identity, relative, name))
        outputs.setdefault(identity, []).append(path)
        if identity in inputs or (os.path.islink(output) and _identity(output) in inputs):
            raise OptionsError(_BAD_ARGUMENT, f"the output '{output}' of '{path}' is one of the inputs")
        named.append((path, folder, output, identity))
    for path, folder, output, identity in named:
        sharing = [other for other in outputs[identity] if other != path]
        if sharing:
            others = [f"'{other}'" for other in sharing]
            listed = others[0] if len(others) == 1 else ", ".join(others[:-1]) + " and " + others[-1]
            failure = Error(_BAD_ARGUMENT, f"cannot convert '{path}': its output '{output}' would also be that of {listed}")
            jobs.append((path, folder, output, failure))
            continue
        if update and _up_to_date(path, output):
            up_to_date += 1
            continue
        jobs.append((path, folder, output, None))
    return jobs, up_to_date, failures


def _format_of(output):
    extension = os.path.splitext(output)[1].lower()
    return {".png": "png", ".dds": "dds", ".ktx2": "ktx2"}.get(extension, "bmp")


_OUTPUT_CANNOT_HOLD = 402
_ENCODE_KEYS = bumpnorm._GENERATOR_KEYS + ("compression", "mips", "zstd", "dds_legacy")


def check_outputs(jobs, options):
    """Raises the batch's OptionsError when an output cannot take the
    options (depth=16 in a BMP file, a compression of a PNG file), naming
    the first such output: each format is tried once on a 1 x 1 picture."""
    tried = set()
    given = {key: value for key, value in options.items() if key in _ENCODE_KEYS}
    for source, folder, output, _ in jobs:
        fmt = options.get("format") or _format_of(output)
        if fmt in tried:
            continue
        tried.add(fmt)
        try:
            bumpnorm.encode(np.zeros((1, 1), np.uint8), fmt, **given)
        except OptionsError as refused:
            reason = refused.message[: len(refused.message) - len(_REMEDY.get(refused.code, ""))]
            if refused.code == _OUTPUT_CANNOT_HOLD:
                reason += f", and '{output}' is written as BMP"
            else:
                reason += f" ('{output}')"
            raise bumpnorm.error_of(refused.code, reason) from None


def _convert_one(source, folder, suffix, options):
    """One task: the file's conversion, as the batch makes it. Returns
    (output, error): error None on success."""
    report = bumpnorm.batch([source], folder, suffix=suffix, **options)
    if report.failures:
        failure = report.failures[0]
        return failure.output, failure.error
    if report.outputs:
        return report.outputs[0][1], None
    return "", None  # up to date by the time the task ran


def convert_tree(client, input_dir, output_dir, *, progress=None, suffix="_normal", recursive=False, update=False,
                 **options):
    """Converts a folder's heightmaps into output_dir over a Dask cluster.

    client: a distributed.Client. input_dir, output_dir: folders (str or
    os.PathLike) that every worker sees at the same path. The inputs and
    outputs are those of bumpnorm.batch([input_dir], output_dir, ...) with
    the same keywords (suffix, recursive, update and the options of
    convert), and so are the bytes; each input is one task, run with
    bumpnorm.batch on a worker.

    update: leave out inputs whose output exists and is not older than them
        (checked here, and by the task again); a second run then submits
        nothing.
    progress: called as progress(done, total, path) in this thread as each
        task ends.

    Options that an output cannot take and an output that is an input raise
    OptionsError before any task is submitted; inputs that would share an
    output fail, each a BatchFailure, and the others go on. A task that fails (a heightmap that cannot be read, a task
    the cluster gave up on) is a BatchFailure in the report, and the others
    go on. Returns a BatchReport.
    """
    from distributed import as_completed

    fmt = options.get("format")
    bumpnorm._keywords("convert_tree", options, bumpnorm._FILE_KEYS)
    bumpnorm._options("convert_tree", options)
    bumpnorm._batch_names(suffix, recursive, update)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable, not {type(progress).__name__}")
    jobs, up_to_date, unreadable = plan_tree(input_dir, output_dir, suffix=suffix, recursive=recursive,
                                             update=update, format=fmt)
    check_outputs(jobs, options)
    report = BatchReport(total=len(jobs) + len(unreadable), up_to_date=up_to_date)
    for folder, error in unreadable:
        report.failures.append(BatchFailure(folder, "", bumpnorm.error_of(_file_code(error), _walk_message(folder,
                                                                                                          error))))
    task_options = dict(options, update=update)
    futures = {}
    done = len(unreadable)
    for source, folder, output, failure in jobs:
        if failure is not None:
            # Inputs that would share an output fail here, as in the batch.
            report.failures.append(BatchFailure(source, output, failure))
            done += 1
            continue
        future = client.submit(_convert_one, source, folder, suffix, task_options, pure=False)
        futures[future] = (source, output)
    for future in as_completed(list(futures)):
        source, expected = futures[future]
        done += 1
        try:
            # A result held by a worker that died since is made again: this
            # waits for it.
            output, error = future.result()
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as lost:  # the task's own exception, or the cluster gave up on it
            report.failures.append(BatchFailure(source, expected, lost))
        else:
            if error is None and output and output != expected:
                error = Error(_BAD_ARGUMENT, f"'{source}' was written to '{output}', not to '{expected}'")
            if error is None:
                report.converted += 1
                if output:
                    report.outputs.append((source, output))
            else:
                report.failures.append(BatchFailure(source, output or expected, error))
        future.release()
        if progress is not None:
            progress(done, report.total, source)
    return report


_ERRNO_CODES = {2: 100, 13: 101, 20: 103}


def _file_code(error):
    return _ERRNO_CODES.get(getattr(error, "errno", None), 104)


def _walk_message(folder, error):
    return f"cannot read folder '{folder}': {error.strerror or error}"
