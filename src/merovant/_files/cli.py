"""The ``merovant`` command: ``describe`` over files, ``merge`` of saved
states. Every failure ends in one line on standard error and a non-zero
exit status: 1 for the input (files, names, states) and the output files,
2 for the command line itself, 130 for Ctrl-C, 143 and 129 for SIGTERM and
SIGHUP."""

import argparse
import os
import signal
import sys
import threading

from .output import OUTPUT_FORMATS, WRITERS, format_for
from .._common import InputError
from .sources import FORMATS, PIECE_BYTES, PIECE_ROWS

_DESCRIPTION = "Exact, bit-reproducible statistics over Parquet, CSV, Arrow IPC and JSON files."


def _names(text):
    names = [n.strip() for n in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"empty column name in {text!r}")
    twice = next((n for i, n in enumerate(names) if n in names[:i]), None)
    if twice is not None:
        raise argparse.ArgumentTypeError(f"column {twice!r} named twice in {text!r}")
    return names


class _Join(argparse.Action):
    """--by and --columns given more than once: the lists joined, as one
    comma-separated list."""

    def __call__(self, parser, namespace, values, option_string=None):
        names = [*(getattr(namespace, self.dest) or ()), *values]
        twice = next((n for i, n in enumerate(names) if n in names[:i]), None)
        if twice is not None:
            raise argparse.ArgumentError(self, f"column {twice!r} named twice")
        setattr(namespace, self.dest, names)


def _integer(low, high):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is not between {low} and {high:,}")
        return value

    return parse


def _storage_option(text):
    from .stores import option_value

    key, eq, value = text.partition("=")
    if not eq or not key.strip():
        raise argparse.ArgumentTypeError(f"not KEY=VALUE: {text!r}")
    return key.strip(), option_value(value)


def _default_threads():
    # The pool's count: the CPUs this process may use, or MEROVANT_NUM_THREADS,
    # as for every other parallel step of merovant.
    from .._threads import get_num_threads

    return get_num_threads()


def _add_output(parser):
    parser.add_argument(
        "--output",
        "-o",
        metavar="FILE",
        help="write the result to FILE instead of standard output, in the format of "
        "--output-format or of its suffix (.csv, .json, .parquet, .txt for the table)",
    )
    parser.add_argument(
        "--output-format",
        choices=OUTPUT_FORMATS,
        help="table (aligned, for reading; the default), csv, json or parquet",
    )
    parser.add_argument("--save-state", metavar="FILE", help="also save the exact state to FILE, for merovant merge")
    parser.add_argument(
        "--ddof",
        type=_integer(0, 1 << 62),
        default=0,
        metavar="N",
        help="var and std divide by count - N (default 0, the population's; 1 for the sample's)",
    )
    parser.add_argument("--quiet", "-q", action="store_true", help="no progress bar")


