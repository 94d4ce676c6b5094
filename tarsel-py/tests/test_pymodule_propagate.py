"""_propagate against the C interface called through ctypes.

Ceres from JPL's state vector at 2000-01-01 TDB, with a covariance, on the
tests' fixture data directory: the ctypes call of tarsel_propagate with the
same orbit records and settings gives every array bit for bit, and the
tagged covariances match the export's per-orbit series.
"""
import ctypes as C
import math
import threading

import numpy as np
import pytest

# pymodule_support also puts the ctypes declarations on the path.
from pymodule_support import (_DATA_DIRS, LONG_LEAK_RUNS, assert_leak_bounds, fixture_data_dir, initialised_module,
                              leak_run, run_python)
import tarsel_ctypes as T  # noqa: E402
from test_pymodule_ephemeris import ceres_state

NAN = float("nan")
TIMES = [51560.0, 51600.5, 51650.25]
COV = np.diag([1e-10] * 3 + [1e-14] * 3)
KEYS = ["orbit_ids", "object_ids", "epochs", "x", "y", "z", "vx", "vy", "vz", "frames", "origins", "covariances",
        "has_covariance", "stms", "has_stm", "stts", "has_stt", "resolved_kind"]


@pytest.fixture(scope="module")
def m(build_dir, tmp_path_factory):
    module, _ = initialised_module(build_dir, tmp_path_factory)
    return module


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


@pytest.fixture(scope="module")
def ctx(lib, m):
    options = T.TarselDataDirOptions(2, 3)  # strict offline, Standard: as the module's context
    handle = lib.tarsel_context_from_data_dir_with(str(_DATA_DIRS["dir"]).encode(), C.byref(options))
    assert handle, T.last_error(lib)
    yield handle
    lib.tarsel_context_free(handle)


def args(n=2, times=TIMES, **extra):
    state = np.array(ceres_state())
    # The second orbit a little displaced, so the two orbits differ.
    elements = np.array([state + i * np.array([1e-4, 0, 0, 0, 1e-6, 0]) for i in range(n)]).reshape(n, 6)
    out = dict(orbit_ids=[f"o{i}" for i in range(n)], object_ids=[f"b{i}" for i in range(n)],
               epochs=np.full(n, 51544.0), elements=elements, covariances=np.array([COV] * n).reshape(n, 6, 6),
               has_covariance=np.ones(n, bool), representations=np.zeros(n, np.int32), frames=np.ones(n, np.int32),
               origins=np.full(n, 10, np.int32), times_mjd_tdb=np.array(times, dtype=np.float64), force_model=1,
               uncertainty_method=0, a1s=np.zeros(n), a2s=np.zeros(n), a3s=np.zeros(n), phot_h=np.full(n, 3.53),
               phot_slope1=np.full(n, 0.12), phot_system=np.zeros(n, np.int32))
    out.update(extra)
    return out


def c_orbits(a):
    n = len(a["epochs"])
    orbits = (T.TarselOrbit * n)()
    for i in range(n):
        o = orbits[i]
        o.state.epoch_mjd_tdb = a["epochs"][i]
        o.state.elements[:] = list(a["elements"][i])
        o.state.covariance[:] = list(a["covariances"][i].ravel())
        o.state.has_covariance = 1
        o.state.representation, o.state.frame, o.state.origin = 0, 1, 10
        o.phot_system, o.phot_h, o.phot_slope1 = 0, 3.53, 0.12
    return orbits


def c_config(force_model=1, compute_stm=False):
    """The settings _propagate sends by default."""
    c = T.TarselPropagationConfig()
    c.force_model, c.frame, c.compute_stm = force_model, 0, int(compute_stm)
    e = c.events
    e.close_approaches = e.impacts = e.atmospheric = e.possible_impacts = e.shadow_events = 1
    e.dense_output_cadence_days = 0.003472222222222222
    c.epsilon, c.dt_initial, c.dt_min = 1e-9, NAN, NAN
    c.encounter_timescale_divisor, c.max_steps, c.max_dense_steps = 1000.0, 10000000, 100000
    c.origin_switching, c.origin_switching_hysteresis = 1, 0.2
    d = c.diagnostics
    d.sensitivity_threshold = d.lyapunov_threshold = d.nonlinearity_threshold = NAN
    return c


