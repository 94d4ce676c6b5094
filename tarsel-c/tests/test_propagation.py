"""Propagation through the C interface, checked against an independent
integration: SciPy's DOP853 over the point masses of the Basic force model,
their positions read from the same planetary kernel with python3-jplephem,
their GMs parsed from the same GM file, and the Sun's post-Newtonian term.
The sensitivities are checked against finite differences of the export
itself and the covariance queries against the rows they read back."""
import ctypes as C
import math
import pathlib
import re

import numpy as np
import pytest
from jplephem.spk import SPK
from scipy.integrate import solve_ivp

import tarsel_ctypes as T

ROOT = pathlib.Path(__file__).resolve().parents[2]
KERNELS = ROOT / "tests" / "data" / "kernels"
SPK_FILE = KERNELS / "de405s_littleendian.bsp"  # DE405 subset, 1997-2010
GM_FILE = KERNELS / "gm_de440.tpc"
AU_KM = 149597870.7
DAY = 86400.0
C_AU_DAY = 299792.458 * DAY / AU_KM
T0 = 54000.0  # MJD TDB (2006-09-22)
EPOCHS = [T0 + 10.0 * k for k in range(1, 7)]  # out to 60 days

# A main-belt orbit, heliocentric ICRF (au, au/day): about 2.7 au, e ~ 0.1,
# a few degrees out of the ecliptic.
STATE0 = np.array([2.43, 0.95, 0.21, -0.0042, 0.0089, 0.0036])


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


@pytest.fixture(scope="module")
def ctx(lib):
    c = lib.tarsel_context_new_minimal(str(SPK_FILE).encode(), str(GM_FILE).encode())
    assert c, T.last_error(lib)
    yield c
    lib.tarsel_context_free(c)


@pytest.fixture(scope="module")
def kernel():
    k = SPK.open(str(SPK_FILE))
    yield k
    k.close()


def gms():
    """GMs of the GM file in au^3/day^2, by NAIF id."""
    out = {}
    for m in re.finditer(r"BODY(\d+)_GM\s*=\s*\(\s*([-+0-9.EeDd]+)\s*\)", GM_FILE.read_text()):
        out[int(m.group(1))] = float(m.group(2).replace("D", "E").replace("d", "e")) * DAY ** 2 / AU_KM ** 3
    return out


def barycentric(kernel, target, jd):
    """Position (au) and velocity (au/day) of a body about the barycentre,
    through the kernel's chain of segments."""
    chains = {10: [(0, 10)], 199: [(0, 1), (1, 199)], 299: [(0, 2), (2, 299)], 399: [(0, 3), (3, 399)],
              301: [(0, 3), (3, 301)]}
    p = np.zeros(3)
    v = np.zeros(3)
    for centre, body in chains.get(target, [(0, target)]):
        pos, vel = kernel[centre, body].compute_and_differentiate(jd)
        p += pos
        v += vel
    return p / AU_KM, v / AU_KM


BODIES = [10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9]


def reference_states(kernel, epochs):
    """The orbit integrated barycentrically by DOP853 at rtol 1e-13."""
    gm = gms()
    mu = [gm[b] for b in BODIES]
    jd0 = 2400000.5

    def rhs(t, y):
        r, v = y[:3], y[3:]
        a = np.zeros(3)
        for b, m in zip(BODIES, mu):
            p, pv = barycentric(kernel, b, jd0 + t)
            d = r - p
            dn = np.linalg.norm(d)
            a -= m * d / dn ** 3
            if b == 10:
                # The Sun's post-Newtonian field on a test particle.
                u = v - pv
                a += m / (C_AU_DAY ** 2 * dn ** 3) * ((4.0 * m / dn - u @ u) * d + 4.0 * (d @ u) * u)
        return np.concatenate([v, a])

    sun_p, sun_v = barycentric(kernel, 10, jd0 + T0)
    y0 = STATE0 + np.concatenate([sun_p, sun_v])
    sol = solve_ivp(rhs, (T0, epochs[-1]), y0, method="DOP853", rtol=1e-13, atol=1e-16, t_eval=epochs)
    assert sol.success
    return sol.y.T


