"""The gallery's whole screen, kept as an SVG snapshot and compared cell by
cell: the folder tree, the first picture rendered into its region, the
status line. A change in any of them fails here, and the failure report
(written where --snapshot-report says) shows the two screens side by side.
After a deliberate change, run this file with --snapshot-update and look at
the new SVG in __snapshots__ before committing it.

Everything that could differ between runs is pinned: three real pictures
copied into a folder of a fixed name, a 100x30 terminal, the CPU renderer
with every glyph (conftest) in 24-bit colour, and a stopped clock for the
widget, whose render times the status line shows.
"""

import os
import shutil
import time
import types
from pathlib import Path

import PIL.Image
import pytest

if os.environ.get("MORLU_REQUIRE_TEXTUAL"):
    import textual  # noqa: F401  (a missing install is a failure here)
    import pytest_textual_snapshot  # noqa: F401
else:
    pytest.importorskip("textual")
    pytest.importorskip("pytest_textual_snapshot")

import morlu_term.textual  # noqa: E402
import textual.constants  # noqa: E402
from conftest import ROOT  # noqa: E402
from morlu_term import fit, rows_for  # noqa: E402
from morlu_term.gallery import Gallery  # noqa: E402
from morlu_term.textual import Image  # noqa: E402
from textual.widgets import DirectoryTree, Static  # noqa: E402

PICTURES = ("kodim23.png", "tango-address-book-128.png", "Transparency.png")
COLUMNS, LINES = 100, 30


@pytest.fixture
def pictures(tmp_path, monkeypatch):
    """The folder, reached by a relative name: the tree's root shows the path
    as given, and a temporary folder's full path changes every run."""
    folder = tmp_path / "pictures"
    folder.mkdir()
    for name in PICTURES:
        shutil.copyfile(ROOT / "tests" / "data" / "images" / name, folder / name)
    monkeypatch.chdir(tmp_path)
    return Path("pictures")


@pytest.fixture
def stopped_clock(monkeypatch):
    """The widget's clock stands still: render times read 0 ms. Only stills
    are shown, which never wait on that clock."""
    monkeypatch.setattr(morlu_term.textual, "time",
                        types.SimpleNamespace(perf_counter=lambda: 0.0))


@pytest.fixture
def truecolor_terminal(monkeypatch):
    """The app's console has 24-bit colour, whatever TERM, COLORTERM or
    TEXTUAL_COLOR_SYSTEM say (the app reads them when it is made), and the
    widget renders in that console's palette; nor is colour turned off."""
    monkeypatch.setattr(textual.constants, "COLOR_SYSTEM", "truecolor")
    monkeypatch.delenv("NO_COLOR", raising=False)


def test_the_gallery_on_a_folder_of_pictures(snap_compare, pictures, stopped_clock,
                                             truecolor_terminal):
    app = Gallery(pictures, backend="cpu")

    async def until_drawn(pilot):
        app.theme = "textual-dark"  # Textual's default, unless TEXTUAL_THEME says otherwise
        tree = app.query_one(DirectoryTree)
        image = app.query_one(Image)
        status = app.query_one("#status", Static)
        with PIL.Image.open(pictures / PICTURES[0]) as picture:
            size = picture.size
        deadline = time.monotonic() + 30
        while True:
            region = image.content_size
            wanted = None
            if region.width > 0 and region.height > 0:  # laid out
                columns = fit(size, region.width, region.height)
                wanted = (columns, rows_for(*size, columns))
            drawn = (wanted is not None
                     and len(tree.root.children) == len(PICTURES)
                     and image.render_size == wanted
                     and f"{wanted[0]}x{wanted[1]} cells" in str(status.render()))
            if drawn:
                return
            if time.monotonic() > deadline:
                raise AssertionError(
                    f"not drawn: tree {len(tree.root.children)} entries, render "
                    f"{image.render_size} for {wanted}, status {str(status.render())!r}")
            await pilot.pause(0.05)

    assert snap_compare(app, terminal_size=(COLUMNS, LINES), run_before=until_drawn)
