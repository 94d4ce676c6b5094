"""Plan evaluation through the module: 2008 TC3's fit made barycentric
Cartesian with _transform_coordinates, valued for optical candidates at 568,
F51 and 703 and one Goldstone radar candidate, equal bit for bit to the plan
export called through ctypes; the fills by candidate kind; the order in which
the plan, the settings and the wrapper refuse a request."""
import json
import math

import numpy as np
import pytest

from pymodule_support import ROOT, initialised_module, lock_share, measured_data_dir, repeat_for, run_python

DATA = ROOT / "tests" / "data"
FIXTURE_ASTEROIDS = [2000001, 2000002, 2000003, 2000004, 2000007, 2000010, 2000015, 2000016, 2000031, 2000052,
                     2000065, 2000087, 2000088, 2000107, 2000511, 2000704]
RESULT_KEYS = [
    "orbit_id", "active_width", "prior_position_sigma_km", "prior_velocity_sigma_m_s", "prior_semi_major_km",
    "prior_semi_minor_km", "prior_log_det", "posterior_position_sigma_km", "posterior_velocity_sigma_m_s",
    "posterior_semi_major_km", "posterior_semi_minor_km", "posterior_log_det", "candidate_index",
    "candidate_obs_code", "candidate_kind", "candidate_observable", "candidate_along_track_sigma_arcsec",
    "candidate_cross_track_sigma_arcsec", "candidate_ra_sigma_arcsec", "candidate_dec_sigma_arcsec",
    "candidate_position_angle_deg", "candidate_marginal_volume_reduction",
    "candidate_marginal_position_improvement", "candidate_post_along_track_sigma_arcsec",
    "candidate_post_cross_track_sigma_arcsec", "candidate_cumulative_position_sigma_km",
    "candidate_cumulative_velocity_sigma_m_s", "candidate_cumulative_semi_major_km",
    "candidate_cumulative_semi_minor_km", "candidate_cumulative_log_det", "candidate_active_width",
    "candidate_radar_snr", "candidate_radar_range_km", "candidate_radar_mode", "candidate_radar_provenance",
    "ephemeris_epoch_mjd_tdb", "ephemeris_ra_deg", "ephemeris_dec_deg"]
OPTICAL_ONLY = ["candidate_along_track_sigma_arcsec", "candidate_cross_track_sigma_arcsec",
                "candidate_ra_sigma_arcsec", "candidate_dec_sigma_arcsec", "candidate_position_angle_deg",
                "candidate_post_along_track_sigma_arcsec", "candidate_post_cross_track_sigma_arcsec"]
RADAR_FLOAT_KEYS = ["radar_bandwidth_hz", "radar_freq_resolution_hz", "radar_snr", "radar_target_h_mag",
                    "radar_target_visual_albedo", "radar_target_radar_albedo", "radar_target_diameter_km",
                    "radar_target_spin_period_hours", "radar_integration_s"]


def plan(kinds, epochs, codes=None, **override):
    n = len(kinds)
    d = {"kinds": list(kinds), "epochs": list(epochs), "optical_codes": codes or ["568"] * n,
         "optical_sigma_ra_arcsec": [0.3] * n, "optical_sigma_dec_arcsec": [0.3] * n,
         "radar_transmit_stations": [0] * n, "radar_receive_stations": [0] * n, "radar_modes": [2] * n}
    for key in RADAR_FLOAT_KEYS:
        d[key] = [math.nan] * n
    d["radar_bandwidth_hz"] = [1.0e6] * n
    d["radar_freq_resolution_hz"] = [0.1] * n
    d["radar_snr"] = [30.0] * n
    d.update(override)
    return d


