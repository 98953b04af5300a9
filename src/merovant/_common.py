"""Names every part of the package shares, on the floor below them all: the
seven statistics in the order every read-out gives them, pyarrow imported on
first use, the command's error type, and the package's version."""

STATISTICS = ("count", "sum", "mean", "min", "max", "var", "std")

FILES_EXTRA = "pip install 'merovant[files]'"


def import_pyarrow():
    """pyarrow, or ImportError saying how to install it."""
    try:
        import pyarrow
    except ImportError:
        raise ImportError(f"reading Arrow data and files needs pyarrow; install it with: {FILES_EXTRA}") from None
    return pyarrow


class InputError(Exception):
    """A problem with the input, reported as one line naming the file."""


def package_version():
    # Looked up on first use: importlib.metadata costs a command's start a
    # fiftieth of a second.
    import importlib.metadata as metadata

    try:
        return metadata.version("merovant")
    except metadata.PackageNotFoundError:  # imported from a source tree that was never installed
        return "0+unknown"
