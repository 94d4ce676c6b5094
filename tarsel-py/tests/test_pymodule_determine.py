"""Orbit determination from Python: 2008 TC3's observations of the day before
it struck, determined, refined from the delivered orbit and evaluated, in a
fresh interpreter whose global context is the fixture data directory with
the measured Earth orientation (the fit needs the real Earth rotation for
its topocentric stations). Also the argument layer, the radar dictionary
reader and the fit dictionary's shape."""
import json
import pathlib
import shutil
import sys

import numpy as np
import pytest

from pymodule_support import ROOT, SUPPORT, fixture_data_dir, initialised_module, module_dir, run_python

DATA = ROOT / "tests" / "data"
# The fixture's asteroid kernel is synthetic, so its sixteen perturbers are
# left out; its debiasing table is a placeholder, so debiasing is off.
FIXTURE_ASTEROIDS = [2000001, 2000002, 2000003, 2000004, 2000007, 2000010, 2000015, 2000016, 2000031, 2000052,
                     2000065, 2000087, 2000088, 2000107, 2000511, 2000704]
CONFIG = {"debiasing": {"enabled": False}, "excluded_perturbers_naif": FIXTURE_ASTEROIDS,
          "output_epoch": {"mode": "explicit", "mjd_tdb": 54746.0}}
ROWS = 200


@pytest.fixture(scope="module")
def measured_dir(build_dir, tmp_path_factory):
    directory = fixture_data_dir(build_dir, tmp_path_factory.mktemp("measured"))
    shutil.copyfile(DATA / "kernels" / "earth_itrf93_c04_1962_2022.bpc", directory / "earth_620120_260806.bpc")
    return directory


