"""The global context, data download and versions. Each case that needs a
process without a context runs in a fresh interpreter; nothing touches the
network (strict offline, TARSEL_OFFLINE=1 or the two explicit paths)."""
import ctypes as C
import json
import os
import textwrap

import pytest

from pymodule_support import fixture_data_dir, import_module, run_python
import tarsel_ctypes as T  # noqa: E402  (found through pymodule_support)

NOTICE = ("tarsel: TARSEL_OFFLINE=1 \u2014 building the context in strict-offline mode (no downloads). "
          "Kernels must already be present in the data directory; the constructor will fail naming any that "
          "are not.\n")

# Reports, as JSON lines, what a call raised; used by every scripted case.
PRELUDE = """
import json, os, sys, threading
import numpy as np
import _tarsel_rs as m

def outcome(fn, *args, **kwargs):
    try:
        result = fn(*args, **kwargs)
        return {"ok": result if isinstance(result, (str, type(None))) else repr(result)}
    except BaseException as e:
        return {"type": type(e).__name__, "text": str(e),
                "missing": getattr(e, "missing_data_files", None)}

def engine_mapped():
    return any("libtarsel" in line for line in open("/proc/self/maps"))

def transform_works():
    r = outcome(m._transform_coordinates, np.array([51544.5]), np.array([[1.0, 0, 0, 0, 0.01, 0]]),
                np.zeros((1, 6, 6)), np.zeros(1, bool), np.zeros(1, np.int32), np.zeros(1, np.int32),
                np.full(1, 10, np.int32), 0, 0, 0)
    return r

def emit(label, value):
    print(json.dumps([label, value]))
"""


def run_cases(build_dir, body, env=None):
    proc = run_python(build_dir, PRELUDE + textwrap.dedent(body), env=env)
    assert proc.returncode == 0, proc.stderr
    return dict(json.loads(line) for line in proc.stdout.splitlines()), proc.stderr


@pytest.fixture(scope="module")
def data_dir(build_dir, tmp_path_factory):
    return fixture_data_dir(build_dir, tmp_path_factory.mktemp("pymodule_data"))


NOT_INITIALISED = {"type": "RuntimeError", "text": "tarsel not initialized. Call tarsel.initialize() first.",
                   "missing": None}


