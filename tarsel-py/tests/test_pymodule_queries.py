"""The web queries through the module. The response cache is filled by the C
exports' probe from the loopback HTTPS server of the engine's query tests;
the module then reads it in a fresh interpreter whose HTTPS proxy is a
closed loopback port, so a cache miss fails locally and no test reaches a
public host. The C exports called through ctypes on the same cache are the
oracle."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

from pymodule_support import ROOT, run_python

sys.path.insert(0, str(ROOT / "trelline" / "io"))
import test_web_queries as W  # noqa: E402
from test_web_queries import server  # noqa: E402,F401  (fixture)

EPOCHS = [51544.5, 51545.25]
OFFLINE = {"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
           "all_proxy": "http://127.0.0.1:9", "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1",
           "http_proxy": None, "HTTP_PROXY": None, "ALL_PROXY": None}


@pytest.fixture
def cache(build_dir, tls, server, tmp_path):  # noqa: F811
    directory = tmp_path / "cache"
    probe = pathlib.Path(build_dir) / "tarsel-c" / "tarsel_query_probe"
    if not probe.exists():
        pytest.fail(f"probe not built: {probe}")
    server.answers[("/sb_radar.api", "des=99942")] = W.Answer(W.radar_doc("99942_RADAR_2005_2013.json"))
    tts = [W.tt_jd_text(e) for e in EPOCHS]
    server.answers["/api/horizons.api"] = W.Answer(W.observer_doc(
        [W.observer_line(tts[0], light="10.95"), W.observer_line(tts[1], dec="90.0", elong="n.a.")]))
    for des, f in W.SBDB_FILES.items():
        W.serve_sbdb(server, des, W.load(f))
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update({k: v for k, v in OFFLINE.items() if v is not None})
    for args in [["radar", "99942"], ["horizons", "500", ",".join(map(repr, EPOCHS)), "Ceres"],
                 ["sbdb", *W.SBDB_FILES]]:
        r = subprocess.run([str(probe), args[0], server.base, str(tls / "ca.pem"), str(directory), *args[1:]],
                           capture_output=True, text=True, env=env, timeout=120)
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout)["status"] == 0, r.stdout
    return directory


SCRIPT = r"""
import ctypes as C, json, math, sys
import numpy as np
sys.path.insert(0, TESTS)
import tarsel_ctypes as T
import _tarsel_rs as m

lib = T.load(LIB)
def text(p):
    if p is None:
        return ""
    return (C.string_at(p) if isinstance(p, int) else p).decode()
def fixed(record, field):
    raw = C.string_at(C.addressof(record) + getattr(type(record), field).offset, 4)
    return raw.split(b"\0")[0].decode()
def num(v):
    return None if math.isnan(v) else v
def column(values):
    return [num(float(v)) for v in values]

radar = m._query_radar(["99942"], cache_dir=CACHE)
rows, count = C.POINTER(T.TarselRadarObservation)(), C.c_size_t()
names = (C.c_char_p * 1)(b"99942")
assert lib.tarsel_query_radar(names, 1, CACHE.encode(), C.byref(rows), C.byref(count)) == 0, T.last_error(lib)
expected = {k: [] for k in radar}
for i in range(count.value):
    r = rows[i]
    doppler = r.kind == T.RADAR_KIND_DOPPLER
    for k, v in [("perm_id", text(r.perm_id)), ("prov_id", text(r.prov_id)), ("trk_sub", text(r.trk_sub)),
                 ("trx", fixed(r, "trx")), ("rcv", fixed(r, "rcv")), ("obs_time", text(r.obs_time)),
                 ("observable", "doppler" if doppler else "delay"),
                 ("delay", None if doppler else num(r.delay)), ("rms_delay", None if doppler else num(r.rms_delay)),
                 ("doppler", num(r.doppler) if doppler else None),
                 ("rms_doppler", num(r.rms_doppler) if doppler else None), ("frq", r.frq), ("com", r.com),
                 ("log_snr", num(r.log_snr)), ("remarks", text(r.remarks))]:
        expected[k].append(v)
lib.tarsel_radar_observations_free(rows, count.value)
got = {k: (v if isinstance(v, list) else (v.tolist() if v.dtype == np.int8 else column(v)))
       for k, v in radar.items()}
