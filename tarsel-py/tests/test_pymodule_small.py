"""The small module functions: the dominant eigenpair of a 6x6 matrix against
the C export through ctypes and against NumPy, the default data directory
under each environment, and the state-vector query's local refusals."""
import ctypes as C
import json
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from pymodule_support import HELD_BOUND, ROOT, SUPPORT, _preload, held_growth, import_module, module_file, run_python
import tarsel_ctypes as T  # noqa: E402  (found through pymodule_support)


@pytest.fixture(scope="module")
def m(build_dir):
    return import_module(build_dir)


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


def c_eigenpair(lib, matrix):
    """The export called directly on the matrix's elements in row-major order."""
    flat = (C.c_double * 36)(*np.ascontiguousarray(matrix, dtype=np.float64).ravel())
    value = C.c_double(0.0)
    vector = (C.c_double * 6)()
    assert lib.tarsel_eigenvector_max_6x6(flat, C.byref(value), vector) == 0, T.last_error(lib)
    return value.value, np.array(vector[:])


def views(rng):
    """Contiguous, transposed and sliced views of random matrices."""
    a = rng.normal(size=(6, 6))
    spd = a @ a.T + 6 * np.eye(6)
    big = rng.normal(size=(13, 19))
    big[::2, 1::3][:6, :6] = spd
    return [("contiguous", spd), ("transposed", np.asfortranarray(spd).T), ("fortran", np.asfortranarray(spd)),
            ("sliced", big[::2, 1::3][:6, :6]), ("reversed", spd[::-1, ::-1]), ("nonsymmetric", a.T)]


def test_eigenpair_equals_the_export_bit_for_bit_on_any_strides(m, lib):
    rng = np.random.default_rng(7)
    for name, view in views(rng):
        value, vector = m._eigenvector_max_6x6(view)
        want_value, want_vector = c_eigenpair(lib, view)
        assert type(value) is float, name
        assert value == want_value or (math.isnan(value) and math.isnan(want_value)), name
        assert vector.tobytes() == want_vector.tobytes(), name
        assert vector.dtype == np.float64 and vector.shape == (6,) and vector.flags.owndata, name


def test_eigenpair_closed_forms(m):
    value, vector = m._eigenvector_max_6x6(np.zeros((6, 6)))
    assert value == 0.0
    # The power iteration's start vector, all 1/sqrt(6).
    assert vector.tolist() == [0.4082482904638631] * 6
    value, vector = m._eigenvector_max_6x6(np.eye(6))
    # The Rayleigh quotient of the normalised start vector rounds to within
    # a few ulp of 1; the export itself gives the same bits.
    assert abs(value - 1.0) <= 4 * np.finfo(float).eps
    assert np.abs(vector - 0.4082482904638631).max() <= 4 * np.finfo(float).eps


def test_eigenpair_matches_numpy_on_well_separated_spectra(m):
    rng = np.random.default_rng(11)
    for _ in range(20):
        q, _ = np.linalg.qr(rng.normal(size=(6, 6)))
        spectrum = np.sort(rng.uniform(0.1, 1.0, 6))
        spectrum[-1] = spectrum[-2] + rng.uniform(1.5, 4.0)  # a gap of at least 1.5
        matrix = (q * spectrum) @ q.T
        value, vector = m._eigenvector_max_6x6(matrix)
        w, v = np.linalg.eigh(matrix)
        # The power iteration converges geometrically with ratio < 1/2.5;
        # 1e-8 leaves room for its stopping rule.
        assert abs(value - w[-1]) <= 1e-8 * w[-1]
        assert min(np.abs(vector - v[:, -1]).max(), np.abs(vector + v[:, -1]).max()) <= 1e-8


@pytest.mark.parametrize("argument,error,text", [
    (np.eye(6, dtype=np.float32), TypeError, "matrix"),
    (np.eye(6, dtype=np.int64), TypeError, "matrix"),
    (np.zeros(36), TypeError, "matrix"),
    (np.zeros((1, 6, 6)), TypeError, "matrix"),
    ([[0.0] * 6] * 6, TypeError, "matrix"),
    (np.zeros((6, 5)), ValueError, "^matrix must be 6x6$"),
    (np.zeros((5, 6)), ValueError, "^matrix must be 6x6$"),
    (np.zeros((0, 0)), ValueError, "^matrix must be 6x6$"),
])
def test_eigenpair_refusals(m, argument, error, text):
    with pytest.raises(error, match=text):
        m._eigenvector_max_6x6(argument)
    with pytest.raises(TypeError):
        m._eigenvector_max_6x6()


def test_eigenpair_by_keyword(m):
    assert m._eigenvector_max_6x6(matrix=np.eye(6))[0] == m._eigenvector_max_6x6(np.eye(6))[0]