def same(a, b):
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


def test_rows_and_tagged_covariances_equal_the_export(m, lib, ctx):
    a = args()
    d = m._propagate(**a, propagation_config_dict={"compute_stm": True}, with_tagged_covariance=True)
    assert list(d)[:len(KEYS)] == KEYS and list(d)[-3:] == ["tagged_covariance", "mixtures", "events"]
    out = T.TarselPropagationResult()
    orbits = c_orbits(a)
    times = (C.c_double * len(TIMES))(*TIMES)
    status = lib.tarsel_propagate(ctx, orbits, 2, times, len(TIMES), C.byref(c_config(compute_stm=True)),
                                  C.byref(out))
    assert status == 0, T.last_error(lib)
    try:
        rows = [out.rows[i] for i in range(out.n_rows)]
        assert len(rows) == 6
        assert d["orbit_ids"] == ["o0"] * 3 + ["o1"] * 3 and d["object_ids"] == ["b0"] * 3 + ["b1"] * 3
        assert same(d["epochs"], [r.epoch_mjd_tdb for r in rows])
        for c, key in enumerate(["x", "y", "z", "vx", "vy", "vz"]):
            assert same(d[key], [r.state[c] for r in rows]), key
        assert same(d["frames"], [r.frame for r in rows]) and same(d["origins"], [r.origin_naif_id for r in rows])
        assert same(d["covariances"], [np.array(r.covariance[:]).reshape(6, 6) for r in rows])
        assert same(d["stms"], [np.array(r.stm[:]).reshape(6, 6) for r in rows])
        assert list(d["has_stm"]) == [bool(r.has_stm) for r in rows] and all(d["has_stm"])
        assert list(d["has_stt"]) == [False] * 6 and np.all(np.isnan(d["stts"]))
        assert same(d["resolved_kind"], [r.resolved_kind for r in rows])
        assert len(d["events"]["epochs"]) == out.n_events
        tagged = d["tagged_covariance"]
        assert all(tagged["has_tagged"])
        for i in range(2):
            series = C.POINTER(T.TarselTaggedCovarianceSeries)()
            assert lib.tarsel_propagation_covariance_series_cartesian(C.byref(out), i, C.byref(series)) == 0
            s = series.contents
            for k in range(s.n_rows):
                row = s.rows[k]
                assert same(tagged["matrix"][3 * i + k], np.array(row.covariance[:]).reshape(6, 6))
                assert same(tagged["state"][3 * i + k], row.state[:])
                assert tagged["kind"][3 * i + k] == row.kind and tagged["origin"][3 * i + k] == row.origin_naif_id
            lib.tarsel_tagged_covariance_series_free(series)
    finally:
        lib.tarsel_propagation_result_free(C.byref(out))
    # The STM maps the initial covariance (first order): C(t) = Phi C0 Phi^T
    # in the row's Cartesian basis; the input covariance is already
    # Cartesian in the ecliptic frame, so the check is up to that rotation.
    assert d["covariances"].flags.c_contiguous and d["stms"].flags.owndata


class ConstantRTN:
    def __init__(self, alpha_rad=0.0, beta_rad=0.0):
        self.alpha_rad, self.beta_rad = alpha_rad, beta_rad


class VelocityTangent:
    pass


class InertialFixed:
    def __init__(self, direction=(1.0, 0.0, 0.0)):
        self.direction = direction


class Renamed(ConstantRTN):
    pass


class Named:
    def __init__(self, name):
        self.name = name