print(json.dumps(["radar keys", list(radar)]))
print(json.dumps(["radar dtypes", [str(v.dtype) for v in radar.values() if hasattr(v, "dtype")]]))
print(json.dumps(["radar equal", got == expected, count.value]))

times = np.array([EPOCHS[1], 0.0, EPOCHS[0]])[::-2]  # a reversed, strided view
eph = m._query_horizons(["Ceres"], "500", times, CACHE)
out = T.TarselEphemerisResult()
ids = (C.c_char_p * 1)(b"Ceres")
t = (C.c_double * 2)(*EPOCHS)
assert lib.tarsel_query_horizons(ids, 1, b"500", t, 2, CACHE.encode(), C.byref(out)) == 0, T.last_error(lib)
keys = ["ra", "dec", "rho", "vrho", "vra", "vdec", "light_time", "phase_angle", "elongation",
        "heliocentric_distance", "mag", "mag_sigma"]
same = eph["orbit_id"] == [text(out.entries[i].orbit_id) for i in range(out.n_entries)]
same &= eph["obs_code"] == [fixed(out.entries[i], "obs_code") for i in range(out.n_entries)]
same &= column(eph["epoch"]) == [out.entries[i].epoch_mjd_tdb for i in range(out.n_entries)]
for k in keys:
    same &= column(eph[k]) == [num(getattr(out.entries[i], k)) for i in range(out.n_entries)]
lib.tarsel_ephemeris_result_free(C.byref(out))
print(json.dumps(["horizons keys", list(eph)]))
print(json.dumps(["horizons equal", bool(same), len(eph["epoch"])]))
print(json.dumps(["horizons object_id", eph["object_id"], column(eph["mag_sigma"])]))

names = list(SBDB)
sbdb = m._query_sbdb(names, CACHE)
batch = T.TarselOrbitBatch()
ids = (C.c_char_p * len(names))(*[n.encode() for n in names])
assert lib.tarsel_query_sbdb(ids, len(names), CACHE.encode(), C.byref(batch)) == 0, T.last_error(lib)
same = batch.count == len(sbdb["orbit_ids"]) == 4
for k in range(batch.count):
    o = batch.orbits[k]
    s = o.state
    same &= sbdb["orbit_ids"][k] == batch.orbit_ids[k].decode()
    same &= sbdb["epoch_mjd_tdb"][k] == s.epoch_mjd_tdb
    same &= sbdb["elements"][k].tobytes() == np.array(s.elements[:]).tobytes()
    same &= bool(sbdb["has_covariance"][k]) == bool(s.has_covariance)
    if s.has_covariance:
        same &= sbdb["covariance"][k].tobytes() == np.array(s.covariance[:]).tobytes()
    same &= int(sbdb["origin"][k]) == s.origin
    same &= [sbdb[f][k] for f in ("a1", "a2", "a3")] == [o.a1, o.a2, o.a3]
lib.tarsel_orbits_batch_free(C.byref(batch))
print(json.dumps(["sbdb equal", bool(same), sbdb["orbit_ids"], sbdb["representation"], sbdb["frame"]]))

def error(fn):
    try:
        fn()
    except Exception as e:
        return [type(e).__name__, str(e)]
