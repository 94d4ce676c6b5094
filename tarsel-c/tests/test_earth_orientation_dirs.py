"""The Earth's orientation that each data directory of the tree gives,
checked through the C interface against ERFA.

Observatories are placed geocentrically (origin 399, ICRF) from a context
loaded strictly offline. Three stations far apart give the whole rotation
from the Earth-fixed frame (R = P S^-1), hence the pole. The truth for the
real kernels is ERFA's IAU 2006/2000A, CIO based chain (the model the
kernels were computed with) from the C04 values as astropy's IERS-B table
holds them, held at their 2022-11-29 values afterwards; for the synthetic
kernels of the test fixture it is their closed form: the J2000 pole and a
uniform Earth rotation angle (ERFA's eraEra00 with TDB taken for UT1).
"""
import ctypes as C
import json
import math
import pathlib
import subprocess

import erfa
import numpy as np
import pytest

import tarsel_ctypes as T

ROOT = pathlib.Path(__file__).resolve().parents[2]
AU_KM = 149597870.7
EARTH_RADIUS_KM = 6378.137
MJD_J2000 = 51544.5
CODES = json.loads((ROOT / "tests" / "data" / "obscodes" / "obscodes_extended.json").read_text())
# Maunakea, Palomar (ZTF), La Silla: spread over longitude and latitude, so
# that their Earth-fixed vectors span space.
STATIONS = ("568", "I41", "809")
# TDB epochs in 1990, 2010 (C04), 2023 and 2026 (C04 held).
REAL_EPOCHS = (47900.37, 55400.81, 59950.42, 61100.13)
LAST_C04_MJD = 59912.0  # 2022-11-29, the last C04 day
# TDB epochs on the fixture's synthetic kernels, within its planetary
# kernel's 1997-2010: three in the historical slot only, one where the
# high-precision slot overlaps it.
SYNTHETIC_EPOCHS = (51000.0, 52000.0, 53000.0, 55050.0)
# Geodetic latitude and east longitude (degrees) of Maunakea (568) and the
# Oschin telescope on Palomar (I41), to three decimals.
PUBLISHED_GEODETIC = {"568": (19.826, 204.528), "I41": (33.357, 243.140)}


def site_km(code):
    e = CODES[code]
    lam = math.radians(float(e["longitude"]))
    rc, rs = float(e["rhocosphi"]), float(e["rhosinphi"])
    return np.array([EARTH_RADIUS_KM * rc * math.cos(lam), EARTH_RADIUS_KM * rc * math.sin(lam),
                     EARTH_RADIUS_KM * rs])


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


def open_context(lib, directory):
    options = T.TarselDataDirOptions(2, 2)  # strict offline, Basic
    handle = lib.tarsel_context_from_data_dir_with(str(directory).encode(), C.byref(options))
    assert handle, T.last_error(lib)
    return handle


def geocentric_km(lib, ctx, codes, epochs):
    """{(code, epoch): ICRF position (km) about the geocentre}."""
    arr = (C.c_char_p * len(codes))(*[c.encode() for c in codes])
    ep = (C.c_double * len(epochs))(*epochs)
    out = T.TarselObserverResult()
    status = lib.tarsel_get_observers(ctx, arr, len(codes), ep, len(epochs), 0, 399, C.byref(out))
    assert status == 0, T.last_error(lib)
    rows = {}
    for i in range(out.n_rows):
        r = out.rows[i]
        rows[(r.obs_code.decode(), r.epoch_mjd_tdb)] = np.array(r.state[:3]) * AU_KM
    lib.tarsel_observer_result_free(C.byref(out))
    return rows


def fixed_to_icrf(rows, epoch):
    """The rotation R with p = R s, from the three stations."""
    s = np.column_stack([site_km(c) for c in STATIONS])
    p = np.column_stack([rows[(c, epoch)] for c in STATIONS])
    return p @ np.linalg.inv(s)


def angle(a, b):
    return math.atan2(np.linalg.norm(np.cross(a, b)), np.dot(a, b))


@pytest.fixture(scope="module")
def c04():
    from astropy.utils import iers
    table = iers.IERS_B.open()
    mjd = np.asarray(table["MJD"].value)
    keep = mjd >= 47000.0
    cols = {k: np.asarray(table[k].value)[keep] for k in ("PM_x", "PM_y", "UT1_UTC", "dX_2000A", "dY_2000A")}
    assert mjd[keep][-1] == LAST_C04_MJD
    return mjd[keep], cols


def erfa_fixed_to_icrf(c04, mjd_tdb):
    """ITRS to GCRS (taken as J2000, as the kernels do) from C04, held after
    its last day. Linear interpolation of the daily values is within a few
    microseconds of UT1 and 0.01 mas of the kernels' spline: millimetres."""
    mjd, cols = c04
    tt1, tt2 = 2400000.5, mjd_tdb - erfa.dtdb(2400000.5, mjd_tdb, 0.0, 0.0, 0.0, 0.0) / 86400.0
    tai1, tai2 = erfa.tttai(tt1, tt2)
    utc1, utc2 = erfa.taiutc(tai1, tai2)
    at = min(utc1 - 2400000.5 + utc2, LAST_C04_MJD)
    v = {k: float(np.interp(at, mjd, c)) for k, c in cols.items()}
    dat = erfa.dat(*erfa.jd2cal(utc1, utc2))
    # UT1 from UT1-TAI, which has no leap-second steps.
    ut11, ut12 = tai1, tai2 + (v["UT1_UTC"] - dat) / 86400.0
    arcsec = math.pi / 648000.0
    x, y = erfa.xy06(tt1, tt2)
    x, y = x + v["dX_2000A"] * arcsec, y + v["dY_2000A"] * arcsec
    rc2i = erfa.c2ixys(x, y, erfa.s06(tt1, tt2, x, y))
    rpom = erfa.pom00(v["PM_x"] * arcsec, v["PM_y"] * arcsec, erfa.sp00(tt1, tt2))
    return erfa.c2tcio(rc2i, erfa.era00(ut11, ut12), rpom).T


