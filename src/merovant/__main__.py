"""python -m merovant: the merovant command."""

import sys

from ._files.cli import main

sys.exit(main())