class Arc:
    def __init__(self, steering, central_body=10, isp_s=None):
        self.steering, self.central_body, self.isp_s = steering, central_body, isp_s
        self.start_mjd_tdb, self.end_mjd_tdb, self.thrust_n, self.mass_kg, self.sharpness = (
            51550.0, 51551.0, 1e-3, 1000.0, 50.0)


class Thrust:
    def __init__(self, arcs, dv_corrections=(), correction_covariances=()):
        self.arcs, self.dv_corrections, self.correction_covariances = arcs, dv_corrections, correction_covariances


@pytest.mark.parametrize("steering, body", [
    (ConstantRTN(0.1, 0.2), 10), (VelocityTangent(), Named("SUN")), (InertialFixed(), "sun"),
])
def test_thrust_objects_are_read_by_attribute(m, steering, body):
    base = m._propagate(**args(n=1, times=[51560.0]))
    d = m._propagate(**args(n=1, times=[51560.0]), thrust_arcs=[Thrust([Arc(steering, body)])])
    # A millinewton on a tonne for a day moves the orbit: not the same state.
    assert not same(d["x"], base["x"]) or not same(d["vx"], base["vx"])
    assert same(m._propagate(**args(n=1, times=[51560.0]), thrust_arcs=[None])["x"], base["x"])


@pytest.mark.parametrize("extra, error, text", [
    (dict(thrust_arcs=[None, None, None]), ValueError, "thrust_arcs must have one entry per orbit: got 3 for 2 orbits"),
    (dict(thrust_arcs=[Thrust([Arc(Renamed())]), None]), ValueError,
     "unknown steering law 'Renamed'; expected ConstantRTN, VelocityTangent, or InertialFixed"),
    (dict(thrust_arcs=[Thrust([Arc(VelocityTangent(), "Vulcan")]), None]), ValueError, "unknown central_body Vulcan: "),
    (dict(thrust_arcs=[Thrust([Arc(VelocityTangent(), 3)]), None]), ValueError, "unknown NAIF id for origin: 3"),
    (dict(thrust_arcs=[Thrust([Arc(VelocityTangent())], dv_corrections=[[1.0, 2.0]]), None]), ValueError,
     "'dv_corrections' needs a sequence of 3 values, got 2"),
    (dict(force_model=3, propagation_config_dict={"force_model": "BASIC"}), RuntimeError,
     "unknown or unsupported force model tier: 3"),
    (dict(uncertainty_method=6), ValueError, "unsupported uncertainty_method 6"),
    (dict(uncertainty_method=-1), ValueError, "unsupported uncertainty_method -1"),
    (dict(propagation_config_dict={"uncertainty_method": "nope"}), ValueError, "unknown uncertainty_method"),
    (dict(phot_system=np.zeros(1, np.int32)), ValueError, "'phot_system' has 1 rows but 2 are needed"),
    (dict(builtsystem="x"), TypeError, "argument 'builtsystem'"),
    # A floor above the largest step would switch the error control off and
    # a NaN target would be dropped: both used to succeed with wrong rows.
    (dict(propagation_config_dict={"advanced": {"dt_min": 200.0}}), RuntimeError,
     "dt_min = 200 days exceeds dt_max = 100 days"),
    (dict(times=[51560.0, NAN]), RuntimeError, "target epoch at index 1 (of 2) is NaN"),
])
def test_refusals_in_check_order(m, extra, error, text):
    with pytest.raises(error) as info:
        m._propagate(**args(**extra) if "phot_system" not in extra else {**args(), **extra})
    assert text in str(info.value), str(info.value)


