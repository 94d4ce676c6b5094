"""The first-run example (examples/first_run.c, built beside its kernels) run
as a user runs it, with the network pointed nowhere, and its printed figures
checked against JPL's own: the Apophis 2029 encounter against the
close-approach record of the same small-body database entry, and Ceres'
first ephemeris row against the JPL observer table."""
import json
import math
import os
import pathlib
import re
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
ORBITS = ROOT / "tests" / "data" / "orbits"
AU_KM = 149597870.7

# Every proxy variable points at the discard port: a program that tried the
# network would fail instead of reaching it.
OFFLINE = {name: "http://127.0.0.1:9" for name in
           ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy")}


@pytest.fixture(scope="module")
def example(build_dir):
    path = build_dir / "examples" / "tarsel_example"
    if not path.exists():
        pytest.fail(f"the example is not built: {path}")
    return path


def run(example, tmp_path, *args):
    env = dict(os.environ, **OFFLINE)
    start = time.monotonic()
    # From an unrelated folder: the example finds its kernels beside itself.
    p = subprocess.run([str(example), *args], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    return p, time.monotonic() - start


@pytest.fixture(scope="module")
def output(example, tmp_path_factory):
    p, seconds = run(example, tmp_path_factory.mktemp("example"))
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""
    # The promise to a new user is a run of seconds; it takes about one.
    assert seconds < 10.0
    return p.stdout


def field(text, label):
    m = re.search(rf"^\s*{re.escape(label)}\s+(.*)$", text, re.M)
    assert m, f"no {label!r} line in:\n{text}"
    return m.group(1)


def sbdb_2029_earth():
    ca = json.loads((ORBITS / "sbdb_apophis.json").read_text())["ca_data"]
    (record,) = [c for c in ca if c["body"] == "Earth" and c["cd"].startswith("2029-Apr")]
    return record


def test_apophis_encounter_matches_the_database_record(output):
    from astropy.time import Time
    ref = sbdb_2029_earth()
    when = field(output, "closest approach")
    m = re.fullmatch(r"(\S+ \S+) UTC \(MJD (\S+) TDB\)", when)
    assert m, when
    mjd_tdb = float(m.group(2))
    # The record's time is TDB; the step-17 tolerances: 30 s (a 69 s slip of
    # the time scale fails) and 1000 km (the record's 3-sigma span is 700 km).
    assert abs(mjd_tdb - (float(ref["jd"]) - 2400000.5)) * 86400.0 < 30.0
    # The UTC text is the same instant, to the second it is printed to.
    utc = Time(mjd_tdb, format="mjd", scale="tdb").utc
    printed = Time(m.group(1).replace(" ", "T"), format="isot", scale="utc")
    assert abs((printed - utc).sec) <= 0.5 + 1e-3

    m = re.fullmatch(r"(\d+) km from the Earth's centre, (\S+) Earth radii", field(output, "distance"))
    assert m
    km = float(m.group(1))
    assert abs(km - float(ref["dist"]) * AU_KM) < 1000.0
    # Printed to 1e-3 radius (6 km).
    assert abs(float(m.group(2)) - km / 6378.137) < 1.5e-3

    # The record's speed at closest approach; 1000 km of miss distance moves
    # it by well under 0.01 km/s.
    speed = float(re.fullmatch(r"(\S+) km/s", field(output, "relative speed")).group(1))
    assert abs(speed - float(ref["v_rel"])) < 0.01

    # dist_min..dist_max is the record's 3-sigma band of the same covariance
    # (symmetric to 0.2 %: linear). The force models differ (no asteroids
    # here) by far less than 2 %; the covariance with its elements left in
    # the file's order is 4 % off, and without its A2 row and column the
    # band shrinks to 16 km.
    sigma = float(re.fullmatch(r"(\d+) km", field(output, "1-sigma distance")).group(1))
    published = (float(ref["dist_max"]) - float(ref["dist_min"])) / 6.0 * AU_KM
    assert abs(sigma / published - 1.0) < 0.02

    # Some 160 sigma from the surface: the linear probability is zero.
    assert float(field(output, "impact probability (linear)")) < 1e-12


def observer_table_first_row():
    lines = (ORBITS / "ceres_observer_table_2000.txt").read_text().splitlines()
    start = lines.index("$$SOE")
    header = [h.strip() for h in lines[start - 2].split(",")]
    row = [f.strip() for f in lines[start + 1].split(",")]
    return dict(zip(header, row))


def degrees(text, hours):
    sign = -1.0 if text.startswith("-") else 1.0
    a, b, c = (float(x) for x in text.lstrip("+-").split())
    return sign * (a + b / 60.0 + c / 3600.0) * (15.0 if hours else 1.0)


def test_ceres_week_matches_the_jpl_observer_table(output):
    rows = re.findall(r"^  (2000-01-\d\d \d\d:\d\d:\d\d)  (\d\d \d\d \S+)  ([+-]\d\d \d\d \S+)  (\S+)  (\S+)$",
                      output, re.M)
    assert [r[0] for r in rows] == [f"2000-01-{d:02d} 00:00:00" for d in range(1, 8)]
    ref = observer_table_first_row()
    assert ref["Date__(UT)__HR:MN:SC.fff"] == "2000-Jan-01 00:00:00.000"
    when, ra, dec, delta, mag = rows[0]
    ra_deg, dec_deg = degrees(ra, True), degrees(dec, False)
    # 0.1": the table prints 1e-5 degree (0.018" either way), the example
    # 0.001 s and 0.01"; the engine measures 0.01". The state dated half a
    # day late is 419" off.
    assert abs((ra_deg - float(ref["R.A._(ICRF)"])) * math.cos(math.radians(dec_deg)) * 3600.0) < 0.1
    assert abs((dec_deg - float(ref["DEC_(ICRF)"])) * 3600.0) < 0.1
    # 0.1" at 2.26 au is 160 km; the distance agrees far better (1e-6 au).
    assert abs(float(delta) - float(ref["delta"])) < 1e-6
    # H-G with the table's H and G, printed to 0.01 mag.
    assert abs(float(mag) - float(ref["APmag"])) < 0.011
    # Ceres moves east (RA grows) and nears the Earth through the week.
    ras = [degrees(r[1], True) for r in rows]
    deltas = [float(r[3]) for r in rows]
    assert ras == sorted(ras) and deltas == sorted(deltas, reverse=True)


def test_output_names_its_data_and_what_a_full_data_directory_adds(output):
    assert "no data directory, no network" in output
    for said in ("asteroid perturbers", "orientation", "to 2125", "debiasing table", "tarsel_download_data"):
        assert said in output


def test_missing_kernels_fail_with_the_library_message(example, tmp_path):
    """A data folder without the kernels: the example stops with a non-zero
    status and shows the library's own message naming the file."""
    empty = tmp_path / "empty"
    empty.mkdir()
    p, _ = run(example, tmp_path, str(empty))
    assert p.returncode != 0
    assert "Apophis" not in p.stdout
    first = p.stderr.splitlines()[0]
    assert first.startswith("tarsel_context_new_minimal failed: ")
    assert str(empty / "de405_casacore_1959_2060.bsp") in first
