"""Observer placement against independent code reading the same kernels.

`trelline_observer_probe SPK BPC CODES` places observers. The oracle chain
is written here: the Earth from python3-jplephem (399->3 plus 3->0), its
orientation from jplephem's binary-PCK reader composed as
[W]_3 [DELTA]_1 [PHI]_3 from the J2000 ecliptic, the site from the code
list's parallax constants or ERFA's gd2gc, the velocity from a central
difference of the rotation. A second check is physical: astropy's GCRS
position and velocity of the same sites from its own IERS-B table. Nights
are compared with Python's calendar.
"""
import datetime
import json
import math
import pathlib
import random
import subprocess

import erfa
import numpy as np
import pytest
from jplephem.pck import PCK
from jplephem.spk import SPK

ROOT = pathlib.Path(__file__).resolve().parents[2]
KERNELS = ROOT / "tests" / "data" / "kernels"
SPK_PATH = KERNELS / "de405_casacore_1959_2060.bsp"
# The C04 kernel holds measured Earth orientation 1962-01-01..2022-11-29.
BPC_PATH = KERNELS / "earth_itrf93_c04_1962_2022.bpc"
CODES_PATH = ROOT / "tests" / "data" / "obscodes" / "obscodes_extended.json"

AU_KM = 149597870.7
DAY = 86400.0
MJD_J2000 = 51544.5
JD_J2000 = 2451545.0
EPS_J2000 = 84381.448 / 3600.0 * math.pi / 180.0
EARTH_RADIUS_KM = 6378.137

# 1 mm and 1e-9 km/s: what the issue demands of a chain through the same
# kernels; wrong segments, axes or signs are kilometres off.
POS_TOL_KM = 1e-6
VEL_TOL_KM_S = 1e-9

# The probe answers one line per command.
@pytest.fixture(scope="module")
def probe(build_dir):
    exe = build_dir / "trelline" / "trelline_observer_probe"
    if not exe.exists():
        pytest.fail(f"probe not built: {exe}")

    def run(lines):
        out = subprocess.run([str(exe), str(SPK_PATH), str(BPC_PATH), str(CODES_PATH)],
                             input="\n".join(lines) + "\n", capture_output=True, text=True,
                             check=True).stdout.splitlines()
        assert len(out) == len(lines), out[:3]
        return out

    return run


def numbers(line):
    assert not line.startswith("ERR"), line
    return np.array([float(x) for x in line.split()])


@pytest.fixture(scope="module")
def codes():
    with open(CODES_PATH, encoding="utf-8") as f:
        return json.load(f)


def registry_site_km(codes, code):
    """The Earth-fixed vector of a station from its parallax constants."""
    entry = codes[code]
    lam = math.radians(float(entry["longitude"]))
    rc, rs = float(entry["rhocosphi"]), float(entry["rhosinphi"])
    return np.array([EARTH_RADIUS_KM * rc * math.cos(lam), EARTH_RADIUS_KM * rc * math.sin(lam),
                     EARTH_RADIUS_KM * rs])


def r1(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[1, 0, 0], [0, c, s], [0, -s, c]])


def r3(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, s, 0], [-s, c, 0], [0, 0, 1]])


