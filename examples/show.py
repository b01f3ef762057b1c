#!/usr/bin/env python3
"""Render a PNG file to the terminal: show.py PATH [COLUMNS] [--backend NAME]."""
import argparse
import logging
import os
import sys

import morlu


def terminal_columns(default: int = 80) -> int:
    try:
        return os.get_terminal_size(sys.stdout.fileno()).columns
    except OSError:
        return default


def show(path: str, columns: int, backend: str = "auto") -> None:
    image = morlu.Image.open(path)
    frame = morlu.Renderer(backend).render(image, columns)
    sys.stdout.buffer.write(frame.to_ansi())
    sys.stdout.buffer.flush()


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("path")
    parser.add_argument("columns", nargs="?", type=int, default=None)
    parser.add_argument("--backend", default="auto", help="auto, cpu or cuda")
    args = parser.parse_args(argv)
    logging.basicConfig(format="morlu: %(message)s")
    try:
        show(args.path, args.columns or terminal_columns(), args.backend)
    except (ValueError, RuntimeError) as error:
        print(f"show.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
