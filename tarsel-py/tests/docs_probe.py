"""Calls every producer the Python reference describes once, cheaply, on the
example data directory, and prints as JSON what the reference's checks
need: the keys of each result dictionary, the keys each argument
dictionary was asked for, and the codes the results carry.

Run in a fresh interpreter (the module's context is per process):
    docs_probe.py BUILD_DIR ROOT OUT_JSON [DOC_JSON]
DOC_JSON holds what the reference names and this probe can try on the
module: the code names, origins, rejection reasons and writer renames.
Argument dictionaries are passed with keys that record their own lookups:
the module looks keys up by hash and equality, so a key object that notes
each comparison shows which documented keys a call actually read."""
import json
import math
import pathlib
import sys
import tempfile

import numpy as np

BUILD, ROOT, OUT = (pathlib.Path(a) for a in sys.argv[1:4])
sys.path.insert(0, str(BUILD / "tarsel-py"))
import _tarsel_rs as tarsel  # noqa: E402

DATA_DIR = BUILD / "examples" / "data-dir"
TC3 = ROOT / "tests" / "data" / "astrometry" / "2008TC3.txt"
APOPHIS_RADAR = ROOT / "tests" / "data" / "astrometry" / "99942_RADAR_2005_2013.psv"

read_keys = {}


class Key(str):
    """A dictionary key that records each equality test against it under
    its dictionary's name."""
    __slots__ = ("where",)

    def __eq__(self, other):
        read_keys.setdefault(self.where, set()).add(str(self))
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def recording(where, d):
    """A copy of d whose keys record their lookups; nested dicts, and dicts
    in lists, are recorded under where/key."""
    out = {}
    for k, v in d.items():
        key = Key(k)
        key.where = where
        if isinstance(v, dict):
            v = recording(f"{where}/{k}", v)
        elif isinstance(v, list) and v and all(isinstance(item, dict) for item in v):
            v = [recording(f"{where}/{k}", item) for item in v]
        out[key] = v
    return out


def keys(d):
    return sorted(str(k) for k in d)


DOC = json.loads(pathlib.Path(sys.argv[4]).read_text()) if len(sys.argv) > 4 else {}
REASONS = DOC.get("rejection_reasons", ["accepted"])

found = {}
tarsel._initialize(data_dir=str(DATA_DIR), refresh=False)
found["_default_data_dir"] = type(tarsel._default_data_dir()).__name__
found["_versions"] = len(tarsel._versions())

one = np.ones(1, np.int32)
# 1 Ceres, heliocentric ecliptic at 2000-01-01 00:00 TDB (au, au/day), as in the README.
EPOCH = 51544.0
CERES = np.array([[-2.377530298472460, 0.8007772252240262, 0.4628376138999674,
                   -3.605422185454561e-3, -1.057883338099071e-2, 3.379790360574805e-4]])
COV = np.array([np.eye(6) * 1e-12])

t = tarsel._transform_coordinates(np.array([EPOCH]), CERES, COV, np.ones(1, bool), 0 * one, one, 10 * one, 1, 1, 10)
found["_transform_coordinates"] = keys(t)
found["codes/representations"] = {}
for rep in range(4):
    t = tarsel._transform_coordinates(np.array([EPOCH]), CERES, COV, np.ones(1, bool), 0 * one, one, 10 * one,
                                      rep, 1, 10)
    found["codes/representations"][str(rep)] = int(t["representations"][0])
found["codes/frames"] = {}
for frame in range(2):
    t = tarsel._transform_coordinates(np.array([EPOCH]), CERES, COV, np.ones(1, bool), 0 * one, one, 10 * one,
                                      0, frame, 10)
    found["codes/frames"][str(frame)] = int(t["frames"][0])
found["codes/origins"] = {}
for origin in DOC.get("origins", [10]):
    t = tarsel._transform_coordinates(np.array([EPOCH]), CERES, COV, np.ones(1, bool), 0 * one, one, 10 * one,
                                      0, 1, origin)
    found["codes/origins"][str(origin)] = int(t["origins"][0])

