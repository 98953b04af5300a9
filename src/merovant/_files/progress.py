"""The command line's progress bar: bytes of the input done (from the
pieces read), rows, rate and time left, drawn by tqdm on standard error,
only when standard error is a terminal."""

import sys


class Progress:
    """advance(rows, nbytes) after each piece merged; close() at the end."""

    def __init__(self, total_bytes, enabled):
        self._bar = None
        self._rows = 0
        if not enabled or not sys.stderr.isatty():
            return
        try:
            from tqdm import tqdm
        except ImportError:
            return
        self._bar = tqdm(
            total=total_bytes,
            unit="B",
            unit_scale=True,
            unit_divisor=1024,
            file=sys.stderr,
            dynamic_ncols=True,
            leave=False,
            desc="reading",
        )

    def advance(self, rows, nbytes):
        if self._bar is None:
            return
        self._rows += rows or 0
        self._bar.set_postfix_str(f"{self._rows:,} rows", refresh=False)
        if self._bar.total is not None:  # unknown for standard input
            nbytes = min(nbytes, self._bar.total - self._bar.n)
        self._bar.update(nbytes)

    def close(self):
        if self._bar is not None:
            self._bar.close()
            self._bar = None
