"""The query exports: their bodies run in a probe built from the library's
sources against the loopback HTTPS server of the engine's query tests, and
their C records are compared with the engine probe's answers to the same
canned documents; the argument refusals run through ctypes. No test reaches
a public host."""
import ctypes as C
import datetime
import json
import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import tarsel_ctypes as T

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "trelline" / "io"))
import test_web_queries as W  # noqa: E402
from test_web_queries import env, server  # noqa: E402,F401  (fixtures)

ASTROMETRY = ROOT / "tests" / "data" / "astrometry"
DEG = 57.29577951308232


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


def probe_runner(path, tls, server, env):
    if not path.exists():
        pytest.fail(f"probe not built: {path}")

    def q(kind, *args, cache="-"):
        r = subprocess.run([str(path), kind, server.base, str(tls / "ca.pem"), str(cache), *map(str, args)],
                           capture_output=True, text=True, env=env, timeout=120)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)
    return q


@pytest.fixture
def cq(build_dir, tls, server, env):
    """The C exports' bodies."""
    return probe_runner(build_dir / "tarsel-c" / "tarsel_query_probe", tls, server, env)


@pytest.fixture
def eq(build_dir, tls, server, env):
    """The engine queries, for comparison."""
    p = build_dir / "trelline" / "trelline_web_query_probe"
    run = probe_runner(p, tls, server, env)

    def q(kind, *args, cache="-"):
        # The engine probe takes a time limit and a body limit before its arguments.
        return run(kind, "-", "-", *args, cache=cache)
    return q


def ok(doc):
    assert doc["status"] == 0, doc["error"]
    return doc["rows"]


# ---- radar ----------------------------------------------------------------------

def test_radar_real_answer_matches_the_table(cq, server, lib):
    server.answers[("/sb_radar.api", "des=99942")] = W.Answer(W.radar_doc("99942_RADAR_2005_2013.json"))
    rows = ok(cq("radar", "99942"))
    table = [l.split("\t") for l in (ASTROMETRY / "99942_RADAR_2005_2013.dat").read_text().splitlines() if l]
    assert len(rows) == len(table) == 46
    assert sum(r["kind"] == T.RADAR_KIND_DELAY for r in rows) == 17
    assert sum(r["kind"] == T.RADAR_KIND_DOPPLER for r in rows) == 29
    # The table lists a delay and a Doppler of one epoch in either order.
    by_key = {(l[1], l[4]): l for l in table}
    assert len(by_key) == len(table)
    for r in rows:
        kind = "us" if r["kind"] == T.RADAR_KIND_DELAY else "Hz"
        _, epoch, value, sigma, units, freq, rcv, trx, bp = by_key.pop((r["obs_time"][:-1].replace("T", " "), kind))
        assert (r["trx"], r["rcv"]) == (trx + "\0", rcv + "\0")
        assert r["perm_id"] == "99942" and r["prov_id"] is None and r["remarks"] is None
        mjd = C.c_double()
        assert lib.tarsel_iso_to_mjd(r["obs_time"].encode(), 0, C.byref(mjd)) == 0, T.last_error(lib)
        t = datetime.datetime.strptime(epoch, "%Y-%m-%d %H:%M:%S")
        want = (t - datetime.datetime(1858, 11, 17)).total_seconds() / 86400
        assert abs(mjd.value - want) < 1e-9  # whole seconds; 1e-9 d is 86 us, far above rounding
        assert r["frq"] == float(freq) and r["com"] == (1 if bp == "C" else 0)
        if units == "us":
            assert r["kind"] == T.RADAR_KIND_DELAY and r["doppler"] is None and r["rms_doppler"] is None
            # The table prints the delay in microseconds; the row holds seconds.
            assert r["delay"] * 1e6 == pytest.approx(float(value), rel=1e-15)
            assert r["rms_delay"] == float(sigma)
        else:
            assert r["kind"] == T.RADAR_KIND_DOPPLER and r["delay"] is None and r["rms_delay"] is None
            assert (r["doppler"], r["rms_doppler"]) == (float(value), float(sigma))


