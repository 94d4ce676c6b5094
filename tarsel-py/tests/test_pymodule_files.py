"""The orbit, ephemeris, event and residual file functions: orbit files read
back bit for bit and equal, byte for byte, what the C writers make of the
same records; result files read by Python's csv and json give the
dictionary's values; the argument and dictionary refusals in their order;
an interrupted write keeps the old file; the lock is released while a file
is written; the memory the read columns take and give back."""
import csv
import ctypes as C
import json
import math
import os
import pathlib
import struct
import sys
import threading
import time
import types

import numpy as np
import pytest

from pymodule_support import import_module, import_seam, in_threads, run_python
import tarsel_ctypes as T  # noqa: E402  (found through pymodule_support)

FORMATS = ["csv", "json", "parquet"]


@pytest.fixture(scope="module")
def m(build_dir):
    return import_module(build_dir)


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.uint64).tolist()


def orbit_dict(n=9, rich=True):
    """Cartesian orbits (the files keep their elements unconverted, so they
    read back to the same bits) over every origin kind, with a covariance on
    every other row; `rich` adds what the CSV and Parquet files hold and the
    JSON file does not."""
    rng = np.random.default_rng(2048)
    origins = np.array([10, 0, 399, 301, 5, 2000433, 10, 199, 9][:n], dtype=np.int32)
    d = {
        "orbit_ids": [f"orbit {k}, \"quoted\" \u2604" for k in range(n)],
        "object_ids": [None if k % 3 == 0 else f"obj{k}" for k in range(n)],
        "epoch_mjd_tdb": 60000.0 + rng.random(n) * 1000.0,
        "elements": rng.normal(size=(n, 6)),
        "covariance": np.zeros((n, 6, 6)),
        "has_covariance": np.array([k % 2 for k in range(n)], dtype=np.uint8),
        "representation": ["cartesian"] * n,
        "frame": ["icrf" if k % 2 else "ecliptic_j2000" for k in range(n)],
        "origin": origins,
        "a1": rng.normal(size=n) * 1e-9, "a2": rng.normal(size=n) * 1e-10, "a3": np.zeros(n),
        "ng_alpha": np.full(n, 0.1112620426), "ng_r0": np.full(n, 2.808), "ng_m": np.full(n, 2.15),
        "ng_n": np.full(n, 5.093), "ng_k": np.full(n, 4.6142),
    }
    for k in range(1, n, 2):
        a = rng.normal(size=(6, 6))
        d["covariance"][k] = a @ a.T * 1e-12
    if rich:
        d.update({
            "non_grav_dt": np.array([np.nan if k % 2 else 10.0 + k for k in range(n)]),
            "non_grav_dt_variance": np.array([np.nan if k % 2 else 0.25 for k in range(n)]),
            "has_srp": np.array([k % 2 for k in range(n)], dtype=np.uint8),
            "srp_amrat": np.array([0.01 * k if k % 2 else np.nan for k in range(n)]),
            "srp_cr": np.array([1.3 if k % 2 else np.nan for k in range(n)]),
            "srp_amrat_variance": np.array([1e-6 if k % 4 == 1 else np.nan for k in range(n)]),
            "phot_h": np.array([np.nan if k % 3 == 2 else 15.0 + k for k in range(n)]),
            "phot_slope1": np.array([0.0 if k % 3 == 2 else 0.15 for k in range(n)]),
            "phot_slope2": np.array([0.0 if k % 3 != 1 else 0.3 for k in range(n)]),
            "phot_system": [None if k % 3 == 2 else ["HG", "HG1G2", "HG12"][k % 3] for k in range(n)],
        })
    return d


def assert_same_orbits(got, want, keys):
    for key in keys:
        g, w = got[key], want[key]
        if isinstance(w, np.ndarray):
            assert g.dtype == w.dtype and g.shape == w.shape, key
            if w.dtype == np.float64:
                # Bit for bit, NaN where NaN.
                assert bits(g) == bits(w), key
            else:
                assert g.tolist() == w.tolist(), key
        else:
            assert g == w, key


BASE_KEYS = ["orbit_ids", "object_ids", "epoch_mjd_tdb", "elements", "covariance", "has_covariance",
             "representation", "frame", "origin", "a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"]
RICH_KEYS = ["non_grav_dt", "non_grav_dt_variance", "has_srp", "srp_amrat", "srp_cr", "srp_amrat_variance",
             "phot_h", "phot_slope1", "phot_slope2", "phot_system"]
ALL_KEYS = BASE_KEYS[:9] + ["a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"] + RICH_KEYS[:6] + \
    ["phot_h", "phot_slope1", "phot_slope2", "phot_system", "has_phot_covariance", "phot_covariance"]


@pytest.mark.parametrize("fmt", FORMATS)
def test_orbits_read_back_bit_for_bit(m, tmp_path, fmt):
    rich = fmt != "json"  # the JSON file holds the state, its covariance and the Marsden terms only
    d = orbit_dict(rich=rich)
    path = str(tmp_path / f"orbits.{fmt}")
    assert getattr(m, f"_write_orbits_{fmt}")(path, d) is None
    back = getattr(m, f"_read_orbits_{fmt}")(path)
    assert list(back) == ALL_KEYS
    assert_same_orbits(back, d, BASE_KEYS + (RICH_KEYS if rich else []))
    # Absent values are written as the dictionary's own markers.
    if not rich:
        assert np.isnan(back["phot_h"]).all() and back["phot_system"] == [None] * len(d["orbit_ids"])
    assert back["has_phot_covariance"].dtype == np.bool_ and not back["has_phot_covariance"].any()
    # What a reader returns every orbit writer takes unchanged.
    for other in FORMATS:
        if other == "json" and rich:
            continue
        getattr(m, f"_write_orbits_{other}")(str(tmp_path / f"again.{other}"), back)


def c_rewrite(lib, fmt, source, target):
    batch = T.TarselOrbitBatch()
    assert getattr(lib, f"tarsel_orbits_read_{fmt}")(str(source).encode(), C.byref(batch)) == 0, T.last_error(lib)
    try:
        assert getattr(lib, f"tarsel_orbits_write_{fmt}")(str(target).encode(), C.byref(batch)) == 0, \
            T.last_error(lib)
    finally:
        lib.tarsel_orbits_batch_free(C.byref(batch))