DATA_DIR_CASES = [
    ("TARSEL_DATA_DIR, missing directory", {"TARSEL_DATA_DIR": "/nonexistent/tarsel data", "HOME": "/h"},
     "/nonexistent/tarsel data"),
    ("absolute XDG_DATA_HOME", {"TARSEL_DATA_DIR": None, "XDG_DATA_HOME": "/xdg", "HOME": "/h"},
     "/xdg/tarsel/data"),
    ("relative XDG_DATA_HOME is ignored", {"TARSEL_DATA_DIR": None, "XDG_DATA_HOME": "rel", "HOME": "/h"},
     "/h/.local/share/tarsel/data"),
]


def test_default_data_dir(build_dir):
    # One child for every case: the engine reads the environment at each
    # call, and os.environ writes through to it.
    r = run_python(build_dir, f"""
        import json, os, _tarsel_rs as m
        out = []
        for env in {[c[1] for c in DATA_DIR_CASES]!r}:
            for key, value in env.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value
            d = m._default_data_dir()
            out.append([type(d).__name__, d])
        print(json.dumps(out))
    """)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == [["str", c[2]] for c in DATA_DIR_CASES]
    assert not os.path.exists("/nonexistent")


NO_PASSWD_ENTRY = r"""
#include <errno.h>
#include <pwd.h>
#include <stddef.h>
int getpwuid_r(uid_t uid, struct passwd* pw, char* buf, size_t len, struct passwd** result) {
  (void)uid; (void)pw; (void)buf; (void)len;
  *result = NULL;
  return 0;
}
"""


def test_default_data_dir_with_nothing_usable(build_dir, tmp_path):
    # No environment variable and no user database entry: a shim preloaded
    # into the child answers every user lookup with "not found".
    source = tmp_path / "nopw.c"
    source.write_text(NO_PASSWD_ENTRY)
    shim = tmp_path / "libnopw.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(shim), str(source)], check=True)
    preload = " ".join(p for p in (_preload(module_file(build_dir)), str(shim)) if p)
    r = run_python(build_dir, """
        import _tarsel_rs as m
        try:
            m._default_data_dir()
        except RuntimeError as e:
            print(e)
    """, env={"TARSEL_DATA_DIR": None, "XDG_DATA_HOME": None, "HOME": None, "LD_PRELOAD": preload})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "platform data directory unavailable; set TARSEL_DATA_DIR (code -1)"


@pytest.mark.parametrize("args,kwargs,error,text", [
    (("Ceres\0x", 51544.5), {}, RuntimeError, r"^command contains a NUL byte: Ceres\x00x \(code -1\)$"),
    (("Ceres", 51544.5, "/tmp/a\0b"), {}, RuntimeError, r"^cache_dir contains a NUL byte \(code -1\)$"),
    ((b"Ceres", 51544.5), {}, TypeError, "command"),
    (("Ceres", "51544.5"), {}, TypeError, "epoch_mjd_tdb"),
    (("Ceres", 51544.5, 3), {}, TypeError, "cache_dir"),
    (("Ceres",), {}, TypeError, ""),
    (("Ceres", 1.0), {"cache": None}, TypeError, ""),
])
def test_horizons_vectors_refusals_send_nothing(m, args, kwargs, error, text):
    # The NUL cases fail before the engine is asked, so no request is made.
    with pytest.raises(error, match=text):
        m._query_horizons_vectors(*args, **kwargs)


sys.path.insert(0, str(ROOT / "trelline" / "io"))
import test_web_queries as W  # noqa: E402
from test_web_queries import server  # noqa: E402,F401  (fixture)

OFFLINE = {"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
           "all_proxy": "http://127.0.0.1:9", "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1",
           "http_proxy": None, "HTTP_PROXY": None, "ALL_PROXY": None}

VECTORS_SCRIPT = r"""
import ctypes as C, json, sys
import numpy as np
sys.path.insert(0, TESTS)
import tarsel_ctypes as T
import _tarsel_rs as m

lib = T.load(LIB)
got = m._query_horizons_vectors("433", 60000.5, CACHE)
same_call = m._query_horizons_vectors(command="433", epoch_mjd_tdb=np.float64(60000.5), cache_dir=CACHE)
p, v = (C.c_double * 3)(), (C.c_double * 3)()
assert lib.tarsel_query_horizons_vectors(b"433", CACHE.encode(), p, v, 60000.5) == 0, T.last_error(lib)
print(json.dumps([[a.dtype.str, a.shape, a.flags.owndata] for a in got]))
print(json.dumps([got[0].tobytes() == np.array(p[:]).tobytes(), got[1].tobytes() == np.array(v[:]).tobytes(),
                  all(a.tobytes() == b.tobytes() for a, b in zip(got, same_call))]))
print(json.dumps([got[0].tolist(), got[1].tolist()]))
try:
    m._query_horizons_vectors("433", 60001, None)  # no cache: the closed proxy refuses the request
except RuntimeError as e:
    print(json.dumps(["uncached", str(e).endswith(")")]))
"""