found["_get_observers"] = keys(tarsel._get_observers(["500", "568"], np.array([EPOCH]), 0, 399))
found["_get_states"] = keys(tarsel._get_states(301, 399, np.array([EPOCH]), 0))
found["_convert_epochs"] = type(tarsel._convert_epochs(np.array([EPOCH]), "TDB", "UTC")).__name__
found["_iso_to_mjd"] = type(tarsel._iso_to_mjd(["2000-01-01T12:00:00Z"], "UTC")).__name__
found["_mjd_to_iso"] = type(tarsel._mjd_to_iso(np.array([EPOCH]), "TDB")).__name__
found["_split_gaussian"] = keys(tarsel._split_gaussian(np.zeros(6), np.eye(6), 3))
found["_eigenvector_max_6x6"] = type(tarsel._eigenvector_max_6x6(np.diag([1.0, 2, 3, 4, 5, 6]))).__name__

times = np.array([EPOCH + k for k in range(3)])
eph_config = recording("ephemeris_config_dict", {
    "propagation": {"force_model": "basic", "frame": "ecliptic", "uncertainty_method": "first_order",
                    "excluded_perturbers_naif": [], "compute_stm": False, "num_threads": 0,
                    "ephemeris_overlap_policy": "substitute_spk",
                    "advanced": {"integrator": "gr15", "epsilon": 1e-9, "encounter_timescale_divisor": 1000.0,
                                 "max_steps": 10000000, "max_dense_steps": 100000, "cache_integrator_steps": False,
                                 "dt_initial": None, "dt_min": None,
                                 "origin_switching": {"enabled": True, "hysteresis": 0.2}},
                    "events": {"close_approaches": True, "impacts": True, "atmospheric": True,
                               "possible_impacts": True, "shadow_events": True, "dense_output": False,
                               "body_filter_naif": [], "dense_output_cadence_days": 1.0 / 288.0},
                    "diagnostics": {"sensitivity": False, "nonlinearity": False, "lyapunov": False,
                                    "keyholes": False, "bifurcations": False, "sample_stride": 0,
                                    "sensitivity_threshold": None, "lyapunov_threshold": None,
                                    "nonlinearity_threshold": None}},
    "max_light_time_iterations": 0, "light_time_tolerance_days": 0.0, "compute_diagnostics": True})
eph = tarsel._generate_ephemeris(["ceres"], ["1"], np.array([EPOCH]), CERES, COV, np.ones(1, bool), 0 * one, one,
                                 10 * one, np.zeros(1), np.zeros(1), np.zeros(1), np.array([3.53]),
                                 np.array([0.12]), 0 * one, ["500", "568", "500"], times, 1,
                                 ephemeris_config_dict=eph_config)
found["_generate_ephemeris"] = keys(eph)

# 99942 Apophis, heliocentric ecliptic Cartesian state of 2029-04-01 TDB on
# its way to the 13 April encounter (a rounded JPL state: only the event
# kinds and keys are looked at here).
APOPHIS_EPOCH = 62227.0
APOPHIS = np.array([[-0.9254, -0.3788, 0.0117, 0.00688, -0.0152, 0.00034]])
APOPHIS_COV = np.array([np.diag([1e-14] * 3 + [1e-18] * 3)])
prop_config = recording("propagation_config_dict", {
    "events": {"close_approaches": True, "impacts": True, "possible_impacts": True}})
p = tarsel._propagate(["a"], ["99942"], np.array([APOPHIS_EPOCH]), APOPHIS, APOPHIS_COV, np.ones(1, bool), 0 * one,
                      one, 10 * one, np.array([APOPHIS_EPOCH + 20.0]), 1, 0, np.zeros(1), np.zeros(1), np.zeros(1),
                      np.array([19.1]), np.array([0.24]), 0 * one, propagation_config_dict=prop_config,
                      with_tagged_covariance=True)
found["_propagate"] = keys(p)
found["_propagate/events"] = keys(p["events"])
found["_propagate/mixtures"] = keys(p["mixtures"])

method_args = ([0, 2], [1.0, 1.0], [8, 8], [0, 0], [None, None], [1.0, 1.0], [3, 3], [3, 3], [0.1, 0.1],
               [10.0, 10.0], [1e-12, 1e-12], [3, 3], [3, 3])