SCRIPT = r"""
import json, math, sys
import numpy as np
import _tarsel_rs as m

m._initialize(DATA_DIR, refresh=False)
lines = open(TC3, encoding="utf-8").read().splitlines(keepends=True)[:ROWS]
obs = m._read_ades("".join(lines))
out = m._determine(obs, CONFIG)
report = {"keys": list(out), "n_objects": len(out["objects"]), "unmatched": out["unmatched_orbit_ids"]}
fit = out["objects"][0]
report["delivered"] = fit["delivered"]
report["object_id"] = fit["object_id"]
report["fit_keys"] = list(fit)
report["n_residuals"] = len(fit["obs_ids"])
report["num_obs"] = fit["summary_num_obs"]
report["reasons"] = sorted(set(fit["rejection_reasons"]))
report["epoch"] = fit["orbit_epoch"]
report["same_covariance"] = fit["covariance"] == fit["orbit_covariance"]
report["dtypes"] = {k: str(fit[k].dtype) for k in ("obs_epochs", "dofs", "selecteds", "radar_residuals")}
state = [fit[k] for k in ("orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz")]

# The engine's export on the same text and the same settings record, through
# ctypes on a context of the same data directory.
import ctypes as C
sys.path.insert(0, TESTS)
sys.path.insert(0, SUPPORT)
import tarsel_ctypes as T
import _tarsel_seam as seam
from pymodule_support import SUMMARY_STATS as stats, fit_bitwise, lock_share, same_dict, same_floats
lib = T.load(LIB)
options = T.TarselDataDirOptions()
options.refresh, options.tier = 2, 3
ctx = lib.tarsel_context_from_data_dir_with(DATA_DIR.encode(), C.byref(options))
assert ctx, T.last_error(lib)
rows, n = C.POINTER(T.TarselObservation)(), C.c_size_t()
radar, n_radar = C.POINTER(T.TarselRadarObservation)(), C.c_size_t()
assert lib.tarsel_read_ades("".join(lines).encode(), C.byref(rows), C.byref(n), C.byref(radar),
                            C.byref(n_radar)) == 0
record = T.TarselOdConfig.from_buffer_copy(seam.od_config_record(CONFIG))
direct = T.TarselDetermineResults()
assert lib.tarsel_determine(ctx, rows, n.value, None, 0, None, 0, C.byref(record), C.byref(direct)) == 0, \
    T.last_error(lib)
c = direct.outcomes[0].result
res = [c.residuals[i] for i in range(c.n_residuals)]
report["bitwise"] = dict(fit_bitwise(c, fit),
                         object_id=direct.outcomes[0].object_id.decode() == fit["object_id"],
                         leverage=same_floats([r.leverage for r in res], fit["leverages"].tolist()))
lib.tarsel_determine_results_free(C.byref(direct))

orbit = {"epochs": np.array([fit["orbit_epoch"]]), "elements": np.array([state]),
         "covariances": np.array(fit["orbit_covariance"]).reshape(1, 6, 6), "has_covariance": np.array([True]),
         "representations": np.array([0], np.int32), "frames": np.array([fit["orbit_frame"]], np.int32),
         "origins": np.array([fit["orbit_origin"]], np.int32)}
refined = m._refine_single(orbit, obs, CONFIG)
fit_keys = [k for k in fit if k not in ("delivered", "object_id")]
report["refined_only"] = [k for k in refined if k not in fit_keys]
report["fit_only"] = [k for k in fit_keys if k not in refined]
report["refined_order"] = [k for k in refined if k in fit_keys] == [k for k in fit_keys if k in refined]
rstate = [refined[k] for k in ("orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz")]
report["refine_shift"] = max(abs(a - b) / max(abs(b), 1e-12) for a, b in zip(rstate, state))
evaluated = m._evaluate_single(orbit, obs, CONFIG)
report["evaluate_keys"] = list(evaluated)
report["evaluate_n"] = len(evaluated["obs_ids"])
report["evaluate_ids_match"] = evaluated["obs_ids"] == fit["obs_ids"]
sel = np.array(fit["selecteds"])
report["evaluate_ra_diff"] = float(np.nanmax(np.abs(evaluated["ra_residuals"][sel] - fit["ra_residuals"][sel])))

# Through a built system for the determinations (Standard tier): the same
# fits, bit for bit.
system = m.BuiltSystem.for_od(2)
via_system = m._determine(obs, CONFIG, builtsystem=system)["objects"][0]
refined_system = m._refine_single(orbit, obs, CONFIG, system)
evaluated_system = m._evaluate_single(orbit, obs, CONFIG, builtsystem=system)
report["builtsystem"] = {"determine": same_dict(via_system, fit), "refine": same_dict(refined_system, refined),
                         "evaluate": same_dict(evaluated_system, evaluated)}

# Refinement and evaluation of the same orbit through the exports.
start = T.TarselOrbit()
start.state.epoch_mjd_tdb = fit["orbit_epoch"]
start.state.elements[:] = state
start.state.covariance[:] = fit["orbit_covariance"]
start.state.has_covariance = 1
start.state.representation, start.state.frame, start.state.origin = 0, fit["orbit_frame"], fit["orbit_origin"]
start.non_grav_dt = start.non_grav_dt_variance = start.phot_h = start.srp_amrat_variance = math.nan
start.phot_system = -1
direct_refine = T.TarselOdResult()
assert lib.tarsel_refine(ctx, C.byref(start), rows, n.value, C.byref(record), C.byref(direct_refine)) == 0, \
    T.last_error(lib)
direct_eval = T.TarselEvaluateResult()
assert lib.tarsel_evaluate(ctx, C.byref(start), rows, n.value, C.byref(record), C.byref(direct_eval)) == 0, \
    T.last_error(lib)
eres = [direct_eval.residuals[i] for i in range(direct_eval.n_residuals)]
report["bitwise_single"] = {
    "refine_state": list(direct_refine.orbit.state) == rstate,
    "refine_covariance": list(direct_refine.covariance) == refined["covariance"],
    "refine_summary": all(getattr(direct_refine, k) == refined["summary_" + k] for k in stats),
    "evaluate_summary": all(getattr(direct_eval, k) == evaluated["summary_" + k] or
                            (math.isnan(getattr(direct_eval, k)) and math.isnan(evaluated["summary_" + k]))
                            for k in stats),
    "evaluate_ra": same_floats([r.ra_residual_arcsec for r in eres], evaluated["ra_residuals"].tolist()),
    "evaluate_dec": same_floats([r.dec_residual_arcsec for r in eres], evaluated["dec_residuals"].tolist()),
    "evaluate_chi2": same_floats([r.chi2 for r in eres], evaluated["chi2s"].tolist()),
}
lib.tarsel_od_result_free(C.byref(direct_refine))
lib.tarsel_evaluate_result_free(C.byref(direct_eval))
lib.tarsel_observations_free(rows, n.value)
lib.tarsel_context_free(ctx)

# The interpreter lock is released around the engine calls: a pure-Python
# thread keeps counting meanwhile.
report["gil"] = {
    "determine": lock_share(lambda: m._determine(obs, CONFIG))[0],
    "refine": lock_share(lambda: m._refine_single(orbit, obs, CONFIG))[0],
    "evaluate": lock_share(lambda: [m._evaluate_single(orbit, obs, CONFIG) for _ in range(5)])[0],
}

# Starting orbits: the first seeds the object, the second comes back unmatched.
seeded = m._determine(obs, CONFIG, {"a": orbit, "b": orbit})
report["seeded_unmatched"] = seeded["unmatched_orbit_ids"]
report["seeded_delivered"] = seeded["objects"][0]["delivered"]

# The same determination reported in Keplerian and in cometary elements:
# the same Cartesian state and state covariance, and the covariance of the
# elements (angles in radians) as the Cartesian one converts to them.
def normalised_gap(a, b):
    a, b = np.reshape(a, (6, 6)), np.reshape(b, (6, 6))
    scale = np.sqrt(np.outer(np.diag(b), np.diag(b)))
    return float(np.max(np.abs(a - b) / scale))
report["elements"] = {}
for name, code, angles in (("keplerian", 1, (2, 3, 4, 5)), ("cometary", 2, (2, 3, 4))):
    other = m._determine(obs, {**CONFIG, "output_representation": name})["objects"][0]
    got = report["elements"][name] = {"delivered": other["delivered"], "error": other.get("error"),
                                      "representation": other.get("covariance_representation")}
    if not other["delivered"]:
        continue
    ostate = [other[k] for k in ("orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz")]
    converted = m._transform_coordinates(np.array([fit["orbit_epoch"]]), np.array([state]),
                                         np.reshape(fit["covariance"], (1, 6, 6)), np.array([True]),
                                         np.array([0], np.int32), np.array([fit["orbit_frame"]], np.int32),
                                         np.array([fit["orbit_origin"]], np.int32), code, fit["orbit_frame"],
                                         fit["orbit_origin"])
    radians = np.array([math.pi / 180.0 if k in angles else 1.0 for k in range(6)])
    elements_cov = converted["covariances"][0] * np.outer(radians, radians)
    got.update(state=max(abs(a - b) / max(abs(b), 1e-12) for a, b in zip(ostate, state)),
               orbit_covariance=normalised_gap(other["orbit_covariance"], fit["covariance"]),
               covariance=normalised_gap(other["covariance"], elements_cov),
               residuals=other["ra_residuals"].tolist() == fit["ra_residuals"].tolist())
print(json.dumps(report))
"""