@pytest.mark.parametrize("orbit_ids, named", [
    (["ceres", "apophis"], "'apophis'"),
    # A caller's id that looks like a label is still the caller's.
    (["orbit_1", "orbit_0"], "'orbit_0'"),
])
def test_engine_errors_name_the_callers_orbit(m, orbit_ids, named):
    """The engine labels the orbits of a call orbit_<i>; an error about one
    names it as the caller did: here the second orbit, a Keplerian ellipse
    with a negative semi-major axis, which has no Cartesian state."""
    a = args(orbit_ids=orbit_ids, representations=np.ones(2, np.int32), has_covariance=np.zeros(2, bool))
    a["elements"][0] = [2.77, 0.08, 0.18, 1.4, 1.3, 0.1]
    a["elements"][1] = [-1.5, 0.3, 0.1, 0.2, 0.3, 0.4]
    with pytest.raises(RuntimeError) as info:
        m._propagate(**a)
    assert str(info.value).startswith(f"Propagation error: Transform error for {named}: "), str(info.value)


def test_elements_rows_are_their_first_six_columns(m):
    # Wider rows are allowed and only their first six columns are read (a NaN
    # seventh column changes nothing); narrower ones are refused naming the
    # argument before anything is read.
    a = args(times=[51600.0])
    base = m._propagate(**a)
    wide = np.column_stack([a["elements"], np.full(2, NAN)])
    d = m._propagate(**{**a, "elements": wide})
    for key in KEYS[2:]:
        assert same(d[key], base[key]), key
    with pytest.raises(ValueError, match="'elements' needs at least 6 columns, got 5"):
        m._propagate(**{**a, "elements": np.ascontiguousarray(a["elements"][:, :5])})


def test_settings_order_epsilon_threads_dict_and_method(m):
    base = m._propagate(**args(n=1, times=[51700.0]))
    for extra in (dict(epsilon=0.0), dict(epsilon=-1.0), dict(epsilon=NAN), dict(num_threads=1),
                  dict(propagation_config_dict={"uncertainty_method": "SECOND_ORDER"})):
        d = m._propagate(**args(n=1, times=[51700.0], **extra))
        assert same(d["x"], base["x"]) and same(d["covariances"], base["covariances"]), extra
        assert same(d["resolved_kind"], base["resolved_kind"]), extra
    loose = m._propagate(**args(n=1, times=[51700.0], epsilon=1e-3))
    assert not same(loose["x"], base["x"])
    back = m._propagate(**args(n=1, times=[51700.0], epsilon=1e-3,
                               propagation_config_dict={"advanced": {"epsilon": 1e-9}}))
    assert same(back["x"], base["x"])


def test_a_built_system_gives_the_same_rows_also_from_eight_threads(m):
    a = args()
    lone = m._propagate(**a)
    system = m.BuiltSystem(1, 0)
    results, errors = [None] * 8, []

    def run(i):
        try:
            results[i] = m._propagate(**a, builtsystem=system)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    for d in results:
        for key in KEYS[2:]:
            assert same(d[key], lone[key]), key
    with pytest.raises(ValueError, match="BuiltSystem identity guard"):
        m._propagate(**a, builtsystem=m.BuiltSystem.for_od(1))


def test_no_epochs_and_no_orbits(m):
    try:
        d = m._propagate(**args(times=[]))
    except RuntimeError as e:
        assert str(e).endswith(")"), str(e)  # the engine's verdict with its code
    else:
        # With no epochs requested, row r is orbit r.
        assert d["orbit_ids"] == [f"o{i}" for i in range(len(d["epochs"]))]
    d = m._propagate(**args(n=0))
    assert d["covariances"].shape == (0, 6, 6) and d["stts"].shape == (0, 6, 6, 6)
    assert list(d)[-2:] == ["mixtures", "events"] and d["mixtures"]["mixture_mean"].shape == (0, 6)


