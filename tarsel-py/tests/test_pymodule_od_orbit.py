"""The starting orbit of the determination functions: row 0 of an orbit
dictionary read into an owned orbit (through the test-only seam), the
optional force blocks, the per-orbit wide lists, and the refusals."""
import math
import sys

import numpy as np
import pytest

from pymodule_support import module_dir


@pytest.fixture(scope="module")
def seam(build_dir):
    path = str(module_dir(build_dir))
    if path not in sys.path:
        sys.path.insert(0, path)
    import _tarsel_seam
    return _tarsel_seam


def orbit_dict(n=3, **changes):
    d = {
        "epochs": 60000.0 + np.arange(n, dtype=np.float64),
        "elements": np.arange(6 * n, dtype=np.float64).reshape(n, 6) + 1.0,
        "covariances": np.stack([np.eye(6) * (k + 1) for k in range(n)]) if n else np.zeros((0, 6, 6)),
        "has_covariance": np.array([True] * n, dtype=bool),
        "representations": np.array([1] * n, dtype=np.int32),
        "frames": np.array([1] * n, dtype=np.int32),
        "origins": np.array([10] * n, dtype=np.int32),
    }
    d.update(changes)
    return {k: v for k, v in d.items() if v is not None}


def test_row_zero_only(seam):
    o = seam.orbit_from_dict(orbit_dict())
    assert o["epoch"] == 60000.0 and o["elements"] == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert o["covariance"] == np.eye(6).ravel().tolist()
    assert (o["representation"], o["frame"], o["origin"]) == (1, 1, 10)
    assert o["non_grav"] == (0.0,) * 8 and o["non_grav_dt"] is None and o["srp"] is None and o["wide"] is None
    assert o["non_grav_cov"] is None and o["non_grav_cross"] is None
    # Row 0 without a covariance has none, whatever the other rows say.
    o = seam.orbit_from_dict(orbit_dict(has_covariance=np.array([False, True, True])))
    assert o["covariance"] is None
    # Strided and wider columns: the first six of row 0.
    wide = np.arange(24, dtype=np.float64).reshape(3, 8)
    o = seam.orbit_from_dict(orbit_dict(elements=wide[::-1], epochs=np.arange(6.0)[::2][::-1]))
    assert o["elements"] == [16.0, 17.0, 18.0, 19.0, 20.0, 21.0] and o["epoch"] == 4.0


NG = {"a1s": np.array([1e-9, 2.0, 3.0]), "a2s": np.array([2e-10, 0, 0]), "a3s": np.array([3e-11, 0, 0]),
      "ng_alphas": np.full(3, 0.11), "ng_r0s": np.full(3, 2.8), "ng_ms": np.full(3, 2.15), "ng_ns": np.full(3, 5.09),
      "ng_ks": np.full(3, 4.6), "non_grav_dts": np.array([1.5, 0, 0]),
      "non_grav_dt_variances": np.array([0.25, 0, 0]), "has_non_grav_cov": np.array([True, False, False]),
      "non_grav_cov": np.stack([np.arange(9.0).reshape(3, 3)] * 3)}


def test_non_gravitational_parameters(seam):
    o = seam.orbit_from_dict(orbit_dict(**NG))
    assert o["non_grav"] == (1e-9, 2e-10, 3e-11, 0.11, 2.8, 2.15, 5.09, 4.6)
    assert o["non_grav_dt"] == 1.5 and o["non_grav_dt_variance"] == 0.25
    assert o["non_grav_cov"] == list(np.arange(9.0))
    # Without all five constants, the constants are zero; the A's stay.
    o = seam.orbit_from_dict(orbit_dict(**{**NG, "ng_ks": None}))
    assert o["non_grav"] == (1e-9, 2e-10, 3e-11, 0.0, 0.0, 0.0, 0.0, 0.0)
    # Without A3 nothing non-gravitational is kept, DT included.
    o = seam.orbit_from_dict(orbit_dict(**{**NG, "a3s": None}))
    assert o["non_grav"] == (0.0,) * 8 and o["non_grav_dt"] is None and o["non_grav_cov"] is None
    for dt, variance in [(math.nan, 0.0), (math.inf, -1.0), (-math.inf, math.nan), (2.0, math.inf)]:
        o = seam.orbit_from_dict(orbit_dict(**{**NG, "non_grav_dts": np.array([dt]),
                                               "non_grav_dt_variances": np.array([variance])}))
        assert o["non_grav_dt"] == (dt if math.isfinite(dt) else None)
        assert o["non_grav_dt_variance"] is None
    o = seam.orbit_from_dict(orbit_dict(**{**NG, "has_non_grav_cov": np.array([False, True, True])}))
    assert o["non_grav_cov"] is None


