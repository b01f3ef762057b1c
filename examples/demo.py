#!/usr/bin/env python3
"""Render the embedded sample picture at the terminal's width (80 columns
when there is no terminal)."""
import logging
import os
import sys

import morlu

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kodim23-small.png")


def main() -> int:
    logging.basicConfig(format="morlu: %(message)s")
    try:
        columns = os.get_terminal_size(sys.stdout.fileno()).columns
    except OSError:
        columns = 80
    image = morlu.Image.open(SAMPLE)
    frame = morlu.Renderer().render(image, columns)
    sys.stdout.buffer.write(frame.to_ansi())
    sys.stdout.buffer.flush()
    print(f"morlu {morlu.__version__}: {image.width}x{image.height} pixels as "
          f"{frame.columns}x{frame.rows} cells on {frame.backend}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