SCRIPT = r"""
import ctypes as C, json, math, sys, time
import numpy as np
sys.path.insert(0, TESTS)
import tarsel_ctypes as T
import _tarsel_rs as m

m._initialize(DATA_DIR, refresh=False)
text = "".join(open(TC3, encoding="utf-8").read().splitlines(keepends=True)[:200])
fit = m._determine(m._read_ades(text), CONFIG)["objects"][0]
state = [fit[k] for k in ("orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz")]
orbit = m._transform_coordinates(np.array([fit["orbit_epoch"]]), np.array([state]),
                                 np.array(fit["orbit_covariance"]).reshape(1, 6, 6), np.array([True]),
                                 np.array([0], np.int32), np.array([fit["orbit_frame"]], np.int32),
                                 np.array([fit["orbit_origin"]], np.int32), 0, 0, 0)
got = m._evaluate_plan(orbit, PLAN, {})
plan_config = {"force_model": "Standard", "epsilon": 1e-9}

lib = T.load(LIB)
options = T.TarselDataDirOptions()
options.refresh, options.tier = 2, 3
ctx = lib.tarsel_context_from_data_dir_with(DATA_DIR.encode(), C.byref(options))
assert ctx, T.last_error(lib)
start = T.TarselOrbit()
start.state.epoch_mjd_tdb = float(orbit["epochs"][0])
start.state.elements[:] = orbit["elements"][0].tolist()
start.state.covariance[:] = orbit["covariances"][0].ravel().tolist()
start.state.has_covariance = 1
start.state.representation, start.state.frame, start.state.origin = 0, 0, 0
start.non_grav_dt = start.non_grav_dt_variance = start.phot_h = start.srp_amrat_variance = math.nan
start.phot_system = -1
n = len(PLAN["kinds"])
rows = (T.TarselPlannedObservation * n)()
codes = [c.encode() if k == 0 else b"" for c, k in zip(PLAN["optical_codes"], PLAN["kinds"])]
for i in range(n):
    r = rows[i]
    r.epoch_mjd_tdb, r.kind, r.optical_code = PLAN["epochs"][i], PLAN["kinds"][i], codes[i]
    for key in ("radar_snr", "radar_target_h_mag", "radar_target_visual_albedo", "radar_target_radar_albedo",
                "radar_target_diameter_km", "radar_target_spin_period_hours"):
        setattr(r, key, math.nan)
    if PLAN["kinds"][i] == 0:
        r.optical_sigma_ra_arcsec = PLAN["optical_sigma_ra_arcsec"][i]
        r.optical_sigma_dec_arcsec = PLAN["optical_sigma_dec_arcsec"][i]
    else:
        r.radar_transmit_station = PLAN["radar_transmit_stations"][i]
        r.radar_receive_station = PLAN["radar_receive_stations"][i]
        r.radar_mode = PLAN["radar_modes"][i]
        r.radar_bandwidth_hz = PLAN["radar_bandwidth_hz"][i]
        r.radar_freq_resolution_hz = PLAN["radar_freq_resolution_hz"][i]
        r.radar_snr = PLAN["radar_snr"][i]
config = T.TarselPlanningConfig()
config.force_model, config.epsilon, config.num_threads = 2, 1e-9, -1
out = T.TarselPlanResult()
assert lib.tarsel_evaluate_plan(ctx, C.byref(start), None, rows, n, C.byref(config), C.byref(out)) == 0, \
    T.last_error(lib)

def same(a, b):
    return len(a) == len(b) and all(x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y))
                                    for x, y in zip(a, b))
cands = [out.candidates[i] for i in range(out.n_candidates)]
eph = [out.ephemeris[i] for i in range(out.n_ephemeris)]
def cand(name):
    return [getattr(c, name) for c in cands]
check = {
    "orbit_id": got["orbit_id"] == (out.orbit_id or b"").decode(),
    "active_width": got["active_width"] == out.active_width,
    "summaries": all(got[p + k] == getattr(out, p + k) for p in ("prior_", "posterior_")
                     for k in ("position_sigma_km", "velocity_sigma_m_s", "semi_major_km", "semi_minor_km",
                               "log_det")),
    "index": got["candidate_index"].tolist() == cand("candidate_index"),
    "code": got["candidate_obs_code"] == [(c or b"").decode() for c in cand("obs_code")],
    "kind": got["candidate_kind"].tolist() == cand("kind"),
    "observable": got["candidate_observable"] == [bool(x) for x in cand("observable")],
    "width": got["candidate_active_width"].tolist() == cand("active_width"),
    "ephemeris": same(got["ephemeris_epoch_mjd_tdb"].tolist(), [e.epoch_mjd_tdb for e in eph]) and
                 same(got["ephemeris_ra_deg"].tolist(), [e.ra_deg for e in eph]) and
                 same(got["ephemeris_dec_deg"].tolist(), [e.dec_deg for e in eph]),
}
for key in ("marginal_volume_reduction", "marginal_position_improvement", "cumulative_position_sigma_km",
            "cumulative_velocity_sigma_m_s", "cumulative_semi_major_km", "cumulative_semi_minor_km",
            "cumulative_log_det"):
    check[key] = same(got["candidate_" + key].tolist(), cand(key))
for key in ("along_track_sigma_arcsec", "cross_track_sigma_arcsec", "ra_sigma_arcsec", "dec_sigma_arcsec",
            "position_angle_deg", "post_along_track_sigma_arcsec", "post_cross_track_sigma_arcsec"):
    check[key] = same(got["candidate_" + key].tolist(),
                      [getattr(c, key) if c.kind == 0 else math.nan for c in cands])
check["radar"] = same(got["candidate_radar_snr"].tolist(), [c.radar_snr if c.kind == 1 else math.nan for c in cands]) \
    and same(got["candidate_radar_range_km"].tolist(), [c.radar_range_km if c.kind == 1 else math.nan for c in cands]) \
    and got["candidate_radar_mode"].tolist() == [c.radar_mode if c.kind == 1 else -1 for c in cands] \
    and got["candidate_radar_provenance"] == [[c.radar_provenance[j].decode() for j in range(c.n_radar_provenance)]
                                              for c in cands]

# The module's cost over the export's on the same request, for the record.
t0 = time.perf_counter()
for _ in range(5):
    m._evaluate_plan(orbit, PLAN, plan_config)
module_s = (time.perf_counter() - t0) / 5
t0 = time.perf_counter()
for _ in range(5):
    again = T.TarselPlanResult()
    assert lib.tarsel_evaluate_plan(ctx, C.byref(start), None, rows, n, C.byref(config), C.byref(again)) == 0
    lib.tarsel_plan_result_free(C.byref(again))
export_s = (time.perf_counter() - t0) / 5
lib.tarsel_plan_result_free(C.byref(out))
lib.tarsel_context_free(ctx)

got_json = {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in got.items()}
got_json["dtypes"] = {k: str(v.dtype) for k, v in got.items() if isinstance(v, np.ndarray)}
got_json["writeable"] = all(v.flags.writeable for v in got.values() if isinstance(v, np.ndarray))
print(json.dumps({"check": check, "got": got_json, "seconds": [module_s, export_s]}).replace("NaN", "null"))
"""