common = (np.array([APOPHIS_EPOCH]), APOPHIS, APOPHIS_COV, np.ones(1, bool), 0 * one, one, 10 * one,
          APOPHIS_EPOCH + 20.0, np.zeros(1), np.zeros(1), np.zeros(1))
b = tarsel._compute_b_planes(*common, *method_args, body_filter_naif=[399])
found["_compute_b_planes"] = keys(b)
ip = tarsel._compute_impact_probabilities(*common, *method_args, body_filter_naif=[399])
found["_compute_impact_probabilities"] = keys(ip)

# A short arc of 2008 TC3 (its first 120 records) fits in well under a second.
text = "".join(TC3.read_text().splitlines(keepends=True)[:120])
obs = tarsel._read_ades(text)
found["_read_ades"] = keys(obs)
found["_read_ades/radar"] = keys(obs["radar"])
radar = tarsel._read_ades(str(APOPHIS_RADAR))["radar"]
found["_read_ades/radar/rows"] = len(radar["obs_time"]) if "obs_time" in radar else -1

od_config = recording("config_dict", {
    "force_model": "standard", "epsilon": 1e-9, "max_light_time_iterations": 3, "num_threads": 0, "frame": "icrf",
    "weighting": {"enabled": True, "preset": "vfcc2017", "default_sigma_arcsec": 1.0, "sigma_policy": None,
                  "additional_layers": None},
    "debiasing": {"enabled": False, "resolution": "standard", "bias_dat_path": None},
    "excluded_perturbers_naif": [],
    "origin": {"mode": "auto"},
    "iod": {"max_triplet_attempts": 10, "max_triplet_span_days": 30.0, "opposition_gap_days": 90.0,
            "max_iod_arc_days": 30.0, "curvature_snr_threshold": 3.0, "max_iod_fractional_sigma_a": 1.0},
    "output_epoch": {"mode": "midarc"},
    "max_iterations": 100, "convergence_tol": 1e-5, "allow_arc_truncation": True, "coorbital_enabled": True,
    "solve_for": "auto", "allow_unbracketed_maneuvers": False,
    "auto_escalation": {"reduced_chi2": 10.0, "at_ct_ratio": 3.0, "min_arc_days": 30.0, "min_n_obs": 50},
    "acceptability": {"reduced_chi2": 3.0, "rms_arcsec": 1.0, "at_ct_ratio": 3.0, "min_arc_days": 7.0,
                      "fractional_sigma_a": 0.1},
    "fit_station_biases": False,
    "station_radec": {"sigma_prior_arcsec": 0.3, "min_obs_per_station": 5},
    "use_span_grouping": False,
    "rejection": {"enabled": True, "kind": "adaptive", "chi2_base": 9.21, "lambda": 1.0, "max_threshold": 100.0,
                  "chi2_rej": 8.0, "chi2_rec": 7.0, "max_passes": 4},
    "auto_force_model": False, "output_representation": "cartesian"})
det = tarsel._determine(obs, od_config)
found["_determine"] = keys(det)
(fit,) = det["objects"]
found["_determine/objects"] = keys(fit)
for sub in ("covariance_trust", "dispositions", "solved_covariance"):
    found[f"_determine/objects/{sub}"] = keys(fit[sub])
found["_determine/objects/covariance_trust/event"] = keys(fit["covariance_trust"]["event"])
# Two observations give no initial orbit: the object comes back undelivered,
# holding its failure instead of a fit.
(failed,) = tarsel._determine(tarsel._read_ades("".join(text.splitlines(keepends=True)[:2])),
                              {"debiasing": {"enabled": False}})["objects"]
assert not failed["delivered"], failed
found["_determine/objects/failed"] = keys(failed)

