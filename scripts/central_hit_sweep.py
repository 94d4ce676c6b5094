#!/usr/bin/python3
"""Impact probability of every method against the aim offset of an object
closing on the Earth at 10 km/s from 0.01 au, with a 100 km (1 sigma)
position uncertainty: a table from a central hit to a clear miss, through
the focused radius, with Monte Carlo on 10,000 samples and its 95 %
half-width.

Run from the project root after a build (the test build needs the sanitizer
preload, see the Python test instructions):
  PYTHONPATH=build/tarsel-py /usr/bin/python3 scripts/central_hit_sweep.py [data_dir] [samples] [aim,aim,...]
"""
import sys

import numpy as np
import _tarsel_rs as m

DATA = sys.argv[1] if len(sys.argv) > 1 else "build/examples/data-dir"
SAMPLES = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
m._initialize(data_dir=DATA, refresh=False)
AU = 149597870.7
DAY = 86400.0
T0 = 60000.0
SIGMA_KM = 100.0
SPEED_KM_S = 10.0
TAGS = {"linear": 0, "second": 1, "monte_carlo": 3, "auto": 4, "mixture": 5}
AIMS = [float(a) for a in sys.argv[3].split(",")] if len(sys.argv) > 3 else [
    0.0, 3000.0, 6000.0, 8000.0, 9000.0, 9200.0, 9300.0, 9400.0, 9500.0, 9600.0, 9700.0, 9800.0, 10000.0, 10500.0, 12000.0]

E = m._get_states(399, 10, np.array([T0]), 0)
earth = np.array([E[k][0] for k in "x y z vx vy vz".split()])


def start(aim_km):
    v = SPEED_KM_S / AU * DAY
    return np.concatenate([earth[:3] + np.array([0.01, 0.0, aim_km / AU]), earth[3:] - np.array([v, 0.0, 0.0])])


def run(aim_km):
    tags = list(TAGS.values())
    k = len(tags)
    cov = np.eye(6) * 1e-20
    cov[:3, :3] = np.eye(3) * (SIGMA_KM / AU) ** 2
    i32 = lambda *v: np.array(v, np.int32)  # noqa: E731
    r = m._compute_impact_probabilities(
        epochs=np.array([T0]), elements=start(aim_km)[None, :], covariances=cov[None], has_covariance=np.array([True]),
        representations=i32(0), frames=i32(0), origins=i32(10), end_mjd_tdb=T0 + 3, a1s=np.zeros(1),
        a2s=np.zeros(1), a3s=np.zeros(1), method_tags=tags, method_sigma_n_sigma=[1.0] * k,
        method_sigma_samples_per_plane=[8] * k, method_mc_n_samples=[SAMPLES] * k, method_mc_seed=[7] * k,
        method_gm_threshold=[1.0] * k, method_gm_max_depth=[3] * k, method_gm_components_per_split=[3] * k,
        method_auto_threshold_first=[0.1] * k, method_auto_threshold_mixture=[10.0] * k,
        method_auto_threshold_ip_skip=[1e-12] * k, method_auto_gmm_max_depth=[3] * k,
        method_auto_gmm_components_per_split=[3] * k)
    rows = {}
    for i in range(len(r["method_tag"])):
        if r["body_naif_id"][i] == 399:
            rows.setdefault(int(r["method_tag"][i]), {key: r[key][i] for key in r})
    return rows


def reported(row):
    if row is None:
        return 0.0
    for key in ("ip_agm", "ip_second_order"):
        if not np.isnan(row[key]):
            return row[key]
    return row["ip_linear"]


print(f"| aim (km) | {' | '.join(TAGS)} | MC hits | MC 95% | miss (km) | radius (km) |")
print("|" + "---|" * (len(TAGS) + 5))
for aim in AIMS:
    rows = run(aim)
    mc = rows.get(TAGS["monte_carlo"])
    lin = rows.get(TAGS["linear"])
    values = " | ".join(f"{reported(rows.get(tag)):.4f}" for tag in TAGS.values())
    hits = f"{mc['mc_n_impacts']}/{mc['mc_n_samples']}" if mc else "-"
    ci = f"{mc['mc_confidence_interval']:.4f}" if mc else "-"
    miss = f"{lin['miss_distance_km']:.0f}" if lin else "-"
    radius = f"{lin['effective_radius_km']:.0f}" if lin else "-"
    print(f"| {aim:.0f} | {values} | {hits} | {ci} | {miss} | {radius} |", flush=True)