def test_horizons_vectors_served_answer_equals_the_export(build_dir, tls, server, tmp_path,  # noqa: F811
                                                          libtarsel_path):
    cache = tmp_path / "cache"
    block = ("2460001.500000000 = A.D. 2023-Feb-26 00:00:00.0000 TDB\n"
             " X =-2.377530298472460E+00 Y = 8.007772252240262E-01 Z = 4.628376138999674E-01\n"
             " VX=-3.605422185454561E-03 VY=-1.057883338099071E-02 VZ= 3.379790360574805E-04\n")
    server.answers["/api/horizons.api"] = W.Answer(W.vectors_doc(block))
    probe = pathlib.Path(build_dir) / "tarsel-c" / "tarsel_query_probe"
    if not probe.exists():
        pytest.fail(f"probe not built: {probe}")
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update({k: v for k, v in OFFLINE.items() if v is not None})
    r = subprocess.run([str(probe), "vectors", server.base, str(tls / "ca.pem"), str(cache), "433", "60000.5"],
                       capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0 and json.loads(r.stdout)["status"] == 0, r.stdout + r.stderr
    requests = len(server.log)
    code = (f"TESTS = {str(ROOT / 'tarsel-c' / 'tests')!r}\nLIB = {str(libtarsel_path)!r}\n"
            f"CACHE = {str(cache)!r}\n" + VECTORS_SCRIPT)
    proc = run_python(build_dir, code, env=OFFLINE)
    assert proc.returncode == 0, proc.stderr
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    assert lines[0] == [["<f8", [3], True], ["<f8", [3], True]]
    assert lines[1] == [True, True, True]
    assert lines[2] == [[-2.377530298472460, 0.8007772252240262, 0.4628376138999674],
                        [-3.605422185454561e-03, -1.057883338099071e-02, 3.379790360574805e-04]]
    assert lines[3] == ["uncached", True]
    assert len(server.log) == requests  # the module's calls never reached the service


def test_repeated_calls_leave_no_reference_or_allocation_behind(m):
    import gc
    matrix = np.asfortranarray(np.arange(36.0).reshape(6, 6))
    bad = np.zeros((6, 5))
    command = "433\0"
    epoch = 60000.5
    cache = "/nonexistent/cache"
    calls = [
        lambda: m._eigenvector_max_6x6(matrix),
        lambda: m._eigenvector_max_6x6(bad),
        lambda: m._default_data_dir(),
        lambda: m._query_horizons_vectors(command, epoch, cache),
        lambda: m._query_horizons_vectors(command, epoch, None),
        # A missing argument: the refusal path of a large argument table.
        lambda: m._propagate(matrix),
    ]
    watched = [matrix, bad, command, epoch, cache, None, True, False]

    def run(n):
        for call in calls:
            for _ in range(n):
                try:
                    result = call()
                except (TypeError, ValueError, RuntimeError):
                    continue
                if isinstance(result, tuple) and isinstance(result[1], np.ndarray):
                    # The tuple and getrefcount's argument (outside the assert,
                    # whose rewriting keeps temporaries).
                    owners = sys.getrefcount(result[1]) - 1
                    assert owners == 1 and result[1].base is None

    run(100)  # warm caches (interned texts, the engine's first load)
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    grown = held_growth(run, 10_000)
    assert [sys.getrefcount(o) for o in watched] == before
    assert grown < HELD_BOUND


DELAYED_SCRIPT = r"""
import json, socket, sys, threading, time
sys.path.insert(0, SUPPORT)
from pymodule_support import lock_share
import _tarsel_rs as m

# A proxy that accepts the request's connection and holds it for a second
# before closing it, so the query waits in the engine.
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
port = listener.getsockname()[1]
import os
for key in ("https_proxy", "HTTPS_PROXY", "all_proxy"):
    os.environ[key] = f"http://127.0.0.1:{port}"

def hold():
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Timer(1.0, conn.close).start()
threading.Thread(target=hold, daemon=True).start()

def query():
    start = time.perf_counter()
    try:
        m._query_horizons_vectors("433", 60000.5, None)
        error = ""
    except RuntimeError as e:
        error = str(e)
    return error, time.perf_counter() - start

share, (error, elapsed) = lock_share(query)
print(json.dumps([elapsed, share, error]))
"""


# About a second or more: the query waits on a proxy that holds its
# connection for a second, long enough to measure the counting thread's rate.
@pytest.mark.serial
def test_horizons_vectors_waits_without_the_interpreter_lock(build_dir):
    env = {"no_proxy": None, "NO_PROXY": None, "http_proxy": None, "HTTP_PROXY": None, "ALL_PROXY": None}
    proc = run_python(build_dir, f"SUPPORT = {str(SUPPORT)!r}\n" + DELAYED_SCRIPT, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    elapsed, ratio, error = json.loads(proc.stdout)
    assert elapsed >= 0.9, (elapsed, error)  # the wait really happened
    assert error.endswith(")"), error
    # A quarter of the solo rate leaves room for a loaded machine.
    assert ratio >= 0.25, ratio