# Every optional part of the configuration, read by a session's constructor
# (which parses it whole and fits nothing).
tarsel.Session(text, recording("config_dict", {
    "debiasing": {"enabled": False},
    "weighting": {"additional_layers": [
        {"kind": "nightly_deweighting", "max_gap_days": 0.5, "obs_code": ""},
        {"kind": "observatory_rule", "obs_code": "G96", "sigma": [0.5, 0.5], "start_epoch_mjd_tdb": 54745.0,
         "end_epoch_mjd_tdb": 54747.0, "scale": 1.0}]},
    "origin": {"mode": "explicit", "naif_id": 10},
    "output_epoch": {"mode": "explicit", "mjd_tdb": 54746.0},
    "solve_for_flags": {"thrust": [], "marsden": "fixed", "dt": "fixed", "amrat": "fixed"},
    "photometry": {"model": "hg", "sigma_lightcurve": 0.0, "include_rejected": False, "max_irls_iterations": 0,
                   "huber_k": 1.5}}))

# The orbit of the short fit carried to the ground (it fell 20 hours after
# discovery), with its covariance: the events of an encounter and an impact.
fall = tarsel._propagate(["tc3"], ["2008 TC3"], np.array([fit["orbit_epoch"]]),
                         np.array([[fit[k] for k in ("orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy",
                                                     "orbit_vz")]]),
                         np.reshape(fit["orbit_covariance"], (1, 6, 6)), np.ones(1, bool), 0 * one,
                         np.array([fit["orbit_frame"]], np.int32), np.array([fit["orbit_origin"]], np.int32),
                         np.array([54746.2]), 2, 0, np.zeros(1), np.zeros(1), np.zeros(1), np.array([30.9]),
                         np.array([0.15]), 0 * one)
found["codes/event_types"] = sorted(set(p["events"]["event_types"]) | set(fall["events"]["event_types"]))

# What the encounter functions make of that strike, for the reference's
# account of a nominal that hits.
fall_args = (np.array([fit["orbit_epoch"]]),
             np.array([[fit[k] for k in ("orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz")]]),
             np.reshape(fit["orbit_covariance"], (1, 6, 6)), np.ones(1, bool), 0 * one,
             np.array([fit["orbit_frame"]], np.int32), np.array([fit["orbit_origin"]], np.int32), 54746.2,
             np.zeros(1), np.zeros(1), np.zeros(1), [0], [1.0], [8], [0], [None], [1.0], [3], [3], [0.1], [10.0],
             [1e-12], [3], [3])
hit_ip = tarsel._compute_impact_probabilities(*fall_args, body_filter_naif=[399])
hit_b = tarsel._compute_b_planes(*fall_args, body_filter_naif=[399])
ev = fall["events"]
found["facts/hit"] = {
    "events": [[kind, float(t), float(d), float(v)] for kind, t, d, v, body in
               zip(ev["event_types"], ev["epochs"], ev["distance_km"], ev["relative_velocity_au_day"],
                   ev["body_naif_ids"]) if body == 399],
    "ip": [[float(hit_ip[k][i]) for k in ("epoch_mjd_tdb", "miss_distance_km", "effective_radius_km", "ip_linear")]
           for i in range(len(hit_ip["ip_linear"]))],
    "b_planes": len(hit_b["b_mag_km"]),
}

# The fitted orbit as an orbit dictionary, for the single-orbit calls.
orbit = {"epochs": np.array([fit["orbit_epoch"]]),
         "elements": np.array([[fit[k] for k in ("orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy",
                                                 "orbit_vz")]]),
         "covariances": np.asarray(fit["orbit_covariance"], float).reshape(1, 6, 6),
         "has_covariance": np.ones(1, bool), "representations": np.zeros(1, np.int32),
         "frames": np.array([fit["orbit_frame"]], np.int32), "origins": np.array([fit["orbit_origin"]], np.int32)}
nan1 = np.full(1, math.nan)
# Zero accelerations with the usual g(r) constants, and a vanishing
# radiation pressure: every optional column read, the orbit unchanged.
full_orbit = dict(orbit, a1s=np.zeros(1), a2s=np.zeros(1), a3s=np.zeros(1), ng_alphas=np.full(1, 0.1112620426),
                  ng_r0s=np.full(1, 2.808), ng_ms=np.full(1, 2.15), ng_ns=np.full(1, 5.093), ng_ks=np.full(1, 4.6142),
                  non_grav_dts=nan1, non_grav_dt_variances=nan1,
                  has_non_grav_cov=np.ones(1, bool), non_grav_cov=np.zeros((1, 3, 3)), has_srp=np.ones(1, np.uint8),
                  srp_amrat=np.full(1, 1e-9), srp_cr=np.ones(1), srp_amrat_variance=nan1, non_grav_cross=[None], wide_columns=[None],
                  wide_state=[None], wide_pair_a=[None], wide_pair_b=[None], wide_pair_value=[None])