@pytest.fixture(scope="module")
def measured_dir(build_dir, tmp_path_factory):
    return measured_data_dir(build_dir, tmp_path_factory.mktemp("measured"))


def test_plan_equals_the_export(build_dir, libtarsel_path, measured_dir):
    # A few seconds: one determination of 200 observations and eleven plan
    # evaluations of four candidates.
    epochs = [54745.60, 54745.70, 54745.80, 54745.90]
    the_plan = plan([0, 0, 0, 1], epochs, ["568", "F51", "703", ""])
    config = {"debiasing": {"enabled": False}, "excluded_perturbers_naif": FIXTURE_ASTEROIDS,
              "output_epoch": {"mode": "explicit", "mjd_tdb": 54745.5}}
    prelude = ("import math\n" f"TESTS = {str(ROOT / 'tarsel-c' / 'tests')!r}\nLIB = {str(libtarsel_path)!r}\n"
               f"DATA_DIR = {str(measured_dir)!r}\nTC3 = {str(DATA / 'astrometry' / '2008TC3.txt')!r}\n"
               f"CONFIG = {config!r}\nPLAN = {the_plan!r}\n".replace("nan", "math.nan"))
    proc = run_python(build_dir, prelude + SCRIPT, timeout=600)
    assert proc.returncode == 0, proc.stderr
    r = json.loads(proc.stdout.splitlines()[-1])
    assert all(r["check"].values()), r["check"]
    got = r["got"]
    assert list(got)[:38] == RESULT_KEYS
    assert got["dtypes"] == {"candidate_index": "uint64", "candidate_kind": "uint8",
                             **{k: "float64" for k in RESULT_KEYS[16:31] if k != "candidate_active_width"},
                             "candidate_active_width": "uint64", "candidate_radar_snr": "float64",
                             "candidate_radar_range_km": "float64", "candidate_radar_mode": "int32",
                             "ephemeris_epoch_mjd_tdb": "float64", "ephemeris_ra_deg": "float64",
                             "ephemeris_dec_deg": "float64"}
    assert got["writeable"]
    kinds = got["candidate_kind"]
    assert sorted(kinds) == [0, 0, 0, 1]
    for k, kind in enumerate(kinds):
        if kind == 0:
            assert all(got[key][k] is not None for key in OPTICAL_ONLY)
            assert got["candidate_radar_snr"][k] is None and got["candidate_radar_range_km"][k] is None
            assert got["candidate_radar_mode"][k] == -1 and got["candidate_radar_provenance"][k] == []
        else:
            assert all(got[key][k] is None for key in OPTICAL_ONLY)
            assert got["candidate_radar_snr"][k] is not None and got["candidate_radar_mode"][k] == 2
    assert sorted(c for c, kind in zip(got["candidate_obs_code"], kinds) if kind == 0) == ["568", "703", "F51"]
    # Each added observation can only shrink the uncertainty volume.
    log_det = got["candidate_cumulative_log_det"]
    assert all(b <= a for a, b in zip(log_det, log_det[1:])), log_det
    assert got["posterior_log_det"] <= got["prior_log_det"]
    print("_evaluate_plan seconds (module, export):", r["seconds"])


