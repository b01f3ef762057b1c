"""A picture gallery in the terminal: python -m morlu_term.gallery [DIR]

A folder tree on the left, the selected picture, animation or video on the
right, a status line with the render time below it. Keys: n / p (or the
arrow keys right / left) for the next and previous file of the folder,
space to pause and play, f to switch between contain and cover, q to quit.
Needs Textual: pip install 'morlu[textual]'.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Iterable, List, Optional, Sequence

from textual.app import App, ComposeResult
from textual.binding import Binding
from textual.containers import Horizontal, Vertical
from textual.widgets import DirectoryTree, Static

from .textual import VIDEO_SUFFIXES, Image

PICTURE_SUFFIXES = (".png", ".apng", ".gif", ".webp", ".jpg", ".jpeg", ".bmp", ".tif",
                    ".tiff", ".ppm", ".pgm", ".pbm", ".tga", ".ico")
SUFFIXES = PICTURE_SUFFIXES + VIDEO_SUFFIXES


def shown(path: Path) -> bool:
    return path.suffix.lower() in SUFFIXES


class PictureTree(DirectoryTree):
    """Folders, and the files the gallery can show."""

    def filter_paths(self, paths: Iterable[Path]) -> Iterable[Path]:
        return [p for p in paths
                if not p.name.startswith(".") and (p.is_dir() or shown(p))]


class Gallery(App[None]):
    CSS = """
    #tree { width: 32; }
    #status { height: 1; background: $panel; padding: 0 1; }
    """
    BINDINGS = [
        Binding("n,right", "step(1)", "Next", priority=True),
        Binding("p,left", "step(-1)", "Previous", priority=True),
        Binding("space", "toggle_play", "Play/pause", priority=True),
        Binding("f", "toggle_fit", "Contain/cover"),
        Binding("q", "quit", "Quit"),
    ]

    def __init__(self, folder: Path, backend: str = "auto") -> None:
        super().__init__()
        self.folder = folder
        self.backend = backend
        self.path: Optional[Path] = None
        self.render_note = ""

    def compose(self) -> ComposeResult:
        with Horizontal():
            yield PictureTree(self.folder, id="tree")
            with Vertical():
                yield Image(id="picture", backend=self.backend)
                yield Static("", id="status")

    def on_mount(self) -> None:
        first = next(iter(self.files_beside(self.folder / "-")), None)
        if first is not None:
            self.open(first)
        else:
            self.query_one("#status", Static).update(f"no pictures in {self.folder}")

    def files_beside(self, path: Path) -> List[Path]:
        try:
            entries = sorted(path.parent.iterdir(), key=lambda p: p.name.lower())
        except OSError:
            return []
        return [p for p in entries if p.is_file() and shown(p)]

    def open(self, path: Path) -> None:
        self.path = path
        self.render_note = "rendering..."
        self.query_one("#picture", Image).source = path
        self.update_status()

    def update_status(self, note: Optional[str] = None) -> None:
        if note is not None:
            self.render_note = note
        if self.path is None:
            return
        siblings = self.files_beside(self.path)
        place = f"{siblings.index(self.path) + 1}/{len(siblings)}" \
            if self.path in siblings else ""
        image = self.query_one("#picture", Image)
        state = ""
        if image.error is None and (image.frame_count is None or image.frame_count > 1):
            state = " playing" if image.playing else " paused"
        self.query_one("#status", Static).update(
            f"{self.path.name}  {place}  {self.render_note}{state}")

    def on_directory_tree_file_selected(self, event: DirectoryTree.FileSelected) -> None:
        self.open(Path(event.path))

    def on_image_rendered(self, event: Image.Rendered) -> None:
        self.update_status(f"{event.columns}x{event.rows} cells, "
                           f"render {event.render_seconds * 1000:.1f} ms, "
                           f"on screen after {event.seconds * 1000:.0f} ms")

    def on_image_render_error(self, event: Image.RenderError) -> None:
        self.update_status(f"cannot show: {event.message}")

    def action_step(self, step: int) -> None:
        if self.path is None:
            return
        siblings = self.files_beside(self.path)
        if not siblings:
            return
        index = siblings.index(self.path) if self.path in siblings else -step
        self.open(siblings[(index + step) % len(siblings)])

    def action_toggle_play(self) -> None:
        image = self.query_one("#picture", Image)
        if image.playing:
            image.pause()
        else:
            image.play()
        self.update_status()

    def action_toggle_fit(self) -> None:
        image = self.query_one("#picture", Image)
        image.fit = "cover" if image.fit == "contain" else "contain"


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m morlu_term.gallery",
                                     description="Browse the pictures of a folder.")
    parser.add_argument("folder", nargs="?", default=".", help="the folder (default: .)")
    parser.add_argument("--backend", default="auto", help="auto, cpu or cuda")
    arguments = parser.parse_args(argv)
    folder = Path(arguments.folder)
    if not folder.is_dir():
        print(f"{parser.prog}: {folder}: not a folder", file=sys.stderr)
        return 2
    Gallery(folder.resolve(), arguments.backend).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