found["_evaluate_single"] = keys(tarsel._evaluate_single(recording("orbit_dict", full_orbit), obs,
                                                         {"debiasing": {"enabled": False}}))
found["_refine_single"] = keys(tarsel._refine_single(orbit, obs, {"debiasing": {"enabled": False}}))

bary = tarsel._transform_coordinates(orbit["epochs"], orbit["elements"], orbit["covariances"],
                                     orbit["has_covariance"], orbit["representations"], orbit["frames"],
                                     orbit["origins"], 0, 0, 0)
bary_orbit = {"epochs": orbit["epochs"], "elements": bary["elements"], "covariances": bary["covariances"],
              "has_covariance": np.ones(1, bool), "representations": np.zeros(1, np.int32),
              "frames": np.zeros(1, np.int32), "origins": np.zeros(1, np.int32)}
nan = math.nan
planned = recording("planned_dict", {
    "kinds": [0, 1], "epochs": [54746.05, 54746.06], "optical_codes": ["568", ""],
    "optical_sigma_ra_arcsec": [0.3, nan], "optical_sigma_dec_arcsec": [0.3, nan],
    "radar_transmit_stations": [0, 0], "radar_receive_stations": [0, 0], "radar_modes": [0, 2],
    "radar_bandwidth_hz": [nan, 1.0e6], "radar_freq_resolution_hz": [nan, 0.1], "radar_snr": [nan, 30.0],
    "radar_target_h_mag": [nan, nan], "radar_target_visual_albedo": [nan, nan],
    "radar_target_radar_albedo": [nan, nan], "radar_target_diameter_km": [nan, nan],
    "radar_target_spin_period_hours": [nan, nan], "radar_integration_s": [nan, nan]})
plan_config = recording("plan_config_dict", {"force_model": "basic", "epsilon": 1e-9, "num_threads": -1,
                                             "observatories": []})
plan = tarsel._evaluate_plan(bary_orbit, planned, plan_config)
found["_evaluate_plan"] = keys(plan)
# The observatories entries are read whole, then refused by the engine.
try:
    tarsel._evaluate_plan(bary_orbit, planned, recording("plan_config_dict", {"observatories": [
        {"obs_code": "568", "sigma_ra_arcsec": 0.3, "sigma_dec_arcsec": 0.3, "max_apparent_mag": 22.0,
         "min_elongation_deg": 60.0, "min_elevation_deg": 20.0, "max_sun_altitude_deg": -18.0}]}))
except RuntimeError:
    pass

session = tarsel.Session(text, {"debiasing": {"enabled": False}})
found["Session.refine"] = keys(session.refine())
session.mask(0)
session.refine()
found["Session.history"] = keys(session.history(0))
found["Session.diff"] = keys(session.diff(0))
found["Session.from_observations_dict"] = type(tarsel.Session.from_observations_dict(obs, {"debiasing": {"enabled": False}})).__name__

system = tarsel.BuiltSystem(1, 1)
found["BuiltSystem.describe"] = keys(system.describe())
found["BuiltSystem.describe/kernels"] = keys(system.describe()["kernels"][0])

with tempfile.TemporaryDirectory() as folder:
    folder = pathlib.Path(folder)
    batch = {"orbit_ids": ["ceres"], "object_ids": ["1"], "epoch_mjd_tdb": np.array([EPOCH]), "elements": CERES,
             "covariance": COV, "has_covariance": np.ones(1, np.uint8), "representation": ["cartesian"],
             "frame": ["ecliptic_j2000"], "origin": np.array([10], np.int32)}
    for fmt in ("csv", "json", "parquet"):
        path = str(folder / f"orbits.{fmt}")
        getattr(tarsel, f"_write_orbits_{fmt}")(path, recording("batch", batch))
        back = getattr(tarsel, f"_read_orbits_{fmt}")(path)
        found[f"_read_orbits_{fmt}"] = keys(back)
        getattr(tarsel, f"_write_orbits_{fmt}")(path, recording("batch", back))

