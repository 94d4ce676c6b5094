"""Published optical astrometry through the module. The loopback HTTPS
server of the engine's query tests answers the observations service with
(12893) 1998 QS55's records as ADES rows (taken from its 80-column records,
as the reader reads them); the C exports' probe fills a response cache from
it, which the module then reads in a fresh interpreter whose HTTPS proxy is
a closed loopback port. The observations export called through ctypes on the
same cache is the oracle. Also the argument refusals, the empty query that
never loads the engine, and the interpreter lock released while a slow
answer is awaited."""
import json
import math
import os
import pathlib
import socket
import subprocess
import sys
import threading

import pytest

from pymodule_support import ROOT, SUPPORT, initialised_module, run_python

sys.path.insert(0, str(ROOT / "trelline" / "io"))
import test_web_queries as W  # noqa: E402
from test_web_queries import server  # noqa: E402,F401  (fixture)

OBS80 = ROOT / "tests" / "data" / "astrometry" / "12893_1998QS55.obs80"
COLUMNS = ["perm_id", "prov_id", "trk_sub", "obs_id", "obs_sub_id", "trk_id", "stn", "mode", "prog", "sys", "ctr",
           "pos1", "pos2", "pos3", "obs_time", "ra", "dec", "rms_ra", "rms_dec", "rms_corr", "ast_cat", "mag",
           "rms_mag", "band", "phot_cat", "phot_ap", "log_snr", "seeing", "exp", "rms_fit", "n_stars", "notes",
           "remarks"]
OFFLINE = {"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
           "all_proxy": "http://127.0.0.1:9", "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1",
           "http_proxy": None, "HTTP_PROXY": None, "ALL_PROXY": None}


@pytest.fixture(scope="module")
def m(build_dir, tmp_path_factory):
    # The query needs no context; reading the records does.
    return initialised_module(build_dir, tmp_path_factory)[0]


def test_empty_query_never_loads_the_engine(build_dir):
    proc = run_python(build_dir, """
        import json
        import _tarsel_rs as m
        out = []
        for args in (([],), ((),), ([], None), ([], "bad\\0dir")):
            d = m._query_observations(*args)
            out.append([list(d), [type(v).__name__ for v in d.values()], [len(v) for v in d.values()],
                        [str(v.dtype) for v in d.values() if hasattr(v, "dtype")]])
        try:
            m._query_observations(["12893"])
        except BaseException as e:
            out.append(type(e).__name__)
        print(json.dumps(out))
    """, env={"TARSEL_LIB": "/nonexistent/libtarsel-none.so"})
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    for keys, types, lengths, dtypes in out[:4]:
        assert keys == COLUMNS
        assert lengths == [0] * 33
        assert types == ["list"] * 10 + ["ndarray"] * 4 + ["list"] + ["ndarray"] * 5 + ["list"] + \
            ["ndarray"] * 2 + ["list"] * 2 + ["ndarray"] * 6 + ["list"] * 2
        assert dtypes == ["float64"] * 16 + ["int32"]
    # With a designation the engine is needed: the failed load is the panic
    # exception, which is no Exception.
    assert out[4] not in ("RuntimeError", "TypeError", "ValueError")


@pytest.mark.parametrize("args, error, text", [
    (("12893",), TypeError, "argument 'designations': "),
    (([12893],), TypeError, "argument 'designations': "),
    ((5,), TypeError, "argument 'designations': "),
    ((["12893"], pathlib.Path("/tmp")), TypeError, "argument 'cache_dir': "),
    (("12893", 5), TypeError, "argument 'designations': "),
    ((["a", "12\x00893"],), RuntimeError, "designation contains a NUL byte: 12\x00893 (code -1)"),
    ((["12\x00893"], "c\x00d"), RuntimeError, "designation contains a NUL byte: 12\x00893 (code -1)"),
    ((["12893"], "c\x00d"), RuntimeError, "cache_dir contains a NUL byte (code -1)"),
])
def test_refusals(m, args, error, text):
    with pytest.raises(error) as raised:
        m._query_observations(*args)
    assert type(raised.value) is error
    assert str(raised.value).startswith(text), str(raised.value)


def ades_rows(m):
    """The 80-column records as the service's ADES rows: the reader's values,
    numbers in their shortest round-trip text."""
    obs = m._read_ades(str(OBS80))
    rows = []
    for i in range(len(obs["stn"])):
        row = {"stn": obs["stn"][i], "obstime": obs["obs_time"][i], "ra": repr(float(obs["ra"][i])),
               "dec": repr(float(obs["dec"][i]))}
        for key, name in (("permid", "perm_id"), ("provid", "prov_id"), ("mode", "mode"), ("band", "band"),
                          ("notes", "notes")):
            if obs[name][i]:
                row[key] = obs[name][i]
        if not math.isnan(obs["mag"][i]):
            row["mag"] = repr(float(obs["mag"][i]))
        rows.append(row)
    return obs, rows


