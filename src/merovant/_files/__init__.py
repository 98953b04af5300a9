"""The command line and what it reads and writes: tables and files,
their pieces on the thread pool, state files, output formats, progress."""