def written_dir(tmp_path_factory, name, writer, mode):
    """A data directory written by a test tool (`writer MODE DIR`)."""
    d = tmp_path_factory.mktemp(name)
    subprocess.run([str(writer), mode, str(d)], check=True, capture_output=True)
    return d


@pytest.fixture(scope="module")
def measured_fixture_dir(build_dir, tmp_path_factory):
    return written_dir(tmp_path_factory, "earth_measured", build_dir / "tarsel-c" / "tarsel_od_probe", "data-measured")


@pytest.mark.parametrize("which", ["example", "measured fixture"])
def test_real_earth_directories_place_stations_as_erfa_does(lib, build_dir, measured_fixture_dir, c04, which):
    directory = build_dir / "examples" / "data-dir" if which == "example" else measured_fixture_dir
    ctx = open_context(lib, directory)
    try:
        rows = geocentric_km(lib, ctx, list(STATIONS), list(REAL_EPOCHS))
    finally:
        lib.tarsel_context_free(ctx)
    for epoch in REAL_EPOCHS:
        truth = erfa_fixed_to_icrf(c04, epoch)
        for code in ("568", "I41"):
            miss_m = np.linalg.norm(rows[(code, epoch)] - truth @ site_km(code)) * 1000.0
            # Same model and parameters: what is left is the kernels' fit
            # (micrometres) and the interpolation of the daily values
            # (millimetres); a tilted pole is thousands of kilometres off.
            assert miss_m < 1.0, (which, code, epoch, miss_m)
        pole = fixed_to_icrf(rows, epoch)[:, 2]
        assert angle(pole, truth[:, 2]) < 1e-8, (which, epoch)  # 0.06 m at the surface


@pytest.fixture(scope="module")
def synthetic_fixture_dir(build_dir, tmp_path_factory):
    return written_dir(tmp_path_factory, "earth_synthetic", build_dir / "trelline" / "trelline_context_probe",
                       "fixture")


def geodetic_deg(fixed_km):
    """WGS84 geodetic (latitude, east longitude) in degrees of an Earth-fixed
    vector, by ERFA."""
    lon, lat, _ = erfa.gc2gd(1, np.asarray(fixed_km) * 1000.0)
    return math.degrees(lat), math.degrees(lon) % 360.0


def test_the_fixtures_synthetic_earth_places_stations_where_they_are(lib, synthetic_fixture_dir):
    ctx = open_context(lib, synthetic_fixture_dir)
    try:
        rows = geocentric_km(lib, ctx, list(STATIONS), list(SYNTHETIC_EPOCHS))
    finally:
        lib.tarsel_context_free(ctx)
    for code, (lat, lon) in PUBLISHED_GEODETIC.items():
        own_lat, own_lon = geodetic_deg(site_km(code))
        # Three decimals round by up to 0.0005 degrees (55 m), and the codes'
        # parallax constants hold rho to about 10 m: 0.002 degrees is 220 m.
        assert abs(own_lat - lat) < 2e-3 and abs(own_lon - lon) < 2e-3, (code, own_lat, own_lon)
    for epoch in SYNTHETIC_EPOCHS:
        # The closed form: the J2000 pole, and the Earth rotation angle with
        # TDB taken for UT1 (ERFA's eraEra00); no precession, nutation or
        # polar motion, which is why it is not compared with a real Earth.
        era = erfa.era00(2400000.5, epoch)
        to_fixed = erfa.rz(era, np.eye(3))
        for code in ("568", "I41"):
            lat, lon = geodetic_deg(to_fixed @ rows[(code, epoch)])
            own_lat, own_lon = geodetic_deg(site_km(code))
            # Linear angles held exactly by two Chebyshev coefficients: what
            # is left is the rounding of an angle of up to 5e4 rad (1e-11 rad
            # each) through the kernel's evaluation, far below 1e-8 degrees
            # (1 mm); a tilted pole is tens of degrees off.
            assert abs(lat - own_lat) < 1e-8, (code, epoch, lat, own_lat)
            assert abs(math.remainder(lon - own_lon, 360.0)) < 1e-8, (code, epoch, lon, own_lon)
        pole = fixed_to_icrf(rows, epoch)[:, 2]
        # Rounding through the kernel's angles, the positions' au and the
        # three-station solve: a few 1e-12 rad; the tilted pole was 0.8 rad
        # off. 1e-10 rad is 0.6 mm at the surface.
        assert angle(pole, np.array([0.0, 0.0, 1.0])) < 1e-10, epoch
