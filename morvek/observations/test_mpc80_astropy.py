"""The 80-column reader against an independent reading with astropy.

mpc80/astropy_reference.py reads the same records without any of the C++
code: astropy.coordinates.Angle turns the sexagesimal texts into degrees and
astropy.time.Time the calendar date and day fraction into ISO time. The
probe prints what morvek::read_observations made of the file, in the same
columns.
"""
import pathlib
import re
import subprocess
import sys
from datetime import datetime

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
DATA = ROOT / "tests" / "data" / "astrometry"
REFERENCE = HERE / "mpc80" / "astropy_reference.py"

COLUMNS = ["permID", "provID", "trkSub", "stn", "obsTime", "ra", "dec", "mag", "band", "astCat", "mode", "sys",
           "ctr", "pos1", "pos2", "pos3"]
# Read and written the same way on both sides: equal texts.
EXACT = ["permID", "provID", "trkSub", "stn", "mag", "band", "astCat", "sys", "ctr"]

# The file and the optical observations in it (a two-line record is one).
FILES = [
    ("99942.dat", 7819),
    ("2008TC3.txt", 883),
    ("433.txt", 17020),
    ("101955_OPTICAL_1999_2006.dat", 293),
    ("12893_1998QS55.obs80", 1401),
]

# The records carry at most 1e-3 s of RA (4e-6 degree) and 1e-2 arcsec of
# Dec; 1e-9 degree is far below any reading difference and only catches a
# real fault.
ANGLE_TOL_DEG = 1e-9
# The reader rounds the day fraction to whole milliseconds.
TIME_TOL_S = 1e-3
# Positions are copied from texts of at most ten significant digits; 1e-9
# relative leaves only rounding of the decimal conversion.
POSITION_TOL_REL = 1e-9

ISO_FORM = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\Z")


@pytest.fixture(scope="module")
def readings(build_dir):
    """Both readings of every file, run side by side: {name: (probe rows, reference rows)}."""
    probe = build_dir / "morvek" / "morvek_observation_probe"
    if not probe.exists():
        pytest.fail(f"observation probe not built: {probe}")
    runs = {}
    for name, _ in FILES:
        path = str(DATA / name)
        runs[name] = (
            subprocess.Popen([str(probe), path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True),
            subprocess.Popen([sys.executable, str(REFERENCE), path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True),
        )
    out = {}
    for name, procs in runs.items():
        rows = []
        for who, proc in zip(("probe", "astropy reference"), procs):
            stdout, stderr = proc.communicate()
            assert proc.returncode == 0, f"{who} failed on {name}: {stderr}"
            rows.append([line.split("\t") for line in stdout.splitlines()])
        for who, table in zip(("probe", "astropy reference"), rows):
            bad = [r for r in table if len(r) != len(COLUMNS)]
            assert not bad, f"{who} on {name}: rows of {len(bad[0])} columns, first {bad[0]}"
        out[name] = tuple(rows)
    return out


def seconds(iso):
    return (datetime.strptime(iso, "%Y-%m-%dT%H:%M:%S.%fZ") - datetime(1800, 1, 1)).total_seconds()


@pytest.mark.parametrize("name,count", FILES)
def test_reader_agrees_with_astropy(readings, name, count):
    reader, reference = readings[name]
    assert (len(reader), len(reference)) == (count, count)
    col = {c: i for i, c in enumerate(COLUMNS)}
    faults = []
    for row, (a, b) in enumerate(zip(reader, reference), start=1):
        for c in EXACT:
            if a[col[c]] != b[col[c]]:
                faults.append((row, c, a[col[c]], b[col[c]]))
        for c in ("ra", "dec"):
            if abs(float(a[col[c]]) - float(b[col[c]])) > ANGLE_TOL_DEG:
                faults.append((row, c, a[col[c]], b[col[c]]))
        t = a[col["obsTime"]]
        if not ISO_FORM.match(t) or abs(seconds(t) - seconds(b[col["obsTime"]])) > TIME_TOL_S:
            faults.append((row, "obsTime", t, b[col["obsTime"]]))
        for c in ("pos1", "pos2", "pos3"):
            x, y = a[col[c]], b[col[c]]
            if (x == "") != (y == "") or (y and abs(float(x) - float(y)) > POSITION_TOL_REL * max(1.0, abs(float(y)))):
                faults.append((row, c, x, y))
    # One line per field: how many rows differ and the first of them.
    summary = {}
    for row, c, x, y in faults:
        n, first = summary.get(c, (0, (row, x, y)))
        summary[c] = (n + 1, first)
    assert not summary, f"{name}: rows differing per field, with the first (row, reader, astropy): {summary}"


# Values read off the records by hand.
@pytest.mark.parametrize("side", [0, 1], ids=["reader", "astropy"])
def test_hand_read_records(readings, side):
    first = dict(zip(COLUMNS, readings["99942.dat"][side][0]))
    assert (first["permID"], first["provID"], first["obsTime"], first["astCat"], first["stn"]) == (
        "99942", "2004 MN4", "2004-03-15T02:35:21.696Z", "USNOB1", "691")
    # 04 06 08.08 is 61.53366666... degrees; seven decimals are what was read.
    assert float(first["ra"]) == pytest.approx(61.5336667, abs=1e-7)

    # Lines 9227-9228 of 433.txt: one satellite record (S then s line) with
    # the observer's geocentric position in km.
    table = readings["433.txt"][side]
    matches = [dict(zip(COLUMNS, r)) for r in table if r[COLUMNS.index("obsTime")] == "2011-10-23T08:11:23.136Z"
               and r[COLUMNS.index("stn")] == "275"]
    assert len(matches) == 1
    sat = matches[0]
    assert (sat["sys"], sat["ctr"]) == ("ICRF_KM", "399")
    assert [float(sat[c]) for c in ("pos1", "pos2", "pos3")] == pytest.approx(
        [4353.0030, -481.6100, 1382.3400], rel=POSITION_TOL_REL)
