"""2008 TC3 from its astrometry to the ground, from Python, offline.

2008 TC3 was found on 2008 October 6 and struck the Earth twenty hours
later over northern Sudan: a satellite saw the fireball at 65 km altitude
at 02:45:40 UTC on October 7, at 20.9 N 31.4 E. Its 883 observations of
those twenty hours (80-column text, tests/data/astrometry/2008TC3.txt) are
read with the module's observation reader and fitted with `_determine`;
the fitted orbit is carried by `_propagate` into the atmosphere, and the
time and place where its track crosses 65 km are printed against the
fireball's.

The context is the example data directory the build writes
(build/examples/data-dir), opened with refresh off: DE405 and the measured
Earth orientation of 2008, which the telescopes' positions need. Its
asteroid-perturber kernel is a stand-in that holds the sixteen perturbers
far outside the solar system, so the Standard force model runs in effect
without them; its debiasing table is a placeholder, so debiasing is off.
Run from anywhere after ./scripts/example:

    /usr/bin/python3 examples/python/determine_2008tc3.py
"""
import math
import os
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TARSEL_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "tarsel-py"))
import _tarsel_rs as tarsel  # noqa: E402

DATA_DIR = BUILD / "examples" / "data-dir"
ASTROMETRY = ROOT / "tests" / "data" / "astrometry" / "2008TC3.txt"
STANDARD = 2
# The fit is reported at 2008-10-07 00:00 TDB, under three hours before the fall.
CONFIG = {"debiasing": {"enabled": False}, "output_epoch": {"mode": "explicit", "mjd_tdb": 54746.0}}
FIREBALL_UTC, FIREBALL_LAT, FIREBALL_LON, FIREBALL_ALT = "2008-10-07 02:45:40", 20.9, 31.4, 65.0


def utc_text(mjd_tdb):
    return tarsel._mjd_to_iso(tarsel._convert_epochs(np.array([mjd_tdb]), "TDB", "UTC"), "UTC")[0]


def great_circle_deg(lat0, lon0, lat1, lon1):
    p0, p1, dl = math.radians(lat0), math.radians(lat1), math.radians(lon1 - lon0)
    c = math.sin(p0) * math.sin(p1) + math.cos(p0) * math.cos(p1) * math.cos(dl)
    return math.degrees(math.acos(max(-1.0, min(1.0, c))))


def into_the_atmosphere(fit, end):
    """The atmospheric entry (100 km) and the impact rows of the Earth
    among the propagation's events, as dictionaries of their columns."""
    one = np.ones(1, np.int32)
    state = [fit[k] for k in ("orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz")]
    result = tarsel._propagate(
        ["2008 TC3"], ["2008 TC3"], np.array([fit["orbit_epoch"]]), np.array([state]), np.zeros((1, 6, 6)),
        np.zeros(1, bool), 0 * one, np.array([fit["orbit_frame"]], np.int32),
        np.array([fit["orbit_origin"]], np.int32), np.array([end]), STANDARD, 0,
        np.zeros(1), np.zeros(1), np.zeros(1), np.array([30.9]), np.array([0.15]), 0 * one)
    ev = result["events"]
    rows = {}
    for i, (kind, body) in enumerate(zip(ev["event_types"], ev["body_naif_ids"])):
        if body == 399 and kind in ("atmospheric_entry", "impact") and kind not in rows:
            rows[kind] = {key: ev[key][i] for key in ev}
    return rows


def main():
    print(f"Data: the example data directory {DATA_DIR} (real kernels where the source tree has them, stand-ins "
          "elsewhere; its README.txt says which); _download_data fetches the real one.")
    tarsel._initialize(data_dir=str(DATA_DIR), refresh=False)
    observations = tarsel._read_ades(str(ASTROMETRY))
    (fit,) = tarsel._determine(observations, CONFIG)["objects"]
    if not fit["delivered"]:
        sys.exit("the determination delivered no orbit")
    print(f"2008 TC3: {fit['summary_num_obs']} observations read, {fit['summary_num_selected']} kept in the fit, "
          f"{fit['summary_num_rejected']} rejected")
    print(f"  fit RMS {fit['summary_rms_combined']:.3f}\" (RA {fit['summary_rms_ra']:.3f}\", "
          f"Dec {fit['summary_rms_dec']:.3f}\"), reduced chi^2 {fit['summary_reduced_chi2']:.3f}")

    rows = into_the_atmosphere(fit, 54746.2)  # 2008-10-07 04:48 TDB, after the fall
    if set(rows) != {"atmospheric_entry", "impact"}:
        sys.exit(f"the propagation did not reach the ground: {sorted(rows)}")
    entry, ground = rows["atmospheric_entry"], rows["impact"]
    # The fireball was seen at 65 km, between the events at 100 km and at the
    # ground: over those few hundred kilometres the track is nearly
    # straight, so its time and point at 65 km are interpolated linearly in
    # altitude.
    f = (entry["impact_altitude_km"] - FIREBALL_ALT) / (entry["impact_altitude_km"] - ground["impact_altitude_km"])
    at65 = {"epochs": entry["epochs"] + f * (ground["epochs"] - entry["epochs"]),
            "impact_latitude_deg": entry["impact_latitude_deg"] + f * (ground["impact_latitude_deg"] -
                                                                       entry["impact_latitude_deg"]),
            "impact_longitude_deg": entry["impact_longitude_deg"] + f * math.remainder(
                ground["impact_longitude_deg"] - entry["impact_longitude_deg"], 360.0),
            "impact_altitude_km": FIREBALL_ALT}
    print()
    print(f"  {'':24}{'UTC':23}{'latitude':>9}{'longitude':>11}{'altitude':>11}")

    def line(label, row):
        print(f"  {label:24}{utc_text(row['epochs'])[:21].replace('T', ' '):23}"
              f"{row['impact_latitude_deg']:>8.3f}N{row['impact_longitude_deg']:>10.3f}E"
              f"{row['impact_altitude_km']:>8.1f} km")

    line("atmospheric entry", entry)
    line("fireball altitude", at65)
    line("ground", ground)
    print(f"  {'observed fireball':24}{FIREBALL_UTC:23}{FIREBALL_LAT:>6.1f}  N{FIREBALL_LON:>8.1f}  E"
          f"{FIREBALL_ALT:>8.1f} km")
    observed = float(tarsel._convert_epochs(tarsel._iso_to_mjd([FIREBALL_UTC.replace(" ", "T") + "Z"], "UTC"),
                                            "UTC", "TDB")[0])
    print()
    print(f"  at 65 km: {(at65['epochs'] - observed) * 86400.0:+.1f} s and "
          f"{great_circle_deg(FIREBALL_LAT, FIREBALL_LON, at65['impact_latitude_deg'], at65['impact_longitude_deg']):.2f}"
          " degrees from the observed fireball")


if __name__ == "__main__":
    main()
