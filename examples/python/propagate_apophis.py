"""99942 Apophis from its published orbit to its 2029 Earth encounter, from
Python, offline.

The orbit is solution 199 of the JPL small-body database, read from the
database's own answer (tests/data/orbits/sbdb_apophis.json): cometary
elements at 2008-09-24 TDB, the transverse non-gravitational parameter A2 and
the 7x7 covariance of both. `_propagate` carries the orbit and its
uncertainty through the encounter twice, to first order and with sigma
points, and `_compute_b_planes` gives the encounter's B-plane with its
uncertainty ellipse. They are printed side by side with the database's
close-approach record: the time and distance of closest approach, the
speed, the 1-sigma distance, the speed at infinity of the two-body
hyperbola through the state at closest approach, and the B-plane: the plane
through the Earth's centre normal to the relative velocity at closest
approach (the straight-line plane, without the Earth's bending of the
path, so |B| is the closest distance), B's components along T (in the
ecliptic) and R, and the 3-sigma ellipse of the position uncertainty in it.

The context is the example data directory the build writes
(build/examples/data-dir), opened with refresh off. The propagation uses
the Sun, the planets and the Moon; the B-plane always uses the Standard
force model, which adds relativity and the Earth's and the Sun's zonal
harmonics (the directory's asteroid perturbers are stand-ins held far
outside the solar system; its README.txt says so). Run from anywhere after
./scripts/example:

    /usr/bin/python3 examples/python/propagate_apophis.py
"""
import json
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
AU_KM = 149597870.7
DAY_S = 86400.0
EARTH = 399
JD_MJD = 2400000.5
BASIC = 1  # the Sun, the planets and the Moon
METHODS = [(0, "first order"), (2, "sigma points")]
SIGMA_POINT = {"n_sigma": 1.0, "samples_per_plane": 8}


def sbdb_orbit(path):
    """The record's cometary state (q, e, i, node, peri, tp in MJD TDB), its
    A2, and its covariance as the 6x6 state block, the 6x3 border with the
    non-gravitational parameters (A1, A2, A3) and their 3x3 block."""
    record = json.loads(path.read_text())
    orbit = record["orbit"]
    value = {e["name"]: float(e["value"]) for e in orbit["elements"]}
    elements = [value["q"], value["e"], value["i"], value["om"], value["w"], value["tp"] - JD_MJD]
    a2 = next(float(p["value"]) for p in orbit["model_pars"] if p["name"] == "A2")
    # The covariance rows are labelled; tp is in days in both orders.
    slot = {"q": 0, "e": 1, "i": 2, "node": 3, "peri": 4, "tp": 5}
    labels = orbit["covariance"]["labels"]
    data = np.array(orbit["covariance"]["data"], dtype=float)
    state_cov, cross, ng_cov = np.zeros((6, 6)), np.zeros((6, 3)), np.zeros((3, 3))
    for r, row in enumerate(labels):
        for k, col in enumerate(labels):
            if row in slot and col in slot:
                state_cov[slot[row], slot[col]] = data[r, k]
            elif row in slot and col == "A2":
                cross[slot[row], 1] = data[r, k]
            elif row == col == "A2":
                ng_cov[1, 1] = data[r, k]
    epoch = float(orbit["epoch"]) - JD_MJD
    return record, epoch, elements, a2, state_cov, cross, ng_cov


def encounter(result, end):
    """The Earth periapsis of April 2029 and the impact assessment made at
    it, as dictionaries of the events' columns."""
    ev = result["events"]
    near = [i for i, (kind, body, t) in enumerate(zip(ev["event_types"], ev["body_naif_ids"], ev["epochs"]))
            if body == EARTH and t > end - 3.0]
    periapses = [i for i in near if ev["event_types"][i] == "periapsis"]
    if not periapses:
        sys.exit("the propagation found no close approach to the Earth in April 2029")
    closest = min(periapses, key=lambda i: ev["distance_km"][i])
    possible = [i for i in near if ev["event_types"][i] == "possible_impact"]
    row = {key: ev[key][closest] for key in ev}
    row["ip_linear"] = ev["ip_linear"][possible[-1]] if possible else math.nan
    return row


