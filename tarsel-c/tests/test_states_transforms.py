"""Body states and coordinate transforms through libtarsel, the way a ctypes
caller reaches them, against independent references: python3-jplephem
reading the same DE405 file, ERFA's galactic rotation, and NumPy closed
forms of the element conversions.

Every context here is a minimal one: the DE405 excerpt (1959-12-10 to
2060-01-30, bodies 1-10 about the barycentre, 301 and 399 about 3) and the
DE440 GM kernel.
"""
import ctypes as C
import math
import pathlib
import re

import erfa
import numpy as np
import pytest
from jplephem.spk import SPK

import tarsel_ctypes as T

ROOT = pathlib.Path(__file__).resolve().parents[2]
KERNELS = ROOT / "tests" / "data" / "kernels"
SPK_PATH = KERNELS / "de405_casacore_1959_2060.bsp"
GM_PATH = KERNELS / "gm_de440.tpc"

AU_KM = 149597870.7
DAY_S = 86400.0
MJD_J2000 = 51544.5
FIRST_MJD, LAST_MJD = 36913.0, 73487.0  # inside the kernel's coverage by a day
DEG = math.pi / 180.0

# Body states: 1e-6 km on positions, the size of one unit in the last place
# of Pluto's barycentric distance (5e9 km) and so the least a state that
# crosses the boundary in au can promise; 1e-9 km/s on velocities. Both are
# orders of magnitude below a wrong record, chain, unit or rotation.
POS_TOL_KM = 1e-6
VEL_TOL_KM_S = 1e-9


def sun_gm_au3_day2():
    """The Sun's GM from the same kernel the context reads, km^3/s^2 to
    au^3/day^2."""
    text = GM_PATH.read_text()
    value = re.search(r"BODY10_GM\s*=\s*\(\s*([0-9.EDed+-]+)\s*\)", text).group(1)
    return float(value.replace("D", "E")) * DAY_S**2 / AU_KM**3


GM_SUN = sun_gm_au3_day2()


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


@pytest.fixture(scope="module")
def ctx(lib):
    handle = lib.tarsel_context_new_minimal(str(SPK_PATH).encode(), str(GM_PATH).encode())
    assert handle, T.last_error(lib)
    yield handle
    lib.tarsel_context_free(handle)


@pytest.fixture(scope="module")
def kernel():
    k = SPK.open(str(SPK_PATH))
    yield k
    k.close()


# ---- references ---------------------------------------------------------------------


def ssb_state_km(kernel, body, mjd):
    """Barycentric position (km) and velocity (km/s) of a body, summing the
    kernel's segments. The instant is J2000 plus (mjd - 51544.5) days, the
    engine's own reduction, so both codes evaluate the Chebyshev series at
    the same argument; a whole Julian date would round it by up to 40 us,
    a metre at the Earth's speed."""
    chain = {0: [], 10: [(0, 10)], 399: [(0, 3), (3, 399)], 301: [(0, 3), (3, 301)]}.get(body, [(0, body)])
    pos = np.zeros(3)
    vel = np.zeros(3)
    for center, target in chain:
        p, v = kernel[center, target].compute_and_differentiate(MJD_J2000 + 2400000.5, mjd - MJD_J2000)
        pos += p
        vel += v / DAY_S
    return pos, vel


def ecliptic_rotation():
    """ICRF to EclipticJ2000: a rotation about x by the J2000 obliquity of
    84381.448 arcseconds."""
    eps = 84381.448 / 3600.0 * DEG
    c, s = math.cos(eps), math.sin(eps)
    return np.array([[1.0, 0.0, 0.0], [0.0, c, s], [0.0, -s, c]])


def galactic_rotation():
    """ERFA's ICRS to galactic rotation, recovered column by column by
    sending the three axes through erfa.icrs2g."""
    cols = []
    for axis in np.eye(3):
        ra, dec = erfa.c2s(axis)
        lon, lat = erfa.icrs2g(ra, dec)
        cols.append(erfa.s2c(lon, lat))
    return np.array(cols).T


def solve_kepler(e, mean_anomaly):
    """Eccentric (e < 1) or hyperbolic (e > 1) anomaly by Newton's method to
    the last bit."""
    if e < 1.0:
        x = mean_anomaly if e < 0.8 else math.pi * np.sign(mean_anomaly or 1.0)
        for _ in range(100):
            dx = (x - e * math.sin(x) - mean_anomaly) / (1.0 - e * math.cos(x))
            x -= dx
            if abs(dx) < 1e-16:
                break
        return x
    x = math.asinh(mean_anomaly / e)
    for _ in range(100):
        dx = (e * math.sinh(x) - x - mean_anomaly) / (e * math.cosh(x) - 1.0)
        x -= dx
        if abs(dx) < 1e-16 * max(1.0, abs(x)):
            break
    return x