def test_radar_answer_and_its_psv_table_give_the_same_rows(cq, server, lib):
    # The PSV is radar_to_psv.py's table of this very answer (its bytes are
    # checked against a fresh run of the script beside the script's tests),
    # in the answer's record order.
    server.answers[("/sb_radar.api", "des=99942")] = W.Answer(W.radar_doc("99942_RADAR_2005_2013.json"))
    queried = ok(cq("radar", "99942"))
    rows, radar = C.POINTER(T.TarselObservation)(), C.POINTER(T.TarselRadarObservation)()
    n, n_radar = C.c_size_t(), C.c_size_t()
    text = (ASTROMETRY / "99942_RADAR_2005_2013.psv").read_bytes()
    assert lib.tarsel_read_ades(text, C.byref(rows), C.byref(n), C.byref(radar), C.byref(n_radar)) == 0, \
        T.last_error(lib)
    try:
        assert (n.value, n_radar.value) == (0, len(queried)) and len(queried) == 46
        for i, q in enumerate(queried):
            r = radar[i]
            num = lambda v: None if math.isnan(v) else v  # noqa: E731  (the probe writes NaN as null)
            got = {"perm_id": r.perm_id.decode(), "prov_id": r.prov_id, "trk_sub": r.trk_sub,
                   "trx": C.string_at(C.addressof(r) + T.TarselRadarObservation.trx.offset, 4).decode(),
                   "rcv": C.string_at(C.addressof(r) + T.TarselRadarObservation.rcv.offset, 4).decode(),
                   "obs_time": r.obs_time.decode(), "kind": r.kind, "rms_delay": num(r.rms_delay),
                   "doppler": num(r.doppler), "rms_doppler": num(r.rms_doppler), "frq": r.frq, "com": r.com,
                   "log_snr": num(r.log_snr), "remarks": r.remarks}
            delay = num(r.delay)
            want = dict(q)
            want_delay = want.pop("delay")
            assert got == want, i
            if want_delay is None:
                assert delay is None, i
            else:
                # The export multiplies the answer's microseconds by 1e-6 (two
                # roundings); the table holds the decimal quotient, read with
                # one rounding: a few units in the last place apart at most.
                assert delay == pytest.approx(want_delay, rel=1e-15, abs=0), i
    finally:
        lib.tarsel_observations_free(rows, n.value)
        lib.tarsel_radar_observations_free(radar, n_radar.value)


RADAR_FIELDS = ["des", "epoch", "value", "sigma", "units", "freq", "rcvr", "xmit", "bp"]
GOOD = ["433", "2012-12-21 06:00:00", "-5.5", "0.5", "Hz", "8560", "-14", "-14", "P"]


def radar_case(**edit):
    rec = dict(zip(RADAR_FIELDS, GOOD))
    for k, v in edit.items():
        if v is None:
            rec.pop(k)
        else:
            rec[k] = v
    return rec


RADAR_RULES = [
    ("us value 1e6 sigma 2", radar_case(units="us", value="1000000", sigma="2"),
     {"kind": 0, "delay": 1.0, "rms_delay": 2.0, "doppler": None, "rms_doppler": None}),
    ("freq as text between blanks", radar_case(freq="  2380.5 "), {"frq": 2380.5}),
    ("bp C", radar_case(bp="C"), {"com": 1}),
    ("bp absent", radar_case(bp=None), {"com": -1}),
    ("bp P", radar_case(), {"com": 0, "kind": 1, "doppler": -5.5, "rms_doppler": 0.5, "delay": None}),
    ("numbers as JSON", radar_case(value=12.25, xmit=-1, rcvr=" -13", sigma=1),
     {"doppler": 12.25, "rms_doppler": 1.0, "trx": "251\0", "rcv": "252\0"}),
    ("two signs", radar_case(rcvr="+-13"), None),
    ("stations", radar_case(xmit=-38, rcvr=" -25 "), {"trx": "255\0", "rcv": "257\0"}),
    ("epoch spaces and Z", radar_case(epoch=" 2012-12-21 06:00:00 "), {"obs_time": "2012-12-21T06:00:00Z"}),
    ("epoch already in Z", radar_case(epoch="2012-12-21T06:00:00Z"), {"obs_time": "2012-12-21T06:00:00Z"}),
    ("units km", radar_case(units="km"), None),
    ("xmit -3", radar_case(xmit="-3"), None),
    ("xmit floating", radar_case(xmit=-14.0), None),
    ("epoch missing", radar_case(epoch=None), None),
    ("value not a number", radar_case(value="12 us"), None),
]