def test_radiation_pressure(seam):
    o = seam.orbit_from_dict(orbit_dict(has_srp=np.array([1, 0, 0], np.uint8)))
    assert o["srp"] == (0.0, 0.0, None)
    o = seam.orbit_from_dict(orbit_dict(has_srp=np.array([2], np.uint8), srp_amrat=np.array([0.01]),
                                        srp_cr=np.array([1.2]), srp_amrat_variance=np.array([1e-6])))
    assert o["srp"] == (0.01, 1.2, 1e-6)
    o = seam.orbit_from_dict(orbit_dict(has_srp=np.array([2], np.uint8), srp_amrat_variance=np.array([0.0])))
    assert o["srp"] == (0.0, 0.0, None)
    assert seam.orbit_from_dict(orbit_dict(has_srp=np.array([0, 1, 1], np.uint8)))["srp"] is None


def test_wide_lists(seam):
    cross = [list(np.arange(18.0)), None, None]
    o = seam.orbit_from_dict(orbit_dict(non_grav_cross=cross, wide_columns=[["A1"], None, None],
                                        wide_state=[[1.0] * 6, None, None]))
    assert o["non_grav_cross"] == list(np.arange(18.0)) and o["wide"] == (1, 0)
    o = seam.orbit_from_dict(orbit_dict(non_grav_cross=[None, cross[0], None]))
    assert o["non_grav_cross"] is None and o["wide"] is None


REFUSED = [
    ({}, RuntimeError, "missing epochs"),
    (orbit_dict(covariances=None, has_covariance=np.zeros(3, bool)), RuntimeError, "missing covariances"),
    (orbit_dict(origins=None, frames=np.ones(3, np.int64)), TypeError, None),
    (orbit_dict(frames=None), RuntimeError, "missing frames"),
    (orbit_dict(0), RuntimeError, "orbit dict is empty"),
    (orbit_dict(representations=np.array([4], np.int32)), RuntimeError, "unknown representation code: 4 (code -1)"),
    (orbit_dict(frames=np.array([3], np.int32)), RuntimeError, "unknown frame code: 3 (code -1)"),
    (orbit_dict(origins=np.array([123], np.int32)), ValueError, "unknown NAIF id for origin: 123"),
    (orbit_dict(epochs=np.ones(3, np.float32)), TypeError, None),
    (orbit_dict(elements=np.ones(18)), TypeError, None),
    (orbit_dict(a1s=[1.0, 2.0, 3.0]), TypeError, None),
    (orbit_dict(has_srp=np.ones(3, bool)), TypeError, None),
    # Row 0 must exist in every column read, wide enough for its block.
    (orbit_dict(elements=np.zeros((0, 6))), ValueError, "'elements' has 0 rows but 1 are needed"),
    (orbit_dict(elements=np.zeros((3, 5))), ValueError, "'elements' needs at least 6 columns, got 5"),
    (orbit_dict(covariances=np.zeros((0, 6, 6))), ValueError, "'covariances' has 0 rows but 1 are needed"),
    (orbit_dict(covariances=np.zeros((3, 6, 5))), ValueError, "'covariances' blocks must be at least 6x6, got 6x5"),
    (orbit_dict(has_covariance=np.zeros(0, bool)), ValueError, "'has_covariance' has 0 rows but 1 are needed"),
    (orbit_dict(origins=np.zeros(0, np.int32)), ValueError, "'origins' has 0 rows but 1 are needed"),
    (orbit_dict(a1s=np.zeros(0)), ValueError, "'a1s' has 0 rows but 1 are needed"),
    (orbit_dict(has_srp=np.zeros(0, np.uint8)), ValueError, "'has_srp' has 0 rows but 1 are needed"),
    (orbit_dict(**{**NG, "non_grav_cov": np.zeros((1, 2, 3))}), ValueError,
     "'non_grav_cov' blocks must be at least 3x3, got 2x3"),
    # The per-orbit lists hold one entry per row of "epochs".
    (orbit_dict(non_grav_cross=[None, None]), ValueError, None),
    (orbit_dict(wide_columns="A1"), TypeError, None),
    (orbit_dict(non_grav_cross=[[1.0] * 17, None, None]), ValueError, None),
]


@pytest.mark.parametrize("d,error,message", REFUSED)
def test_refusals(seam, d, error, message):
    with pytest.raises(error) as raised:
        seam.orbit_from_dict(d)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message
