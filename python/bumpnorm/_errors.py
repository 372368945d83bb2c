"""The exceptions of bumpnorm: one class per kind of the core's error codes."""

import os

from . import _bumpnorm


class Error(Exception):
    """A call of the library failed.

    code is the library's error code (an int whose value never changes, as in
    the C++ header's ErrorCode), code_name its name ("file_not_found"), and
    message the one-line message, which str() gives too.
    """

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.code_name = _bumpnorm.error_code_name(code)
        self.message = message

    def __str__(self):
        return self.message

    def __reduce__(self):
        # Exceptions cross processes (Dask's workers) by pickle.
        return (type(self), (self.code, self.message))


class FileError(Error):
    """A file could not be opened, read or written (codes 100 to 199)."""


class FormatError(Error):
    """The input is not a picture that can be read (codes 200 to 299)."""


class OutOfMemoryError(Error, MemoryError):
    """Memory for a picture or its encoding ran out (code 300)."""


class OptionsError(Error, ValueError):
    """The options contradict each other, or one is out of range (codes 400 to 499).

    Also a ValueError, as an argument that cannot be used is in Python.
    """


# Shown, and pickled, as the package's own names.
for _cls in (Error, FileError, FormatError, OutOfMemoryError, OptionsError):
    _cls.__module__ = "bumpnorm"

# ErrorKind's values in the C++ header: kFile, kFormat, kOutOfMemory, kOptions.
_CLASS_OF_KIND = {1: FileError, 2: FormatError, 3: OutOfMemoryError, 4: OptionsError}

# The keyword that mends a failure, by its code: the library's messages name
# none of the callers' options, and the tool names its own.
_REMEDY = {
    205: " (height='alpha')",
    207: " (give its shape with raw_width and raw_height)",
    403: " (compression='none')",
}


def _text(message):
    if isinstance(message, bytes):
        return message.decode("utf-8", "backslashreplace")
    return message


def error_of(code, message):
    """The exception for a failure's code and the library's message."""
    cls = _CLASS_OF_KIND.get(_bumpnorm.error_kind_of(code), Error)
    return cls(code, _text(message) + _REMEDY.get(code, ""))


def path_of(path):
    """A path from the core (bytes) as Python spells file names."""
    return os.fsdecode(path)