def test_radar_record_rules(cq, server):
    # Each case follows a good record of another designation, so a refusal
    # must name index 1.
    server.answers[("/sb_radar.api", "des=1")] = W.Answer({"fields": RADAR_FIELDS, "data": [GOOD]})
    for name, record, want in RADAR_RULES:
        server.answers[("/sb_radar.api", "des=433")] = W.Answer({"fields": list(record),
                                                                "data": [list(record.values())]})
        got = cq("radar", "1", "433")
        if want is None:
            assert got["status"] == -2, name
            assert got["error"] == ("failed to parse JPL sb_radar record 1 (missing required field or "
                                    "unrecognised station code)"), name
            assert got["rows"] == [] and got["null"], name
        else:
            row = ok(got)[1]
            for k, v in want.items():
                assert row[k] == v, (name, k)


def test_radar_no_records_and_service_failure(cq, server):
    server.answers[("/sb_radar.api", "des=1")] = W.Answer({"signature": {}})
    got = cq("radar", "1")
    assert got["status"] == 0 and got["rows"] == [] and got["null"]
    server.answers[("/sb_radar.api", "des=2")] = W.Answer({"code": "400", "message": "bad des"})
    got = cq("radar", "2")
    assert (got["status"], got["error"]) == (-2, 'JPL sb_radar query failed: API error: 2: bad des (code "400")')


# ---- small-body database ---------------------------------------------------------

def test_sbdb_rows_are_the_engine_batch_in_degrees(cq, eq, server):
    for des, f in W.SBDB_FILES.items():
        W.serve_sbdb(server, des, W.load(f))
    rows = ok(cq("sbdb", *W.SBDB_FILES))
    engine = eq("sbdb", *W.SBDB_FILES)["ok"]
    assert len(rows) == len(engine) == 4
    scale = np.array([1, 1, DEG, DEG, DEG, 1])  # q e i node peri tp: the three angles to degrees
    for r, e in zip(rows, engine):
        assert r["orbit_id"] == e["orbit_id"] and r["object_id"] == e["object_id"]
        assert r["epoch_mjd_tdb"] == e["epoch_mjd"]  # the engine epoch is TDB already
        # One multiplication by the factor each side: 1e-13 leaves room for the
        # factor's own rounding.
        np.testing.assert_allclose(r["elements"], np.array(e["elements"]) * scale, rtol=1e-13, atol=0)
        assert r["has_covariance"] == 1
        c = np.array(e["covariance"]) * np.outer(scale, scale)
        np.testing.assert_allclose(np.array(r["covariance"]).reshape(6, 6), c, rtol=1e-13, atol=0)
        if "non_grav" in e:
            assert [r["a"][i] or 0.0 for i in range(3)] == [v or 0.0 for v in e["non_grav"]["a"]]
            assert r["g"] == e["non_grav"]["g"]
        if "phot" in e:
            assert r["phot_h"] == e["phot"]["h"] and r["phot_slope1"] == e["phot"]["g1"]


def test_sbdb_service_failure(cq, eq, server):
    W.serve_sbdb(server, "x", {"message": "specified object was not found"})
    got = cq("sbdb", "x")
    assert got["status"] == -2 and got["error"] == "SBDB query failed: " + eq("sbdb", "x")["error"]


# ---- observer tables and vectors ------------------------------------------------------

