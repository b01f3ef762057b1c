#!/usr/bin/env python3
"""A picture gallery built on morlu_term's Textual widget: a folder tree on
the left, the selected picture, animation or video on the right, a status
line with the render time.

    python3 examples/gallery.py [DIR]       (or: python -m morlu_term.gallery DIR)

Keys: n / p (or right / left) next and previous file, space pause and play,
f contain or cover, q quit. Needs Textual: pip install 'morlu[textual]'.
The app itself is morlu_term/gallery.py, about a hundred lines: the widget,
`morlu_term.textual.Image`, does the loading, sizing and playing.
"""
import sys

from morlu_term.gallery import main

if __name__ == "__main__":
    sys.exit(main())