def orbit(state=STATE0, covariance=None, orbit_id=b"mb", object_id=b"Main belt"):
    o = T.TarselOrbit()
    o.state.epoch_mjd_tdb = T0
    o.state.elements[:] = list(state)
    o.state.representation = 0
    o.state.frame = 0
    o.state.origin = 10
    if covariance is not None:
        o.state.covariance[:] = list(np.asarray(covariance).ravel())
        o.state.has_covariance = 1
    o.orbit_id = orbit_id
    o.object_id = object_id
    o.phot_system = -1
    return o


def config(method=T.TarselUncertaintyMethod(), compute_stm=True):
    c = T.TarselPropagationConfig()
    c.force_model = 1  # Basic
    c.compute_stm = 1 if compute_stm else 0
    c.uncertainty_method = method
    return c


def propagate(lib, ctx, orbits, epochs, cfg):
    arr = (T.TarselOrbit * len(orbits))(*orbits)
    ep = (C.c_double * len(epochs))(*epochs)
    out = T.TarselPropagationResult()
    status = lib.tarsel_propagate(ctx, arr, len(orbits), ep, len(epochs), C.byref(cfg), C.byref(out))
    assert status == 0, T.last_error(lib)
    return out


def matrix(values):
    return np.array(list(values)).reshape(6, 6)


# A diagonal covariance of a well-observed orbit: 1e-8 au and 1e-10 au/day.
P0 = np.diag([1e-16] * 3 + [1e-20] * 3)


def test_states_follow_an_independent_integration(lib, ctx, kernel):
    out = propagate(lib, ctx, [orbit()], EPOCHS, config())
    try:
        assert out.n_rows == len(EPOCHS)
        ref = reference_states(kernel, EPOCHS)
        for i, t in enumerate(EPOCHS):
            row = out.rows[i]
            assert row.epoch_mjd_tdb == t
            assert (row.frame, row.origin_naif_id) == (0, 0)
            assert out.object_ids[i] == b"mb"
            # Two integrators at their tolerances over 60 days, same
            # ephemeris and GMs: 1e-9 au.
            assert np.max(np.abs(np.array(row.state[:3]) - ref[i, :3])) < 1e-9, (t, row.state[:3], ref[i, :3])
            # and the matching bound on velocity, 1e-11 au/day.
            assert np.max(np.abs(np.array(row.state[3:]) - ref[i, 3:])) < 1e-11
    finally:
        lib.tarsel_propagation_result_free(C.byref(out))


def test_stm_matches_central_differences(lib, ctx):
    steps = [1e-6] * 3 + [1e-8] * 3  # au, au/day
    orbits = [orbit()]
    for k in range(6):
        for sign in (1.0, -1.0):
            s = STATE0.copy()
            s[k] += sign * steps[k]
            orbits.append(orbit(s, orbit_id=f"d{k}{sign:+.0f}".encode()))
    out = propagate(lib, ctx, orbits, [EPOCHS[-1]], config())
    try:
        assert out.rows[0].has_stm == 1
        stm = matrix(out.rows[0].stm)
        for k in range(6):
            plus = np.array(out.rows[1 + 2 * k].state[:])
            minus = np.array(out.rows[2 + 2 * k].state[:])
            column = (plus - minus) / (2.0 * steps[k])
            # Central differences are exact to O(h^2) here; the integrator's
            # own tolerance over 2h leaves about 1e-7 of the column.
            assert np.allclose(stm[:, k], column, rtol=1e-6, atol=1e-6 * np.max(np.abs(column))), (k, stm[:, k],
                                                                                                  column)
    finally:
        lib.tarsel_propagation_result_free(C.byref(out))


def test_first_order_covariance_is_the_mapped_covariance(lib, ctx):
    out = propagate(lib, ctx, [orbit(covariance=P0)], EPOCHS, config())
    try:
        for i in range(out.n_rows):
            row = out.rows[i]
            assert row.has_covariance == 1 and row.has_stm == 1
            assert row.resolved_kind == 0
            phi = matrix(row.stm)
            expected = phi @ P0 @ phi.T
            # The same linear map evaluated in another order: 1e-12 of the
            # largest entry.
            assert np.max(np.abs(matrix(row.covariance) - expected)) < 1e-12 * np.max(np.abs(expected))

            tc = T.TarselTaggedCovariance()
            assert lib.tarsel_propagation_covariance_at_cartesian(C.byref(out), 0, i, C.byref(tc)) == 0
            assert tc.kind == 0 and tc.epoch_mjd_tdb == row.epoch_mjd_tdb
            assert list(tc.state) == list(row.state)
            # The query recomputes the same map: 1e-12 of the largest entry.
            assert np.max(np.abs(matrix(tc.covariance) - matrix(row.covariance))) < 1e-12 * np.max(
                np.abs(expected))

        tc = T.TarselTaggedCovariance()
        assert lib.tarsel_propagation_covariance_at_cartesian(C.byref(out), 0, len(EPOCHS), C.byref(tc)) == -8
        assert T.last_error(lib) == "orbit or epoch index out of range"
    finally:
        lib.tarsel_propagation_result_free(C.byref(out))
    # The freed record keeps no handle.
    tc = T.TarselTaggedCovariance()
    assert lib.tarsel_propagation_covariance_at_cartesian(C.byref(out), 0, 0, C.byref(tc)) == -1
    assert T.last_error(lib) == "propagation result carries no retained handle"