APOPHIS_SCRIPT = r"""
import csv, ctypes as C, json, sys
import numpy as np
sys.path.insert(0, TESTS)
import tarsel_ctypes as T
import _tarsel_rs as m
m._initialize(DATA_DIR, refresh=False)
o = json.loads(open(SBDB).read())["orbit"]
assert o["orbit_id"] == "199"
el = {e["name"]: float(e["value"]) for e in o["elements"]}
a2 = next(float(p["value"]) for p in o["model_pars"] if p["name"] == "A2")
assert o["covariance"]["labels"] == ["e", "q", "tp", "node", "peri", "i", "A2"]
ours = [1, 0, 5, 3, 4, 2, 6]  # the file's rows in the order q, e, i, node, peri, tp, A2
full = np.zeros((7, 7))
for r in range(7):
    for k in range(7):
        full[ours[r], ours[k]] = float(o["covariance"]["data"][r][k])
epoch = float(o["epoch"]) - 2400000.5
x = [el["q"], el["e"], el["i"], el["om"], el["w"], el["tp"] - 2400000.5]
border = np.zeros((6, 3))
border[:, 1] = full[:6, 6]
ng_cov = np.zeros((3, 3))
ng_cov[1, 1] = full[6, 6]
times = [54733.0, 62239.0, 62502.0]
one = np.ones(1)
args = dict(orbit_ids=["99942"], object_ids=["Apophis"], epochs=np.array([epoch]), elements=np.array([x]),
            covariances=full[:6, :6].reshape(1, 6, 6).copy(), has_covariance=np.array([True]),
            representations=np.array([2], np.int32), frames=np.array([1], np.int32),
            origins=np.array([10], np.int32), times_mjd_tdb=np.array(times), force_model=1, uncertainty_method=0,
            a1s=np.zeros(1), a2s=np.array([a2]), a3s=np.zeros(1), phot_h=np.array([19.09]),
            phot_slope1=np.array([0.24]), phot_system=np.zeros(1, np.int32), ng_alphas=one, ng_r0s=one,
            ng_ms=2 * one, ng_ns=np.zeros(1), ng_ks=np.zeros(1), has_non_grav_cov=np.array([True]),
            non_grav_cov=ng_cov.reshape(1, 3, 3), non_grav_cross=[list(border.ravel())],
            propagation_config_dict={"compute_stm": True}, with_tagged_covariance=True)
d = m._propagate(**args)
lone_system = m._propagate(**args, builtsystem=m.BuiltSystem(1, 0))
try:
    m._propagate(**args, builtsystem=m.BuiltSystem.for_od(1))
    frame_guard = None
except ValueError as e:
    frame_guard = str(e)

lib = T.load(LIB)
options = T.TarselDataDirOptions(2, 3)
ctx = lib.tarsel_context_from_data_dir_with(DATA_DIR.encode(), C.byref(options))
assert ctx, T.last_error(lib)
orbit = T.TarselOrbit()
s = orbit.state
s.epoch_mjd_tdb, s.representation, s.frame, s.origin = epoch, 2, 1, 10
s.elements[:] = x
s.covariance[:] = list(full[:6, :6].ravel())
s.has_covariance, s.has_non_grav_cross = 1, 1
s.non_grav_cross[:] = list(border.ravel())
orbit.a2, orbit.ng_alpha, orbit.ng_r0, orbit.ng_m = a2, 1.0, 1.0, 2.0
orbit.non_grav_dt, orbit.non_grav_dt_variance = float("nan"), float("nan")
orbit.has_non_grav_cov = 1
orbit.non_grav_cov[:] = list(ng_cov.ravel())
orbit.phot_system, orbit.phot_h, orbit.phot_slope1 = 0, 19.09, 0.24
config = CONFIG()
out = T.TarselPropagationResult()
ep = (C.c_double * 3)(*times)
assert lib.tarsel_propagate(ctx, C.byref(orbit), 1, ep, 3, C.byref(config), C.byref(out)) == 0, T.last_error(lib)
rows = [out.rows[i] for i in range(out.n_rows)]
events = [out.events[i] for i in range(out.n_events)]
def same(a, b):
    return bool(np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True))
checks = {
    "n_rows": len(rows) == 3,
    "states": all(same(d[k], [r.state[c] for r in rows]) for c, k in enumerate(["x", "y", "z", "vx", "vy", "vz"])),
    "epochs": same(d["epochs"], [r.epoch_mjd_tdb for r in rows]),
    "covariances": same(d["covariances"], [np.array(r.covariance[:]).reshape(6, 6) for r in rows]),
    "stms": same(d["stms"], [np.array(r.stm[:]).reshape(6, 6) for r in rows]),
    "kinds": same(d["resolved_kind"], [r.resolved_kind for r in rows]),
    "frames_origins": same(d["frames"], [r.frame for r in rows]) and same(d["origins"], [r.origin_naif_id for r in rows]),
    "n_events": len(d["events"]["epochs"]) == len(events),
    "event_types": d["events"]["event_types"] == [e.event_type.decode() for e in events],
    "event_bodies": same(d["events"]["body_naif_ids"], [e.body_naif_id if e.body else -1 for e in events]),
}
for key in ("epochs", "distance_au", "distance_km", "relative_velocity_au_day", "two_body_energy", "jacobi_constant",
            "impact_latitude_deg", "relative_x", "relative_vz", "effective_radius_km", "sigma_distance_au",
            "ip_linear", "ip_second_order", "nonlinearity", "ip_agm", "ip_mc", "kappa", "threshold_above"):
    name = "epoch_mjd_tdb" if key == "epochs" else key
    checks["event " + key] = same(d["events"][key], [getattr(e, name) for e in events])
checks["orbit_ids"] = d["orbit_ids"] == ["99942"] * 3 and set(d["events"]["orbit_ids"]) <= {"99942"}
series = C.POINTER(T.TarselTaggedCovarianceSeries)()
status = lib.tarsel_propagation_covariance_series_cartesian(C.byref(out), 0, C.byref(series))
tag = d["tagged_covariance"]
if status == 0:
    sr = series.contents
    checks["tagged"] = all(same(tag["matrix"][k], np.array(sr.rows[k].covariance[:]).reshape(6, 6))
                           for k in range(min(3, sr.n_rows))) and bool(all(tag["has_tagged"][:sr.n_rows]))
    lib.tarsel_tagged_covariance_series_free(series)
else:
    checks["tagged"] = not any(tag["has_tagged"])
checks["builtsystem"] = all(same(lone_system[k], d[k]) for k in ("x", "y", "z", "vx", "vy", "vz", "covariances"))
lib.tarsel_propagation_result_free(C.byref(out))
# 2013 passes outside the close-approach zone, so no event marks it: the
# geocentric distance is sampled every five minutes over two days around it,
# with the Earth from the export's own state query, and the minimum refined by
# a parabola through the three nearest samples.
times13 = 56301.0 + np.arange(-288, 289) / 288.0
a13 = dict(args, times_mjd_tdb=times13, with_tagged_covariance=False)
a13.pop("propagation_config_dict")
d13 = m._propagate(**a13)
assert set(d13["origins"]) == {0} and set(d13["frames"]) == {0}
res = T.TarselStateResult()
ep13 = (C.c_double * len(times13))(*times13)
assert lib.tarsel_get_states(ctx, 399, 0, ep13, len(times13), 0, C.byref(res)) == 0, T.last_error(lib)
earth = np.array([res.rows[i].state[:3] for i in range(res.n_rows)])
lib.tarsel_state_result_free(C.byref(res))
lib.tarsel_context_free(ctx)
dist = np.linalg.norm(np.stack([d13["x"], d13["y"], d13["z"]], axis=1) - earth, axis=1)
j = int(np.argmin(dist))
y0, y1, y2 = dist[j - 1], dist[j], dist[j + 1]
min13 = float(y1 - (y2 - y0) ** 2 / (8.0 * (y2 - 2.0 * y1 + y0)))

ev = d["events"]
earth = [i for i, b in enumerate(ev["bodies"]) if b == "Earth"]
def closest(mjd):
    near = [i for i in earth if abs(ev["epochs"][i] - mjd) < 5.0]
    i = min(near, key=lambda i: ev["distance_au"][i])
    return float(ev["epochs"][i]), float(ev["distance_au"][i]), ev["event_types"][i]
m._write_events_csv(CSV, ev)
with open(CSV, newline="") as f:
    read = list(csv.DictReader(f))
print(json.dumps({"checks": checks, "ca2029": closest(62239.907032288), "ca2013": [float(times13[j]), min13],
                  "frame_guard": frame_guard, "csv_rows": len(read), "n_events": len(ev["epochs"]),
                  "csv_types": [r.get("event_type", r.get("event_types")) for r in read] == ev["event_types"],
                  "csv_epochs": [float(r.get("epoch_mjd_tdb", r.get("epochs", "nan"))) for r in read]
                  == [float(v) for v in ev["epochs"]]}))
"""