def test_failed_initialisations_leave_no_context(build_dir, data_dir, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    (tmp_path / "afile").write_text("")
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    out, _ = run_cases(build_dir, f"""
        emit("nul", outcome(m._initialize, "a\\0b", refresh=False))
        emit("nul loaded", engine_mapped())
        emit("empty", outcome(m._initialize, {str(empty)!r}, refresh=False))
        emit("file", outcome(m._initialize, {str(tmp_path / "afile")!r}, refresh=False))
        emit("dangling", outcome(m._initialize, {str(tmp_path / "dangling")!r}, refresh=False))
        emit("one missing path", outcome(m._initialize, de440_path={str(tmp_path / "x.bsp")!r},
                                         gm_path={str(data_dir / "gm_de440.tpc")!r}))
        emit("no context", transform_works())
        # A lone kernel path is ignored: the data-directory branch runs.
        emit("lone path", outcome(m._initialize, {str(data_dir)!r}, de440_path="/nonexistent.bsp",
                                  refresh=False))
        emit("context", transform_works()["ok"] is not None)
        emit("second", outcome(m._initialize, {str(empty)!r}, "/missing.bsp", "/missing.tpc", refresh=False))
    """)
    assert out["nul"] == {"type": "RuntimeError", "text": "path contains a NUL byte (code -1)", "missing": None}
    assert out["nul loaded"] is False
    empty_error = out["empty"]
    assert empty_error["type"] == "FileNotFoundError"
    assert empty_error["text"].startswith("Missing data files: ") and empty_error["text"].endswith("(code -2)")
    assert empty_error["missing"][:2] == ["de440.bsp", "gm_de440.tpc"]
    assert set(empty_error["missing"]) == {p.name for p in data_dir.iterdir()}
    for label, fact in [("file", "exists but is not a directory"), ("dangling", "is a symbolic link to")]:
        assert out[label]["type"] == "RuntimeError", label
        assert fact in out[label]["text"] and out[label]["text"].endswith("(code -1)"), out[label]
    assert out["one missing path"]["type"] == "RuntimeError"
    assert "x.bsp" in out["one missing path"]["text"]
    assert out["no context"] == NOT_INITIALISED
    assert out["lone path"] == {"ok": None}
    assert out["context"] is True
    assert out["second"] == {"ok": None}


def test_two_explicit_paths_build_the_context_whatever_data_dir_says(build_dir, data_dir):
    out, stderr = run_cases(build_dir, f"""
        emit("paths", outcome(m._initialize, "/no/such/dir", {str(data_dir / "de440.bsp")!r},
                              {str(data_dir / "gm_de440.tpc")!r}))
        emit("transform", transform_works()["ok"] is not None)
    """, env={"TARSEL_OFFLINE": "1"})
    assert out == {"paths": {"ok": None}, "transform": True}
    assert stderr == ""


def test_racing_initialisations_keep_one_context(build_dir, data_dir):
    out, _ = run_cases(build_dir, f"""
        results = []
        barrier = threading.Barrier(2)
        def init():
            barrier.wait()
            results.append(outcome(m._initialize, {str(data_dir)!r}, refresh=False))
        threads = [threading.Thread(target=init) for _ in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        emit("results", results)
        emit("transform", transform_works()["ok"] is not None)
    """)
    assert out == {"results": [{"ok": None}, {"ok": None}], "transform": True}


@pytest.mark.parametrize("offline, call, notices", [
    ("1", "m._initialize(DIR)", 1),
    ("1", "m._initialize(DIR, refresh=False)", 0),
    ("1", "m._initialize(DIR); m._initialize(DIR)", 1),
])
def test_the_offline_switch_announces_itself_once(build_dir, data_dir, offline, call, notices):
    proc = run_python(build_dir, f"""
        import _tarsel_rs as m
        DIR = {str(data_dir)!r}
        {call}
    """, env={"TARSEL_OFFLINE": offline})
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == NOTICE * notices


def test_download_refuses_offline_before_looking_at_the_path(build_dir):
    out, _ = run_cases(build_dir, """
        emit("nul", outcome(m._download_data, "a\\0b"))
        emit("default", outcome(m._download_data))
        emit("loaded", engine_mapped())
        emit("path object", outcome(m._download_data, __import__("pathlib").Path("/tmp")))
    """, env={"TARSEL_OFFLINE": "1"})
    refusal = ("TARSEL_OFFLINE=1 is set \u2014 refusing to provision kernels, because downloading them is the "
               "entire operation and there is no offline form of it. Build the context against an "
               "already-provisioned directory with `refresh: false` (Python `refresh=False`, CLI "
               "`--no-refresh`), or unset TARSEL_OFFLINE for the process that must provision. (code -1)")
    assert out["nul"] == {"type": "RuntimeError", "text": refusal, "missing": None}
    assert out["default"] == out["nul"]
    assert out["loaded"] is False
    assert out["path object"]["type"] == "TypeError"
    assert out["path object"]["text"].startswith("argument 'data_dir': ")


@pytest.mark.parametrize("value", ["true", "01", "1 ", ""])
def test_only_the_exact_offline_value_counts(build_dir, value):
    # Anything but "1" leaves the download to the path check: a NUL byte in
    # the path then fails before any network use.
    out, _ = run_cases(build_dir, """
        emit("nul", outcome(m._download_data, "a\\0b"))
    """, env={"TARSEL_OFFLINE": value})
    assert out["nul"] == {"type": "RuntimeError", "text": "path contains a NUL byte (code -1)", "missing": None}


def test_versions_equal_the_exports(build_dir, libtarsel_path):
    m = import_module(build_dir)
    lib = T.load(libtarsel_path)
    record = T.TarselVersions() if hasattr(T, "TarselVersions") else None
    if record is None:
        class Versions(C.Structure):
            _fields_ = [(name, C.c_char_p) for name in ("tarsel_core", "trelline", "morvek", "ulvent")]
        record = Versions()
    lib.tarsel_versions.argtypes = [C.c_void_p]
    assert lib.tarsel_versions(C.byref(record)) == 0
    expected = tuple(getattr(record, f).decode() for f in ("tarsel_core", "trelline", "morvek", "ulvent"))
    lib.tarsel_versions_free.argtypes = [C.c_void_p]
    lib.tarsel_versions_free(C.byref(record))
    assert m._versions() == expected
    lib.tarsel_version_string.restype = C.c_void_p
    raw = lib.tarsel_version_string()
    text = C.string_at(raw).decode()
    lib.tarsel_string_free.argtypes = [C.c_void_p]
    lib.tarsel_string_free(raw)
    assert m._version_string() == text
    assert len(text.splitlines()) == 4


def test_arguments_are_checked_before_the_context_is_looked_at(build_dir):
    m = import_module(build_dir)
    for call, error in [
        (lambda: m._initialize(refresh=1), TypeError),
        (lambda: m._initialize(data_dir=os.fsencode("/tmp")), TypeError),
        (lambda: m._initialize(gm_path="\udc80"), UnicodeEncodeError),
    ]:
        with pytest.raises(error):
            call()