def test_series_refuses_an_orbit_without_covariance(lib, ctx):
    out = propagate(lib, ctx, [orbit()], EPOCHS[:2], config())
    try:
        series = C.POINTER(T.TarselTaggedCovarianceSeries)()
        assert lib.tarsel_propagation_covariance_series_cartesian(C.byref(out), 0, C.byref(series)) == -3
        assert not series
        assert T.last_error(lib) == ("sensitivity chain has no initial covariance (propagation was f64-only or the "
                                     "input orbit had no covariance)")
    finally:
        lib.tarsel_propagation_result_free(C.byref(out))


def sigma_point():
    m = T.TarselUncertaintyMethod()
    m.tag = 2
    m.sigma_n_sigma = 1.0
    m.sigma_samples_per_plane = 8
    return m


def test_sigma_point_series_agrees_with_first_order_for_a_small_covariance(lib, ctx):
    linear = propagate(lib, ctx, [orbit(covariance=P0)], EPOCHS, config())
    sampled = propagate(lib, ctx, [orbit(covariance=P0)], EPOCHS, config(sigma_point()))
    try:
        series = C.POINTER(T.TarselTaggedCovarianceSeries)()
        assert lib.tarsel_propagation_covariance_series_cartesian(C.byref(sampled), 0, C.byref(series)) == 0, \
            T.last_error(lib)
        try:
            assert series.contents.n_rows == len(EPOCHS)
            for i in range(len(EPOCHS)):
                got = series.contents.rows[i]
                assert got.kind == 5  # SigmaPoint
                assert got.epoch_mjd_tdb == EPOCHS[i]
                want = matrix(linear.rows[i].covariance)
                cov = matrix(got.covariance)
                assert np.array_equal(cov, cov.T)  # symmetrised
                # A 1e-8 au cloud sees the dynamics as linear to about 1e-6;
                # 1e-5 of the largest entry leaves room for the sampling.
                assert np.max(np.abs(cov - want)) < 1e-5 * np.max(np.abs(want)), i
        finally:
            lib.tarsel_tagged_covariance_series_free(series)

        # A sampled covariance is not served at a single point.
        tc = T.TarselTaggedCovariance()
        assert lib.tarsel_propagation_covariance_at_cartesian(C.byref(sampled), 0, 1, C.byref(tc)) == -7
        assert T.last_error(lib).startswith("sigma-point sample covariance lives on the propagated states")
    finally:
        lib.tarsel_propagation_result_free(C.byref(linear))
        lib.tarsel_propagation_result_free(C.byref(sampled))


def test_refusals_and_frees(lib, ctx):
    ep = (C.c_double * 1)(T0 + 1.0)
    o = orbit()
    cfg = config()
    out = T.TarselPropagationResult()
    assert lib.tarsel_propagate(ctx, C.byref(o), 1, None, 0, C.byref(cfg), C.byref(out)) == -1
    assert T.last_error(lib) == "null pointer argument"
    bad = config()
    bad.uncertainty_method.tag = 6
    assert lib.tarsel_propagate(ctx, C.byref(o), 1, ep, 1, C.byref(bad), C.byref(out)) == -1
    assert T.last_error(lib) == "unknown uncertainty method tag: 6"
    assert not out.rows and not out.handle
    lib.tarsel_propagation_result_free(None)
    lib.tarsel_propagation_result_free(C.byref(out))
    lib.tarsel_tagged_covariance_series_free(None)
    lib.tarsel_orbit_covariance_free(None)