def perifocal_to_inertial(node, inc, argp):
    def rz(t):
        return np.array([[math.cos(t), -math.sin(t), 0.0], [math.sin(t), math.cos(t), 0.0], [0.0, 0.0, 1.0]])

    def rx(t):
        return np.array([[1.0, 0.0, 0.0], [0.0, math.cos(t), -math.sin(t)], [0.0, math.sin(t), math.cos(t)]])

    return rz(node) @ rx(inc) @ rz(argp)


def conic_state(a, e, inc, node, argp, mean_anomaly, gm):
    """Cartesian state (au, au/day) of a conic with semi-major axis a
    (negative for a hyperbola) and mean anomaly in radians."""
    if e < 1.0:
        ea = solve_kepler(e, mean_anomaly)
        b = a * math.sqrt(1.0 - e * e)
        r = a * (1.0 - e * math.cos(ea))
        p = np.array([a * (math.cos(ea) - e), b * math.sin(ea), 0.0])
        v = math.sqrt(gm * a) / r * np.array([-math.sin(ea), math.sqrt(1.0 - e * e) * math.cos(ea), 0.0])
    else:
        h = solve_kepler(e, mean_anomaly)
        aa = -a
        r = aa * (e * math.cosh(h) - 1.0)
        p = np.array([aa * (e - math.cosh(h)), aa * math.sqrt(e * e - 1.0) * math.sinh(h), 0.0])
        v = math.sqrt(gm * aa) / r * np.array([-math.sinh(h), math.sqrt(e * e - 1.0) * math.cosh(h), 0.0])
    rot = perifocal_to_inertial(node, inc, argp)
    return np.concatenate([rot @ p, rot @ v])


def keplerian_to_cartesian(el, gm):
    a, e, i, node, argp, m = el
    return conic_state(a, e, i * DEG, node * DEG, argp * DEG, m * DEG, gm)


def cometary_to_cartesian(el, epoch, gm):
    q, e, i, node, argp, tp = el
    a = q / (1.0 - e)
    mean_motion = math.sqrt(gm / abs(a) ** 3)
    return conic_state(a, e, i * DEG, node * DEG, argp * DEG, mean_motion * (epoch - tp), gm)


def spherical_to_cartesian(el):
    rho, lon, lat, rho_dot, lon_dot, lat_dot = el
    lon, lat, lon_dot, lat_dot = lon * DEG, lat * DEG, lon_dot * DEG, lat_dot * DEG
    u = np.array([math.cos(lat) * math.cos(lon), math.cos(lat) * math.sin(lon), math.sin(lat)])
    du_dlon = np.array([-math.cos(lat) * math.sin(lon), math.cos(lat) * math.cos(lon), 0.0])
    du_dlat = np.array([-math.sin(lat) * math.cos(lon), -math.sin(lat) * math.sin(lon), math.cos(lat)])
    return np.concatenate([rho * u, rho_dot * u + rho * (lon_dot * du_dlon + lat_dot * du_dlat)])


# ---- calling the library --------------------------------------------------------------


def get_states(lib, ctx, target, center, epochs, frame):
    arr = (C.c_double * max(len(epochs), 1))(*epochs)
    res = T.TarselStateResult()
    status = lib.tarsel_get_states(ctx, target, center, arr, len(epochs), frame, C.byref(res))
    assert status == 0, (target, center, frame, T.last_error(lib))
    rows = [res.rows[i] for i in range(res.n_rows)]
    out = np.array([r.state[:] for r in rows])
    meta = [(r.epoch_mjd_tdb, r.frame, r.origin_naif_id) for r in rows]
    lib.tarsel_state_result_free(C.byref(res))
    return out, meta


def make_state(elements, rep, frame=0, origin=10, epoch=60000.0, cov=None, cross=None):
    s = T.TarselState()
    s.epoch_mjd_tdb = epoch
    s.elements[:] = list(map(float, elements))
    s.representation = rep
    s.frame = frame
    s.origin = origin
    if cov is not None:
        s.has_covariance = 1
        s.covariance[:] = list(np.asarray(cov, dtype=float).ravel())
    if cross is not None:
        s.has_non_grav_cross = 1
        s.non_grav_cross[:] = list(np.asarray(cross, dtype=float).ravel())
    return s


