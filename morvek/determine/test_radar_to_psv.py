"""The committed ADES radar tables are what tests/data/astrometry/radar_to_psv.py
makes of the JPL radar answers, and they say the same as those answers: each
record's time, value (delays in seconds here, microseconds there), sigma,
frequency, stations (the DSN codes -1 and -14 as 251 and 253) and bounce
point, compared as decimals."""
import json
import pathlib
import subprocess
import sys
from decimal import Decimal

import pytest

DATA = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data" / "astrometry"
SCRIPT = DATA / "radar_to_psv.py"


@pytest.mark.parametrize(
    "source, table, check",
    [
        ("99942_RADAR_2005_2013.json", "99942_RADAR_2005_2013.psv", "99942_RADAR_2005_2013.dat"),
        ("433.json", "433_radar.psv", None),
        ("99942_RADAR_2021.dat", "99942_RADAR_2021.psv", None),
    ],
)
def test_committed_table_is_the_scripts_output(tmp_path, source, table, check):
    out = tmp_path / table
    args = [sys.executable, str(SCRIPT), str(DATA / source), str(out)] + ([str(DATA / check)] if check else [])
    subprocess.run(args, check=True)
    assert out.read_bytes() == (DATA / table).read_bytes()


def psv_rows(path):
    lines = [l for l in path.read_text().splitlines() if l and not l.startswith("#")]
    names = [c.strip() for c in lines[0].split("|")]
    return [dict(zip(names, (c.strip() for c in l.split("|")))) for l in lines[1:]]


@pytest.mark.parametrize("source, table", [("99942_RADAR_2005_2013.json", "99942_RADAR_2005_2013.psv"),
                                           ("433.json", "433_radar.psv")])
def test_table_says_what_the_answer_says(source, table):
    answer = json.loads((DATA / source).read_text())
    rows = psv_rows(DATA / table)
    assert len(rows) == len(answer["data"])
    station = {"-1": "251", "-14": "253"}
    for (des, epoch, value, sigma, units, freq, rcvr, xmit, bp), row in zip(answer["data"], rows):
        assert row["permID"] == des
        assert row["obsTime"] == epoch.replace(" ", "T") + "Z"
        assert (row["rcv"], row["trx"]) == (station[rcvr], station[xmit])
        assert row["com"] == ("1" if bp == "C" else "0")
        assert Decimal(row["frq"]) == Decimal(freq)
        if units == "us":
            assert row["doppler"] == "" and row["rmsDoppler"] == ""
            assert Decimal(row["delay"]) * 1000000 == Decimal(value)
            assert Decimal(row["rmsDelay"]) == Decimal(sigma)
        else:
            assert units == "Hz"
            assert row["delay"] == "" and row["rmsDelay"] == ""
            assert Decimal(row["doppler"]) == Decimal(value)
            assert Decimal(row["rmsDoppler"]) == Decimal(sigma)


def test_apophis_counts():
    rows = psv_rows(DATA / "99942_RADAR_2005_2013.psv")
    assert sum(r["delay"] != "" for r in rows) == 17
    assert sum(r["doppler"] != "" for r in rows) == 29