def test_apophis_solution_199_equals_the_export_and_meets_the_2029_and_2013_approaches(build_dir, libtarsel_path,
                                                                                       tmp_path):
    """In its own interpreter: the module's context is process-wide, and this
    case needs a planetary kernel that covers 2029 (DE405 with the measured
    Earth orientation). About ten seconds: two 24-year propagations with
    events, by the module and by the export."""
    import inspect
    import subprocess
    from pymodule_support import ROOT
    data = tmp_path / "data"
    probe = build_dir / "tarsel-c" / "tarsel_od_probe"
    subprocess.run([str(probe), "data-measured", str(data)], check=True, capture_output=True, text=True)
    config_source = inspect.getsource(c_config).replace("def c_config(force_model=1, compute_stm=False):",
                                                         "def CONFIG(force_model=1, compute_stm=True):")
    prelude = (f"TESTS = {str(ROOT / 'tarsel-c' / 'tests')!r}\nLIB = {str(libtarsel_path)!r}\n"
               f"DATA_DIR = {str(data)!r}\nSBDB = {str(ROOT / 'tests' / 'data' / 'orbits' / 'sbdb_apophis.json')!r}\n"
               f"CSV = {str(tmp_path / 'events.csv')!r}\nNAN = float('nan')\nimport ctypes as C\n"
               f"import sys\nsys.path.insert(0, TESTS)\nimport tarsel_ctypes as T\n{config_source}\n")
    import json
    proc = run_python(build_dir, prelude + APOPHIS_SCRIPT, timeout=600)
    assert proc.returncode == 0, proc.stderr[-4000:]
    r = json.loads(proc.stdout.splitlines()[-1])
    assert all(r["checks"].values()), r["checks"]
    epoch, distance, _ = r["ca2029"]
    # Solution 199 carries 16 asteroid perturbers and a newer planetary
    # ephemeris than this run: a few hundred km, so 2,000 km and 2 minutes.
    assert abs(epoch - (2462240.407032288 - 2400000.5)) * 1440.0 < 2.0
    assert abs(distance - 0.000252172816) * 149597870.7 < 2000.0
    # 2013 was fitted by this solution: 1e-6 au.
    assert abs(r["ca2013"][1] - 0.0966611198) < 1e-6
    assert r["frame_guard"] is not None and "BuiltSystem identity guard" in r["frame_guard"]
    assert r["csv_rows"] == r["n_events"] and r["csv_types"] and r["csv_epochs"]
    print("2029 and 2013 approaches (epoch, au):", r["ca2029"][:2], r["ca2013"])