@pytest.mark.parametrize("fmt", FORMATS)
def test_orbit_files_equal_the_c_writers_files(m, lib, tmp_path, fmt):
    d = orbit_dict(rich=fmt != "json")
    ours = tmp_path / f"ours.{fmt}"
    getattr(m, f"_write_orbits_{fmt}")(str(ours), d)
    # The C library reads our file into records and writes those records: the
    # same bytes, so the module handed the writer exactly those records.
    theirs = tmp_path / f"theirs.{fmt}"
    c_rewrite(lib, fmt, ours, theirs)
    assert ours.read_bytes() == theirs.read_bytes()


def test_pythons_json_reads_the_orbit_values(m, tmp_path):
    d = orbit_dict(rich=False)
    path = tmp_path / "orbits.json"
    m._write_orbits_json(str(path), d)
    rows = json.loads(path.read_text())
    assert [r["orbit_id"] for r in rows] == d["orbit_ids"]
    assert [r["object_id"] for r in rows] == d["object_ids"]
    assert bits([r["epoch_mjd_tdb"] for r in rows]) == bits(d["epoch_mjd_tdb"])
    assert bits([r["elements"] for r in rows]) == bits(d["elements"])
    assert [r["origin"] for r in rows] == d["origin"].tolist()


def test_pythons_csv_reads_the_orbit_values(m, tmp_path):
    d = orbit_dict()
    path = tmp_path / "orbits.csv"
    m._write_orbits_csv(str(path), d)
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    assert [r["orbit_id"] for r in rows] == d["orbit_ids"]
    assert [r["object_id"] for r in rows] == [o or "" for o in d["object_ids"]]
    for k, name in enumerate(["x", "y", "z", "vx", "vy", "vz"]):
        assert bits([float(r[name]) for r in rows]) == bits(d["elements"][:, k])
    assert bits([float(r["t"]) for r in rows]) == bits(d["epoch_mjd_tdb"])


def test_an_empty_batch_round_trips(m, tmp_path):
    d = {"orbit_ids": [], "object_ids": [], "epoch_mjd_tdb": np.zeros(0), "elements": np.zeros((0, 6)),
         "representation": [], "frame": [], "origin": np.zeros(0, dtype=np.int32)}
    for fmt in FORMATS:
        path = str(tmp_path / f"empty.{fmt}")
        getattr(m, f"_write_orbits_{fmt}")(path, d)
        back = getattr(m, f"_read_orbits_{fmt}")(path)
        assert back["orbit_ids"] == [] and back["elements"].shape == (0, 6)
        assert back["covariance"].shape == (0, 6, 6) and back["phot_covariance"].shape == (0, 3, 3)


def test_names_are_read_in_any_case_and_written_canonically(m, tmp_path):
    d = orbit_dict(n=4)
    d["representation"] = ["CARTESIAN", "Cartesian", "cartesian", "cArTeSiAn"]
    d["frame"] = ["ICRF", "Ecliptic", "ECLIPTICJ2000", "itrf_93"]
    d["phot_system"] = ["hg", "hg1g2", "Hg12", None]
    d["phot_h"] = np.array([10.0, 11.0, 12.0, 13.0])
    path = str(tmp_path / "o.parquet")
    m._write_orbits_parquet(path, d)
    back = m._read_orbits_parquet(path)
    assert back["representation"] == ["cartesian"] * 4
    assert back["frame"] == ["icrf", "ecliptic_j2000", "ecliptic_j2000", "itrf93"]
    assert back["phot_system"] == ["HG", "HG1G2", "HG12", None]


class FreshTexts:
    """A sequence that is not a list or tuple, each of whose items is a new
    str made when it is asked for (its case swapped) and dropped by the
    reader before the next: the next one, of the same size, takes its
    address."""

    def __init__(self, texts):
        self.texts = texts

    def __len__(self):
        return len(self.texts)

    def __getitem__(self, i):
        item = self.texts[i]
        return item.swapcase() if isinstance(item, str) else item


@pytest.mark.parametrize("make", [list, tuple, FreshTexts], ids=["list", "tuple", "fresh items"])
def test_frames_in_runs_of_repeated_and_equal_names(m, tmp_path, make):
    # Runs of one repeated object, of distinct objects with equal text, and
    # names changing every row; each row is written with its own frame.
    icrf, ecliptic = "ICRF", "ecliptic"
    names = [icrf, icrf, icrf, "".join(["IC", "RF"]), ecliptic, icrf, ecliptic, ecliptic, "itrf93"]
    d = orbit_dict(n=9)
    d["frame"] = make(names)
    path = str(tmp_path / "o.parquet")
    m._write_orbits_parquet(path, d)
    back = m._read_orbits_parquet(path)
    assert back["frame"] == ["icrf"] * 4 + ["ecliptic_j2000", "icrf", "ecliptic_j2000", "ecliptic_j2000", "itrf93"]
    # A refused item is named wherever its run stands.
    d["frame"] = make(names[:5] + [7] + names[6:])
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'str'"):
        m._write_orbits_parquet(path, d)


def test_optional_values_that_mean_absent(m, tmp_path):
    d = orbit_dict(n=4)
    d["non_grav_dt"] = np.array([np.inf, 0.0, -3.0, 7.0])
    d["non_grav_dt_variance"] = np.array([0.0, -1.0, np.inf, 2.0])
    d["has_srp"] = np.array([0, 0, 0, 0], dtype=np.uint8)
    d["phot_h"] = np.array([np.nan, 12.0, 12.0, 12.0])
    d["phot_system"] = ["bogus", "HG", "HG", "HG"]  # unknown name but no H: no photometry, no error
    path = str(tmp_path / "o.csv")
    m._write_orbits_csv(path, d)
    back = m._read_orbits_csv(path)
    assert bits(back["non_grav_dt"]) == bits([np.nan, 0.0, -3.0, 7.0])
    assert bits(back["non_grav_dt_variance"]) == bits([np.nan, np.nan, np.nan, 2.0])
    assert back["has_srp"].tolist() == [0, 0, 0, 0] and np.isnan(back["srp_amrat"]).all()
    assert back["phot_system"] == [None, "HG", "HG", "HG"]
    # Radiation pressure flagged without its ratio is kept with a NaN ratio,
    # which the writer then refuses, naming it.
    d["has_srp"] = np.array([1, 0, 0, 0], dtype=np.uint8)
    del d["srp_amrat"]
    with pytest.raises(RuntimeError, match="srp_amrat"):
        m._write_orbits_csv(path, d)