@pytest.fixture(scope="module")
def m(build_dir, tmp_path_factory):
    return initialised_module(build_dir, tmp_path_factory)[0]


def orbit_dict(origin=0, representation=0):
    cov = np.diag([1e-12, 1e-12, 1e-12, 1e-16, 1e-16, 1e-16]).reshape(1, 6, 6)
    return {"epochs": np.array([51544.5]), "elements": np.array([[1.0, 0.1, 0.0, 0.0, 0.017, 0.001]]),
            "covariances": cov, "has_covariance": np.array([True]),
            "representations": np.array([representation], np.int32), "frames": np.array([0], np.int32),
            "origins": np.array([origin], np.int32)}


OPTICAL2 = plan([0, 0], [51545.0, 51546.0])
BAD_ROWS = plan([0, 0, 7, 0, 0, 9], [51545.0] * 6)
OBSERVATORY = {"obs_code": "568", "sigma_ra_arcsec": 0.3, "sigma_dec_arcsec": 0.3, "max_apparent_mag": 22.0,
               "min_elongation_deg": 60.0}


def without(d, *keys):
    return {k: v for k, v in d.items() if k not in keys}


REFUSALS = [
    # Argument checks, in order.
    (lambda m: m._evaluate_plan([], {}, {}), TypeError, "argument 'orbit_dict'"),
    (lambda m: m._evaluate_plan({}, [], 5), TypeError, "argument 'planned_dict'"),
    (lambda m: m._evaluate_plan({}, {}, 5), TypeError, "argument 'config_dict'"),
    (lambda m: m._evaluate_plan({}, {}, {}, 5), TypeError, "argument 'orbit_id'"),
    # The orbit is read before the plan.
    (lambda m: m._evaluate_plan({}, {}, {}), RuntimeError, "missing epochs"),
    (lambda m: m._evaluate_plan(orbit_dict(), {}, {}), RuntimeError, "missing kinds"),
    (lambda m: m._evaluate_plan(orbit_dict(), without(OPTICAL2, "radar_transmit_stations", "radar_receive_stations",
                                                      "radar_modes", *RADAR_FLOAT_KEYS), {}),
     RuntimeError, "missing radar_transmit_stations"),
    (lambda m: m._evaluate_plan(orbit_dict(), {**OPTICAL2, "epochs": [1.0]}, {}), ValueError,
     "epochs must be positionally aligned with kinds: got 1 entries for 2 planned observations"),
    (lambda m: m._evaluate_plan(orbit_dict(), {**OPTICAL2, "optical_codes": "56"}, {}), TypeError,
     "argument 'optical_codes'"),
    (lambda m: m._evaluate_plan(orbit_dict(), {**OPTICAL2, "radar_snr": [1.0, "x"]}, {}), TypeError,
     "argument 'radar_snr'"),
    # 300 is no byte: refused while the column is read, before any row.
    (lambda m: m._evaluate_plan(orbit_dict(), {**BAD_ROWS, "radar_modes": [0, 0, 0, 0, 0, 300]}, {}), OverflowError,
     None),
    (lambda m: m._evaluate_plan(orbit_dict(), {**OPTICAL2, "kinds": [0, -1]}, {}), OverflowError, None),
    # The first bad row is named.
    (lambda m: m._evaluate_plan(orbit_dict(), BAD_ROWS, {}), ValueError,
     "planned observation 2: unknown kind 7 (0=optical, 1=radar)"),
    (lambda m: m._evaluate_plan(orbit_dict(), plan([0, 1], [1.0, 2.0], radar_modes=[7, 7]), {}), ValueError,
     "planned observation 1: unknown radar mode 7 (0=delay, 1=doppler, 2=both)"),
    (lambda m: m._evaluate_plan(orbit_dict(), plan([1], [1.0], radar_modes=[3], radar_transmit_stations=[5]), {}),
     ValueError, "planned observation 0: unknown radar mode 3"),
    (lambda m: m._evaluate_plan(orbit_dict(), plan([1], [1.0], radar_transmit_stations=[5],
                                                   radar_receive_stations=[6]), {}),
     ValueError, "planned observation 0: unknown radar transmit station 5 (0=Goldstone DSS-14, 1=Green Bank, "
                 "2=Arecibo)"),
    (lambda m: m._evaluate_plan(orbit_dict(), plan([1], [1.0], radar_receive_stations=[6]), {}),
     ValueError, "planned observation 0: unknown radar receive station 6 (0=Goldstone DSS-14, 1=Green Bank, "
                 "2=Arecibo)"),
    # Plan errors win over settings errors.
    (lambda m: m._evaluate_plan(orbit_dict(), BAD_ROWS, {"force_model": "full"}), ValueError,
     "planned observation 2"),
    (lambda m: m._evaluate_plan(orbit_dict(), OPTICAL2, {"force_model": " basic"}), ValueError,
     "unknown force_model:  basic"),
    (lambda m: m._evaluate_plan(orbit_dict(), OPTICAL2, {"force_model": "FULL"}), ValueError,
     "unknown force_model: full"),
    (lambda m: m._evaluate_plan(orbit_dict(), OPTICAL2, {"force_model": 2}), TypeError, "argument 'force_model'"),
    (lambda m: m._evaluate_plan(orbit_dict(), OPTICAL2, {"epsilon": None}), TypeError, None),
    (lambda m: m._evaluate_plan(orbit_dict(), OPTICAL2, {"num_threads": 2**31}), OverflowError, None),
    (lambda m: m._evaluate_plan(orbit_dict(), OPTICAL2, {"observatories": "568"}), TypeError,
     "argument 'observatories'"),
    (lambda m: m._evaluate_plan(orbit_dict(), OPTICAL2, {"observatories": [5]}), TypeError, None),
    (lambda m: m._evaluate_plan(orbit_dict(), OPTICAL2, {"observatories": [
        OBSERVATORY, without(OBSERVATORY, "max_apparent_mag")]}), ValueError,
     "observatories[1] is missing max_apparent_mag"),
    (lambda m: m._evaluate_plan(orbit_dict(), OPTICAL2, {"observatories": [without(OBSERVATORY, "obs_code")]}),
     ValueError, "observatories[0] is missing obs_code"),
    (lambda m: m._evaluate_plan(orbit_dict(), OPTICAL2, {"observatories": [{**OBSERVATORY, "obs_code": 568}]}),
     TypeError, None),
    (lambda m: m._evaluate_plan(orbit_dict(), OPTICAL2, {"observatories": [{**OBSERVATORY, "min_elevation_deg":
                                                                            "x"}]}), TypeError, None),
    # What passes the module and the wrapper refuses, in its order.
    (lambda m: m._evaluate_plan(orbit_dict(), OPTICAL2, {"observatories": [OBSERVATORY], "num_threads": 0}),
     RuntimeError, "PlanningConfig::observatories is not consulted by evaluate_plan (got 1 entries)"),
    (lambda m: m._evaluate_plan(orbit_dict(), OPTICAL2, {"num_threads": 0, "force_model": "Basic"}), RuntimeError,
     "PlanningConfig::num_threads is not consulted by evaluate_plan (got 0)"),
    (lambda m: m._evaluate_plan(orbit_dict(representation=1), OPTICAL2, {}), RuntimeError,
     "evaluate_plan requires a Cartesian orbit"),
    (lambda m: m._evaluate_plan(orbit_dict(origin=10), OPTICAL2, {}), RuntimeError,
     "evaluate_plan requires an orbit with its origin at the Solar System barycenter"),
    (lambda m: m._evaluate_plan(orbit_dict(), OPTICAL2, {}, "a\x00b"), RuntimeError, None),
    (lambda m: m._evaluate_plan(orbit_dict(), plan([0, 1], [1.0, math.inf]), {}), RuntimeError, None),
    # Green Bank receives only: the module passes it, the wrapper refuses it
    # as a transmitter.
    (lambda m: m._evaluate_plan(orbit_dict(), plan([1], [51545.0], radar_transmit_stations=[1]), {}), RuntimeError,
     None),
]


