"""The marked examples of the README and of the documents under docs/, run
as a reader runs them.

A fenced block preceded by the line `<!-- example: NAME -->` is a file the
reader saves as NAME; one preceded by `<!-- example -->` is a shell command
run from the source tree's root; one preceded by `<!-- output -->` is what
the command before it prints, exactly. The commands run in a scratch folder
that mirrors the source tree (each top-level entry linked, `build` linked to
the build under test), so saved files and programs land there and not in the
checkout, with every proxy variable pointed at the discard port so that a
command that tried the network would fail."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from pymodule_support import _preload

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
# Each document runs on its own, in order, in the shared scratch folder.
DOCUMENTS = [README, ROOT / "docs" / "python.md", ROOT / "docs" / "c.md"]

OFFLINE = {name: "http://127.0.0.1:9" for name in
           ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy")}

MARKER = re.compile(r"^<!-- (example(?:: (\S+))?|output) -->$")


def marked_blocks(text):
    """(kind, name, body) for each marked block in order: kind is "file",
    "command" or "output"."""
    lines = text.splitlines()
    blocks = []
    for i, line in enumerate(lines):
        m = MARKER.match(line)
        if not m:
            continue
        assert i + 1 < len(lines) and lines[i + 1].startswith("```"), f"line {i + 1}: a marker must sit on the line before its block"
        end = next((j for j in range(i + 2, len(lines)) if lines[j] == "```"), None)
        assert end is not None, f"line {i + 2}: the block never closes"
        body = "\n".join(lines[i + 2:end]) + "\n"
        if m.group(1) == "output":
            blocks.append(("output", None, body))
        elif m.group(2):
            blocks.append(("file", m.group(2), body))
        else:
            assert lines[i + 1] == "```sh", f"line {i + 2}: a command block is marked ```sh"
            blocks.append(("command", None, body))
    return blocks


def test_the_markers_are_read_as_written():
    text = "<!-- example: a.c -->\n```c\nint x;\n```\n\n<!-- example -->\n```sh\necho hi\n```\n<!-- output -->\n```\nhi\n```\n"
    assert marked_blocks(text) == [("file", "a.c", "int x;\n"), ("command", None, "echo hi\n"), ("output", None, "hi\n")]
    # A marker separated from its block would silently leave the block unrun.
    with pytest.raises(AssertionError):
        marked_blocks("<!-- example -->\n\n```sh\necho hi\n```\n")


@pytest.fixture(scope="module")
def mirror(build_dir, tmp_path_factory):
    folder = tmp_path_factory.mktemp("readme")
    for entry in ROOT.iterdir():
        if entry.name not in ("build", ".git"):
            (folder / entry.name).symlink_to(entry)
    (folder / "build").symlink_to(build_dir)
    return folder


def environment(build_dir, folder):
    env = dict(os.environ, **OFFLINE)
    env.pop("PYTHONPATH", None)
    # The test build's library is instrumented at its boundaries; programs
    # that load it, the reader's included, need the sanitiser runtime first.
    preload = _preload(pathlib.Path(build_dir) / "tarsel-c" / "libtarsel.so")
    if preload:
        env["LD_PRELOAD"] = preload
        env["ASAN_OPTIONS"] = "detect_leaks=0:handle_sigill=1"
        # A C program built without the sanitiser and given its runtime only
        # by the preload hangs at exit after a determination (glibc's locale
        # lock is found with a negative reader count when a library's
        # destructor frees its locale); built with the sanitiser, the runtime
        # starts first and the same program exits. The reader's `cc` is made
        # to add it, here only: against the uninstrumented library that
        # ./scripts/example builds the commands need nothing.
        shims = folder / ".shims"
        shims.mkdir(exist_ok=True)
        real = shutil.which("cc")
        (shims / "cc").write_text(f'#!/bin/sh\nexec {real} -fsanitize=address "$@"\n')
        (shims / "cc").chmod(0o755)
        env["PATH"] = f"{shims}{os.pathsep}{env.get('PATH', '')}"
    return env


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda p: p.name)
def test_every_marked_example_runs_as_written(mirror, build_dir, document):
    blocks = marked_blocks(document.read_text())
    # A document whose markers were all lost would pass vacuously.
    assert any(kind == "command" for kind, _, _ in blocks)
    env = environment(build_dir, mirror)
    last = None
    for kind, name, body in blocks:
        if kind == "file":
            (mirror / name).write_text(body)
        elif kind == "command":
            p = subprocess.run(["bash", "-euo", "pipefail", "-c", body], cwd=mirror, env=env, capture_output=True,
                               text=True, timeout=120)
            assert p.returncode == 0, f"{body}\nfailed with {p.returncode}:\n{p.stdout}\n{p.stderr}"
            last = p.stdout
        else:
            assert last is not None, f"an output block with no command before it:\n{body}"
            assert last == body, f"printed:\n{last}\n{document.name} says:\n{body}"
            last = None