# One orbit to one epoch a day on, with its tagged covariances or a thrust
# arc; each refusal its own case: an unknown tier and method, a renamed
# steering class, a thrust list of the wrong length and a built system of
# another frame.
LEAK_CASES = """
import _tarsel_rs as m
import test_pymodule_propagate as t

m._initialize(DATA_DIR, refresh=False)
ok = t.args(n=1, times=[51545.0])
thrust = [t.Thrust([t.Arc(t.ConstantRTN(0.1, 0.2))])]
CASES = {
    "one orbit, one epoch": (m._propagate, (), {**ok, "with_tagged_covariance": True}, 10_000),
    "one orbit with a thrust arc": (m._propagate, (), {**ok, "thrust_arcs": thrust}, CALLS),
    "tier 9": (m._propagate, (), t.args(n=1, force_model=9), 10_000),
    "method 7": (m._propagate, (), t.args(n=1, uncertainty_method=7), 10_000),
    "renamed steering class": (m._propagate, (), t.args(n=1, thrust_arcs=[t.Thrust([t.Arc(t.Renamed())])]), 10_000),
    "thrust list too long": (m._propagate, (), t.args(n=1, thrust_arcs=[None, None]), 10_000),
    "built system of another frame": (m._propagate, (), t.args(n=1, builtsystem=m.BuiltSystem.for_od(1)), 10_000),
}
"""


