"""The Python examples (examples/python/) run as a user runs them, on the
example data directory the build writes, with the network pointed nowhere,
their printed figures checked against the published ones (JPL's records and
tables, the observed fall of 2008 TC3); the files the build writes for them
read back by independent code; and what the module's two-file context can
and cannot do."""
import json
import math
import os
import pathlib
import re
import subprocess

import numpy as np
import pytest
from jplephem.spk import SPK

from pymodule_support import _preload, run_python

ROOT = pathlib.Path(__file__).resolve().parents[2]
AU_KM = 149597870.7


@pytest.fixture(scope="module")
def data(build_dir):
    folder = pathlib.Path(build_dir) / "examples" / "data"
    if not (folder / "de405_1959_2060_with_inner_planets.bsp").exists():
        pytest.fail(f"the example's kernels are not built: {folder}")
    return folder


def test_the_merged_kernel_is_de405_with_mercury_and_venus(data):
    original = SPK.open(str(data / "de405_casacore_1959_2060.bsp"))
    merged = SPK.open(str(data / "de405_1959_2060_with_inner_planets.bsp"))
    try:
        assert [(s.center, s.target) for s in merged.segments] == \
            [(s.center, s.target) for s in original.segments] + [(1, 199), (2, 299)]
        # The planetary segments are copied word for word, so every state is
        # the same bits; the dates span the kernel, its ends included.
        dates = np.linspace(2437000.5, 2473400.5, 37)
        for a, b in zip(original.segments, merged.segments):
            assert np.array_equal(a.compute_and_differentiate(dates), b.compute_and_differentiate(dates))
        for planet, barycentre in ((199, 1), (299, 2)):
            assert not np.any(merged[barycentre, planet].compute(dates))
    finally:
        original.close()
        merged.close()



@pytest.mark.parametrize("kernel, outcome", [
    ("de405_1959_2060_with_inner_planets.bsp", "built"),
    # Without the two segments no force model can be built: the reason the
    # merged kernel exists.
    ("de405_casacore_1959_2060.bsp", "target=199, center=1"),
])
def test_the_modules_two_file_context_builds_the_basic_force_model(build_dir, data, kernel, outcome):
    p = run_python(build_dir, f"""
        import _tarsel_rs as m
        m._initialize(de440_path={str(data / kernel)!r}, gm_path={str(data / "gm_de440.tpc")!r})
        try:
            m.BuiltSystem(1, 0)  # Basic, ICRF
            print("built")
        except Exception as e:
            print(e)
        """)
    assert p.returncode == 0, p.stderr
    assert outcome in p.stdout



def test_the_two_file_context_has_no_observers(build_dir, data):
    # An ephemeris needs the observer's place from the observatory codes,
    # which only a data directory brings (the README says so).
    p = run_python(build_dir, f"""
        import numpy as np
        import _tarsel_rs as m
        m._initialize(de440_path={str(data / "de405_1959_2060_with_inner_planets.bsp")!r},
                      gm_path={str(data / "gm_de440.tpc")!r})
        one = np.ones(1, np.int32)
        try:
            m._generate_ephemeris(["ceres"], ["Ceres"], np.array([51544.5]), np.array([[-2.38, 0.80, 0.46, -3.6e-3,
                                  -1.06e-2, 3.4e-4]]), np.zeros((1, 6, 6)), np.zeros(1, bool), 0 * one, one,
                                  10 * one, np.zeros(1), np.zeros(1), np.zeros(1), np.array([3.53]),
                                  np.array([0.12]), 0 * one, ["500"], np.array([51544.5]), 1)
            print("computed")
        except RuntimeError as e:
            print(e)
        """)
    assert p.returncode == 0, p.stderr
    assert "observatory code registry not loaded" in p.stdout


