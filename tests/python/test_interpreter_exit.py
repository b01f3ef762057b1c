"""The interpreter ends while daemon threads are inside the module.

A thread that asks for the interpreter lock back while the interpreter
finalizes is ended by it with a forced unwind; the process must still exit
cleanly, and the pool workers still scoring must find everything they read."""

import os
import subprocess
import sys

import pytest

# Daemon threads render (one batch per call, and many batches per call, so
# that the lock is also taken back between batches) until the interpreter
# ends. `Late` is dropped while the interpreter finalizes and sleeps with the
# lock released, so that renders in flight finish and ask for the lock back
# at that point on every run, not only on unlucky ones.
SCRIPT = r"""
import sys, threading, time
import morlu

image = morlu.Image.from_rgba(120, 120, bytes(range(256)) * 225)
renderer = morlu.Renderer("cpu", max_batch_cells=300)
started = threading.Barrier(4)

def render():
    started.wait()
    while True:
        renderer.render(image, 60)

def render_many():
    started.wait()
    while True:
        renderer.render_many([(image, 16)] * 40)

for target in (render, render, render_many):
    threading.Thread(target=target, daemon=True).start()
started.wait()
time.sleep(float(sys.argv[1]))

class Late:
    def __del__(self, sleep=time.sleep, delay=float(sys.argv[2])):
        sleep(delay)

late = Late()
"""


def run_once(linger, finalize_delay):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", SCRIPT, str(linger), str(finalize_delay)], env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("linger,finalize_delay", [
    (0.05, 0.3),  # threads still rendering when finalization waits
    (0.02, 0.0),  # plain exit at an arbitrary point of the renders
])
def test_exit_with_rendering_daemon_threads_is_clean(linger, finalize_delay):
    bad = []
    for _ in range(8):
        done = run_once(linger, finalize_delay)
        if done.returncode != 0 or done.stderr:
            bad.append((done.returncode, done.stderr[-500:]))
    assert bad == []
