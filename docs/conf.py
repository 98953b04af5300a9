"""The documentation site: the pages of docs/ (Markdown, through MyST) and
the API reference, which autodoc reads from the installed package, with the
signatures of its stubs. Built by `make docs` (tools/dev docs) into
build/docs, warnings as errors."""

import sys
from pathlib import Path

import merovant

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here / "_ext"))

# The reference describes what users install: the package built from this
# checkout into the environment's venv, never the source tree itself.
if (here.parent / "src") in Path(merovant.__file__).resolve().parents:
    raise RuntimeError(f"merovant imported from the source tree ({merovant.__file__}); build with make docs")

project = "merovant"
version = release = merovant.__version__

extensions = ["myst_parser", "sphinx.ext.autodoc", "stub_signatures"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_ext"]

# GitHub's anchors for headings, so that links such as
# state-format.md#order-free-kinds work on the site and in the repository.
myst_heading_anchors = 3

autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": True, "inherited-members": True}

html_theme = "alabaster"
html_title = f"merovant {release}"
html_static_path = []
html_show_sourcelink = False
# Wide enough for the command's tables and the code's 120 columns.
html_theme_options = {"page_width": "1280px", "body_max_width": "none"}