def b_planes(orbit, end):
    """`_compute_b_planes` for the orbit through `end` (MJD TDB) with each
    method; the Earth's rows of April 2029, one per method."""
    epoch, elements, a2, state_cov, cross, ng_cov = orbit
    k = len(METHODS)
    d = tarsel._compute_b_planes(
        np.array([epoch]), np.array([elements]), state_cov[None], np.ones(1, bool),
        np.array([2], np.int32), np.array([1], np.int32), np.array([10], np.int32),  # cometary, ecliptic, Sun
        end, np.zeros(1), np.array([a2]), np.zeros(1), [m for m, _ in METHODS],
        [SIGMA_POINT["n_sigma"]] * k, [SIGMA_POINT["samples_per_plane"]] * k, [0] * k, [None] * k,
        [1.0] * k, [3] * k, [3] * k, [0.1] * k, [10.0] * k, [1e-12] * k, [3] * k, [3] * k,
        body_filter_naif=[EARTH], has_non_grav_cov=np.ones(1, bool), non_grav_cov=ng_cov[None],
        non_grav_cross=[list(cross.ravel())])
    rows = []
    for method, _ in METHODS:
        found = [i for i in range(len(d["epoch_mjd_tdb"]))
                 if d["method_tag"][i] == method and d["body"][i] == "Earth" and d["epoch_mjd_tdb"][i] > end - 3.0]
        if not found:
            sys.exit("the B-plane of the 2029 encounter is missing")
        rows.append({key: d[key][found[-1]] for key in d})
    return rows


def speed_at_infinity(row, gm_earth):
    """The speed at infinity (km/s) of the two-body hyperbola through the
    state at closest approach."""
    r = np.array([row["relative_x"], row["relative_y"], row["relative_z"]]) * AU_KM
    v = np.array([row["relative_vx"], row["relative_vy"], row["relative_vz"]]) * AU_KM / DAY_S
    return math.sqrt(v @ v - 2.0 * gm_earth / math.sqrt(r @ r))


def gm_of_earth(path):
    """The Earth's GM (km^3/s^2) from the GM kernel the context loaded."""
    text = path.read_text()
    at = text.index("BODY399_GM")
    return float(text[at:].split("(", 1)[1].split(")", 1)[0].replace("D", "E"))


def propagate(orbit, times, method):
    """One `_propagate` call for the orbit at the given TDB epochs."""
    epoch, elements, a2, state_cov, cross, ng_cov = orbit
    return tarsel._propagate(
        ["99942"], ["Apophis"], np.array([epoch]), np.array([elements]), state_cov[None], np.ones(1, bool),
        np.array([2], np.int32),   # cometary elements
        np.array([1], np.int32),   # ecliptic J2000
        np.array([10], np.int32),  # about the Sun
        np.array(times), BASIC, method,
        np.zeros(1), np.array([a2]), np.zeros(1),
        np.array([19.7]), np.array([0.25]), np.array([0], np.int32),  # H, G
        has_non_grav_cov=np.ones(1, bool), non_grav_cov=ng_cov[None], non_grav_cross=[list(cross.ravel())])