@pytest.mark.parametrize("call,error,text", REFUSALS)
def test_refusals_in_order(m, call, error, text):
    with pytest.raises(error) as raised:
        call(m)
    assert type(raised.value) is error
    if text is not None:
        assert str(raised.value).startswith(text), str(raised.value)
    if error is RuntimeError and text is None:
        assert str(raised.value).endswith("(code -1)"), str(raised.value)


def test_ignored_values_and_counted_absences(m):
    # Radar values in optical rows are read but not used; a negative thread
    # count is no count; observatories [] is none; "Basic" is basic.
    base = m._evaluate_plan(orbit_dict(), OPTICAL2, {})
    for planned, config in [
        ({**OPTICAL2, "radar_modes": [7, 7], "radar_transmit_stations": [9, 9], "radar_snr": [math.inf] * 2}, {}),
        (OPTICAL2, {"num_threads": -3, "observatories": [], "unknown": object()}),
        ({k: tuple(v) for k, v in OPTICAL2.items()}, {"force_model": "STANDARD", "epsilon": 1e-9}),
        ({**OPTICAL2, "epochs": np.array(OPTICAL2["epochs"]), "kinds": np.array([0, 0], np.uint8)}, {}),
    ]:
        got = m._evaluate_plan(orbit_dict(), planned, config)
        assert list(got) == RESULT_KEYS
        for k in RESULT_KEYS:
            a, b = got[k], base[k]
            if isinstance(a, np.ndarray):
                assert a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind == "f"), k
            else:
                assert a == b, k
    # An empty orbit_id is no identifier: the engine names the orbit itself.
    assert m._evaluate_plan(orbit_dict(), OPTICAL2, {}, "")["orbit_id"] == base["orbit_id"]
    assert m._evaluate_plan(orbit_dict(), OPTICAL2, {}, orbit_id="mine")["orbit_id"] == "mine"


def test_empty_plan_reaches_the_engine(m):
    # The module passes an empty plan on; the engine itself has nothing to
    # value and says so.
    with pytest.raises(RuntimeError) as raised:
        m._evaluate_plan(orbit_dict(), plan([], []), {})
    assert str(raised.value).endswith("no observations provided (code -3)"), str(raised.value)


def test_before_initialize(build_dir):
    proc = run_python(build_dir, """
        import _tarsel_rs as m
        try:
            m._evaluate_plan({}, {}, {})
        except Exception as e:
            print(type(e).__name__, e)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "RuntimeError tarsel not initialized. Call tarsel.initialize() first."


@pytest.mark.serial
def test_the_lock_is_released_while_the_engine_values_the_plan(m):
    candidates = plan([0] * 60, [51545.0 + 0.5 * i for i in range(60)], (["568", "F51", "703"] * 20))
    share, _ = lock_share(lambda: repeat_for(lambda: m._evaluate_plan(orbit_dict(), candidates, {})))
    # The plan's reading and the result's building hold the lock; the
    # engine's valuation, most of the call, does not.
    assert share >= 0.25, share
