"""The orbit dictionary: an orbit CSV read through the module, the C reader
through ctypes as the oracle, and the dictionary read back into owned orbits
(through the test-only seam) and written again."""
import csv
import ctypes as C
import math
import random

import numpy as np
import pytest

from pymodule_support import edited, import_module, import_seam
import tarsel_ctypes as T  # noqa: E402  (found through pymodule_support)

KEPLERIAN = ["a", "e", "i", "raan", "ap", "ma"]
KEYS = ["orbit_ids", "object_ids", "epoch_mjd_tdb", "elements", "covariance", "has_covariance", "representation",
        "frame", "origin", "a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k", "non_grav_dt",
        "non_grav_dt_variance", "has_srp", "srp_amrat", "srp_cr", "srp_amrat_variance", "phot_h", "phot_slope1",
        "phot_slope2", "phot_system", "has_phot_covariance", "phot_covariance"]


@pytest.fixture(scope="module")
def m(build_dir):
    return import_module(build_dir)


@pytest.fixture(scope="module")
def seam(build_dir):
    return import_seam(build_dir)


@pytest.fixture(scope="module")
def orbit_csv(tmp_path_factory):
    """Keplerian orbits in a CSV written by Python's csv module, half of
    them on UTC, in three frames and about three origins."""
    rng = random.Random(37)
    path = tmp_path_factory.mktemp("pymodule_orbits") / "orbits.csv"
    names = ["orbit_id", "object_id", "t", "time_scale"] + KEPLERIAN + ["frame", "origin"]
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(names)
        for k in range(40):
            w.writerow([f"orbit_{k}", "" if k % 4 == 0 else f"obj \u00e9{k}", repr(rng.uniform(45000.0, 60600.0)),
                        "UTC" if k % 2 else "TDB", repr(rng.uniform(0.5, 40.0)), repr(rng.uniform(0.0, 0.99)),
                        repr(rng.uniform(0.0, math.pi)), repr(rng.uniform(0.0, 6.28)), repr(rng.uniform(0.0, 6.28)),
                        repr(rng.uniform(-3.14, 3.14)), ["ICRF", "EclipticJ2000", "ICRF"][k % 3],
                        ["Sun", "Asteroid(433)", "Earth"][k % 3]])
    return path


def assert_same_dict(a, b):
    assert list(a) == list(b)
    for key in a:
        if isinstance(a[key], list):
            assert a[key] == b[key], key
        else:
            assert a[key].dtype == b[key].dtype and a[key].shape == b[key].shape, key
            assert a[key].tobytes() == b[key].tobytes(), key


def test_a_csv_reads_as_the_c_reader_gives_it_and_round_trips(m, seam, libtarsel_path, orbit_csv):
    d = m._read_orbits_csv(str(orbit_csv))
    assert list(d) == KEYS
    lib = T.load(libtarsel_path)
    out = T.TarselOrbitBatch()
    assert lib.tarsel_orbits_read_csv(str(orbit_csv).encode(), C.byref(out)) == 0, T.last_error(lib)
    try:
        assert out.count == len(d["orbit_ids"]) == 40
        for k in range(out.count):
            o = out.orbits[k].state
            assert d["orbit_ids"][k] == out.orbit_ids[k].decode()
            raw = out.object_ids[k] if out.object_ids else None
            assert d["object_ids"][k] == (raw.decode() if raw else None)
            assert d["elements"][k].tolist() == list(o.elements)
            assert d["origin"][k] == o.origin
            assert d["representation"][k] == ["cartesian", "keplerian", "cometary", "spherical"][o.representation]
            assert d["frame"][k] == ["icrf", "ecliptic_j2000", "itrf93"][o.frame]
            # The C reader hands back TDB epochs; so does the dictionary.
            assert d["epoch_mjd_tdb"][k] == o.epoch_mjd_tdb
    finally:
        lib.tarsel_orbits_batch_free(C.byref(out))
    assert d["phot_system"] == [None] * 40 and np.isnan(d["phot_h"]).all()
    assert not d["has_covariance"].any() and d["has_covariance"].dtype == np.uint8
    assert d["has_phot_covariance"].dtype == np.bool_ and d["phot_covariance"].shape == (40, 3, 3)
    assert all(v.flags.c_contiguous and v.flags.owndata for v in d.values() if isinstance(v, np.ndarray))
    again = seam.orbit_roundtrip(d)
    assert_same_dict(d, again)
    assert_same_dict(again, seam.orbit_roundtrip(again))


def test_read_refusals(m, tmp_path):
    with pytest.raises(TypeError, match="^argument 'path': "):
        m._read_orbits_csv(tmp_path / "x.csv")
    with pytest.raises(RuntimeError) as info:
        m._read_orbits_csv(str(tmp_path / "missing.csv"))
    assert str(info.value).endswith("(code -2)")
    with pytest.raises(RuntimeError) as info:
        m._read_orbits_csv("a\0b")
    assert str(info.value) == "path contains a NUL byte (code -1)"


def base(n=2):
    return {"orbit_ids": [f"o{i}" for i in range(n)], "object_ids": [None] * n,
            "epoch_mjd_tdb": np.full(n, 51544.5), "elements": np.tile([1.0, 0.1, 0.2, 0.3, 0.4, 0.5], (n, 1)),
            "representation": ["keplerian"] * n, "frame": ["icrf"] * n, "origin": np.full(n, 10, np.int32)}


def edit(**changes):
    return edited(base(), changes)