print(json.dumps(["miss", error(lambda: m._query_radar(["433"], CACHE))]))
print(json.dumps(["sbdb miss", error(lambda: m._query_sbdb(["433"], CACHE))]))
"""


def test_answers_equal_the_exports_on_the_same_cache(build_dir, libtarsel_path, cache):
    prelude = (f"TESTS = {str(ROOT / 'tarsel-c' / 'tests')!r}\nLIB = {str(libtarsel_path)!r}\n"
               f"CACHE = {str(cache)!r}\nEPOCHS = {EPOCHS!r}\nSBDB = {list(W.SBDB_FILES)!r}\n")
    proc = run_python(build_dir, prelude + SCRIPT, env=OFFLINE)
    assert proc.returncode == 0, proc.stderr
    out = {line[0]: line[1:] for line in map(json.loads, proc.stdout.splitlines())}
    assert out["radar keys"] == [["perm_id", "prov_id", "trk_sub", "trx", "rcv", "obs_time", "observable", "delay",
                                  "rms_delay", "doppler", "rms_doppler", "frq", "com", "log_snr", "remarks"]]
    assert out["radar dtypes"] == [["float64"] * 5 + ["int8", "float64"]]
    assert out["radar equal"] == [True, 46]
    assert out["horizons keys"] == [["orbit_id", "object_id", "obs_code", "epoch", "ra", "dec", "rho", "vrho", "vra",
                                     "vdec", "light_time", "phase_angle", "elongation", "heliocentric_distance",
                                     "mag", "mag_sigma"]]
    assert out["horizons equal"] == [True, 2]
    assert out["horizons object_id"] == [["", ""], [None, None]]
    equal, ids, reps, frames = out["sbdb equal"]
    assert equal is True
    assert ids == ["99942 Apophis (2004 MN4)#199", "1 Ceres#34", "67P/Churyumov-Gerasimenko#K154/2",
                   "3200 Phaethon (1983 TB)#628"]
    assert len(reps) == len(frames) == 4
    kind, text = out["sbdb miss"][0]
    assert kind == "RuntimeError" and text.startswith("SBDB query failed: ") and text.endswith("(code -2)")
    kind, text = out["miss"][0]
    assert kind == "RuntimeError" and text.startswith("JPL sb_radar query failed: ") and text.endswith("(code -2)")


def test_empty_names_load_no_engine_and_texts_are_checked_first(build_dir):
    proc = run_python(build_dir, r"""
        import json
        import numpy as np
        import _tarsel_rs as m
        def error(fn):
            try:
                fn()
            except Exception as e:
                return [type(e).__name__, str(e)]
        radar = m._query_radar([], "nul\0in cache")
        sbdb = m._query_sbdb([], "nul\0")
        print(json.dumps(["sbdb", {k: len(v) for k, v in sbdb.items()}]))
        eph = m._query_horizons((), "5\x000", np.zeros(0, np.float64), "nul\0")
        print(json.dumps(["radar", {k: len(v) for k, v in radar.items()}]))
        print(json.dumps(["horizons", {k: len(v) for k, v in eph.items()}]))
        print(json.dumps(["engine", any("libtarsel" in l for l in open("/proc/self/maps"))]))
        print(json.dumps(["radar nul", error(lambda: m._query_radar(["433", "a\0b", "99942"]))]))
        print(json.dumps(["horizons nul", error(lambda: m._query_horizons(["a\0b"], "500", np.zeros(1)))]))
        print(json.dumps(["obs_code nul", error(lambda: m._query_horizons(["Ceres"], "5\x000", np.zeros(1)))]))
        print(json.dumps(["cache nul", error(lambda: m._query_radar(["433"], "c\0d"))]))
        print(json.dumps(["str names", error(lambda: m._query_radar("433"))]))
        print(json.dumps(["float32", error(lambda: m._query_horizons(["C"], "500", np.zeros(1, np.float32)))]))
        print(json.dumps(["list times", error(lambda: m._query_horizons(["C"], "500", [51544.5]))]))
        print(json.dumps(["path cache", error(lambda: m._query_radar(["433"], __import__("pathlib").Path("/")))]))
    """, env=OFFLINE)
    assert proc.returncode == 0, proc.stderr
    out = {line[0]: line[1] for line in map(json.loads, proc.stdout.splitlines())}
    assert list(out["radar"]) == ["perm_id", "prov_id", "trk_sub", "trx", "rcv", "obs_time", "observable", "delay",
                                  "rms_delay", "doppler", "rms_doppler", "frq", "com", "log_snr", "remarks"]
    assert set(out["radar"].values()) == {0} and len(out["horizons"]) == 16
    assert set(out["horizons"].values()) == {0}
    assert len(out["sbdb"]) == 29 and set(out["sbdb"].values()) == {0}
    assert out["engine"] is False
    assert out["radar nul"] == ["RuntimeError", "designation contains a NUL byte: a\0b (code -1)"]
    assert out["horizons nul"] == ["RuntimeError", "object_id contains a NUL byte: a\0b (code -1)"]
    assert out["obs_code nul"] == ["RuntimeError", "obs_code contains a NUL byte (code -1)"]
    assert out["cache nul"][0] == "RuntimeError" and out["cache nul"][1].endswith("(code -1)")
    for label, name in [("str names", "designations"), ("float32", "times"), ("list times", "times"),
                        ("path cache", "cache_dir")]:
        assert out[label][0] == "TypeError" and out[label][1].startswith(f"argument '{name}': "), out[label]