def transform(lib, ctx, states, rep, frame, origin):
    """The rows of tarsel_transform_coordinates, or a failure."""
    arr = (T.TarselState * len(states))(*states)
    out = (T.TarselState * len(states))()
    status = lib.tarsel_transform_coordinates(ctx, arr, len(states), rep, frame, origin, out)
    assert status == 0, (rep, frame, origin, T.last_error(lib))
    return list(out)


def transform_single(lib, ctx, state, rep, frame, origin):
    out = T.TarselState()
    status = lib.tarsel_transform_coordinates_single(ctx, C.byref(state), rep, frame, origin, C.byref(out))
    assert status == 0, (rep, frame, origin, T.last_error(lib))
    return out


def elements(s):
    return np.array(s.elements[:])


def covariance(s):
    return np.array(s.covariance[:]).reshape(6, 6)


def cross(s):
    return np.array(s.non_grav_cross[:]).reshape(6, 3)


def spd_covariance(sigmas, seed):
    """A positive-definite covariance with the given standard deviations and
    random correlations."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(6, 6))
    corr = a @ a.T + 6 * np.eye(6)
    d = np.sqrt(np.diag(corr))
    corr = corr / np.outer(d, d)
    return corr * np.outer(sigmas, sigmas)


# ---- body states ----------------------------------------------------------------------


EPOCHS = [FIRST_MJD, 40587.25, MJD_J2000, 60000.0, LAST_MJD] + list(
    np.random.default_rng(11).uniform(FIRST_MJD, LAST_MJD, 12))
TARGETS = [10, 399, 301, 4, 5, 6, 7, 8, 9]
CENTERS = [0, 10, 399]


@pytest.mark.parametrize("target,center", [(t, c) for t in TARGETS for c in CENTERS if t != c])
def test_body_states_match_jplephem_in_icrf_ecliptic_and_galactic(lib, ctx, kernel, target, center):
    ref = []
    for mjd in EPOCHS:
        pt, vt = ssb_state_km(kernel, target, mjd)
        pc, vc = ssb_state_km(kernel, center, mjd)
        ref.append(np.concatenate([pt - pc, vt - vc]))
    ref = np.array(ref)
    galactic = galactic_rotation()
    for frame, rot in [(0, np.eye(3)), (1, ecliptic_rotation()), (3, galactic)]:
        got, meta = get_states(lib, ctx, target, center, EPOCHS, frame)
        assert meta == [(mjd, frame, center) for mjd in EPOCHS]
        want = np.hstack([ref[:, :3] @ rot.T, ref[:, 3:] @ rot.T])
        pos_km = got[:, :3] * AU_KM
        vel_km_s = got[:, 3:] * AU_KM / DAY_S
        if frame == 3:
            # The engine's galactic matrix is rounded to ten decimals, ERFA's
            # is not: up to 5e-11 per entry, some 1e-10 of a vector's length.
            for have, exp in [(pos_km, want[:, :3]), (vel_km_s, want[:, 3:])]:
                err = np.linalg.norm(have - exp, axis=1) / np.linalg.norm(exp, axis=1)
                assert err.max() < 1e-9, (frame, err.max())
        else:
            assert np.abs(pos_km - want[:, :3]).max() < POS_TOL_KM, frame
            assert np.abs(vel_km_s - want[:, 3:]).max() < VEL_TOL_KM_S, frame


def test_body_state_rows_follow_the_epochs_and_free_empties_the_result(lib, ctx):
    got, meta = get_states(lib, ctx, 399, 10, [60000.0, 51544.5, 60000.0], 1)
    assert [m[0] for m in meta] == [60000.0, 51544.5, 60000.0]
    assert np.array_equal(got[0], got[2]) and not np.array_equal(got[0], got[1])
    # Earth about the Sun in the ecliptic: about 1 au, in the plane to 1e-4 au.
    assert abs(np.linalg.norm(got[1, :3]) - 0.983) < 0.01 and abs(got[1, 2]) < 1e-4

    res = T.TarselStateResult()
    arr = (C.c_double * 1)(60000.0)
    assert lib.tarsel_get_states(ctx, 399, 10, arr, 1, 0, C.byref(res)) == 0
    lib.tarsel_state_result_free(C.byref(res))
    assert not res.rows and res.n_rows == 0
    lib.tarsel_state_result_free(C.byref(res))
    lib.tarsel_state_result_free(None)
    assert not res.rows and res.n_rows == 0


def test_zero_epochs_give_an_empty_result_after_the_checks(lib, ctx):
    arr = (C.c_double * 1)(60000.0)
    res = T.TarselStateResult()
    res.n_rows = 7
    assert lib.tarsel_get_states(ctx, 399, 10, arr, 0, 0, C.byref(res)) == 0
    assert not res.rows and res.n_rows == 0
    assert lib.tarsel_get_states(ctx, 399, 10, arr, 0, 9, C.byref(res)) == -1
    assert T.last_error(lib) == "Invalid argument: unknown frame code: 9"


ITRF_TEXT = ("Invalid argument: Unsupported frame rotation: ICRF → ITRF93 — SPK states are ICRF and this path "
             "applies no Earth orientation model; request ICRF and rotate through the body-fixed transform instead")

STATE_FAILURES = [
    # target, center, epoch, frame, status, message
    (199, 0, 60000.0, 0, -2, "Data unavailable: No SPK segment path found for target=199, center=0"),
    (2000433, 10, 60000.0, 0, -2, "Data unavailable: No SPK segment path found for target=2000433, center=0"),
    (399, 2000000, 60000.0, 0, -1, "unknown center NAIF id: 2000000"),
    (3, 10, 60000.0, 0, -1, "unknown target NAIF id: 3"),
    (399, 3000000, 60000.0, 0, -1, "unknown center NAIF id: 3000000"),
    (399, -1, 60000.0, 0, -1, "unknown center NAIF id: -1"),
    (3, 2000000, 60000.0, 9, -1, "unknown target NAIF id: 3"),
    (399, 10, 60000.0, 2, -2, ITRF_TEXT),
    (399, 10, 60000.0, 4, -1, "Invalid argument: unknown frame code: 4"),
    (399, 10, 60000.0, -1, -1, "Invalid argument: unknown frame code: -1"),
    (399, 10, 30000.0, 0, -2, "Data unavailable: No SPK segment covers epoch MJD TDB 30000 for target=399, center=3"),
    (10, 0, 80000.5, 1, -2, "Data unavailable: No SPK segment covers epoch MJD TDB 80000.5 for target=10, center=0"),
    (10, 0, math.nan, 0, -2, "Data unavailable: No SPK segment covers epoch MJD TDB NaN for target=10, center=0"),
]


@pytest.mark.parametrize("target,center,epoch,frame,status,message", STATE_FAILURES)
def test_body_state_refusals_leave_the_result_untouched(lib, ctx, target, center, epoch, frame, status, message):
    # The bad epoch comes last, after good ones: no partial result remains.
    arr = (C.c_double * 3)(60000.0, 51544.5, epoch)
    res = T.TarselStateResult()
    sentinel = (T.TarselBodyState * 1)()
    res.rows = sentinel
    res.n_rows = 99
    assert lib.tarsel_get_states(ctx, target, center, arr, 3, frame, C.byref(res)) == status
    assert T.last_error(lib) == message
    assert C.addressof(res.rows.contents) == C.addressof(sentinel) and res.n_rows == 99


def test_body_state_null_pointers(lib, ctx):
    arr = (C.c_double * 1)(60000.0)
    res = T.TarselStateResult()
    cases = [((None, 399, 10, arr, 1, 0, C.byref(res)), "null context pointer"),
             ((ctx, 399, 10, None, 1, 0, C.byref(res)), "null epochs pointer"),
             ((ctx, 399, 10, None, 0, 0, C.byref(res)), "null epochs pointer"),
             ((ctx, 399, 10, arr, 1, 0, None), "null result_out pointer"),
             # Pointers are checked before identifiers and frames.
             ((None, 3, 3, None, 1, 9, None), "null context pointer")]
    for args, message in cases:
        assert lib.tarsel_get_states(*args) == -1
        assert T.last_error(lib) == message


# ---- transforms against closed forms ------------------------------------------------------

EPOCH = 60000.0
# Elements in degrees; a, q in au; tp in MJD TDB.
KEPLERIAN = [[2.7, 0.08, 10.6, 80.3, 73.1, 200.5],
             [1.46, 0.22, 10.8, 304.3, 178.9, 310.6],
             [0.92, 0.19, 3.3, 204.4, 126.7, 15.0],
             [-4.0, 1.35, 70.0, 10.0, 250.0, 12.0]]
COMETARY = [[0.59, 0.967, 162.2, 58.4, 111.3, 46470.3],
            [1.2, 0.4, 5.0, 120.0, 30.0, 60010.25],
            [2.5, 1.003, 131.0, 300.0, 280.0, 59990.0]]
SPHERICAL = [[2.1, 45.0, 10.0, 0.002, 0.25, -0.03],
             [0.05, 350.0, -75.0, -0.01, 3.0, 0.8],
             [31.0, 180.5, 0.5, 0.0, 0.0, 0.0]]


def relative_error(got, want):
    """Position and velocity errors, each relative to the length of its
    vector: the components of a state differ by orders of magnitude."""
    errors = []
    for part in (slice(0, 3), slice(3, 6)):
        length = np.linalg.norm(want[part])
        errors.append(np.linalg.norm(got[part] - want[part]) / (length if length > 0 else 1.0))
    return max(errors)


CLOSED_FORMS = ([(1, el, lambda el: keplerian_to_cartesian(el, GM_SUN)) for el in KEPLERIAN]
                + [(2, el, lambda el: cometary_to_cartesian(el, EPOCH, GM_SUN)) for el in COMETARY]
                + [(3, el, spherical_to_cartesian) for el in SPHERICAL])


@pytest.mark.parametrize("rep,el,closed_form", CLOSED_FORMS)
def test_elements_to_cartesian_match_closed_forms(lib, ctx, rep, el, closed_form):
    want = closed_form(el)
    for frame in (0, 1, 3):
        got = transform(lib, ctx, [make_state(el, rep, frame=frame)], 0, frame, 10)[0]
        assert (got.representation, got.frame, got.origin, got.epoch_mjd_tdb) == (0, frame, 10, EPOCH)
        # Kepler's equation and the rotations round to a few 1e-16; 1e-12
        # leaves room for the conditioning of e near 1, nothing for a wrong
        # angle, unit or central GM (the barycentre's differs by 1e-3).
        assert relative_error(elements(got), want) < 1e-12, (frame, elements(got), want)
        assert not got.has_covariance and not got.has_non_grav_cross
        single = transform_single(lib, ctx, make_state(el, rep, frame=frame), 0, frame, 10)
        assert bytes(single) == bytes(got)


def test_sun_to_barycentre_adds_the_suns_state(lib, ctx, kernel):
    epochs = [40000.0, MJD_J2000, 60000.0, 70123.375]
    states = [make_state(KEPLERIAN[k % len(KEPLERIAN)], 1, epoch=mjd) for k, mjd in enumerate(epochs)]
    got = transform(lib, ctx, states, 0, 0, 0)
    for k, (s, mjd) in enumerate(zip(got, epochs)):
        assert (s.origin, s.epoch_mjd_tdb) == (0, mjd)
        sun_p, sun_v = ssb_state_km(kernel, 10, mjd)
        want = keplerian_to_cartesian(KEPLERIAN[k % len(KEPLERIAN)], GM_SUN)
        want = want + np.concatenate([sun_p / AU_KM, sun_v / AU_KM * DAY_S])
        have = elements(s)
        # The conic to 1e-12 of its few-au length (1e-12 au = 0.15 m) plus the
        # Sun's offset to the body-state tolerance.
        assert np.abs(have[:3] - want[:3]).max() * AU_KM < POS_TOL_KM + 1e-12 * np.linalg.norm(want[:3]) * AU_KM
        assert np.abs(have[3:] - want[3:]).max() < 1e-12 * np.linalg.norm(want[3:]) + VEL_TOL_KM_S / AU_KM * DAY_S


def test_ecliptic_of_states_at_the_target_origin_needs_no_ephemeris(lib, ctx):
    # 1900 is outside the kernel; without an origin change nothing reads it.
    el = [1.1, -0.4, 0.2, 0.001, 0.012, -0.003]
    got = transform(lib, ctx, [make_state(el, 0, epoch=15020.0, origin=399)], 0, 1, 399)[0]
    x = np.array(el)
    rot = ecliptic_rotation()
    want = np.concatenate([rot @ x[:3], rot @ x[3:]])
    assert relative_error(elements(got), want) < 1e-14  # a rotation: a few roundings
    # A change of origin at that epoch does read it and fails.
    states = (T.TarselState * 1)(make_state(el, 0, epoch=15020.0, origin=399))
    out = (T.TarselState * 1)()
    assert lib.tarsel_transform_coordinates(ctx, states, 1, 0, 1, 10, out) == -2
    assert T.last_error(lib) == ("batch element 0 failed to transform: Translation error: SPK evaluation error: "
                                 "No SPK segment covers epoch MJD TDB 15020 for target=399, center=3")


# ---- round trips and covariance ------------------------------------------------------------


SIGMAS = np.array([1e-7, 1e-7, 1e-7, 1e-9, 1e-9, 1e-9])  # au, au/day


@pytest.fixture(scope="module")
def start_states(kernel):
    """Cartesian ICRF states about the Sun at one epoch with covariances:
    an object passing 0.005 au from the Earth at 1.2 km/s (so that its
    geocentric elements are well conditioned too) and a main-belt object."""
    earth_p, earth_v = ssb_state_km(kernel, 399, EPOCH)
    sun_p, sun_v = ssb_state_km(kernel, 10, EPOCH)
    helio_earth = np.concatenate([(earth_p - sun_p) / AU_KM, (earth_v - sun_v) / AU_KM * DAY_S])
    near = helio_earth + np.array([0.003, -0.004, 0.0005, 1.2 * DAY_S / AU_KM * 0.6, 1.2 * DAY_S / AU_KM * 0.8, 0.0])
    belt = keplerian_to_cartesian(KEPLERIAN[0], GM_SUN)
    return [(near, spd_covariance(SIGMAS, 1)), (belt, spd_covariance(SIGMAS, 2))]


ROUND_TRIPS = [(rep, frame, origin) for rep in (0, 1, 2, 3) for frame in (0, 1) for origin in (10, 0, 399)]


@pytest.mark.parametrize("rep,frame,origin", ROUND_TRIPS)
def test_round_trips_return_state_covariance_and_cross_block(lib, ctx, start_states, rep, frame, origin):
    # The main-belt object is a hyperbola of eccentricity 1e4 about the
    # Earth, whose elements no double conversion carries back to 1e-12.
    chosen = start_states if origin != 399 else start_states[:1]
    # Cross covariances with A1..A3 scaled row by row like the state's
    # standard deviations, as a fitted orbit's are.
    xcross = SIGMAS[:, None] * (np.arange(18, dtype=float).reshape(6, 3) - 8.0) * 1e-9
    starts = [make_state(x, 0, cov=p, cross=xcross) for x, p in chosen]
    there = transform(lib, ctx, starts, rep, frame, origin)
    for s in there:
        assert (s.representation, s.frame, s.origin) == (rep, frame, origin)
        assert s.has_covariance == 1 and s.has_non_grav_cross == 1
    back = transform(lib, ctx, there, 0, 0, 10)
    for (x, p), s in zip(chosen, back):
        # The elements come back to a few roundings of the conversions.
        assert relative_error(elements(s), x) < 1e-12
        # The covariance and cross block pass through two Jacobians whose
        # product is the identity only to their condition number times eps:
        # some 1e4 for these orbits in Keplerian and cometary elements
        # (e near 0.07, the close approacher nearly in the ecliptic, so its
        # node and periapsis are weakly defined), which leaves up to 5e-12
        # of each product of standard deviations.
        scale = np.sqrt(np.outer(np.diag(p), np.diag(p)))
        assert np.all(np.abs(covariance(s) - p) <= 1e-11 * scale), np.abs(covariance(s) - p) / scale
        assert np.all(np.abs(cross(s) - xcross) <= 1e-11 * SIGMAS[:, None] * 9e-9)


@pytest.mark.parametrize("rep", [0, 1, 2, 3])
def test_galactic_states_change_representation_in_their_own_frame(lib, ctx, start_states, rep):
    x, p = start_states[1]
    start = make_state(x, 0, frame=3, cov=p)
    there = transform(lib, ctx, [start], rep, 3, 10)[0]
    assert (there.representation, there.frame) == (rep, 3)
    back = transform_single(lib, ctx, there, 0, 3, 10)
    # As the round trips above.
    assert relative_error(elements(back), x) < 1e-12
    assert np.all(np.abs(covariance(back) - p) <= 1e-11 * np.sqrt(np.outer(np.diag(p), np.diag(p))))


def test_galactic_to_another_frame_is_refused(lib, ctx):
    s = make_state([1.0, 0.5, 0.2, 0.001, 0.01, 0.0], 0, frame=3)
    out = T.TarselState()
    assert lib.tarsel_transform_coordinates_single(ctx, C.byref(s), 0, 0, 10, C.byref(out)) == -2
    assert T.last_error(lib) == "Transform error: Unsupported frame rotation: Galactic → ICRF"


# Central-difference steps, about 1e-7 of each element's scale: the
# truncation error (step/scale)^2 ~ 1e-14 and the cancellation error
# eps/(step/scale) ~ 2e-9, both far below the 1e-6 the covariance is held to.
STEPS = {0: [1e-7, 1e-7, 1e-7, 1e-9, 1e-9, 1e-9],
         1: [1e-7, 1e-8, 1e-6, 1e-6, 1e-6, 1e-6],
         2: [1e-7, 1e-8, 1e-6, 1e-6, 1e-6, 1e-5],
         3: [1e-7, 1e-6, 1e-6, 1e-9, 1e-8, 1e-8]}

JACOBIAN_CASES = [
    # input elements, input rep, frame, origin -> target rep, frame, origin
    (KEPLERIAN[0], 1, 0, 10, 0, 0, 0),
    (KEPLERIAN[3], 1, 1, 10, 3, 0, 399),
    (COMETARY[0], 2, 1, 10, 1, 0, 0),
    (SPHERICAL[0], 3, 0, 399, 2, 1, 10),
]


@pytest.mark.parametrize("el,rep,frame,origin,to_rep,to_frame,to_origin", JACOBIAN_CASES)
def test_output_covariance_is_j_p_jt_with_j_by_differences_of_the_export(lib, ctx, el, rep, frame, origin, to_rep,
                                                                         to_frame, to_origin):
    steps = np.array(STEPS[rep])
    p = spd_covariance(steps * 1e3, 5)
    xcross = np.linspace(-1.0, 1.0, 18).reshape(6, 3) * np.array(steps)[:, None] * 1e4
    x = np.array(el, dtype=float)
    columns = []
    for j in range(6):
        dx = np.zeros(6)
        dx[j] = steps[j]
        plus, minus = transform(lib, ctx, [make_state(x + dx, rep, frame, origin),
                                           make_state(x - dx, rep, frame, origin)], to_rep, to_frame, to_origin)
        d = elements(plus) - elements(minus)
        if to_rep in (1, 2, 3):
            # Angles wrap: a difference across 0/360 degrees is the short way.
            for k in {1: (2, 3, 4, 5), 2: (2, 3, 4), 3: (1,)}[to_rep]:
                d[k] = (d[k] + 180.0) % 360.0 - 180.0
        columns.append(d / (2 * steps[j]))
    jac = np.array(columns).T
    start = make_state(x, rep, frame, origin, cov=p, cross=xcross)
    got = transform(lib, ctx, [start], to_rep, to_frame, to_origin)[0]
    assert bytes(transform_single(lib, ctx, start, to_rep, to_frame, to_origin)) == bytes(got)
    want = jac @ p @ jac.T
    scale = np.sqrt(np.outer(np.diag(want), np.diag(want)))
    assert np.all(np.abs(covariance(got) - want) <= 1e-6 * scale), np.abs(covariance(got) - want) / scale
    want_cross = jac @ xcross
    col_scale = np.abs(want_cross).max(axis=0)
    assert np.all(np.abs(cross(got) - want_cross) <= 1e-6 * col_scale)


# ---- refusals ----------------------------------------------------------------------------

CROSS_TEXT = ("the coordinate carries an extended covariance (state↔parameter cross terms) but no 6×6 state "
              "covariance to anchor it to")

GOOD = [2.7, 0.08, 10.6, 80.3, 73.1, 200.5]

TRANSFORM_FAILURES = [
    # second state's (rep, frame, origin, cross-without-covariance), target, batch status and text,
    # single status and text
    ((1, 0, 10, False), (0, 0, 2000000), -1, "unknown NAIF id: 2000000", -1, "unknown NAIF id: 2000000"),
    ((1, 0, 10, False), (0, 0, 3000000), -1, "unknown NAIF id: 3000000", -1, "unknown NAIF id: 3000000"),
    ((1, 0, 10, False), (4, 9, 3), -1, "Invalid argument: unknown representation code: 4",
     -1, "Invalid argument: unknown representation code: 4"),
    ((1, 0, 10, False), (0, 4, 3), -1, "Invalid argument: unknown frame code: 4",
     -1, "Invalid argument: unknown frame code: 4"),
    # A target every element fails for: the first one is named.
    ((1, 0, 10, False), (0, 2, 10), -2, "batch element 0 failed to transform: Unsupported frame rotation: ICRF → "
     "ITRF93", -2, "Transform error: Unsupported frame rotation: ICRF → ITRF93"),
    ((4, 0, 10, False), (0, 0, 10), -2, "batch element 1 failed to transform: Invalid argument: unknown "
     "representation code: 4", -1, "Invalid argument: unknown representation code: 4"),
    ((1, 5, 10, False), (0, 0, 10), -2, "batch element 1 failed to transform: Invalid argument: unknown frame "
     "code: 5", -1, "Invalid argument: unknown frame code: 5"),
    ((1, 0, 2000000, False), (0, 0, 10), -2, "batch element 1 failed to transform: Invalid argument: unknown NAIF "
     "ID: 2000000", -1, "Invalid argument: unknown NAIF ID: 2000000"),
    ((1, 0, 2000433, False), (0, 0, 10), -2, "batch element 1 failed to transform: Translation error: SPK missing "
     "segment for target=2000433, center=10", -2, "Transform error: Translation error: SPK missing segment for "
     "target=2000433, center=10"),
    ((1, 0, 10, True), (0, 0, 0), -2, "batch element 1 failed to transform: " + CROSS_TEXT,
     -2, "Transform error: " + CROSS_TEXT),
    # The same when the transform would change nothing.
    ((1, 0, 10, True), (1, 0, 10), -2, "batch element 1 failed to transform: " + CROSS_TEXT,
     -2, "Transform error: " + CROSS_TEXT),
]


@pytest.mark.parametrize("second,target,status,message,single_status,single_message", TRANSFORM_FAILURES)
def test_transform_refusals_name_the_element_and_leave_out_untouched(lib, ctx, second, target, status, message,
                                                                     single_status, single_message):
    rep, frame, origin, cross_only = second
    bad = make_state(GOOD, rep, frame, origin)
    if cross_only:
        bad.has_non_grav_cross = 1
        bad.non_grav_cross[:] = [1e-9] * 18
    states = (T.TarselState * 2)(make_state(GOOD, 1, cov=np.eye(6) * 1e-10), bad)
    out = (T.TarselState * 2)()
    C.memset(out, 0x5A, C.sizeof(out))
    before = bytes(out)
    assert lib.tarsel_transform_coordinates(ctx, states, 2, *target, out) == status
    assert T.last_error(lib) == message
    assert bytes(out) == before

    one = T.TarselState()
    C.memset(C.byref(one), 0x5A, C.sizeof(one))
    assert lib.tarsel_transform_coordinates_single(ctx, C.byref(bad), *target, C.byref(one)) == single_status
    assert T.last_error(lib) == single_message
    assert bytes(one) == before[:C.sizeof(one)]


def test_transform_null_pointers_and_empty_batches(lib, ctx):
    s = make_state(GOOD, 1)
    out = T.TarselState()
    # n = 0 looks at nothing but the context, not even the target codes.
    assert lib.tarsel_transform_coordinates(ctx, None, 0, 9, 9, 3, None) == 0
    assert lib.tarsel_transform_coordinates(None, None, 0, 0, 0, 10, None) == -1
    assert T.last_error(lib) == "null context pointer"
    for args in [(ctx, None, 1, 0, 0, 10, C.byref(out)), (ctx, C.byref(s), 1, 0, 0, 10, None)]:
        assert lib.tarsel_transform_coordinates(*args) == -1
        assert T.last_error(lib) == "null pointer argument"
    for args in [(None, C.byref(s), 0, 0, 10, C.byref(out)), (ctx, None, 0, 0, 10, C.byref(out)),
                 (ctx, C.byref(s), 0, 0, 10, None)]:
        assert lib.tarsel_transform_coordinates_single(*args) == -1
        assert T.last_error(lib) == "null pointer argument"


def test_cross_block_round_trip_without_a_change_keeps_rows_bit_for_bit(lib, ctx, start_states):
    x, p = start_states[0]
    xcross = np.arange(18, dtype=float).reshape(6, 3) * 1e-11
    s = make_state(x, 0, cov=p, cross=xcross)
    got = transform(lib, ctx, [s], 0, 0, 10)[0]
    assert bytes(got) == bytes(s)


def test_a_state_that_does_not_convert_outranks_an_earlier_transform_failure(lib, ctx):
    # Element 0 cannot change origin (1900 is outside the kernel); element 2
    # names no known origin. Every state is converted before any transform
    # failure is reported, so element 2 is named.
    early = make_state(GOOD, 1, epoch=15020.0)
    bad_origin = make_state(GOOD, 1, origin=3)
    out = (T.TarselState * 3)()
    for states, message in [
        ([early, make_state(GOOD, 1), bad_origin],
         "batch element 2 failed to transform: Invalid argument: unknown NAIF ID: 3"),
        ([early, make_state(GOOD, 1), make_state(GOOD, 1, epoch=15021.0)],
         "batch element 0 failed to transform: Translation error: SPK evaluation error: No SPK segment covers "
         "epoch MJD TDB 15020 for target=10, center=0"),
    ]:
        arr = (T.TarselState * 3)(*states)
        assert lib.tarsel_transform_coordinates(ctx, arr, 3, 0, 0, 0, out) == -2
        assert T.last_error(lib) == message
