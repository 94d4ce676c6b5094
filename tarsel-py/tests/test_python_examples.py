"""The Python examples (examples/python/) run as a user runs them, on the C
example's kernels with the network pointed nowhere, their printed figures
checked against JPL's published ones; the kernel the build writes for them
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
    with no data directory and the network pointed nowhere."""
    env = dict(os.environ, **OFFLINE, TARSEL_BUILD_DIR=str(build_dir))
    for key in ("PYTHONPATH", "TARSEL_DATA_DIR", "XDG_DATA_HOME"):
        env.pop(key, None)
    preload = _preload(pathlib.Path(build_dir) / "tarsel-c" / "libtarsel.so")
    if preload:
        env["LD_PRELOAD"] = preload
        env["ASAN_OPTIONS"] = "detect_leaks=0"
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


def sbdb_2029_earth():
    ca = json.loads((ROOT / "tests" / "data" / "orbits" / "sbdb_apophis.json").read_text())["ca_data"]
    (record,) = [c for c in ca if c["body"] == "Earth" and c["cd"].startswith("2029-Apr")]
    return record


def test_apophis_example_meets_the_database_record(build_dir, data, tmp_path):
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
        assert abs(float(rows["speed at infinity, km/s"][column]) - float(ref["v_inf"])) < 0.01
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
    # The impact parameter exceeds the closest distance by the Earth's
    # focusing: b^2 = d^2 + 2 GM d / v_inf^2 (GM 398600.4 km^3/s^2).
    for column in (first, sigma):
        d = float(rows["distance, km"][column])
        v = float(rows["speed at infinity, km/s"][column])
        b = float(rows["impact parameter b, km"][column])
        assert b == pytest.approx(math.sqrt(d * d + 2.0 * 398600.435 * d / (v * v)), rel=1e-3)