@pytest.mark.serial
def test_impactor_determined_refined_and_evaluated(build_dir, libtarsel_path, measured_dir):
    # About five seconds: five determinations of 200 observations (one
    # seeded, one beside a spinning thread, two reported in elements) in a
    # fresh interpreter.
    prelude = (f"TESTS = {str(ROOT / 'tarsel-c' / 'tests')!r}\nSUPPORT = {str(SUPPORT)!r}\nLIB = {str(libtarsel_path)!r}\n"
               f"DATA_DIR = {str(measured_dir)!r}\nTC3 = {str(DATA / 'astrometry' / '2008TC3.txt')!r}\n"
               f"ROWS = {ROWS}\nCONFIG = {CONFIG!r}\n")
    proc = run_python(build_dir, prelude + SCRIPT, timeout=600)
    assert proc.returncode == 0, proc.stderr
    r = json.loads(proc.stdout.splitlines()[-1])
    assert r["keys"] == ["objects", "unmatched_orbit_ids"]
    assert r["n_objects"] == 1 and r["unmatched"] == []
    assert r["delivered"] is True and r["object_id"] == "2008 TC3"
    # The same fit as the engine's export gives on the same records.
    assert all(r["bitwise"].values()), r["bitwise"]
    keys = r["fit_keys"]
    assert keys[:12] == ["orbit_orbit_id", "orbit_object_id", "orbit_epoch", "orbit_x", "orbit_y", "orbit_z",
                         "orbit_vx", "orbit_vy", "orbit_vz", "orbit_frame", "orbit_origin", "orbit_covariance"]
    assert keys[-2:] == ["delivered", "object_id"]
    assert "obs_ids" in keys and "summary_num_obs" in keys and "acceptability_fit_acceptable" in keys
    assert keys.index("obs_ids") < keys.index("summary_num_obs") < keys.index("acceptability_fit_acceptable")
    assert keys.index("acceptability_fit_acceptable") < keys.index("iterations") < keys.index("covariance")
    assert "dispositions" in keys and "warnings" in keys and "station_bias_obs_codes" in keys
    assert not any(k.startswith("orbit_wide") or k == "orbit_non_grav_cross" for k in keys)
    assert r["n_residuals"] == ROWS and r["num_obs"] == ROWS
    assert set(r["reasons"]) <= {"accepted", "chi_squared", "sigma_clip", "cooks_distance", "adaptive",
                                 "outside_arc", "not_evaluated"}
    assert r["epoch"] == 54746.0
    assert r["same_covariance"]
    assert r["dtypes"] == {"obs_epochs": "float64", "dofs": "uint32", "selecteds": "bool",
                           "radar_residuals": "float64"}
    assert r["refined_order"], (r["refined_only"], r["fit_only"])
    # A refinement reports the same keys, except optional ones the engine
    # fills for a determination only (the covariance-trust verdict).
    optional = {"covariance_trust", "termination", "gn_step_qnorm", "mu_final", "final_solve_iterations",
                "stall_delivery"}
    assert set(r["refined_only"]) | set(r["fit_only"]) <= optional, (r["refined_only"], r["fit_only"])
    # Refining a converged fit moves it by no more than the solver's own
    # convergence tolerance allows (relative 1e-5 on the update norm).
    assert r["refine_shift"] < 1e-6
    assert all(r["bitwise_single"].values()), r["bitwise_single"]
    assert all(r["builtsystem"].values()), r["builtsystem"]
    assert r["evaluate_keys"][0] == "obs_ids" and r["evaluate_keys"][-1] == "summary_rms_cross_track"
    assert len(r["evaluate_keys"]) == 35 + 18
    assert r["evaluate_n"] == ROWS and r["evaluate_ids_match"]
    # The delivered orbit's residuals again, at the same orbit: agreement to
    # well below the observations' milliarcsecond resolution.
    assert r["evaluate_ra_diff"] < 1e-3
    assert r["seeded_unmatched"] == ["orbit_1"] and r["seeded_delivered"] is True
    for name, k in r["elements"].items():
        assert k["delivered"] is True and k["representation"] == name, k
        # The fit is converted once, after fitting: the same residuals, and
        # the covariance of the elements is the Cartesian one converted (1e-16
        # here: the same conversion, to rounding). The state went to elements
        # and back (1e-13 for cometary elements, whose perihelion time is a
        # date), and the state covariance through the Jacobian and back: the
        # one-day arc leaves it so elongated that the round trip keeps some
        # seven digits of each sigma (3e-7 for cometary elements).
        assert k["residuals"] and k["state"] < 1e-12, (name, k)
        assert k["covariance"] < 1e-12 and k["orbit_covariance"] < 1e-5, (name, k)
    # A thread spinning in Python while the engine works keeps a good share
    # of its solo rate (the loop and the clock calls make the two rates
    # differ by more than the lock would; a held lock gives almost zero).
    for name, share in r["gil"].items():
        assert share >= 0.25, (name, r["gil"])