def parser():
    top = argparse.ArgumentParser(prog="merovant", description=_DESCRIPTION)
    top.add_argument("--version", action="store_true", help="print the version and exit")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")

    describe = commands.add_parser(
        "describe",
        help="count, null_count, sum, mean, min, max, var and std of numeric columns of files",
        description="Count, null count, sum, mean, min, max, population variance and standard deviation of "
        "the numeric columns of files, optionally per key, read in batches with bounded memory. Missing "
        "values (nulls and NaN) are left out of the statistics and counted in null_count.",
    )
    describe.add_argument(
        "paths",
        nargs="+",
        metavar="PATH",
        help="files (compressed too: .gz, .bz2, .zst, .xz, .zip), directories (read recursively), globs "
        "('data/*.parquet'), - for standard input, s3://, gs://, hdfs:// and http(s):// URLs",
    )
    describe.add_argument(
        "--by",
        type=_names,
        action=_Join,
        metavar="COL[,COL...]",
        help="group by these key columns (given twice, the lists join)",
    )
    describe.add_argument(
        "--columns",
        type=_names,
        action=_Join,
        metavar="COL[,COL...]",
        help="the value columns (default: every integer and floating-point column)",
    )
    describe.add_argument(
        "--format",
        choices=FORMATS,
        help="the input format (default: from each file's suffix; standard input's from its first bytes)",
    )
    describe.add_argument(
        "--no-partitions",
        dest="partitions",
        action="store_false",
        help="no key columns from the key=value folders of a directory's files",
    )
    describe.add_argument(
        "--storage-option",
        type=_storage_option,
        action="append",
        metavar="KEY=VALUE",
        help="an option of the object store's file system (pyarrow's S3FileSystem, GcsFileSystem, "
        "HadoopFileSystem), e.g. endpoint_override=localhost:9000; given once per option",
    )
    describe.add_argument(
        "--threads",
        type=_integer(1, 1024),
        default=None,
        metavar="N",
        help="threads to read and accumulate with (default: the CPUs available, or MEROVANT_NUM_THREADS); the result does not depend on it",
    )
    describe.add_argument(
        "--piece-bytes",
        type=_integer(1, 1 << 50),
        default=PIECE_BYTES,
        metavar="N",
        help=f"bytes per piece of CSV and JSON files (default {PIECE_BYTES:,}); pieces "
        "are accumulated apart and merged in order, so the last bits depend on it",
    )
    describe.add_argument(
        "--piece-rows",
        type=_integer(1, 1 << 50),
        default=PIECE_ROWS,
        metavar="N",
        help=f"rows per piece of Arrow IPC streams (default {PIECE_ROWS:,})",
    )
    missing = describe.add_mutually_exclusive_group()
    missing.add_argument(
        "--skipna",
        action="store_true",
        help="leave out missing values (nulls and NaN) and count them in null_count, right after count (the default)",
    )
    missing.add_argument(
        "--keep-nan",
        action="store_true",
        help="count a missing value as NaN instead: in count, and in sum, mean, var and std, which become NaN; "
        "no null_count",
    )
    _add_output(describe)
    describe.set_defaults(usage=describe)

    merge = commands.add_parser(
        "merge",
        help="combine saved states, in the order given",
        description="Combine states saved by --save-state (or merovant.dumps) in the order given.",
    )
    merge.add_argument("states", nargs="+", metavar="STATE")
    _add_output(merge)
    merge.set_defaults(usage=merge)
    return top


def _destinations(args, inputs):
    """The run's output files, checked before any work: the format the
    output's name says, no destination that is one of the inputs, and each
    one's temporary file created (Destinations)."""
    from .statefile import Destinations

    args.format_out = format_for(args.output, args.output_format)
    if args.format_out is None:
        args.usage.error(
            f"argument --output/-o: cannot tell the format from the name {args.output}; "
            f"pass --output-format {'|'.join(OUTPUT_FORMATS)}"
        )
    if not args.output and args.format_out == "parquet" and sys.stdout.isatty():
        raise InputError("will not write Parquet to a terminal; pass --output FILE")
    named = [(flag, path) for flag, path in (("--save-state", args.save_state), ("--output/-o", args.output)) if path]
    for flag, path in named:
        for source in inputs:
            if _same_file(path, source):
                what = "is one of the inputs" if path == source else f"is the same file as the input {source}"
                args.usage.error(f"argument {flag}: {path} {what}; it would be replaced by the result")
    if len(named) == 2 and _same_file(args.output, args.save_state):
        args.usage.error(f"argument --save-state: {args.save_state} is the same file as --output {args.output}")
    return Destinations([path for _, path in named])


def _same_file(a, b):
    # Symbolic and hard links too; a path that does not exist is compared
    # by its resolved name.
    try:
        first, second = os.stat(a), os.stat(b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)
    return (first.st_dev, first.st_ino) == (second.st_dev, second.st_ino)