@pytest.mark.parametrize("d, error, text", [
    (edit(orbit_ids=KeyError), ValueError, "missing 'orbit_ids' key"),
    (edit(object_ids=KeyError), ValueError, "missing 'object_ids' key"),
    (edit(epoch_mjd_tdb=KeyError), ValueError, "missing 'epoch_mjd_tdb' key"),
    (edit(elements=KeyError), ValueError, "missing 'elements' key"),
    (edit(representation=KeyError), ValueError, "missing 'representation' key"),
    (edit(frame=KeyError), ValueError, "missing 'frame' key"),
    (edit(origin=KeyError), ValueError, "missing 'origin' key"),
    (edit(object_ids=[None]), ValueError, "orbit_ids / object_ids length mismatch"),
    (edit(phot_system=["HG"]), ValueError, "'phot_system' length 1 != n 2"),
    (edit(a1=np.zeros(3)), ValueError, "'a1' length 3 != orbit count 2"),
    (edit(non_grav_dt=np.zeros(1)), ValueError, "'non_grav_dt' length 1 != n 2"),
    (edit(representation=["keplerian", "Galactic"]), ValueError, "unknown representation 'galactic'"),
    (edit(frame=["icrf", "Galactic"]), ValueError, "unknown frame 'galactic'"),
    (edit(origin=np.array([10, 2000000], np.int32)), ValueError, "unknown NAIF id for origin: 2000000"),
    (edit(phot_system=["hg", "xy"], phot_h=np.array([1.0, 2.0])), ValueError,
     "unknown phase function 'XY' (expected HG, HG1G2 or HG12)"),
    (edit(epoch_mjd_tdb=np.zeros(1)), ValueError, "'epoch_mjd_tdb' has 1 rows but 2 are needed"),
    (edit(elements=np.zeros((2, 5))), ValueError, "'elements' needs at least 6 columns, got 5"),
    (edit(origin=np.full(1, 10, np.int32)), ValueError, "'origin' has 1 rows but 2 are needed"),
    (edit(frame=["icrf"]), ValueError, "'frame' has 1 rows but 2 are needed"),
    (edit(has_covariance=np.array([0, 1], np.uint8), covariance=np.zeros((1, 6, 6))), ValueError,
     "'covariance' has 1 rows but 2 are needed"),
    (edit(has_covariance=np.array([0, 1], np.uint8), covariance=np.zeros((2, 6, 5))), ValueError,
     "'covariance' blocks must be at least 6x6, got 6x5"),
    (edit(has_covariance=np.ones(2, bool), covariance=np.zeros((2, 6, 6))), TypeError, "argument 'has_covariance'"),
    (edit(covariance=None), TypeError, "argument 'covariance'"),
    (edit(has_phot_covariance=np.ones(2, np.uint8), phot_covariance=np.zeros((2, 3, 3))), TypeError,
     "argument 'has_phot_covariance'"),
    (edit(orbit_ids="ab"), TypeError, "argument 'orbit_ids'"),
    (edit(elements=[[0.0] * 6] * 2), TypeError, "argument 'elements'"),
])
def test_dictionary_refusals(seam, d, error, text):
    with pytest.raises(error) as info:
        seam.orbit_roundtrip(d)
    assert str(info.value).startswith(text)


def test_names_flags_and_optional_values(seam):
    d = edit(representation=["CARTESIAN", "Cometary"], frame=["ECLIPTIC", "itrf_93"],
             phot_system=["hg1g2", "nonsense"], phot_h=np.array([15.5, np.nan]),
             phot_slope1=np.array([0.1, 0.2]), has_phot_covariance=np.array([True, True]),
             phot_covariance=np.arange(2 * 4 * 4, dtype=float).reshape(2, 4, 4),
             non_grav_dt=np.array([-5.0, np.inf]), non_grav_dt_variance=np.array([0.0, 2.0]),
             has_srp=np.array([1, 0], np.uint8), has_covariance=np.array([1, 0], np.uint8))
    out = seam.orbit_roundtrip(d)
    assert out["representation"] == ["cartesian", "cometary"]
    assert out["frame"] == ["ecliptic_j2000", "itrf93"]
    # A NaN H drops the photometry, its unknown name and its covariance.
    assert out["phot_system"] == ["HG1G2", None]
    assert out["phot_h"][0] == 15.5 and math.isnan(out["phot_h"][1])
    assert out["phot_slope1"].tolist() == [0.1, 0.0]
    assert out["has_phot_covariance"].tolist() == [True, False]
    assert out["phot_covariance"][0].tolist() == d["phot_covariance"][0, :3, :3].tolist()
    assert not out["phot_covariance"][1].any()
    assert out["non_grav_dt"][0] == -5.0 and math.isnan(out["non_grav_dt"][1])
    assert math.isnan(out["non_grav_dt_variance"][0]) and out["non_grav_dt_variance"][1] == 2.0
    # Radiation pressure flagged without its columns: NaN values.
    assert out["has_srp"].tolist() == [1, 0] and math.isnan(out["srp_amrat"][0])
    # A covariance flag without the covariance array: no covariance.
    assert out["has_covariance"].tolist() == [0, 0]


def test_empty_batches(seam):
    out = seam.orbit_roundtrip({"orbit_ids": [], "object_ids": [], "epoch_mjd_tdb": np.zeros(0),
                                "elements": np.zeros((0, 6)), "representation": [], "frame": [],
                                "origin": np.zeros(0, np.int32)})
    assert list(out) == KEYS
    assert out["elements"].shape == (0, 6) and out["covariance"].shape == (0, 6, 6)
    assert out["phot_covariance"].shape == (0, 3, 3) and out["orbit_ids"] == []