OFFLINE = {name: "http://127.0.0.1:9" for name in
           ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy")}


def run_example(build_dir, name, tmp_path):
    """Runs examples/python/NAME as a user runs it: from an unrelated folder,
    with no data directory of the user's (the example opens the build's) and
    the network pointed nowhere."""
    env = dict(os.environ, **OFFLINE, TARSEL_BUILD_DIR=str(build_dir))
    for key in ("PYTHONPATH", "TARSEL_DATA_DIR", "XDG_DATA_HOME"):
        env.pop(key, None)
    preload = _preload(pathlib.Path(build_dir) / "tarsel-c" / "libtarsel.so")
    if preload:
        env["LD_PRELOAD"] = preload
        env["ASAN_OPTIONS"] = "detect_leaks=0:handle_sigill=1"
    p = subprocess.run(["/usr/bin/python3", str(ROOT / "examples" / "python" / name)], cwd=tmp_path, env=env,
                       capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stdout + p.stderr
    return p.stdout


def table(text):
    """The printed table: label -> the columns after it (split on runs of two
    or more blanks)."""
    rows = {}
    for line in text.splitlines():
        if line.startswith("  ") and re.search(r"\S {2,}\S", line.strip()):
            cells = re.split(r" {2,}", line.strip())
            rows[cells[0]] = cells[1:]
    return rows


@pytest.fixture(scope="module")
def data_dir(build_dir):
    folder = pathlib.Path(build_dir) / "examples" / "data-dir"
    if not (folder / "README.txt").exists():
        pytest.fail(f"the example data directory is not built: {folder}")
    return folder


# The files the directory's README.txt calls real, and the source file each
# must equal byte for byte.
REAL_COPIES = {
    "gm_de440.tpc": "kernels/gm_de440.tpc",
    "earth_620120_260806.bpc": "kernels/earth_itrf93_c04_1962_2022.bpc",
    "moon_pa_de440_200625.bpc": "kernels/moon_pa_de421_1900-2050.bpc",
    "obscodes_extended.json": "obscodes/obscodes_extended.json",
}


def test_the_example_data_directory_is_what_its_readme_says(data_dir):
    about = (data_dir / "README.txt").read_text()
    files = sorted(f.name for f in data_dir.iterdir() if f.name != "README.txt")
    # Every file is described, and the description names no file that is
    # not there.
    described = sorted(set(re.findall(r"^  (\S+\.(?:bsp|tpc|bpc|json|dat))\b", about, re.M)))
    assert described == files
    real, stand_ins = about.split("Stand-ins", 1)
    for name in files:
        assert (name in real) != (name in stand_ins), name
    for name, source in REAL_COPIES.items():
        assert name in real
        assert (data_dir / name).read_bytes() == (ROOT / "tests" / "data" / source).read_bytes(), name
    assert "_download_data" in about

    # The planetary kernel is DE405's segments as read from the source tree,
    # the same states at every date of its span (jplephem reads both), with
    # Mercury and Venus at their barycentres.
    original = SPK.open(str(ROOT / "tests" / "data" / "kernels" / "de405_casacore_1959_2060.bsp"))
    planets = SPK.open(str(data_dir / "de440.bsp"))
    try:
        assert [(s.center, s.target) for s in planets.segments] == \
            [(s.center, s.target) for s in original.segments] + [(1, 199), (2, 299)]
        dates = np.linspace(2437000.5, 2473400.5, 37)
        for a, b in zip(original.segments, planets.segments):
            assert np.array_equal(a.compute_and_differentiate(dates), b.compute_and_differentiate(dates))
        for planet, barycentre in ((199, 1), (299, 2)):
            assert not np.any(planets[barycentre, planet].compute(dates))
            # Mercury and Venus cover all of DE405's span, its ends included.
            segment = planets[barycentre, planet]
            assert segment.start_jd <= min(s.start_jd for s in original.segments)
            assert segment.end_jd >= max(s.end_jd for s in original.segments)
    finally:
        original.close()
        planets.close()

    # The stand-in perturbers are far enough away to pull on nothing the
    # examples print (Ceres' mass at 1e4 au moves Apophis by millimetres
    # over twenty years), over every year the examples propagate.
    asteroids = SPK.open(str(data_dir / "sb441-n16.bsp"))
    try:
        assert sorted(s.target for s in asteroids.segments) == sorted(
            [2000001, 2000002, 2000003, 2000004, 2000007, 2000010, 2000015, 2000016, 2000031, 2000052, 2000065,
             2000087, 2000088, 2000107, 2000511, 2000704])
        dates = np.linspace(2451544.5, 2462505.5, 31)  # 2000-2030
        # The span the README gives them.
        assert "1959-11-28 to 2058-09-29" in about
        for segment in asteroids.segments:
            assert segment.center == 10
            assert (segment.start_jd, segment.end_jd) == (2436900.5, 2473000.5), segment.target
            assert np.all(np.linalg.norm(segment.compute(dates), axis=0) > 1e4 * AU_KM), segment.target
    finally:
        asteroids.close()

    # The high-precision Earth kernel is the measured segments followed by
    # the held continuation's, word for word (the telescopes of the 2008 TC3
    # example stand on the first); the predict kernel opens with the
    # continuation's and adds one synthetic segment after 2060, past the
    # planetary kernel's end.
    from jplephem.pck import PCK
    kernels = ROOT / "tests" / "data" / "kernels"
    measured = PCK.open(str(kernels / "earth_itrf93_c04_1962_2022.bpc"))
    held = PCK.open(str(kernels / "earth_itrf93_c04_held_2022_2060.bpc"))
    high = PCK.open(str(data_dir / "earth_latest_high_prec.bpc"))
    predict = PCK.open(str(data_dir / "earth_2026_260806_2126_predict.bpc"))
    try:
        assert len(high.segments) == len(measured.segments) + len(held.segments)
        assert len(predict.segments) == len(held.segments) + 1
        assert predict.segments[-1].initial_jd == held.segments[-1].final_jd
        for a, b in zip(measured.segments + held.segments + held.segments,
                        high.segments + predict.segments[:-1]):
            assert (a.initial_jd, a.final_jd) == (b.initial_jd, b.final_jd)
            jd = np.linspace(a.initial_jd, a.final_jd, 49)[1:-1]
            assert np.array_equal(a.compute(jd, 0.0), b.compute(jd, 0.0))
    finally:
        measured.close()
        held.close()
        high.close()
        predict.close()


def sbdb_2029_earth():
    ca = json.loads((ROOT / "tests" / "data" / "orbits" / "sbdb_apophis.json").read_text())["ca_data"]
    (record,) = [c for c in ca if c["body"] == "Earth" and c["cd"].startswith("2029-Apr")]
    return record


def test_apophis_example_meets_the_database_record(build_dir, data_dir, tmp_path):
    from astropy.time import Time
    out = run_example(build_dir, "propagate_apophis.py", tmp_path)
    rows = table(out)
    ref = sbdb_2029_earth()
    first, sigma = 0, 1  # the columns: first order, sigma points, the record
    for column in (first, sigma):
        # The record's time is TDB; the tolerances are those the C example
        # meets: 30 s (a 69 s slip of time scale fails) and 1000 km (the
        # record's 3-sigma span is 700 km).
        t = float(rows["closest approach, MJD TDB"][column])
        assert abs(t - (float(ref["jd"]) - 2400000.5)) * 86400.0 < 30.0
        # The UTC text is the same instant, to the second it is printed to
        # (astropy converts independently).
        printed = Time(rows["UTC"][column].replace(" ", "T"), format="isot", scale="utc")
        assert abs((printed - Time(t, format="mjd", scale="tdb").utc).sec) <= 1.0
        assert abs(float(rows["distance, km"][column]) - float(ref["dist"]) * AU_KM) < 1000.0
        # The record prints 7.4333 km/s; DE405 against DE441 moves it little.
        assert abs(float(rows["relative speed, km/s"][column]) - float(ref["v_rel"])) < 0.01
        # Far outside the Earth: the linear probability of a 38,000 km pass
        # with a 230 km sigma underflows.
        assert float(rows["impact probability (linear)"][column]) < 1e-12
    # The record's 1-sigma distance is a sixth of its 3-sigma band (232.4
    # km); first order is held to the C example's 2 %, which catches a
    # covariance left in the file's order (223 km) and a dropped A2 (16 km).
    published_sigma = (float(ref["dist_max"]) - float(ref["dist_min"])) / 6.0 * AU_KM
    assert float(rows["1-sigma distance, km"][-1]) == pytest.approx(published_sigma, abs=0.005)
    assert abs(float(rows["1-sigma distance, km"][first]) / published_sigma - 1.0) < 0.02
    # Sigma points map the same Gaussian through the full dynamics; at this
    # size the encounter is nearly linear, so the same 2 % holds.
    assert abs(float(rows["1-sigma distance, km"][sigma]) / published_sigma - 1.0) < 0.02
    # The speed at infinity of the two-body hyperbola through the state at
    # closest approach, against the record's (printed to 1e-4 km/s; DE405
    # against DE441 moves it little).
    for column in (first, sigma):
        assert abs(float(rows["speed at infinity, km/s"][column]) - float(ref["v_inf"])) < 0.01

    # The B-plane, from its own Standard-tier propagation: the straight-line
    # plane through the closest approach, so |B| is the closest distance and
    # the speed the relative speed there. 50 km: the Standard tier
    # (relativity, the zonal harmonics) against the Basic propagation moves
    # it by 0.1 km, while a B-plane of another encounter or with the Earth's
    # bending (48,000 km) is off by thousands.
    for column in (first, sigma):
        t = float(rows["epoch, MJD TDB"][column])
        assert abs(t - (float(ref["jd"]) - 2400000.5)) * 86400.0 < 30.0
        b, bt, br = (float(rows[k][column]) for k in ("|B|, km", "B.T, km", "B.R, km"))
        assert abs(b - float(rows["distance, km"][column])) < 50.0
        # |B|^2 = B.T^2 + B.R^2, to the 0.1 km the three are printed to.
        assert abs(math.hypot(bt, br) - b) < 0.2
        assert abs(float(rows["speed, km/s"][column]) - float(ref["v_rel"])) < 0.01
        # The 3-sigma ellipse seen along B is three times the distance's
        # sigma: a third of it meets the record's 1-sigma distance to the
        # same 2 % as the propagation's own.
        major, minor = (float(x) for x in rows["3-sigma ellipse, km"][column].split(" x "))
        off_axis = math.atan2(br, bt) - math.radians(float(rows["ellipse angle from T, deg"][column]))
        along_b = math.sqrt((major * math.cos(off_axis)) ** 2 + (minor * math.sin(off_axis)) ** 2) / 3.0
        assert abs(along_b / published_sigma - 1.0) < 0.02
        assert major > minor > 0.0


def observer_table_row():
    """The JPL observer table's one row, by its header's column names."""
    text = (ROOT / "tests" / "data" / "orbits" / "ceres_observer_table_2000.txt").read_text()
    header = text.split("$$SOE", 1)[0].splitlines()[-2]
    row = text.split("$$SOE\n", 1)[1].splitlines()[0]
    names = [h.strip() for h in header.split(",")]
    return dict(zip(names, (v.strip() for v in row.split(","))))


def test_ceres_example_meets_jpls_observer_table(build_dir, data_dir, tmp_path):
    from astropy.coordinates import Angle
    out = run_example(build_dir, "ceres_ephemeris.py", tmp_path)
    assert "example data directory" in out and "_download_data" in out
    m = re.search(r"^Written: ceres\.csv \((\d+) bytes, (\d+) rows\) and ceres\.parquet \((\d+) bytes\)", out, re.M)
    assert m, out
    assert int(m.group(1)) > 0 and int(m.group(2)) == 8 and int(m.group(3)) > 0
    rows = re.findall(r"^  (2000-01-\d\d \d\d:\d\d:\d\d) +(\S+) +(\S+) +(\d\d \d\d \S+) +([+-]\d\d \d\d \S+) +(\S+) +"
                      r"(\S+) +(\S+) +(\S+) +(\S+)$", out, re.M)
    assert [r[0] for r in rows] == [f"2000-01-{d:02d} 00:00:00" for d in range(1, 9)], out
    for r in rows:
        # The sexagesimal columns are the decimal ones, to their last digit.
        assert abs(Angle(r[3], unit="hourangle").deg - float(r[1])) < 0.006 / 3600 * 15
        assert abs(Angle(r[4], unit="deg").deg - float(r[2])) < 0.06 / 3600

    jpl = observer_table_row()
    ra, dec, delta, mag = float(rows[0][1]), float(rows[0][2]), float(rows[0][5]), float(rows[0][9])
    ra_jpl, dec_jpl = float(jpl["R.A._(ICRF)"]), float(jpl["DEC_(ICRF)"])
    # 0.1": the table prints 1e-5 degree (0.018" either way), the example
    # 1e-6; the engine measures 0.01". Half a day on the state's epoch is
    # 400".
    assert abs(math.remainder(ra - ra_jpl, 360.0) * math.cos(math.radians(dec_jpl)) * 3600.0) < 0.1
    assert abs(dec - dec_jpl) * 3600.0 < 0.1
    # The C example's gates: 1e-6 au (the table's range to 150 m) and
    # 0.011 mag (the table prints 0.001 mag; the phase law's rounding).
    assert abs(delta - float(jpl["delta"])) < 1e-6
    assert abs(mag - float(jpl["APmag"])) < 0.011
    # The week's motion against the table's rates (arcsec per hour) at its
    # start: the second-order forward difference of the first three daily
    # rows. 1 %: the difference's own error (the third derivative over two
    # days) is a few 0.1 %; a table off by a day or in the wrong direction
    # is off by its whole size.
    def rate(k):
        x = [float(r[k]) for r in rows[:3]]
        return (-3.0 * x[0] + 4.0 * x[1] - x[2]) / 2.0 * 3600.0 / 24.0
    assert rate(1) * math.cos(math.radians(dec)) == pytest.approx(float(jpl["dRA*cosD"]), rel=0.01)
    assert rate(2) == pytest.approx(float(jpl["d(DEC)/dt"]), rel=0.01)


def test_2008tc3_example_falls_where_the_fireball_was_seen(build_dir, data_dir, tmp_path):
    from astropy.time import Time
    out = run_example(build_dir, "determine_2008tc3.py", tmp_path)
    assert "example data directory" in out and "_download_data" in out
    m = re.search(r"^2008 TC3: (\d+) observations read, (\d+) kept in the fit, (\d+) rejected$", out, re.M)
    assert m, out
    # Every line of the file is an observation of its one object.
    assert int(m.group(1)) == 883 and int(m.group(2)) + int(m.group(3)) == 883
    assert int(m.group(2)) > 800
    m = re.search(r"^  fit RMS (\S+)\" \(RA (\S+)\", Dec (\S+)\"\)", out, re.M)
    assert m, out
    # The quadratic mean of the RA and Dec RMS, which the fit keeps near an
    # arcsecond (the fast-moving object's astrometry is coarser than a
    # main-belt asteroid's); a fit that went wrong leaves tens of
    # arcseconds.
    rms, rms_ra, rms_dec = (float(x) for x in m.groups())
    assert rms == pytest.approx(math.sqrt((rms_ra ** 2 + rms_dec ** 2) / 2.0), abs=0.002)
    assert 0.1 < rms < 2.0

    rows = {}
    for label, utc, lat, lon, alt in re.findall(
            r"^  (atmospheric entry|fireball altitude|ground|observed fireball) +(\S+ \S+) +(\S+) *N +(\S+) *E +(\S+) km$",
            out, re.M):
        rows[label] = (Time(utc.replace(" ", "T"), format="isot", scale="utc"), float(lat), float(lon), float(alt))
    assert set(rows) == {"atmospheric entry", "fireball altitude", "ground", "observed fireball"}, out
    observed = Time("2008-10-07T02:45:40", format="isot", scale="utc")
    assert rows["observed fireball"][1:] == (20.9, 31.4, 65.0)
    t, lat, lon, alt = rows["fireball altitude"]
    assert alt == 65.0
    # The acceptance for the example: within 60 s and 1 degree of the
    # observed fireball (the engine's own test, interpolating one-second
    # samples, meets 0.5 degree).
    assert abs((t - observed).sec) < 60.0
    p0, p1 = math.radians(20.9), math.radians(lat)
    miss = math.degrees(math.acos(min(1.0, math.sin(p0) * math.sin(p1) +
                                      math.cos(p0) * math.cos(p1) * math.cos(math.radians(lon - 31.4)))))
    assert miss < 1.0
    # The events around it: the top of the atmosphere (100 km) within 20 s
    # of JPL's pre-impact prediction, 02:45:28 UTC (itself good to 15 s),
    # and the ground after it, further along the track.
    entry, ground = rows["atmospheric entry"], rows["ground"]
    assert abs(entry[3] - 100.0) < 0.5 and abs(ground[3]) < 0.5
    assert abs((entry[0] - Time("2008-10-07T02:45:28", format="isot", scale="utc")).sec) < 20.0
    assert entry[0] < t < ground[0]
