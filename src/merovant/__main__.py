"""python -m merovant: the merovant command."""

import sys

from ._cli import main

sys.exit(main())