# The writers, each given its producer's columns under the writer's names.
renamed = DOC.get("renames", {}).get("residuals", {})
eph_names = DOC.get("renames", {}).get("entries", {})
with tempfile.TemporaryDirectory() as folder:
    folder = pathlib.Path(folder)
    tarsel._write_residuals_csv(str(folder / "r.csv"),
                                recording("residuals", {renamed.get(k, k): v for k, v in fit.items()}))
    tarsel._write_ephemeris_csv(str(folder / "e.csv"),
                                recording("entries", {eph_names.get(k, k): v for k, v in eph.items()}))
    tarsel._write_events_csv(str(folder / "v.csv"), recording("events", fall["events"]))
    # Each rejection reason through the residual file and back.
    n = len(REASONS)
    tarsel._write_residuals_csv(str(folder / "reasons.csv"), {
        "ra_residuals_arcsec": np.zeros(n), "selected": np.zeros(n, np.uint8), "rejection_reasons": REASONS,
        "obs_codes": ["500"] * n, "obs_ids": [str(k) for k in range(n)]})
    import csv
    with open(folder / "reasons.csv", newline="") as f:
        found["codes/rejection_reasons/round_trip"] = [row["rejection_reason"] for row in csv.DictReader(f)]

# The names of the codes, each tried where the module takes it: a name it
# does not know is refused with a ValueError.
def accepted(call):
    try:
        call()
        return True
    except ValueError:
        return False


def short_ephemeris(propagation):
    return lambda: tarsel._generate_ephemeris(
        ["ceres"], ["1"], np.array([EPOCH]), CERES, COV, np.ones(1, bool), 0 * one, one, 10 * one, np.zeros(1),
        np.zeros(1), np.zeros(1), np.array([3.53]), np.array([0.12]), 0 * one, ["500"], np.array([EPOCH]), 1,
        ephemeris_config_dict={"propagation": propagation})


found["names/frames"] = {n: accepted(short_ephemeris({"frame": n})) for n in DOC.get("frames", [])}
found["names/force_models"] = {n: accepted(short_ephemeris({"force_model": n})) for n in DOC.get("force_models", [])}
found["names/uncertainty_methods"] = {n: accepted(short_ephemeris({"uncertainty_method": n}))
                                      for n in DOC.get("uncertainty_methods", [])}
found["names/representations"] = {
    n: accepted(lambda: tarsel.Session(text, {"debiasing": {"enabled": False}, "output_representation": n}))
    for n in DOC.get("representations", [])}
# The integer codes of the tiers and methods, each a one-day propagation.
def short_propagation(force_model, method):
    return lambda: tarsel._propagate(["c"], ["1"], np.array([EPOCH]), CERES, COV, np.ones(1, bool), 0 * one, one,
                                     10 * one, np.array([EPOCH + 1.0]), force_model, method, np.zeros(1),
                                     np.zeros(1), np.zeros(1), np.array([3.53]), np.array([0.12]), 0 * one,
                                     mc_n_samples=16)


def runs(call):
    try:
        call()
        return True
    except (ValueError, RuntimeError):
        return False


found["codes/force_models"] = {str(c): runs(short_propagation(c, 0)) for c in range(-1, 5)}
found["codes/uncertainty_methods"] = {str(c): runs(short_propagation(1, c)) for c in range(-1, 8)}
# The plan's codes, as the refusals of codes beyond them spell them out.
def refusal(**column):
    bad = dict(planned, **column)
    try:
        tarsel._evaluate_plan(bary_orbit, bad, {"force_model": "basic"})
    except ValueError as e:
        return str(e)
    return ""


found["codes/plan"] = [refusal(kinds=[0, 2]), refusal(radar_modes=[0, 3]), refusal(radar_transmit_stations=[0, 3]),
                       refusal(radar_receive_stations=[0, 3])]

found["read_keys"] = {where: sorted(seen) for where, seen in read_keys.items()}
OUT.write_text(json.dumps(found, indent=1, sort_keys=True))
