"""Determinations on the example data directory after the last measured
Earth orientation (2022-11-29): a synthetic 2023-2024 arc is fitted, and
the default settings, whose debiasing needs the directory's bias.dat, fail
with one message that names that file and says how to go on.

The arc's astrometry is built without the engine's Earth orientation: the
engine's geocentric (code 500) astrometric places of a Ceres orbit, moved to
each observatory with the observatory's place from ERFA (IAU 2006/2000A, CIO
based, the C04 parameters of 2022-11-29 held, as the directory's kernels
claim). An observatory misplaced by the Earth's orientation shows up in the
fit's residuals: 1 km at Ceres' 1.6-2.9 au is 0.5-0.9 milliarcseconds.
"""
import json
import math
import textwrap

import erfa
import numpy as np
import pytest

from pymodule_support import ROOT, run_python

EARTH_RADIUS_KM = 6378.137
AU_KM = 149597870.7
# The C04 values of 2022-11-29 (IERS EOP 14 C04 as python3-astropy 5.2.1
# holds them), which the directory's continuation holds.
HELD = {"x": 0.149881, "y": 0.189736, "ut1_tai": -0.0192085 - 37.0}
STATIONS = ("568", "I41", "F51", "809")


def held_dxdy():
    from astropy.utils import iers
    table = iers.IERS_B.open()
    row = table[np.searchsorted(np.asarray(table["MJD"].value), 59912.0)]
    assert row["MJD"].value == 59912.0 and row["PM_x"].value == HELD["x"]
    return float(row["dX_2000A"].value), float(row["dY_2000A"].value)


def station_gcrs_km(code, mjd_tdb, dxdy, codes):
    e = codes[code]
    lam = math.radians(float(e["longitude"]))
    rc, rs = float(e["rhocosphi"]), float(e["rhosinphi"])
    fixed = np.array([rc * math.cos(lam), rc * math.sin(lam), rs]) * EARTH_RADIUS_KM
    tt2 = mjd_tdb - erfa.dtdb(2400000.5, mjd_tdb, 0.0, 0.0, 0.0, 0.0) / 86400.0
    tai1, tai2 = erfa.tttai(2400000.5, tt2)
    arcsec = math.pi / 648000.0
    x, y = erfa.xy06(2400000.5, tt2)
    x, y = x + dxdy[0] * arcsec, y + dxdy[1] * arcsec
    rc2i = erfa.c2ixys(x, y, erfa.s06(2400000.5, tt2, x, y))
    rpom = erfa.pom00(HELD["x"] * arcsec, HELD["y"] * arcsec, erfa.sp00(2400000.5, tt2))
    era = erfa.era00(tai1, tai2 + HELD["ut1_tai"] / 86400.0)
    return erfa.c2tcio(rc2i, era, rpom).T @ fixed


SCRIPT = r"""
import json, sys
import numpy as np
import _tarsel_rs as m

m._initialize(data_dir=DATA_DIR, refresh=False)
row = open(VECTORS).read().split("$$SOE\n", 1)[1].splitlines()[0].split(",")
epoch, state = float(row[0]) - 2400000.5, [float(v) for v in row[2:8]]
one = np.ones(1, np.int32)
times = np.array(TIMES)
d = m._generate_ephemeris(["ceres"], ["1"], np.array([epoch]), np.array([state]), np.zeros((1, 6, 6)),
                          np.zeros(1, bool), 0 * one, one, 10 * one, np.zeros(1), np.zeros(1), np.zeros(1),
                          np.array([3.53]), np.array([0.12]), 0 * one, ["500"] * len(times), times, 2)
utc = m._mjd_to_iso(m._convert_epochs(times, "TDB", "UTC"), "UTC")
print(json.dumps({"ra": [float(v) for v in d["ra"]], "dec": [float(v) for v in d["dec"]],
                  "rho": [float(v) for v in d["rho"]], "utc": list(utc)}))
"""