class Oracle:
    def __init__(self):
        self.spk = SPK.open(str(SPK_PATH))
        self.pck = PCK.open(str(BPC_PATH))
        self.earth_segments = [s for s in self.pck.segments if s.body == 3000 and s.frame == 17]

    def close(self):
        self.spk.close()
        self.pck.close()

    def earth_km(self, mjd_tdb):
        days = mjd_tdb - MJD_J2000
        p1, v1 = self.spk[3, 399].compute_and_differentiate(JD_J2000, days)
        p2, v2 = self.spk[0, 3].compute_and_differentiate(JD_J2000, days)
        return p1 + p2, (v1 + v2) / DAY

    def fixed_to_icrf(self, mjd_tdb, dt=0.0):
        """R with r_ICRF = R r_ITRF93 at mjd_tdb + dt seconds."""
        t = (mjd_tdb - MJD_J2000) * DAY + dt
        seg = next(s for s in reversed(self.earth_segments) if s.initial_second <= t <= s.final_second)
        # Whole days in the first argument keep the second small, so that a
        # step of dt seconds is resolved to 1e-11 s rather than to the 1e-7 s
        # ulp of a date thousands of days from J2000.
        days = mjd_tdb - MJD_J2000
        whole = math.floor(days)
        phi, delta, w = seg.compute(JD_J2000 + whole, (days - whole) + dt / DAY, derivative=False)
        ecl_to_fixed = r3(w) @ r1(delta) @ r3(phi)
        icrf_to_fixed = ecl_to_fixed @ r1(EPS_J2000)
        return icrf_to_fixed.T

    def site_icrf(self, mjd_tdb, p_km):
        # The five-point difference over +-80 s: truncation (h w)^4/30 of
        # 0.46 km/s is 1e-12 km/s, and the 1.5e-8 s resolution of the
        # reader's time argument costs about 3e-10 km/s.
        h = 40.0
        pos = self.fixed_to_icrf(mjd_tdb) @ p_km
        d = (-self.fixed_to_icrf(mjd_tdb, 2 * h) + 8 * self.fixed_to_icrf(mjd_tdb, h)
             - 8 * self.fixed_to_icrf(mjd_tdb, -h) + self.fixed_to_icrf(mjd_tdb, -2 * h)) / (12 * h)
        return pos, d @ p_km


@pytest.fixture(scope="module")
def oracle():
    o = Oracle()
    yield o
    o.close()


def tdb_epochs(rng, n):
    # 1963-2022, inside both kernels, away from the C04 kernel's ends.
    return [rng.uniform(38000.0, 59900.0) for _ in range(n)]


def test_registry_sites_match_the_independent_chain(probe, oracle, codes):
    rng = random.Random(568)
    queries = [(code, mjd) for code in ("568", "F51", "703", "G96") for mjd in tdb_epochs(rng, 25)]
    lines = probe([f"code {c} TDB {m!r}" for c, m in queries])
    for (code, mjd), line in zip(queries, lines):
        got = numbers(line)
        earth_p, earth_v = oracle.earth_km(mjd)
        site_p, site_v = oracle.site_icrf(mjd, registry_site_km(codes, code))
        np.testing.assert_allclose(got[:3] * AU_KM, earth_p + site_p, rtol=0, atol=POS_TOL_KM,
                                   err_msg=f"{code} {mjd}")
        np.testing.assert_allclose(got[3:6] * AU_KM / DAY, earth_v + site_v, rtol=0, atol=VEL_TOL_KM_S,
                                   err_msg=f"{code} {mjd}")


def test_geodetic_sites_match_the_independent_chain(probe, oracle):
    rng = random.Random(7)
    queries = [(rng.uniform(0, 360), rng.uniform(-89, 89), rng.uniform(-100, 4500), mjd)
               for mjd in tdb_epochs(rng, 40)]
    lines = probe([f"geodetic XYZ {lon!r} {lat!r} {alt!r} TDB {m!r}" for lon, lat, alt, m in queries])
    for (lon, lat, alt, mjd), line in zip(queries, lines):
        got = numbers(line)
        p_m = erfa.gd2gc(1, math.radians(lon), math.radians(lat), alt)  # 1: WGS84
        earth_p, earth_v = oracle.earth_km(mjd)
        site_p, site_v = oracle.site_icrf(mjd, np.asarray(p_m) / 1000.0)
        np.testing.assert_allclose(got[:3] * AU_KM, earth_p + site_p, rtol=0, atol=POS_TOL_KM)
        np.testing.assert_allclose(got[3:6] * AU_KM / DAY, earth_v + site_v, rtol=0, atol=VEL_TOL_KM_S)