def test_observer_entries_are_the_engine_rows_in_degrees(cq, eq, server):
    epochs = [51544.5, 51545.25]
    tts = [W.tt_jd_text(e) for e in epochs]
    server.answers["/api/horizons.api"] = W.Answer(W.observer_doc(
        [W.observer_line(tts[0], light="10.95"), W.observer_line(tts[1], dec="90.0", elong="n.a.")]))
    got = cq("horizons", "F51xyz", ",".join(map(repr, epochs)), "Ceres")
    rows = ok(got)
    engine = eq("observer", "F51xyz", ",".join(map(repr, epochs)), "Ceres")["ok"]
    assert len(rows) == len(engine) == 2
    assert got["sensitivities_null"] and got["warnings_null"]
    assert got["n_sensitivities"] == 0 and got["n_warnings"] == 0
    for r, e in zip(rows, engine):
        assert r["orbit_id"] == e["object_name"]
        assert r["obs_code"] == "F51\0"  # three bytes of "F51xyz"
        assert r["epoch_mjd_tdb"] == e["epoch_mjd"]
        for c_name, e_name, factor in [("ra", "ra", DEG), ("dec", "dec", DEG), ("vra", "ra_rate", DEG),
                                       ("vdec", "dec_rate", DEG), ("rho", "delta", 1), ("vrho", "delta_rate", 1),
                                       ("light_time", "light_time", 1), ("phase_angle", "phase_angle", DEG),
                                       ("elongation", "elongation", DEG), ("heliocentric_distance", "r", 1),
                                       ("mag", "mag", 1)]:
            if e[e_name] is None:
                assert r[c_name] is None, c_name
            else:
                assert r[c_name] == pytest.approx(e[e_name] * factor, rel=1e-13, abs=0), c_name
        for name in ["mag_sigma", "zenith_angle", "azimuth", "hour_angle", "lunar_elongation", "position_angle",
                     "sky_rate"]:
            assert r[name] is None, name
        assert r["has_covariance"] == 0 and r["has_aberrated_covariance"] == 0
        assert all(v is None for v in r["covariance"] + r["aberrated_state"] + r["aberrated_covariance"])
    assert rows[1]["light_time"] is None and rows[1]["elongation"] is None


def test_observer_no_rows_and_failure(cq, server):
    server.answers["/api/horizons.api"] = W.Answer(W.observer_doc([]))
    got = cq("horizons", "500", "51544.5", "Ceres")
    assert got["status"] == 0 and got["rows"] == [] and got["entries_null"]
    server.answers["/api/horizons.api"] = W.Answer({"signature": {}})
    got = cq("horizons", "500", "51544.5", "Ceres")
    assert (got["status"], got["error"]) == (-2, "Horizons query failed: horizons: missing field 'result'")


VECTOR_BLOCK = (" X =-2.377530298472460E+00 Y = 8.007772252240262E-01 Z = 4.628376138999674E-01\n"
                " VX=-3.605422185454561E-03 VY=-1.057883338099071E-02 VZ= 3.379790360574805E-04\n")


def test_vectors_exact_with_key_and_cache(cq, server, tmp_path):
    cache = tmp_path / "cache"
    server.answers["/api/horizons.api"] = W.Answer(W.vectors_doc(VECTOR_BLOCK))
    rows = ok(cq("vectors", "433", "60000.5", cache=cache))
    assert rows == [[-2.377530298472460, 0.8007772252240262, 0.4628376138999674],
                    [-3.605422185454561e-03, -1.057883338099071e-02, 3.379790360574805e-04]]
    assert [json.loads(p.read_text())["key"] for p in cache.rglob("*.json")] == ["433|60000.50000000"]
    # Repeated with nothing served: the cache answers, no request is made.
    server.answers.clear()
    server.log.clear()
    assert ok(cq("vectors", "433", "60000.5", cache=cache)) == rows
    assert server.log == []
    # A cached entry without "result".
    (f,) = list(cache.rglob("*.json"))
    f.write_text(json.dumps({"key": "433|60000.50000000", "response": {"other": 1}}))
    got = cq("vectors", "433", "60000.5", cache=cache)
    assert got["status"] == -2
    assert got["error"] == "Horizons vectors query failed: horizons: missing field 'result (cached)'"
    assert got["rows"] == [[-1, -1, -1], [-1, -1, -1]]  # nothing written on failure
    assert server.log == []


def test_eight_threads_share_one_cache(cq, server, tmp_path):
    cache = tmp_path / "cache"
    for des, f in W.SBDB_FILES.items():
        W.serve_sbdb(server, des, W.load(f))
    server.answers["/api/horizons.api"] = W.Answer(W.vectors_doc(VECTOR_BLOCK))
    for query, args in [("vectors", ["433", "60000.5"]), ("sbdb", list(W.SBDB_FILES))]:
        results = cq(query + "x8", *args, cache=cache)
        assert len(results) == 8
        assert all(r["status"] == 0 for r in results), [r["error"] for r in results]
        assert all(r["rows"] == results[0]["rows"] for r in results)
    # And the stored answers serve a later call alone.
    server.answers.clear()
    server.log.clear()
    assert cq("sbdb", *W.SBDB_FILES, cache=cache)["rows"] == results[0]["rows"]
    assert server.log == []