def _emit(summary, args, destinations):
    from .statefile import to_bytes

    summary.ddof = args.ddof
    data = WRITERS[args.format_out](summary)
    files = ([to_bytes(summary)] if args.save_state else []) + ([data] if args.output else [])
    destinations.commit(files)
    if args.output:
        return
    sys.stdout.flush()
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def _describe(args):
    from .._common import import_pyarrow

    import_pyarrow()
    from .progress import Progress
    from .scan import describe_files
    from .sources import discover, total_bytes

    sources = discover(args.paths, args.format, args.partitions, dict(args.storage_option or ()))
    with _destinations(args, [s.path for s in sources]) as destinations:
        threads = args.threads or _default_threads()
        if threads > 1:
            # The pieces are the parallel work; the accumulators' own pool
            # would only take turns among them.
            from .._threads import set_num_threads

            set_num_threads(1)
        progress = Progress(total_bytes(sources), not args.quiet)
        try:
            summary, rows = describe_files(
                sources,
                args.by,
                args.columns,
                threads=threads,
                piece_rows=args.piece_rows,
                piece_bytes=args.piece_bytes,
                skipna=not args.keep_nan,
                progress=progress,
            )
        finally:
            progress.close()
        if rows == 0:
            print("merovant: no rows in the input", file=sys.stderr)
        _emit(summary, args, destinations)


def _merge(args):
    from .statefile import read

    with _destinations(args, args.states) as destinations:
        first = None
        total = None
        for path in args.states:
            summary = read(path)
            if total is None:
                first, total = path, summary
                continue
            if summary.columns != total.columns or summary.by != total.by:
                raise InputError(f"{path}: {_shape(summary)} differ from {first}'s {_shape(total)}")
            if summary.skipna != total.skipna:
                raise InputError(
                    f"{path}: {_counting(summary)}, but {first} {_counting(total)}; merge states saved the same way"
                )
            try:
                total.merge(summary)
            except (ValueError, TypeError) as error:
                raise InputError(f"{path}: cannot merge into {first}'s state: {error}") from None
        _emit(total, args, destinations)


def _counting(summary):
    if summary.skipna:
        return "counts missing values in null_count"
    return "counts them as NaN (saved with --keep-nan, or by a merovant before null counts)"


def _shape(summary):
    text = "columns " + ", ".join(summary.columns)
    return text + (" by " + ", ".join(summary.by) if summary.by else "")


def _run(argv):
    args = parser().parse_args(argv)
    if args.version:
        from .._common import package_version

        print(f"merovant {package_version()}")
        return 0
    if args.command is None:
        parser().print_usage(sys.stderr)
        print("merovant: error: a command is needed: describe or merge", file=sys.stderr)
        return 2
    (_describe if args.command == "describe" else _merge)(args)
    return 0


class _Stopped(KeyboardInterrupt):
    """SIGTERM or SIGHUP: stops the run as Ctrl-C does, temporary files
    removed and old outputs left as they were."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _stop(signum, frame):
    raise _Stopped(signum)


def main(argv=None):
    """The console script: runs the command, returns the exit status."""
    handled = {}
    if threading.current_thread() is threading.main_thread():
        for signum in (signal.SIGTERM, signal.SIGHUP):
            # A signal ignored (nohup) stays ignored.
            if signal.getsignal(signum) == signal.SIG_DFL:
                handled[signum] = signal.signal(signum, _stop)
    try:
        return _run(argv)
    except _Stopped as stop:
        print(f"\nmerovant: stopped by {signal.Signals(stop.signum).name}", file=sys.stderr)
        return 128 + stop.signum
    except KeyboardInterrupt:
        print("\nmerovant: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (| head): nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except (InputError, ImportError, NotImplementedError) as error:
        print(f"merovant: {error}", file=sys.stderr)
        return 1
    except MemoryError:
        print("merovant: out of memory", file=sys.stderr)
        return 1
    except OSError as error:
        where = f"{error.filename}: " if error.filename else ""
        print(f"merovant: {where}{error.strerror or error}", file=sys.stderr)
        return 1
    except Exception as error:  # a fault of merovant itself: still one line
        print(f"merovant: internal error: {type(error).__name__}: {error}", file=sys.stderr)
        return 1
    finally:
        for signum, previous in handled.items():
            signal.signal(signum, previous)