def ephemeris_dict():
    n = 4
    return {"orbit_ids": ["a", "a", "b", "c"], "obs_codes": ["500", "F51", "I41", "X05"],
            "epoch_mjd_tdb": np.array([60000.0, 60000.5, 60001.25, 60002.125]),
            "ra_deg": np.array([10.0, 200.5, 359.999, 0.1]), "dec_deg": np.array([-5.0, 30.25, -89.5, 0.0]),
            "vrho_au_day": np.array([0.01, -0.02, 0.0, 1e-9]),
            "mag": np.array([20.5, np.nan, 18.25, 22.0]), "sky_rate": np.linspace(0.1, 0.4, n)}


def events_dict():
    return {"orbit_ids": ["a", "b", "c"], "event_types": ["close_approach", "impact", "periapsis"],
            "bodies": ["ignored", "Solar System Barycenter", "not a body"],
            "body_naif_ids": np.array([399, 0, 0], dtype=np.int32),
            "epochs": np.array([60000.0, 60100.5, 60200.25]), "object_ids": ["A", "B", "C"],
            "distance_au": np.array([0.01, 1e-5, 1.5])}


def residuals_dict():
    return {"ra_residuals_arcsec": np.array([0.1, -0.2, 0.3]), "dec_residuals_arcsec": np.array([0.5, np.nan, np.nan]),
            "selected": np.array([1, 0, 2], dtype=np.uint8), "obs_ids": ["o1", None, "o3"],
            "object_ids": ["X", "", None], "obs_codes": ["500", "F51", "253"],
            "rejection_reasons": ["sigma_clip", "Sigma_Clip", "no such reason"],
            "radar_kinds": ["delay", "", "DOPPLER"], "dofs": [2, 1, 2], "radar_dofs": [1, 0, 1],
            "radar_residuals": np.array([1e-6, 0.0, 0.5]), "radar_variances": np.array([np.inf, 0.0, 0.0]),
            "epochs": np.array([60000.0, 60001.0, 60002.0])}


def read_rows(path, fmt):
    if fmt == "json":
        return json.loads(pathlib.Path(path).read_text())
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def number(v):
    if v is None or v == "":
        return math.nan
    return float(v)


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_ephemeris_rows_read_by_python(m, tmp_path, fmt):
    d = ephemeris_dict()
    path = str(tmp_path / f"e.{fmt}")
    m.__dict__[f"_write_ephemeris_{fmt}"](path, d)
    rows = read_rows(path, fmt)
    assert [r["orbit_id"] for r in rows] == d["orbit_ids"]
    assert [r["obs_code"] for r in rows] == d["obs_codes"]
    for key, column in (("epoch_mjd_tdb", "epoch_mjd_tdb"), ("ra_deg", "ra_deg"), ("dec_deg", "dec_deg"),
                        ("vrho_au_day", "vrho_au_day"), ("mag", "mag"), ("sky_rate", "sky_rate_deg_day")):
        assert bits([number(r[column]) for r in rows]) == bits(d[key]), key
    # Absent range columns are 0.0, other absent columns NaN.
    assert [number(r["rho_au"]) for r in rows] == [0.0] * 4
    assert all(math.isnan(number(r["light_time_days"])) for r in rows)


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_event_rows_read_by_python(m, tmp_path, fmt):
    d = events_dict()
    path = str(tmp_path / f"ev.{fmt}")
    m.__dict__[f"_write_events_{fmt}"](path, d)
    rows = read_rows(path, fmt)
    assert [r["orbit_id"] for r in rows] == d["orbit_ids"]
    assert [r["event_type"] for r in rows] == d["event_types"]
    # The id wins over the name; id 0 takes the name, which may parse to
    # nothing (no body, no error).
    assert rows[0]["body"] == "Earth" and int(rows[0]["body_naif_id"]) == 399
    assert int(rows[1]["body_naif_id"]) == 0
    assert rows[2]["body"] in ("", None)
    assert bits([number(r["epoch_mjd_tdb"]) for r in rows]) == bits(d["epochs"])
    assert bits([number(r["distance_au"]) for r in rows]) == bits(d["distance_au"])
    assert all(math.isnan(number(r["distance_km"])) for r in rows)


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_residual_rows_read_by_python(m, tmp_path, fmt):
    d = residuals_dict()
    path = str(tmp_path / f"r.{fmt}")
    m.__dict__[f"_write_residuals_{fmt}"](path, d)
    rows = read_rows(path, fmt)
    assert len(rows) == 3  # the length of the RA column
    assert bits([number(r["ra_residual_arcsec"]) for r in rows]) == bits(d["ra_residuals_arcsec"])
    assert bits([number(r["dec_residual_arcsec"]) for r in rows]) == bits([0.5, np.nan, np.nan])
    assert [str(r["selected"]).lower() in ("true", "1") for r in rows] == [True, False, True]
    assert [int(r["dof"]) for r in rows] == [2, 1, 2]
    # Reasons match exactly, letter case included; anything else is no status.
    assert [r["rejection_reason"] for r in rows] == ["sigma_clip", "not_evaluated", "not_evaluated"]
    assert [str(r["has_radar"]).lower() in ("true", "1") for r in rows] == [True, False, True]
    assert [r["radar_kind"] for r in rows] == ["delay", "", "doppler"]
    assert [int(r["radar_dof"]) for r in rows] == [1, 0, 1]
    assert [r["obs_id"] for r in rows] == ["o1", "", "o3"]
    assert [r["object_id"] for r in rows] == ["X", "", ""]
    assert math.isnan(number(rows[0]["radar_variance"])) and number(rows[2]["radar_variance"]) == 0.0


def csv_cell_form(cell, parquet_value):
    """A CSV cell in the Parquet checker's normal form, by the kind the
    Parquet reader reports for that column."""
    if parquet_value is None:
        return None if cell == "" else cell
    tag = parquet_value[:2]
    if tag == "f:":
        return "f:" + struct.pack(">d", float(cell)).hex()
    if tag == "i:":
        return "i:" + str(int(cell))
    if tag == "b:":
        return "b:1" if cell == "true" else "b:0"
    return "x:" + cell.encode().hex()


@pytest.mark.parametrize("kind, make", [("ephemeris", ephemeris_dict), ("events", events_dict),
                                        ("residuals", residuals_dict), ("orbits", orbit_dict)])