@pytest.fixture(scope="module")
def m(build_dir, tmp_path_factory):
    return initialised_module(build_dir, tmp_path_factory)[0]


def small_obs():
    return {"perm_id": ["433"], "prov_id": [None], "stn": ["568"], "obs_time": ["2000-01-01T00:00:00Z"],
            "ra": np.array([10.0]), "dec": np.array([5.0]), "rms_ra": np.array([0.5]), "rms_dec": np.array([0.5])}


def orbit_dict():
    return {"epochs": np.array([51544.5]), "elements": np.array([[1.0, 0.0, 0.0, 0.0, 0.017, 0.0]]),
            "covariances": np.zeros((1, 6, 6)), "has_covariance": np.array([False]),
            "representations": np.array([0], np.int32), "frames": np.array([0], np.int32),
            "origins": np.array([10], np.int32)}


ARGUMENTS = [
    (lambda m: m._determine([], {}), TypeError, "argument 'obs_dict'"),
    (lambda m: m._determine(small_obs(), None), TypeError, "argument 'config_dict'"),
    (lambda m: m._determine(small_obs(), {}, 5), TypeError, "argument 'initial_orbits_dict'"),
    (lambda m: m._determine(small_obs(), {}, None, []), TypeError, "argument 'radar_dict'"),
    (lambda m: m._determine(small_obs(), {}, builtsystem=object()), TypeError, "argument 'builtsystem'"),
    (lambda m: m._determine(small_obs()), TypeError, None),
    (lambda m: m._refine_single(orbit_dict(), small_obs(), {}, object()), TypeError, "argument 'builtsystem'"),
    (lambda m: m._evaluate_single(orbit_dict(), small_obs(), 3), TypeError, "argument 'config_dict'"),
    (lambda m: m._evaluate_single([], small_obs(), {}), TypeError, "argument 'orbit_dict'"),
    # Observations are read before the configuration.
    (lambda m: m._determine({"stn": ["568"]}, {"force_model": "x"}), RuntimeError, "missing 'perm_id'"),
    (lambda m: m._determine(small_obs(), {"force_model": "x"}), ValueError, "unknown force_model: x"),
    (lambda m: m._determine(small_obs(), {}, {"a": 5}), TypeError, None),
    (lambda m: m._determine(small_obs(), {}, {"a": {}}), RuntimeError, "missing epochs"),
    (lambda m: m._determine(small_obs(), {}, None, {"obs_time": ["t"]}), RuntimeError,
     "missing radar 'observable'"),
    (lambda m: m._determine({"ades": 5}, {}), TypeError, None),
    (lambda m: m._refine_single({}, small_obs(), {}), RuntimeError, "missing epochs"),
    (lambda m: m._refine_single(orbit_dict(), {"stn": ["568"]}, {}), RuntimeError, "missing 'perm_id'"),
    (lambda m: m._evaluate_single(orbit_dict(), small_obs(), {"frame": "x"}), ValueError, "unknown frame: x"),
    (lambda m: m._evaluate_single(orbit_dict(), {**small_obs(), "stn": ["5680"]}, {}), RuntimeError, None),
]


@pytest.mark.parametrize("call,error,text", ARGUMENTS)
def test_argument_and_input_refusals(m, call, error, text):
    with pytest.raises(error) as raised:
        call(m)
    assert type(raised.value) is error
    if text is not None:
        assert str(raised.value).startswith(text)


def test_ades_key_makes_the_radar_dict_ignored(m):
    text = (DATA / "astrometry" / "ades" / "2023MQ5.psv").read_text()
    out = m._determine({"ades": text}, CONFIG, None, {"obs_time": ["t"], "observable": ["nonsense"]})
    assert list(out) == ["objects", "unmatched_orbit_ids"]
    for obj in out["objects"]:
        assert obj["object_id"] and isinstance(obj["delivered"], bool)


def test_before_initialize(build_dir):
    proc = run_python(build_dir, """
        import _tarsel_rs as m
        for call in (lambda: m._determine([], {}), lambda: m._determine({}, {}),
                     lambda: m._refine_single({}, {}, {}), lambda: m._evaluate_single({}, {}, {})):
            try:
                call()
            except Exception as e:
                print(type(e).__name__, e)
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("TypeError argument 'obs_dict'")
    assert lines[1:] == ["RuntimeError tarsel not initialized. Call tarsel.initialize() first."] * 3
