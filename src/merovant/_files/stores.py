"""Inputs named by URL: ``s3://``, ``gs://`` and ``hdfs://`` through
pyarrow's file systems (files, folders and globs, with the credentials and
endpoints those take from the environment or ``--storage-option``), and
``http(s)://`` single files read as a stream."""

import glob
import os
import re
from urllib.parse import urlsplit

from .streams import StreamError

STORE_SCHEMES = {"s3": "S3FileSystem", "gs": "GcsFileSystem", "gcs": "GcsFileSystem", "hdfs": "HadoopFileSystem"}
HTTP_SCHEMES = ("http", "https")
_SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*)://")
_NUMBER = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?\Z")
TIMEOUT = 60  # seconds an HTTP server may keep silent


def scheme_of(arg):
    """The URL scheme of a path argument (lower case), or None."""
    found = _SCHEME.match(arg)
    return found.group(1).lower() if found else None


def unsupported(arg, scheme):
    return f"{arg}: cannot read {scheme}:// URLs; merovant reads s3://, gs://, hdfs:// and http(s)://"


def option_value(text):
    """A --storage-option value: true/false as booleans, numbers as
    numbers, anything else as text."""
    if text.lower() in ("true", "false"):
        return text.lower() == "true"
    if _NUMBER.match(text):
        return float(text) if any(c in text for c in ".eE") else int(text)
    return text


def filesystem(uri, options):
    """(pyarrow file system, path in it, the URL prefix of its paths)."""
    import pyarrow.fs as pafs

    scheme = scheme_of(uri)
    parts = urlsplit(uri)
    try:
        cls = getattr(pafs, STORE_SCHEMES[scheme])
    except ImportError:
        raise StreamError(
            f"this pyarrow build cannot read {scheme}:// (it lacks {STORE_SCHEMES[scheme]}); "
            f"pyarrow's wheels from PyPI have it"
        ) from None
    try:
        if not options:
            fs, path = pafs.FileSystem.from_uri(uri)
        elif scheme == "hdfs":
            fs = cls(parts.hostname or "default", parts.port or 8020, **options)
            path = parts.path
        else:
            if scheme == "s3":
                options = {**_s3_endpoint(), **options}
            fs, path = cls(**options), parts.netloc + parts.path
    except TypeError as error:
        raise StreamError(f"--storage-option: {error}") from None
    except (OSError, ValueError) as error:
        reason = _reason(error)
        if scheme == "hdfs" and reason.startswith("Unable to load"):
            reason += " (hdfs:// needs a Java runtime and libhdfs: JAVA_HOME, HADOOP_HOME, ARROW_LIBHDFS_DIR)"
        raise StreamError(reason) from None
    prefix = f"{parts.scheme}://" + (parts.netloc if scheme == "hdfs" else "")
    return fs, path, prefix


def _s3_endpoint():
    # The endpoint the environment names, as pyarrow takes it from a URL
    # alone (its constructor leaves the environment's endpoint out).
    url = os.environ.get("AWS_ENDPOINT_URL_S3") or os.environ.get("AWS_ENDPOINT_URL")
    if not url:
        return {}
    parts = urlsplit(url if "://" in url else f"https://{url}")
    return {"endpoint_override": parts.netloc, "scheme": parts.scheme}


def _reason(error):
    lines = str(error).strip().splitlines()
    return lines[0] if lines else type(error).__name__


def store_files(uri, options, glob_chars):
    """(file system, [(URL, path in it, size, path below the root)]) of a
    file, a folder (its files, recursively, sorted) or a glob (its
    matches, sorted)."""
    import pyarrow.fs as pafs

    fs, path, prefix = filesystem(uri, options)
    path = path.rstrip("/") or path
    try:
        if glob_chars & set(path):
            cut = min(path.find(c) for c in glob_chars if c in path)
            root = path[:cut].rsplit("/", 1)[0]
            pattern = re.compile(glob.translate(path, recursive=True, include_hidden=True, seps="/"))
            found = _listing(fs, pafs, root)
            files = [(p, size) for p, size in found if pattern.match(p)]
            if not files:
                raise StreamError("no files match")
        else:
            info = fs.get_file_info(path)
            if info.type == pafs.FileType.File:
                return fs, [(uri, path, info.size, "")]
            if info.type != pafs.FileType.Directory:
                raise StreamError("no such file or folder")
            root = path
            files = _listing(fs, pafs, root)
    except OSError as error:
        raise StreamError(f"cannot read the store: {_reason(error)}") from None
    below = len(root) + 1
    return fs, [(prefix + p, p, size, p[below:]) for p, size in files]


def _listing(fs, pafs, root):
    # Hidden names (_SUCCESS, .crc files) left out, as for local folders.
    infos = fs.get_file_info(pafs.FileSelector(root, recursive=True, allow_not_found=True))
    files = []
    for info in infos:
        rel = info.path[len(root) + 1 :] if info.path.startswith(root + "/") else info.path
        if info.type == pafs.FileType.File and not any(p.startswith((".", "_")) for p in rel.split("/")):
            files.append((info.path, info.size))
    return sorted(files)


def http_size(url):
    """The size an HTTP(S) file's HEAD gives (None where it gives none);
    StreamError where the server cannot be reached or has no such file."""
    import urllib.error
    import urllib.request

    try:
        with urllib.request.urlopen(urllib.request.Request(url, method="HEAD"), timeout=TIMEOUT) as response:
            length = response.headers.get("Content-Length")
            encoded = response.headers.get("Content-Encoding")
            return int(length) if length and length.isdigit() and not encoded else None
    except urllib.error.HTTPError as error:
        if error.code in (405, 501):  # no HEAD here: the GET will tell
            return None
        raise StreamError(f"HTTP {error.code} {error.reason}") from None
    except (urllib.error.URLError, OSError, ValueError) as error:
        raise StreamError(f"cannot reach the server: {getattr(error, 'reason', error)}") from None


def http_stream(url):
    """The body of a GET of url, as a readable."""
    import urllib.error
    import urllib.request

    try:
        return urllib.request.urlopen(url, timeout=TIMEOUT)
    except urllib.error.HTTPError as error:
        raise StreamError(f"HTTP {error.code} {error.reason}") from None
    except (urllib.error.URLError, OSError, ValueError) as error:
        raise StreamError(f"cannot reach the server: {getattr(error, 'reason', error)}") from None