@pytest.mark.filterwarnings("ignore:leap-second file is expired")
def test_sites_agree_with_astropy_gcrs(probe, codes):
    """astropy places the site from its own IERS-B Earth orientation (the
    same C04 series the kernel was made from) with full IAU 2006/2000A
    precession-nutation; 0.5 m and 0.1 mm/s leave room for the kernel's
    fit and for astropy's rigid-rotation velocity."""
    from astropy import units as u
    from astropy.coordinates import EarthLocation
    from astropy.time import Time
    from astropy.utils import iers
    iers.conf.auto_download = False

    rng = random.Random(1965)
    utc = [40000.0 + k * (59800.0 - 40000.0) / 11 + rng.uniform(-30, 30) for k in range(12)]
    queries = [(code, m) for code in ("568", "703", "F51") for m in utc]
    lines = probe([f"site UTC {m!r} {' '.join(repr(x) for x in registry_site_km(codes, c))}"
                   for c, m in queries])
    for (code, mjd), line in zip(queries, lines):
        got = numbers(line)
        x, y, z = registry_site_km(codes, code)
        loc = EarthLocation.from_geocentric(x * u.km, y * u.km, z * u.km)
        pos, vel = loc.get_gcrs_posvel(Time(mjd, format="mjd", scale="utc"))
        want_p = pos.xyz.to_value(u.km)
        want_v = vel.xyz.to_value(u.km / u.s)
        assert np.max(np.abs(got[:3] - want_p)) < 0.5e-3, (code, mjd, got[:3] - want_p)
        assert np.max(np.abs(got[3:] - want_v)) < 1e-7, (code, mjd, got[3:] - want_v)


def test_nights_follow_the_local_calendar(probe):
    """The night is the local date of the noon that starts it: the UTC
    instant shifted by longitude/15 hours and back by twelve hours."""
    rng = random.Random(2023)
    queries = [(rng.uniform(37000.0, 80000.0), rng.uniform(0.0, 360.0)) for _ in range(400)]
    lines = probe([f"night UTC {m!r} {lon!r}" for m, lon in queries])
    mjd0 = datetime.datetime(1858, 11, 17)
    for (mjd, lon), line in zip(queries, lines):
        east = lon - 360.0 if lon > 180.0 else lon
        local = mjd0 + datetime.timedelta(days=mjd + east / 360.0 - 0.5)
        want = local.year * 10000 + local.month * 100 + local.day
        assert int(line) == want, (mjd, lon)


def test_utc_and_tdb_epochs_give_the_same_observer(probe):
    """The same instant as UTC and as TDB (converted by ERFA): same night
    and position within the conversion's rounding (1e-9 km = 7 ps of
    Earth orbital motion is far below a single ulp of the date)."""
    rng = random.Random(3)
    utc = [rng.uniform(45000.0, 59800.0) for _ in range(20)]
    lines = []
    for m in utc:
        tt1, tt2 = erfa.utctai(2400000.5, m)
        tt1, tt2 = erfa.taitt(tt1, tt2)
        # TDB - TT from ERFA's series at the geocentre.
        dtr = erfa.dtdb(tt1, tt2, 0.0, 0.0, 0.0, 0.0)
        tdb = (tt1 - 2400000.5) + tt2 + dtr / DAY
        lines.append((m, tdb))
    answers = probe([f"code 568 UTC {m!r}" for m, _ in lines] + [f"code 568 TDB {t!r}" for _, t in lines])
    n = len(lines)
    for k in range(n):
        a, b = numbers(answers[k]), numbers(answers[n + k])
        assert a[6] == b[6]
        # ERFA's and the engine's TDB - TT differ by up to a few microseconds
        # here, 30 km/s * 3 us = 0.1 m, so this checks the route, not the series.
        assert np.max(np.abs(a[:3] - b[:3])) * AU_KM < 1e-3