# ---- optical observations ----------------------------------------------------------

def test_observation_rows_and_rules(cq, server, tmp_path):
    rows = W.ades_rows()
    src = [dict(r) for r in rows]
    # The engine turns numeric text into numbers; text that is not one
    # reaches the row as text, which gives NaN.
    cases = [dict(rows[0], ra="12h30m"),
             {k: v for k, v in rows[0].items() if k != "nstars"},
             dict(rows[0], nstars=3.0),            # floating: absent
             dict(rows[0], nstars=17),
             dict(rows[0], stn="F51XY"),           # cut to three bytes
             dict(rows[0], remarks=""),            # empty: null
             {k: v for k, v in rows[0].items() if k != "obstime"}]
    server.answers["/api/get-obs"] = W.Answer([{"ADES_DF": src + cases}])
    cache = tmp_path / "cache"
    got = cq("observations", "2023 MQ5", cache=cache)
    out = ok(got)
    engine_rows = len(src)
    assert len(out) == engine_rows + len(cases)
    for r, s in zip(out, src):
        assert r["stn"] == (s["stn"][:3] + "\0" * 4)[:4]
        assert r["obs_time"] == s["obstime"]
        assert r["perm_id"] == (s.get("permid") or None) and r["prov_id"] == (s.get("provid") or None)
        assert r["ra"] == float(s["ra"]) and r["dec"] == float(s["dec"])
        assert r["mode"] == (s.get("mode") or None)
    ra_text, no_nstars, float_nstars, int_nstars, long_stn, empty_remarks, no_time = out[engine_rows:]
    assert ra_text["ra"] is None
    assert no_nstars["n_stars"] == -1 and float_nstars["n_stars"] == -1 and int_nstars["n_stars"] == 17
    assert long_stn["stn"] == "F51\0"
    assert empty_remarks["remarks"] is None
    assert no_time["obs_time"] == ""
    # The cache answers a repeat without a request.
    server.answers.clear()
    server.log.clear()
    assert cq("observations", "2023 MQ5", cache=cache) == got
    assert server.log == []


def test_observations_none_and_failure(cq, server):
    server.answers["/api/get-obs"] = W.Answer([{"error": "unknown object"}])
    got = cq("observations", "99942")
    assert (got["status"], got["error"]) == (-2, "MPC query failed: API error: 99942: unknown object")
    assert got["null"] and got["rows"] == []


# ---- refusals through the library ----------------------------------------------------

def names(*items):
    return (C.c_char_p * len(items))(*items)


