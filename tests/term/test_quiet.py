"""A script that shows a picture prints the picture and nothing else: the auto
backend's note that it renders on the CPU goes to logging, where only an
application that configured logging sees it.

This machine has no GPU, so the auto backend falls back and logs the note."""

import subprocess
import sys

from conftest import SAMPLE, child_env

SHOW = f"""
import io, morlu_term
morlu_term.show({str(SAMPLE)!r}, columns=12, file=io.BytesIO())
morlu_term.RichImage({str(SAMPLE)!r})
"""


def run(script):
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=child_env(), timeout=60, stdin=subprocess.DEVNULL)


def test_show_with_the_auto_backend_writes_nothing_to_stderr():
    done = run(SHOW)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""


def test_the_fallback_note_reaches_handlers_the_application_configures():
    done = run("import logging\nlogging.basicConfig(format='%(name)s %(levelname)s %(message)s')\n"
               + SHOW)
    assert done.returncode == 0, done.stderr
    assert done.stderr.count("morlu WARNING CUDA unavailable") == 1
    assert "falling back to CPU" in done.stderr
    # A handler on the "morlu" logger itself sees it too, without basicConfig.
    done = run("import logging, sys\nlogging.getLogger('morlu').addHandler("
               "logging.StreamHandler(sys.stdout))\n" + SHOW)
    assert "falling back to CPU" in done.stdout and done.stderr == ""