SCRIPT = r"""
import ctypes as C, json, math, sys
sys.path.insert(0, TESTS)
import tarsel_ctypes as T
import _tarsel_rs as m

got = m._query_observations(["12893"], cache_dir=CACHE)
lib = T.load(LIB)
rows, count = C.POINTER(T.TarselObservation)(), C.c_size_t()
names = (C.c_char_p * 1)(b"12893")
assert lib.tarsel_query_observations(names, 1, CACHE.encode(), C.byref(rows), C.byref(count)) == 0, \
    T.last_error(lib)
def value(record, name):
    v = getattr(record, name)
    if isinstance(v, bytes) or v is None:
        return (v or b"").decode()
    if isinstance(v, float) and math.isnan(v):
        return None
    return v
expected = {k: [value(rows[i], k) for i in range(count.value)] for k in COLUMNS}
lib.tarsel_observations_free(rows, count.value)
def column(v):
    if isinstance(v, list):
        return v
    return [None if isinstance(x, float) and math.isnan(x) else x for x in v.tolist()]
print(json.dumps({"keys": list(got), "equal": {k: column(got[k]) == expected[k] for k in COLUMNS},
                  "n": count.value, "stn": got["stn"], "obs_time": got["obs_time"],
                  "ra": [x.hex() for x in got["ra"].tolist()], "dec": [x.hex() for x in got["dec"].tolist()],
                  "dtypes": {k: str(got[k].dtype) for k in ("ra", "n_stars", "mag")}}))
"""


def test_query_equals_the_export_and_the_records(build_dir, libtarsel_path, m, tls, server, tmp_path):  # noqa: F811
    obs, rows = ades_rows(m)
    assert len(rows) > 100
    server.answers["/api/get-obs"] = W.Answer([{"ADES_DF": rows}])
    cache = tmp_path / "cache"
    probe = pathlib.Path(build_dir) / "tarsel-c" / "tarsel_query_probe"
    if not probe.exists():
        pytest.fail(f"probe not built: {probe}")
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update({k: v for k, v in OFFLINE.items() if v is not None})
    r = subprocess.run([str(probe), "observations", server.base, str(tls / "ca.pem"), str(cache), "12893"],
                       capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["status"] == 0, r.stdout[:400]
    prelude = (f"TESTS = {str(ROOT / 'tarsel-c' / 'tests')!r}\nLIB = {str(libtarsel_path)!r}\n"
               f"CACHE = {str(cache)!r}\nCOLUMNS = {COLUMNS!r}\n")
    proc = run_python(build_dir, prelude + SCRIPT, env=OFFLINE)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    # The 33 columns and no radar entry.
    assert out["keys"] == COLUMNS and "radar" not in out["keys"]
    assert all(out["equal"].values()), out["equal"]
    assert out["dtypes"] == {"ra": "float64", "n_stars": "int32", "mag": "float64"}
    assert out["n"] == len(rows)
    assert out["stn"] == obs["stn"] and out["obs_time"] == obs["obs_time"]
    assert out["ra"] == [x.hex() for x in obs["ra"].tolist()]
    assert out["dec"] == [x.hex() for x in obs["dec"].tolist()]


SLOW_SCRIPT = r"""
import json, sys, time
sys.path.insert(0, SUPPORT)
from pymodule_support import lock_share
import _tarsel_rs as m
def query():
    start = time.perf_counter()
    try:
        m._query_observations(["12893"])
        error = None
    except RuntimeError as e:
        error = str(e)
    return error, time.perf_counter() - start
share, (error, elapsed) = lock_share(query)
print(json.dumps({"share": share, "elapsed": elapsed, "error": error}))
"""


@pytest.mark.serial
def test_the_lock_is_released_while_the_answer_is_awaited(build_dir):
    # A proxy that takes the connection, holds it for a second and closes it:
    # the engine waits, then fails the query.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    port = listener.getsockname()[1]
    done = threading.Event()

    def hold():
        listener.settimeout(30)
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        done.wait(1.0)
        conn.close()

    t = threading.Thread(target=hold, daemon=True)
    t.start()
    proxy = f"http://127.0.0.1:{port}"
    env = {**OFFLINE, "https_proxy": proxy, "HTTPS_PROXY": proxy, "all_proxy": proxy, "no_proxy": None,
           "NO_PROXY": None}
    try:
        proc = run_python(build_dir, f"SUPPORT = {str(SUPPORT)!r}\n" + SLOW_SCRIPT, env=env)
    finally:
        done.set()
        listener.close()
        t.join(5)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["error"] is not None and out["error"].endswith("(code -2)"), out
    assert out["elapsed"] >= 0.9, out
    # A held lock would leave the spinning thread almost nothing.
    assert out["share"] >= 0.25, out