def test_refusal_table(lib):
    P = C.c_void_p
    times = (C.c_double * 1)(51544.5)
    eph = T.TarselEphemerisResult()
    batch = T.TarselOrbitBatch()
    pos, vel = (C.c_double * 3)(), (C.c_double * 3)()
    rows, count = C.c_void_p(), C.c_size_t()
    good = names(b"433", b"99942", b"1")
    null2 = names(b"433", b"99942", None)
    bad2 = names(b"433", b"99942", b"A\xff")
    utf = "invalid utf-8 sequence of 1 bytes from index 1"
    H = lambda ids, n, code=b"500", t=times, cache=None, out=eph: lib.tarsel_query_horizons(  # noqa: E731
        C.cast(ids, P) if ids else None, n, code, C.cast(t, P) if t else None, 1, cache,
        C.byref(out) if out is not None else None)
    V = lambda cmd, cache=None, p=pos, v=vel: lib.tarsel_query_horizons_vectors(  # noqa: E731
        cmd, cache, C.cast(p, P) if p else None, C.cast(v, P) if v else None, 60000.5)
    S = lambda ids, n, cache=None, out=batch: lib.tarsel_query_sbdb(  # noqa: E731
        C.cast(ids, P) if ids else None, n, cache, C.byref(out) if out is not None else None)

    def D(f):
        return lambda ids, n, cache=None, out=True, cnt=True: getattr(lib, f)(
            C.cast(ids, P) if ids else None, n, cache, C.byref(rows) if out else None,
            C.byref(count) if cnt else None)
    O, R = D("tarsel_query_observations"), D("tarsel_query_radar")
    cases = [
        ("horizons null ids", lambda: H(None, 1), "null pointer argument"),
        ("horizons null code", lambda: H(good, 1, code=None), "null pointer argument"),
        ("horizons null times", lambda: H(good, 1, t=None), "null pointer argument"),
        ("horizons null out", lambda: H(good, 1, out=None), "null pointer argument"),
        ("horizons n 0", lambda: H(good, 0), "at least one object_id is required"),
        ("horizons null entry", lambda: H(null2, 3), "null object_id at index 2"),
        ("horizons bad entry", lambda: H(bad2, 3), "invalid UTF-8 in object_id[2]: " + utf),
        ("horizons bad code", lambda: H(good, 1, code=b"5\xff0"), "invalid UTF-8 in obs_code: " + utf),
        ("horizons bad cache", lambda: H(good, 1, cache=b"/\xff"), "invalid UTF-8 in cache_dir: " + utf),
        ("horizons entry before code", lambda: H(bad2, 3, code=b"\xff"), "invalid UTF-8 in object_id[2]: " + utf),
        ("vectors null command", lambda: V(None), "null pointer argument"),
        ("vectors null position", lambda: V(b"433", p=None), "null pointer argument"),
        ("vectors null velocity", lambda: V(b"433", v=None), "null pointer argument"),
        ("vectors bad command", lambda: V(b"4\xff"), "invalid UTF-8 in command: " + utf),
        ("vectors bad cache", lambda: V(b"433", cache=b"/\xff"), "invalid UTF-8 in cache_dir: " + utf),
        ("sbdb null ids", lambda: S(None, 1), "null pointer argument"),
        ("sbdb null out", lambda: S(good, 1, out=None), "null pointer argument"),
        ("sbdb n 0", lambda: S(good, 0), "at least one object_id is required"),
        ("sbdb null entry", lambda: S(null2, 3), "null object_id at index 2"),
        ("sbdb bad entry", lambda: S(bad2, 3), "invalid UTF-8 in object_id[2]: " + utf),
        ("sbdb bad cache", lambda: S(good, 1, cache=b"/\xff"), "invalid UTF-8 in cache_dir: " + utf),
    ]
    for name, call in [("observations", O), ("radar", R)]:
        cases += [
            (name + " null ids", lambda c=call: c(None, 1), "null pointer argument"),
            (name + " null out", lambda c=call: c(good, 1, out=False), "null pointer argument"),
            (name + " null count", lambda c=call: c(good, 1, cnt=False), "null pointer argument"),
            (name + " n 0", lambda c=call: c(good, 0), "at least one designation is required"),
            (name + " null entry", lambda c=call: c(null2, 3), "null designation at index 2"),
            (name + " bad entry", lambda c=call: c(bad2, 3), "invalid UTF-8 in designation[2]: " + utf),
            (name + " bad cache", lambda c=call: c(good, 1, cache=b"/\xff"), "invalid UTF-8 in cache_dir: " + utf),
        ]
    for name, call, message in cases:
        rows.value, count.value = 0x1234, 7
        pos[0] = -9.0
        assert call() == -1, name
        assert T.last_error(lib) == message, name
        assert pos[0] == -9.0 and not eph.entries and not batch.orbits, name
        if name.endswith(("null entry", "bad entry", "bad cache")) and name.split()[0] in ("observations", "radar"):
            # Past the first checks the outputs are reset.
            assert rows.value is None and count.value == 0, name


def test_ades_refusal_table(lib):
    rows = C.POINTER(T.TarselObservation)()
    radar = C.POINTER(T.TarselRadarObservation)()
    n, nr = C.c_size_t(), C.c_size_t()
    assert lib.tarsel_read_ades(None, C.byref(rows), C.byref(n), C.byref(radar), C.byref(nr)) == -1
    assert T.last_error(lib) == "null pointer argument"
    assert lib.tarsel_observations_from_array(None, 1, None, C.byref(n)) == -1
    assert T.last_error(lib) == "null output pointer"
    assert lib.tarsel_radar_observations_from_array(None, 1, C.byref(radar), C.byref(n)) == -1
    assert T.last_error(lib) == "null input pointer with num > 0"