def test_hyparquet_reads_what_python_reads_from_the_csv(m, parquet_checker, tmp_path, kind, make):
    d = make()
    csv_path, parquet_path = tmp_path / f"{kind}.csv", tmp_path / f"{kind}.parquet"
    m.__dict__[f"_write_{kind}_csv"](str(csv_path), d)
    m.__dict__[f"_write_{kind}_parquet"](str(parquet_path), d)
    with open(csv_path, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    seen = parquet_checker.seen(parquet_path)
    assert seen["rows"] == len(rows) > 0
    common = [name for name in rows[0] if name in seen["hyparquet"]]
    # The orbit files name their columns alike in both formats except where
    # the CSV splits a matrix; the result files share every name.
    assert len(common) >= (10 if kind == "orbits" else len(rows[0]) - 2), (common, list(rows[0]))
    for name in common:
        values = seen["hyparquet"][name]["values"]
        sample = next((v for v in values if v is not None), None)
        assert [csv_cell_form(r[name], sample if v is not None else None) for r, v in zip(rows, values)] == values, \
            name


WRITERS = [(f"_write_{kind}_{fmt}", make) for kind, make in
           (("orbits", orbit_dict), ("ephemeris", ephemeris_dict), ("events", events_dict),
            ("residuals", residuals_dict)) for fmt in FORMATS]
DICT_NAMES = {"orbits": "batch", "ephemeris": "entries", "events": "events", "residuals": "residuals"}


class SubDict(dict):
    pass


@pytest.mark.parametrize("name, make", WRITERS)
def test_argument_refusals(m, tmp_path, name, make):
    fn = getattr(m, name)
    dict_name = DICT_NAMES[name.split("_")[2]]
    target = tmp_path / "out"
    for bad_path in (str(target).encode(), target):
        with pytest.raises(TypeError, match="argument 'path'"):
            fn(bad_path, make())
    with pytest.raises(TypeError, match=f"argument '{dict_name}'"):
        fn(str(target), types.MappingProxyType(make()))
    # Both bad: the path is named.
    with pytest.raises(TypeError, match="argument 'path'"):
        fn(target, [])
    # A NUL in the path: the wrapper's error, no file.
    with pytest.raises(RuntimeError) as info:
        fn(str(target) + "\0x", make())
    assert str(info.value) == "path contains a NUL byte (code -1)"
    assert not os.path.exists(target)
    # A NUL in the path and a malformed dictionary: the dictionary's error.
    with pytest.raises(ValueError, match="missing"):
        fn(str(target) + "\0x", {})
    # A missing directory: the export's status, and the path it could not
    # create.
    with pytest.raises(RuntimeError, match=r"\(code -2\)$") as info:
        fn(str(tmp_path / "nowhere" / "out"), make())
    assert str(tmp_path / "nowhere" / "out") in str(info.value)
    # A dict subclass is a dict; keywords work.
    assert fn(path=str(target), **{dict_name: SubDict(make())}) is None
    assert target.exists()


@pytest.mark.parametrize("fmt", FORMATS)
def test_reader_refusals(m, tmp_path, fmt):
    fn = getattr(m, f"_read_orbits_{fmt}")
    with pytest.raises(TypeError, match="argument 'path'"):
        fn(pathlib.Path(tmp_path / "x"))
    with pytest.raises(RuntimeError) as info:
        fn("a\0b")
    assert str(info.value) == "path contains a NUL byte (code -1)"
    with pytest.raises(RuntimeError, match=r"\(code -2\)$") as info:
        fn(str(tmp_path / f"missing.{fmt}"))
    assert str(tmp_path / f"missing.{fmt}") in str(info.value)  # which file could not be opened
    with pytest.raises(TypeError, match="missing required argument 'path'"):
        fn()


@pytest.mark.parametrize("name, make", WRITERS)
def test_a_fifo_is_written_in_place_only_while_something_reads_it(m, tmp_path, name, make):
    fn = getattr(m, name)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # Nothing reads: refused at once, naming the FIFO, which stays as it was.
    # Should the writer wait for a reader after all, one comes after a while
    # so that the test fails instead of hanging.
    rescue = threading.Timer(30, lambda: open(fifo, "rb").read())
    rescue.start()
    try:
        with pytest.raises(RuntimeError, match=r"\(code -2\)$") as info:
            fn(str(fifo), make())
    finally:
        rescue.cancel()
    assert str(fifo) in str(info.value) and "FIFO" in str(info.value)
    assert fifo.is_fifo() and [p.name for p in tmp_path.iterdir()] == ["pipe"]
    # Something reads (its end is open before the write starts): the file
    # goes through the FIFO.
    reading = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    errors, got = [], []

    def write():
        try:
            fn(str(fifo), make())
        except Exception as e:  # noqa: BLE001  (reported below)
            errors.append(e)

    writer = threading.Thread(target=write)
    writer.start()
    try:
        while True:
            done = not writer.is_alive()  # before the read: then nothing more can come
            try:
                chunk = os.read(reading, 1 << 16)
            except BlockingIOError:
                chunk = None
            if chunk:
                got.append(chunk)
            elif done:
                break
            else:
                time.sleep(0.005)
    finally:
        writer.join()
        os.close(reading)
    assert not errors and len(b"".join(got)) > 0 and fifo.is_fifo()


def without(d, key):
    d = dict(d)
    del d[key]
    return d


def replaced(d, **kw):
    d = dict(d)
    d.update(kw)
    return d


BASE = orbit_dict(n=3, rich=True)


@pytest.mark.parametrize("d, error, text", [
    (without(BASE, "orbit_ids"), ValueError, "missing 'orbit_ids' key"),
    (without(BASE, "object_ids"), ValueError, "missing 'object_ids' key"),
    (without(BASE, "epoch_mjd_tdb"), ValueError, "missing 'epoch_mjd_tdb' key"),
    (without(BASE, "elements"), ValueError, "missing 'elements' key"),
    (without(BASE, "representation"), ValueError, "missing 'representation' key"),
    (without(BASE, "frame"), ValueError, "missing 'frame' key"),
    (without(BASE, "origin"), ValueError, "missing 'origin' key"),
    (replaced(BASE, object_ids=["a"]), ValueError, "orbit_ids / object_ids length mismatch"),
    (replaced(BASE, phot_system=["HG"]), ValueError, "'phot_system' length 1 != n 3"),
    (replaced(BASE, a1=np.zeros(2)), ValueError, "'a1' length 2 != orbit count 3"),
    (replaced(BASE, srp_cr=np.zeros(4)), ValueError, "'srp_cr' length 4 != n 3"),
    (replaced(BASE, has_srp=np.zeros(2, dtype=np.uint8)), ValueError, "'has_srp' length 2 != orbit count 3"),
    (replaced(BASE, representation=["cartesian", "Galactic", "x"]), ValueError, "unknown representation 'galactic'"),
    (replaced(BASE, frame=["icrf", "GALACTIC", "icrf"]), ValueError, "unknown frame 'galactic'"),
    (replaced(BASE, phot_system=["hx", "HG", "HG"], phot_h=np.array([1.0, 2.0, 3.0])), ValueError,
     "unknown phase function 'HX' (expected HG, HG1G2 or HG12)"),
    (replaced(BASE, origin=np.array([10, 12345, 10], dtype=np.int32)), ValueError,
     "unknown NAIF id for origin: 12345"),
    (replaced(BASE, has_covariance=np.ones(3, dtype=bool)), TypeError, "has_covariance"),
    (replaced(BASE, has_phot_covariance=np.ones(3, dtype=np.uint8), phot_covariance=np.zeros((3, 3, 3))), TypeError,
     "has_phot_covariance"),
    (replaced(BASE, covariance=None), TypeError, "covariance"),
    (replaced(BASE, orbit_ids="abc"), TypeError, "orbit_ids"),
    (replaced(BASE, epoch_mjd_tdb=[1.0, 2.0, 3.0]), TypeError, "epoch_mjd_tdb"),
    (replaced(BASE, elements=np.zeros((3, 6), dtype=np.float32)), TypeError, "elements"),
    # Columns read per row must reach the last orbit, and no further is read.
    (replaced(BASE, epoch_mjd_tdb=np.zeros(2)), ValueError, "'epoch_mjd_tdb' has 2 rows"),
    (replaced(BASE, elements=np.zeros((3, 5))), ValueError, "'elements' needs at least 6 columns"),
    (replaced(BASE, covariance=np.zeros((3, 5, 5))), ValueError, "'covariance'"),
    (replaced(BASE, frame=["icrf"]), ValueError, "'frame' has 1 rows"),
])
def test_orbit_dictionary_refusals(m, tmp_path, d, error, text):
    path = tmp_path / "o.csv"
    with pytest.raises(error) as info:
        m._write_orbits_csv(str(path), d)
    assert type(info.value) is error and text in str(info.value)
    assert not path.exists()


def zero_h(d, row=1):
    h = d["phot_h"].copy()
    h[row] = 0.0
    return replaced(d, phot_h=h)


def asymmetric_phot_covariance(d, row=0):
    has = np.zeros(len(d["orbit_ids"]), dtype=bool)
    has[row] = True
    cov = np.zeros((len(has), 3, 3))
    cov[row] = np.eye(3)
    cov[row, 0, 1] = 0.5
    return replaced(d, has_phot_covariance=has, phot_covariance=cov)


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("d, suffix, error, text", [
    # An orbit the engine's conversion refuses: its own error, no file.
    (zero_h(BASE), "", RuntimeError, "photometry was attached with h_mag = 0.0"),
    (asymmetric_phot_covariance(BASE), "", RuntimeError, "photometric covariance is not symmetric: [0][1] = 0.5"),
    # Every row of the dictionary is read first: a later row's error wins.
    (replaced(zero_h(BASE), frame=["icrf", "icrf", "galactic"]), "", ValueError, "unknown frame 'galactic'"),
    (replaced(asymmetric_phot_covariance(BASE), origin=np.array([10, 10, 12345], dtype=np.int32)), "",
     ValueError, "unknown NAIF id for origin: 12345"),
    # The path is checked before the refused orbit is reported.
    (zero_h(BASE), "\0x", RuntimeError, "path contains a NUL byte (code -1)"),
])
def test_an_orbit_the_conversion_refuses(m, tmp_path, fmt, d, suffix, error, text):
    path = tmp_path / f"o.{fmt}"
    with pytest.raises(error) as info:
        getattr(m, f"_write_orbits_{fmt}")(str(path) + suffix, d)
    assert type(info.value) is error and text in str(info.value)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fmt", FORMATS)
def test_ids_with_a_nul_are_written_empty(m, tmp_path, fmt):
    # The engine reads ids as C strings: one with an interior NUL is written
    # as the empty string rather than cut short at the NUL.
    d = orbit_dict(n=3, rich=fmt != "json")
    with_nul = replaced(d, orbit_ids=["a\0b", "c", "d"], object_ids=[None, "e\0", "f"])
    empty = replaced(d, orbit_ids=["", "c", "d"], object_ids=[None, "", "f"])
    getattr(m, f"_write_orbits_{fmt}")(str(tmp_path / f"nul.{fmt}"), with_nul)
    getattr(m, f"_write_orbits_{fmt}")(str(tmp_path / f"empty.{fmt}"), empty)
    assert (tmp_path / f"nul.{fmt}").read_bytes() == (tmp_path / f"empty.{fmt}").read_bytes()
    back = getattr(m, f"_read_orbits_{fmt}")(str(tmp_path / f"nul.{fmt}"))
    assert back["orbit_ids"][1:] == ["c", "d"] and back["object_ids"][2] == "f"


@pytest.mark.parametrize("name, d, error, text", [
    ("_write_events_csv", without(events_dict(), "epochs"), ValueError, "missing 'epochs'"),
    ("_write_events_csv", without(events_dict(), "bodies"), ValueError, "missing 'bodies'"),
    ("_write_events_csv", replaced(events_dict(), orbit_ids="a"), TypeError, "orbit_ids"),
    ("_write_events_csv", replaced(events_dict(), epochs=np.zeros(2)), ValueError, "'epochs' has 2 rows"),
    ("_write_events_csv", replaced(events_dict(), distance_km=np.zeros(2)), ValueError,
     "'distance_km' length 2 != n 3"),
    ("_write_ephemeris_csv", without(ephemeris_dict(), "ra_deg"), ValueError, "missing 'ra_deg'"),
    ("_write_ephemeris_csv", replaced(ephemeris_dict(), mag=np.zeros(2)), ValueError, "'mag' length 2 != n 4"),
    ("_write_ephemeris_csv", replaced(ephemeris_dict(), rho_au=np.zeros(5)), ValueError,
     "'rho_au' length 5 != orbit count 4"),
    ("_write_ephemeris_csv", replaced(ephemeris_dict(), obs_codes=["500"]), ValueError, "'obs_codes' has 1 rows"),
    ("_write_residuals_csv", without(residuals_dict(), "selected"), ValueError, "missing 'selected'"),
    # The row-count columns: without one, a writer would write an empty file
    # and report success while the other columns are full.
    *[(f"_write_{kind}_{fmt}", without(make(), key), ValueError, f"missing '{key}'")
      for kind, make, key in (("residuals", residuals_dict, "ra_residuals_arcsec"),
                              ("events", events_dict, "orbit_ids"), ("ephemeris", ephemeris_dict, "orbit_ids"))
      for fmt in FORMATS],
    ("_write_residuals_csv", replaced(residuals_dict(), selected=np.ones(3, dtype=np.int8)), TypeError, "selected"),
    ("_write_residuals_csv", replaced(residuals_dict(), dofs=[-1]), OverflowError, ""),
    ("_write_residuals_csv", replaced(residuals_dict(), dofs=[2**32]), OverflowError, ""),
    # A column one row short would leave the last row without its value.
    *[(f"_write_residuals_{fmt}", replaced(residuals_dict(), dec_residuals_arcsec=np.array([0.5, 0.25])),
       ValueError, "'dec_residuals_arcsec' length 2 != n 3") for fmt in FORMATS],
])
def test_result_dictionary_refusals(m, tmp_path, name, d, error, text):
    path = tmp_path / "out.csv"
    with pytest.raises(error) as info:
        getattr(m, name)(str(path), d)
    assert type(info.value) is error and text in str(info.value)
    assert not path.exists()


def test_a_bad_object_ids_column_of_events_is_ignored(m, tmp_path):
    path = tmp_path / "ev.json"
    m._write_events_json(str(path), replaced(events_dict(), object_ids=5))
    assert len(json.loads(path.read_text())) == 3


def test_a_write_failing_part_way_keeps_the_old_file(build_dir, tmp_path):
    target = tmp_path / "orbits.json"
    target.write_text("[]")
    proc = run_python(build_dir, f"""
        import resource, signal, sys
        import numpy as np
        import _tarsel_rs as m
        n = 20000
        d = {{"orbit_ids": [str(k) for k in range(n)], "object_ids": [None] * n,
              "epoch_mjd_tdb": np.full(n, 60000.0), "elements": np.ones((n, 6)),
              "representation": ["cartesian"] * n, "frame": ["icrf"] * n,
              "origin": np.full(n, 10, dtype=np.int32)}}
        # The writer meets the size limit as a failed write, not a signal.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
        try:
            m._write_orbits_json({str(target)!r}, d)
            print("written")
        except RuntimeError as e:
            print("failed", str(e).endswith("(code -2)"))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "failed True"
    assert target.read_text() == "[]"
    assert [p.name for p in tmp_path.iterdir()] == ["orbits.json"]


@pytest.mark.serial
def test_the_lock_is_released_while_a_file_is_written(m, tmp_path):
    n = 40000
    d = {"orbit_ids": [str(k) for k in range(n)], "object_ids": [None] * n,
         "epoch_mjd_tdb": np.full(n, 60000.0), "elements": np.ones((n, 6)), "representation": ["cartesian"] * n,
         "frame": ["icrf"] * n, "origin": np.full(n, 10, dtype=np.int32)}
    # The dictionary is converted with the lock held; the write itself runs
    # without it, so a counting thread keeps counting during most of the call.
    counts = []
    stop = threading.Event()

    def count():
        k = 0
        while not stop.is_set():
            k += 1
        counts.append(k)

    def during(fn):
        counts.clear()
        stop.clear()
        t = threading.Thread(target=count)
        t.start()
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        stop.set()
        t.join()
        return counts[0] / elapsed

    path = str(tmp_path / "big.json")
    solo = during(lambda: time.sleep(0.3))
    writing = during(lambda: m._write_orbits_json(path, d))
    # A quarter of the solo rate leaves room for the conversion under the
    # lock and for a loaded machine; a held lock gives close to nothing.
    assert writing >= 0.25 * solo, (writing, solo)


def orbits_at_scale(n, seed, rich):
    """n orbits drawn from seed, enough of them that their engine records
    (912 bytes each) take the mapped row memory from 8 MiB up. With `rich`
    every row has each optional part (a covariance, radiation pressure,
    photometry and its covariance, a non-gravitational delay), all different
    between rows; without, no row has any."""
    rng = np.random.default_rng(seed)
    d = {
        "orbit_ids": [f"s{seed} orbit {k}" for k in range(n)],
        "object_ids": [None if k % 3 == 0 else f"{seed}-{k}" for k in range(n)],
        "epoch_mjd_tdb": 60000.0 + rng.random(n) * 1000.0,
        "elements": rng.normal(size=(n, 6)),
        "representation": ["cartesian"] * n,
        "frame": ["icrf" if k % 2 else "ecliptic_j2000" for k in range(n)],
        "origin": np.full(n, 10, dtype=np.int32),
        "a1": rng.normal(size=n) * 1e-9, "a2": rng.normal(size=n) * 1e-10, "a3": rng.normal(size=n) * 1e-11,
        "ng_alpha": np.full(n, 0.1112620426), "ng_r0": np.full(n, 2.808), "ng_m": np.full(n, 2.15),
        "ng_n": np.full(n, 5.093), "ng_k": np.full(n, 4.6142),
    }
    if rich:
        a = rng.normal(size=(n, 6, 6)) * 1e-6
        b = rng.normal(size=(n, 3, 3)) * 1e-2
        d.update({
            "covariance": a @ np.transpose(a, (0, 2, 1)), "has_covariance": np.ones(n, dtype=np.uint8),
            "non_grav_dt": rng.uniform(-20.0, 20.0, n), "non_grav_dt_variance": rng.uniform(0.1, 1.0, n),
            "has_srp": np.ones(n, dtype=np.uint8), "srp_amrat": rng.uniform(1e-3, 1e-2, n),
            "srp_cr": rng.uniform(1.0, 2.0, n), "srp_amrat_variance": rng.uniform(1e-8, 1e-6, n),
            "phot_h": rng.uniform(10.0, 25.0, n), "phot_slope1": rng.uniform(0.0, 1.0, n),
            "phot_slope2": rng.uniform(0.0, 1.0, n), "phot_system": ["HG1G2"] * n,
            "has_phot_covariance": np.ones(n, dtype=np.bool_),
            "phot_covariance": b @ np.transpose(b, (0, 2, 1)) + np.eye(3) * 1e-4,
        })
    return d


def test_a_batch_written_in_a_larger_ones_memory_is_its_own(build_dir, tmp_path):
    # A fresh interpreter, so its first write of the small batch is made in
    # freshly mapped (zeroed) memory. The large batch's records are kept
    # after its write and the small batch is then made in them: a field the
    # conversion left unwritten would carry the large batch's values into the
    # second file.
    proc = run_python(build_dir, f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import _tarsel_rs as m
        from test_pymodule_files import orbits_at_scale
        small, large = orbits_at_scale(10000, 1, rich=False), orbits_at_scale(16000, 2, rich=True)
        for fmt in ("csv", "json", "parquet"):
            write = getattr(m, f"_write_orbits_{{fmt}}")
            write({str(tmp_path)!r} + f"/fresh.{{fmt}}", small)
            write({str(tmp_path)!r} + f"/large.{{fmt}}", large)
            write({str(tmp_path)!r} + f"/reused.{{fmt}}", small)
    """, timeout=300)
    assert proc.returncode == 0, proc.stderr
    m = import_module(build_dir)
    for fmt in FORMATS:
        fresh, reused = tmp_path / f"fresh.{fmt}", tmp_path / f"reused.{fmt}"
        assert fresh.read_bytes() == reused.read_bytes(), fmt
        back = getattr(m, f"_read_orbits_{fmt}")(str(reused))
        assert not back["has_covariance"].any() and not back["has_srp"].any(), fmt
        assert back["phot_system"] == [None] * 10000, fmt


def test_batches_written_at_once_on_threads_equal_those_written_in_turn(m, tmp_path):
    # Each thread converts its own batch; one of them may take the kept
    # records, the others map their own, and none sees another's rows.
    jobs = [(FORMATS[k % 3], orbits_at_scale(10000 + 1000 * k, 10 + k, rich=k % 2 == 0)) for k in range(6)]

    def write(k, stem):
        fmt, d = jobs[k]
        path = tmp_path / f"{stem}{k}.{fmt}"
        getattr(m, f"_write_orbits_{fmt}")(str(path), d)
        return path.read_bytes()

    in_turn = [write(k, "serial") for k in range(len(jobs))]
    for attempt in range(2):
        assert in_threads(lambda k: write(k, f"threads{attempt}_"), len(jobs)) == in_turn


def test_the_row_memory_keeps_the_largest_array_under_its_cap(build_dir):
    # Byte counts of arrays held together, then dropped; the kept mapping's
    # length after each group, whole 2 MiB pages. In a fresh interpreter, so
    # nothing is kept at the start.
    mib = 1 << 20
    proc = run_python(build_dir, f"""
        import json
        import _tarsel_seam as seam
        mib = 1 << 20
        print(json.dumps(seam.kept_row_bytes([[3 * mib], [20 * mib + 1], [10 * mib], [30 * mib, 40 * mib],
                                   [40 * mib, 12 * mib], [600 * mib], [512 * mib]])))
    """)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [
        0,          # below 8 MiB an array is allocated, not mapped
        22 * mib,   # rounded up to whole huge pages and kept
        22 * mib,   # the smaller array used the kept one and gave it back
        40 * mib,   # two fresh arrays: the larger is kept, the other and the old one unmapped
        40 * mib,   # one took the kept array, the other mapped its own, the larger stays
        40 * mib,   # over the cap: unmapped after use
        512 * mib,  # at the cap: kept
    ]


# ---- the read columns' kept memory --------------------------------------

KEPT_MEMORY = "tarsel_kept_result_memory"


def column_bytes(d):
    """Each column's contents as bytes (arrays) or a list (the others)."""
    return {k: v.tobytes() if isinstance(v, np.ndarray) else list(v) for k, v in d.items()}


def pooled_addresses(d):
    """The data addresses of the arrays whose memory is the module's kept
    memory."""
    return {v.ctypes.data for v in d.values()
            if isinstance(v, np.ndarray) and np.core.multiarray.get_handler_name(v) == KEPT_MEMORY}


def test_read_columns_outlive_the_reads_that_reuse_freed_memory(m, tmp_path):
    # Two files of 20,000 orbits (their float columns over the 128 KiB from
    # which memory is kept) read over and over: a dictionary still held
    # keeps its values while freed columns' memory is handed to later reads,
    # and a read into what a richer batch left behind writes every cell.
    paths = {}
    for name, seed, rich in (("a", 1, True), ("b", 2, True), ("plain", 3, False)):
        paths[name] = str(tmp_path / f"{name}.parquet")
        m._write_orbits_parquet(paths[name], orbits_at_scale(20000, seed, rich))
    held = m._read_orbits_parquet(paths["a"])
    assert all(np.core.multiarray.get_handler_name(v) == KEPT_MEMORY
               for v in held.values() if isinstance(v, np.ndarray))
    held_values = column_bytes(held)
    first = m._read_orbits_parquet(paths["b"])
    b_values, freed = column_bytes(first), pooled_addresses(first)
    del first
    again = m._read_orbits_parquet(paths["b"])
    # Freed memory was taken again, and none of the held dictionary's.
    assert len(pooled_addresses(again) & freed) >= 20
    assert not pooled_addresses(again) & pooled_addresses(held)
    assert column_bytes(again) == b_values
    freed = pooled_addresses(again)
    del again
    plain = m._read_orbits_parquet(paths["plain"])
    assert pooled_addresses(plain) & freed
    assert not plain["covariance"].any() and not plain["phot_covariance"].any()
    assert not plain["has_covariance"].any() and not plain["has_srp"].any()
    for key in ("srp_amrat", "srp_cr", "srp_amrat_variance", "phot_h", "non_grav_dt", "non_grav_dt_variance"):
        assert np.isnan(plain[key]).all(), key
    assert plain["phot_system"] == [None] * 20000
    assert column_bytes(held) == held_values


def test_freed_columns_are_kept_for_the_next_read_up_to_a_bound(build_dir, tmp_path):
    # In a fresh interpreter, so nothing is kept at the start. The figures
    # are read through a small column of the first result (its data is not
    # from a kept block, but its handler is the module's).
    path = str(tmp_path / "o.parquet")
    proc = run_python(build_dir, f"""
        import json, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import _tarsel_rs as m, _tarsel_seam as seam
        from test_pymodule_files import orbits_at_scale
        m._write_orbits_parquet({path!r}, orbits_at_scale(20000, 5, rich=True))
        figures = []
        d = m._read_orbits_parquet({path!r})
        probe = d["has_srp"]
        figures.append(seam.result_memory(probe))
        del d
        figures.append(seam.result_memory(probe))
        d, e = m._read_orbits_parquet({path!r}), m._read_orbits_parquet({path!r})
        figures.append(seam.result_memory(probe))
        del d, e
        figures.append(seam.result_memory(probe))
        # The test module's own copy of the memory, driven by raw sizes.
        mib = 1 << 20
        probe = seam.pooled_bytes(1)
        x, y = seam.pooled_bytes(200 * mib), seam.pooled_bytes(100 * mib)
        del x
        figures.append(seam.result_memory(probe))
        del y
        figures.append(seam.result_memory(probe))
        z = seam.pooled_bytes(40 * mib)
        figures.append(seam.result_memory(probe))
        del z
        figures.append(seam.result_memory(probe))
        print(json.dumps(figures))
    """, timeout=300)
    assert proc.returncode == 0, proc.stderr
    f = json.loads(proc.stdout)
    # 20,000 orbits: 20 float64 columns of at least 160 KB each; the rest
    # (one-byte flags, the int32 origin) are below the kept size.
    live = f[0]["live_blocks"]
    assert live == 20 and f[0]["kept_blocks"] == 0, f[0]
    kept = f[1]["kept_bytes"]
    assert f[1] == {"kept_bytes": kept, "kept_blocks": live, "live_blocks": 0}
    # From 4 MiB (the covariances, 5.76 MB) a block is whole 2 MiB pages,
    # below it whole 4 KiB pages: the elements, the photometric covariances
    # and 17 columns of one double a row.
    def pages(size, page=4096):
        return -(-size // page) * page
    assert kept == (6 << 20) + pages(20000 * 6 * 8) + pages(20000 * 9 * 8) + 17 * pages(20000 * 8), kept
    # The second read took every kept block; the third mapped its own.
    assert f[2] == {"kept_bytes": 0, "kept_blocks": 0, "live_blocks": 2 * live}
    assert f[3] == {"kept_bytes": 2 * kept, "kept_blocks": 2 * live, "live_blocks": 0}
    mib = 1 << 20
    assert f[4] == {"kept_bytes": 200 * mib, "kept_blocks": 1, "live_blocks": 1}
    # 300 MiB is over the 256 MiB bound: the oldest block goes.
    assert f[5] == {"kept_bytes": 100 * mib, "kept_blocks": 1, "live_blocks": 0}
    # A block over twice the size asked for is left kept, and a new one made.
    assert f[6] == {"kept_bytes": 100 * mib, "kept_blocks": 1, "live_blocks": 1}
    assert f[7] == {"kept_bytes": 140 * mib, "kept_blocks": 2, "live_blocks": 0}


def test_a_kept_memory_column_resized_keeps_its_values(build_dir):
    seam = import_seam(build_dir)
    mib = 1 << 20
    cases = [
        (mib, 3 * mib),       # a kept block grown: copied into a larger block
        (3 * mib, mib // 2),  # shrunk within its block
        (1000, 300 * 1024),   # malloc memory grown past the kept size: stays malloc memory
        (300 * 1024, 1000),
    ]
    for size, new_size in cases:
        a = seam.pooled_bytes(size)
        a[:] = np.arange(size, dtype=np.uint64).astype(np.uint8)
        a.resize(new_size, refcheck=False)
        keep = min(size, new_size)
        assert np.array_equal(a[:keep], np.arange(keep, dtype=np.uint64).astype(np.uint8)), (size, new_size)
        # NumPy zero-fills what an array grows by.
        assert not a[keep:].any(), (size, new_size)
        assert seam.result_memory(a) is not None
        del a


def test_reads_on_threads_keep_their_own_columns(m, build_dir, tmp_path):
    # Four threads read different files twice each, holding every
    # result, so their columns take kept and new blocks at once; each result
    # equals the file read alone, and the columns are freed on the main
    # thread. No block stays counted as live once they are all gone.
    jobs = []
    for k in range(4):
        path = str(tmp_path / f"t{k}.parquet")
        m._write_orbits_parquet(path, orbits_at_scale(20000 + 1000 * k, 20 + k, rich=k % 2 == 0))
        jobs.append(path)
    alone = [column_bytes(m._read_orbits_parquet(path)) for path in jobs]
    seam = import_seam(build_dir)
    probe = m._read_orbits_parquet(jobs[0])["has_srp"]
    live = seam.result_memory(probe)["live_blocks"]
    for _ in range(2):
        results = in_threads(lambda k: [m._read_orbits_parquet(jobs[k]) for _ in range(2)], len(jobs))
        for k, held in enumerate(results):
            assert all(column_bytes(d) == alone[k] for d in held), k
        del results, held
        assert seam.result_memory(probe)["live_blocks"] == live


def test_repeated_calls_leave_no_references_behind(m, tmp_path):
    d = orbit_dict(n=3)
    e = events_dict()
    path = str(tmp_path / "o.csv")
    before = [sys.getrefcount(x) for x in (d, e, path, None, True, False)] + \
        [sys.getrefcount(v) for v in d.values()]
    # Hundreds, not 10,000: a write costs up to nine milliseconds under the
    # sanitiser. The longer runs of each file function, with the resident
    # size watched, are in test_pymodule_arguments.
    for _ in range(300):
        m._write_orbits_csv(path, d)
        m._read_orbits_csv(path)
        m._write_events_csv(path, e)
        try:
            m._write_orbits_csv(path + "\0", d)
        except RuntimeError:
            pass
    after = [sys.getrefcount(x) for x in (d, e, path, None, True, False)] + \
        [sys.getrefcount(v) for v in d.values()]
    assert after == before
    import tracemalloc
    tracemalloc.start()
    start = tracemalloc.take_snapshot()
    for _ in range(150):
        m._write_orbits_csv(path, d)
        m._read_orbits_csv(path)
        m._write_residuals_json(path, residuals_dict())
    grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(start, "filename"))
    tracemalloc.stop()
    # Nothing is kept per call; a result dictionary leaked per call would
    # exceed this many times over.
    assert grown < 64 * 1024, grown
    # Every result array has one owner.
    m._write_orbits_csv(path, d)
    back = m._read_orbits_csv(path)
    owners = {key: sys.getrefcount(back[key]) for key in back}  # the dict's and the call argument's
    assert owners == {key: 2 for key in back}
    for key in list(back):
        if isinstance(back[key], np.ndarray):
            assert back[key].flags.owndata and back[key].flags.c_contiguous, key
