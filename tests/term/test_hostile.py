"""The command against hostile, damaged and awkward inputs, all made here:
each row gives the exit status, the one line on stderr and a bound on the
memory the command may take (peak resident size of a child process that
runs under an address-space limit, so that a regression fails instead of
taking the machine)."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading

import pytest
from PIL import Image

import hostile
from conftest import child_env

MiB = 1 << 20
# The child's address space: far above every bound, far below the machine.
ADDRESS_SPACE = 3 << 30


def run_limited(args, cwd, shell=False):
    """(exit status, stdout, stderr, peak resident MiB) of the command."""
    if shell:
        command = ["bash", "-c", f"exec prlimit --as={ADDRESS_SPACE} -- "
                                 f"{sys.executable} -m morlu_term {args}"]
    else:
        command = ["prlimit", f"--as={ADDRESS_SPACE}", "--", sys.executable, "-m",
                   "morlu_term", *args]
    out = open(cwd / "stdout.bin", "wb+")
    err = open(cwd / "stderr.txt", "wb+")
    process = subprocess.Popen(command, cwd=cwd, stdout=out, stderr=err,
                               stdin=subprocess.DEVNULL, env=child_env())
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    out.seek(0)
    err.seek(0)
    return process.returncode, out.read(), err.read().decode(), usage.ru_maxrss / 1024


def make(folder: pathlib.Path):
    """Every input of the table, by name."""
    photo = hostile.photo()
    jpeg = hostile.encoded(photo, "JPEG", quality=90)
    frames = [hostile.photo().rotate(30 * i) for i in range(6)]
    files = {
        "huge.gif": hostile.huge_canvas_gif(frames=24),
        "many.gif": hostile.many_frames_gif(frames=2000),
        "bomb.png": hostile.bomb_png(),
        "bomb.gif": hostile.bomb_gif(),
        "cut.jpg": hostile.truncated(jpeg),
        "cut.webp": hostile.truncated(hostile.encoded(photo, "WEBP")),
        "cut.gif": hostile.truncated(hostile.encoded(
            frames[0], "GIF", save_all=True, append_images=frames[1:], duration=40)),
        "jpeg.png": jpeg,
        "photo.jpg": jpeg,
        "notes.txt": b"my notes\n",
    }
    for name, data in files.items():
        (folder / name).write_bytes(data)
    if shutil.which("ffmpeg") is not None:
        # A second of video, its index first so that it plays from a pipe.
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi",
                        "-i", "testsrc=size=160x90:rate=10:duration=1", "-pix_fmt", "yuv420p",
                        "-movflags", "+faststart", str(folder / "clip.mp4")],
                       check=True, timeout=120)
        for name in ("-clip.mp4", "clip:1.mp4"):
            shutil.copy(folder / "clip.mp4", folder / name)


def feed_fifo(path: pathlib.Path, data: bytes) -> threading.Thread:
    def write():
        with open(path, "wb") as fifo:
            fifo.write(data)

    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    return thread


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    made = tmp_path_factory.mktemp("hostile")
    make(made)
    return made


ROWS = [
    # name, arguments, status, stderr line (regex, or "" for none), MiB bound
    ("huge canvas", ["--size", "80x24", "-o", "/dev/null", "huge.gif"], 0, "", 200),
    ("many frames", ["--size", "80x24", "--loop", "2", "-o", "/dev/null", "many.gif"],
     0, "", 150),
    ("bomb PNG", ["bomb.png"], 1,
     r"morlu: bomb\.png: the picture is too large: 24000x24000 pixels, 2\.1 GiB", 100),
    ("bomb GIF", ["bomb.gif"], 1,
     r"morlu: bomb\.gif: the picture is too large: 65535x65535 pixels", 100),
    ("cut JPEG", ["cut.jpg"], 0, r"morlu: cut\.jpg: the file is cut short; showing what "
                                 r"decodes", 100),
    ("cut WebP", ["cut.webp"], 1, r"morlu: cut\.webp: a damaged picture \(", 100),
    ("cut GIF", ["cut.gif"], 0, r"morlu: cut\.gif: the animation is damaged or cut short "
                                r"after \d frames; showing those", 100),
    ("JPEG named .png", ["jpeg.png"], 0, "", 100),
    ("text", ["notes.txt"], 1, r"morlu: notes\.txt: not a picture or a video that can be "
                               r"read \(.*\)", 100),
    ("output onto the input", ["-o", "photo.jpg", "photo.jpg"], 1,
     r"morlu: photo\.jpg: is one of the inputs \(photo\.jpg\); nothing written", 100),
    ("output kept on failure", ["-o", "notes.txt", "missing.jpg"], 1,
     r"morlu: missing\.jpg: No such file or directory", 100),
    ("FIFO", ["fifo"], 0, "", 100),
    ("process substitution", "<(cat photo.jpg)", 0, "", 100),
    ("picture from stdin", "--width 20 < photo.jpg", 0, "", 100),
    ("video from stdin", "-o /dev/null - < clip.mp4", 0, "", 150),
    ("video named like an option", ["-o", "/dev/null", "--", "-clip.mp4"], 0, "", 150),
    ("video named like a protocol", ["-o", "/dev/null", "clip:1.mp4"], 0, "", 150),
]


@pytest.mark.parametrize("name, args, status, line, bound", ROWS, ids=[r[0] for r in ROWS])
def test_hostile_inputs(folder, tmp_path, name, args, status, line, bound):
    if "clip" in str(args) and not (folder / "clip.mp4").exists():
        pytest.skip("needs ffmpeg")
    for made in folder.iterdir():
        os.symlink(made, tmp_path / made.name) if made.suffix != ".jpg" \
            else shutil.copy(made, tmp_path / made.name)
    (tmp_path / "notes.txt").unlink()
    (tmp_path / "notes.txt").write_bytes(b"my notes\n")
    writer = None
    if name == "FIFO":
        os.mkfifo(tmp_path / "fifo")
        writer = feed_fifo(tmp_path / "fifo", (folder / "photo.jpg").read_bytes())
    before = (tmp_path / "photo.jpg").read_bytes()
    code, out, err, peak = run_limited(args, tmp_path, shell=isinstance(args, str))
    lines = err.splitlines()
    assert code == status, err
    if line:
        assert len(lines) == 1 and re.fullmatch(line + ".*", lines[0]), lines
    else:
        assert lines == []
    assert "Traceback" not in err and "object at 0x" not in err
    assert peak < bound, f"{peak:.0f} MiB"
    if status == 0 and "-o" not in args:  # a picture was shown
        assert b"\x1b[38;2;" in out
    # Nothing lost: the inputs and an output that failed are as they were.
    assert (tmp_path / "photo.jpg").read_bytes() == before
    assert (tmp_path / "notes.txt").read_bytes() == b"my notes\n"
    assert not list(tmp_path.glob(".*.part"))
    if writer is not None:
        writer.join(5)


def test_content_decides_the_decoder_in_load_and_the_command(tmp_path, cpu):
    """A JPEG named .png is read by Pillow, a still PNG named .jpg by the
    module, an APNG named .png by Pillow (its frames), in `load` and in the
    command alike."""
    import morlu

    from morlu_term import frames, load

    photo = hostile.photo(64, 40)
    jpeg = hostile.encoded(photo, "JPEG")
    png = hostile.encoded(photo.convert("RGBA"), "PNG")
    (tmp_path / "jpeg.png").write_bytes(jpeg)
    (tmp_path / "png.jpg").write_bytes(png)
    with Image.open(tmp_path / "jpeg.png") as picture:
        from_pillow = morlu.Image.from_rgba(64, 40, picture.convert("RGBA").tobytes())
    from_module = morlu.Image.from_png(png)
    for name, want in (("jpeg.png", from_pillow), ("png.jpg", from_module)):
        expected = cpu.render(want, 30).to_ansi()
        assert cpu.render(load(tmp_path / name), 30).to_ansi() == expected, name
        done = subprocess.run([sys.executable, "-m", "morlu_term", "--width", "30",
                               str(tmp_path / name)], capture_output=True, env=child_env())
        assert done.stdout == expected, name
    moving = [photo, photo.rotate(90)]
    (tmp_path / "moving.png").write_bytes(hostile.encoded(
        moving[0], "PNG", save_all=True, append_images=moving[1:], duration=50))
    assert len(list(frames(tmp_path / "moving.png"))) == 2