def main():
    print(f"Data: the example data directory {DATA_DIR} (real kernels where the source tree has them, stand-ins "
          "elsewhere; its README.txt says which); _download_data fetches the real one.")
    tarsel._initialize(data_dir=str(DATA_DIR), refresh=False)
    record, *orbit = sbdb_orbit(ROOT / "tests/data/orbits/sbdb_apophis.json")
    end = float(tarsel._iso_to_mjd(["2029-04-15T00:00:00Z"], "TDB")[0])

    # The encounter's time from a first pass, then each method to that
    # instant: the row there carries the method's own covariance.
    t_ca = encounter(propagate(orbit, [end], 0), end)["epochs"]
    rows = []
    for method, _ in METHODS:
        result = propagate(orbit, [t_ca, end], method)
        row = encounter(result, end)
        # The distance's 1-sigma: the position covariance along the line
        # from the Earth (the Earth's own position is taken as exact).
        u = np.array([row["relative_x"], row["relative_y"], row["relative_z"]])
        u /= np.linalg.norm(u)
        position_cov = np.asarray(result["covariances"][0])[:3, :3]
        row["sigma_km"] = math.sqrt(u @ position_cov @ u) * AU_KM
        rows.append(row)

    planes = b_planes(orbit, end)
    (ca,) = [c for c in record["ca_data"] if c["body"] == "Earth" and c["cd"].startswith("2029-Apr")]
    print(f"99942 Apophis, JPL orbit solution {record['orbit']['orbit_id']} with A2 and its covariance,")
    print("propagated to its 2029 Earth encounter (DE405: the Sun, the planets and the Moon; offline)")
    print()
    print(f"  {'':30}" + "".join(f"{name:>21}" for _, name in METHODS) + f"{'JPL record':>21}")

    def line(label, values, published=""):
        print(f"  {label:30}" + "".join(f"{v:>21}" for v in values) + f"{published:>21}")

    line("closest approach, MJD TDB", [f"{r['epochs']:.6f}" for r in rows], f"{float(ca['jd']) - JD_MJD:.6f}")
    # The record's date is TDB too; both in UTC to the second.
    tdb = np.array([r["epochs"] for r in rows] + [float(ca["jd"]) - JD_MJD])
    utc = [u[:19].replace("T", " ") for u in tarsel._mjd_to_iso(tarsel._convert_epochs(tdb, "TDB", "UTC"), "UTC")]
    line("  UTC", utc[:-1], utc[-1])
    line("distance, km", [f"{r['distance_km']:.1f}" for r in rows], f"{float(ca['dist']) * AU_KM:.1f}")
    line("relative speed, km/s", [f"{r['relative_velocity_au_day'] * AU_KM / DAY_S:.4f}" for r in rows],
         f"{float(ca['v_rel']):.4f}")
    # The record gives the distance's 3-sigma band.
    line("1-sigma distance, km", [f"{r['sigma_km']:.2f}" for r in rows],
         f"{(float(ca['dist_max']) - float(ca['dist_min'])) / 6.0 * AU_KM:.2f}")
    line("impact probability (linear)", [f"{r['ip_linear']:.3g}" for r in rows])
    gm_earth = gm_of_earth(DATA_DIR / "gm_de440.tpc")
    line("speed at infinity, km/s", [f"{speed_at_infinity(r, gm_earth):.4f}" for r in rows],
         f"{float(ca['v_inf']):.4f}")
    # The B-plane comes from its own propagation, on the Standard force model.
    line("B-plane (Standard tier)", [""] * len(rows))
    line("  epoch, MJD TDB", [f"{p['epoch_mjd_tdb']:.6f}" for p in planes])
    line("  |B|, km", [f"{p['b_mag_km']:.1f}" for p in planes])
    line("  B.T, km", [f"{p['b_dot_t_km']:.1f}" for p in planes])
    line("  B.R, km", [f"{p['b_dot_r_km']:.1f}" for p in planes])
    line("  speed, km/s", [f"{p['v_inf_km_s']:.4f}" for p in planes], f"{float(ca['v_rel']):.4f}")
    line("  3-sigma ellipse, km", [f"{p['semi_major_3sig_km']:.1f} x {p['semi_minor_3sig_km']:.2f}" for p in planes])
    line("  ellipse angle from T, deg", [f"{math.degrees(p['ellipse_angle_rad']):.3f}" for p in planes])


if __name__ == "__main__":
    main()
