"""A week of 1 Ceres as seen from the centre of the Earth, from Python,
offline.

The orbit is JPL's heliocentric state vector of Ceres at 2000-01-01 TDB
(tests/data/orbits/ceres_vectors_2000.txt). `_generate_ephemeris` gives its
astrometric place from the geocentre (observatory code "500") at 00:00 UTC
on each day of 2000-01-01 to 2000-01-08; the rows are written with the
module's CSV and Parquet ephemeris writers, the CSV file is read back with
Python's csv module and printed, and its first row is set against JPL's
observer table for the same instant
(tests/data/orbits/ceres_observer_table_2000.txt).

The context is the example data directory the build writes
(build/examples/data-dir), opened with refresh off. Run from anywhere after
./scripts/example:

    /usr/bin/python3 examples/python/ceres_ephemeris.py
"""
import csv
import math
import os
import pathlib
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TARSEL_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "tarsel-py"))
import _tarsel_rs as tarsel  # noqa: E402

DATA_DIR = BUILD / "examples" / "data-dir"
ORBITS = ROOT / "tests" / "data" / "orbits"
BASIC = 1  # the Sun, the planets and the Moon


def jpl_state():
    """The state (au, au/day; ecliptic J2000, about the Sun) of JPL's vector
    file, at its epoch 2000-01-01 00:00 TDB."""
    row = (ORBITS / "ceres_vectors_2000.txt").read_text().split("$$SOE\n", 1)[1].splitlines()[0].split(",")
    return float(row[0]) - 2400000.5, [float(v) for v in row[2:8]]


def jpl_place():
    """JPL's UTC time, astrometric RA and Dec (degrees) of its observer table's row."""
    row = (ORBITS / "ceres_observer_table_2000.txt").read_text().split("$$SOE\n", 1)[1].splitlines()[0].split(",")
    return row[0].strip(), float(row[4]), float(row[5])


def ephemeris(epoch, state, times_tdb):
    one = np.ones(1, np.int32)
    return tarsel._generate_ephemeris(
        ["ceres"], ["1"], np.array([epoch]), np.array([state]), np.zeros((1, 6, 6)), np.zeros(1, bool),
        0 * one,   # Cartesian
        one,       # ecliptic J2000
        10 * one,  # about the Sun
        np.zeros(1), np.zeros(1), np.zeros(1),
        np.array([3.53]), np.array([0.12]), 0 * one,  # H, G
        ["500"] * len(times_tdb), times_tdb, BASIC)


def writer_entries(d):
    """The ephemeris writers' columns from `_generate_ephemeris`'s."""
    names = {"epoch": "epoch_mjd_tdb", "ra": "ra_deg", "dec": "dec_deg", "rho": "rho_au",
             "vrho": "vrho_au_day", "vra": "vra_deg_day", "vdec": "vdec_deg_day", "light_time": "light_time_days",
             "phase_angle": "phase_angle_deg", "elongation": "elongation_deg",
             "heliocentric_distance": "heliocentric_distance_au", "mag": "mag"}
    entries = {"orbit_ids": d["orbit_id"], "obs_codes": d["obs_code"]}
    entries.update({to: d[key] for key, to in names.items()})
    return entries


def sexagesimal(degrees, hours=False):
    value = degrees / 15.0 if hours else degrees
    sign = "-" if value < 0 else ("" if hours else "+")
    seconds = round(abs(value) * 3600.0, 2 if hours else 1)
    h, rest = divmod(seconds, 3600.0)
    m, s = divmod(rest, 60.0)
    return f"{sign}{int(h):02d} {int(m):02d} {s:0{5 if hours else 4}.{2 if hours else 1}f}"


def main():
    print(f"Data: the example data directory {DATA_DIR} (real kernels where the source tree has them, stand-ins "
          "elsewhere; its README.txt says which); _download_data fetches the real one.")
    tarsel._initialize(data_dir=str(DATA_DIR), refresh=False)
    epoch, state = jpl_state()
    days = [f"2000-01-{d:02d}T00:00:00Z" for d in range(1, 9)]
    times = tarsel._convert_epochs(tarsel._iso_to_mjd(days, "UTC"), "UTC", "TDB")
    d = ephemeris(epoch, state, np.asarray(times, dtype=np.float64))

    with tempfile.TemporaryDirectory() as folder:
        csv_path, parquet_path = pathlib.Path(folder) / "ceres.csv", pathlib.Path(folder) / "ceres.parquet"
        tarsel._write_ephemeris_csv(str(csv_path), writer_entries(d))
        tarsel._write_ephemeris_parquet(str(parquet_path), writer_entries(d))
        with open(csv_path, newline="", encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
        print(f"Written: {csv_path.name} ({csv_path.stat().st_size} bytes, {len(rows)} rows) and "
              f"{parquet_path.name} ({parquet_path.stat().st_size} bytes); the CSV file read back:")

    print()
    print("1 Ceres from the geocentre (code 500), astrometric ICRF, JPL's state of 2000-01-01 TDB, "
          "the Sun, the planets and the Moon (DE405)")
    print()
    print(f"  {'UTC':20}{'RA (deg)':>12}{'Dec (deg)':>12}{'RA (h m s)':>14}{'Dec (d m s)':>13}{'delta (au)':>13}"
          f"{'r (au)':>10}{'elong.':>9}{'phase':>7}{'V':>7}")
    utc = tarsel._mjd_to_iso(tarsel._convert_epochs(np.array([float(r["epoch_mjd_tdb"]) for r in rows]), "TDB",
                                                    "UTC"), "UTC")
    for when, r in zip(utc, rows):
        ra, dec = float(r["ra_deg"]), float(r["dec_deg"])
        print(f"  {when[:19].replace('T', ' '):20}{ra:>12.6f}{dec:>12.6f}{sexagesimal(ra, True):>14}"
              f"{sexagesimal(dec):>13}{float(r['rho_au']):>13.9f}{float(r['heliocentric_distance_au']):>10.6f}"
              f"{float(r['elongation_deg']):>9.3f}{float(r['phase_angle_deg']):>7.3f}{float(r['mag']):>7.2f}")

    when, ra_jpl, dec_jpl = jpl_place()
    ra, dec = float(rows[0]["ra_deg"]), float(rows[0]["dec_deg"])
    d_ra = math.remainder(ra - ra_jpl, 360.0) * math.cos(math.radians(dec_jpl)) * 3600.0
    d_dec = (dec - dec_jpl) * 3600.0
    print()
    print(f"  JPL's observer table at {when} UTC: RA {ra_jpl:.5f} Dec {dec_jpl:.5f} (degrees, to 1e-5)")
    print(f"  this table's first row minus JPL's: RA*cos(Dec) {d_ra:+.3f}\", Dec {d_dec:+.3f}\"")


if __name__ == "__main__":
    main()