# About 15 s under the sanitiser preload, most of it the 10,000 one-orbit
# calls.
def test_repeated_calls_and_errors_leak_nothing(build_dir, tmp_path_factory):
    """Neither a call nor a refusal keeps a reference, a Python object or
    native memory: 10,000 runs of the one-orbit call and of each refusal,
    and of the call with a thrust arc with TARSEL_LONG_LEAK_RUNS=1 (2,000
    otherwise: it differs from the first only in reading the arc)."""
    data = fixture_data_dir(build_dir, tmp_path_factory.mktemp("propagate_leaks"))
    calls = 10_000 if LONG_LEAK_RUNS else 2_000
    report = leak_run(build_dir, f"DATA_DIR = {str(data)!r}\nCALLS = {calls}\n" + LEAK_CASES)
    for name, r in report.items():
        print(name, r)
        assert_leak_bounds(name, r)


@pytest.mark.serial
def test_the_engine_runs_without_the_interpreter_lock(m):
    import time
    a = args(n=128, times=[54000.0])  # 128 orbits over seven years: long enough to measure against

    def count_for(seconds, stop=None):
        n, end = 0, time.perf_counter() + seconds
        while time.perf_counter() < end and not (stop and stop.is_set()):
            n += 1
        return n

    started = time.perf_counter()
    m._propagate(**a)
    call_seconds = time.perf_counter() - started
    solo_rate = count_for(0.2) / 0.2
    counted, stop = [], threading.Event()
    worker = threading.Thread(target=lambda: counted.append(count_for(60.0, stop)))
    worker.start()
    started = time.perf_counter()
    m._propagate(**a)
    busy_seconds = time.perf_counter() - started
    stop.set()
    worker.join()
    assert call_seconds > 0.05, call_seconds  # long enough to measure the other thread against
    # A quarter of the solo rate: the other thread shares the cores with the
    # engine, but with the lock held it would barely run at all.
    assert counted[0] / busy_seconds >= 0.25 * solo_rate


def test_no_context_is_the_first_refusal_after_the_argument_types(build_dir):
    result = run_python(build_dir, """
        import numpy as np, _tarsel_rs as m
        z = np.zeros(1)
        args = [["a"], ["b"], z, np.zeros((1, 6)), np.zeros((1, 6, 6)), np.zeros(1, bool), np.zeros(1, np.int32),
                np.zeros(1, np.int32), np.zeros(1, np.int32), z, 9, 9, z, z, z, z, z, np.zeros(1, np.int32)]
        for call in (lambda: m._propagate(*args, thrust_arcs=[None, None]),
                     lambda: m._propagate(*args, with_tagged_covariance=None),
                     lambda: m._propagate(*args, mc_n_samples=-1)):
            try:
                call()
            except Exception as e:
                print(type(e).__name__, str(e).split(":")[0])
    """)
    assert result.stdout.splitlines() == [
        "RuntimeError tarsel not initialized. Call tarsel.initialize() first.",
        "TypeError argument 'with_tagged_covariance'",
        # The binding layer's unsigned conversion does not name the argument yet.
        "OverflowError can't convert negative int to unsigned"], result.stdout