FIT = r"""
import json
import _tarsel_rs as m

m._initialize(data_dir=DATA_DIR, refresh=False)
obs = m._read_ades(PSV)
out = {}
try:
    m._determine(obs, {})
    out["default"] = "no error"
except Exception as e:
    out["default"] = f"{type(e).__name__}: {e}"
# A session is made without naming a directory: its refit reads the table
# from the directory given to _initialize, as the determination does.
try:
    m.Session(PSV, {}).refine()
    out["session"] = "no error"
except Exception as e:
    out["session"] = f"{type(e).__name__}: {e}"
(fit,) = m._determine(obs, {"debiasing": {"enabled": False}})["objects"]
out["delivered"] = bool(fit["delivered"])
out["rms"] = float(fit.get("summary_rms_combined", "nan"))
out["selected"] = int(fit.get("summary_num_selected", -1))
out["why"] = str(fit.get("error", ""))
print(json.dumps(out))
"""


def test_a_2023_2024_arc_fits_and_the_default_settings_name_the_missing_table(build_dir, tmp_path):
    data_dir = build_dir / "examples" / "data-dir"
    codes = json.loads((ROOT / "tests" / "data" / "obscodes" / "obscodes_extended.json").read_text())
    # Two nights a month, 2023-03 to 2024-06, each at a different station.
    times = [60005.3 + 14.1 * k + 0.37 * (k % 3) for k in range(34)]
    p = run_python(build_dir, f"DATA_DIR = {str(data_dir)!r}\nTIMES = {times!r}\n"
                   f"VECTORS = {str(ROOT / 'tests' / 'data' / 'orbits' / 'ceres_vectors_2000.txt')!r}\n"
                   + textwrap.dedent(SCRIPT))
    assert p.returncode == 0, p.stderr
    geo = json.loads(p.stdout)
    dxdy = held_dxdy()
    lines = ["# version=2017", "permID|mode|stn|obsTime|ra|dec|rmsRA|rmsDec|astCat"]
    for k, t in enumerate(times):
        code = STATIONS[k % len(STATIONS)]
        ra, dec = math.radians(geo["ra"][k]), math.radians(geo["dec"][k])
        body = geo["rho"][k] * AU_KM * np.array([math.cos(dec) * math.cos(ra), math.cos(dec) * math.sin(ra),
                                                 math.sin(dec)])
        # Light time differs between the geocentre and a site by at most
        # 21 ms, in which Ceres moves under 0.5 km: below 0.001".
        topo = body - station_gcrs_km(code, t, dxdy, codes)
        tra = math.degrees(math.atan2(topo[1], topo[0])) % 360.0
        tdec = math.degrees(math.asin(topo[2] / np.linalg.norm(topo)))
        utc = geo["utc"][k].replace(" ", "T").rstrip("Z")
        lines.append(f"1|CCD|{code}|{utc}Z|{tra:.9f}|{tdec:+.9f}|0.1|0.1|Gaia2")
    psv = "\n".join(lines) + "\n"
    # The default data directory holds no table: a table read from there
    # instead of the named directory fails with another file's name.
    p = run_python(build_dir, f"DATA_DIR = {str(data_dir)!r}\nPSV = {psv!r}\n" + textwrap.dedent(FIT),
                   env={"TARSEL_DATA_DIR": str(tmp_path)}, timeout=600)
    assert p.returncode == 0, p.stderr
    out = json.loads(p.stdout)
    bias = data_dir / "bias.dat"
    assert f"failed to load debiasing table from {bias}: invalid debiasing table" in out["default"], out
    assert "debiasing.enabled = false" in out["default"], out
    assert out["session"] == out["default"], out
    assert out["delivered"], out
    assert out["selected"] == len(times), out
    # Noise-free places (arcseconds): 5 mas is ten stations misplaced by a
    # kilometre; the printed digits cost 4 microarcseconds, and an Earth
    # tilted as the synthetic one was leaves arcseconds.
    assert out["rms"] < 0.005, out
