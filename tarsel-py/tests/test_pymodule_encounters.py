"""_compute_impact_probabilities and _compute_b_planes against the C interface called through ctypes.

Two synthetic geocentric hyperbolic flybys at 5 km/s, built from the Earth's
state as the library reports it, pass 3 and 10 Earth radii from the
geocentre a day apart. The module and the ctypes oracle each build their own
context from the same fixture data directory, so the rows must agree bit for
bit.
"""
import ctypes as C
import time

import numpy as np
import pytest

# pymodule_support also puts the ctypes declarations on the path.
from pymodule_support import (_DATA_DIRS, LONG_LEAK_RUNS, assert_leak_bounds, capi_context, fixture_data_dir, in_threads,
                              initialised_module, leak_run, lock_share, run_python)
import tarsel_ctypes as T  # noqa: E402

AU_KM = 149597870.7
DAY = 86400.0
EARTH_RADIUS_KM = 6378.137
T0 = 52000.0  # MJD TDB, inside the fixture's planetary kernel
END = T0 + 6.0
SPEED_KM_S = 5.0
GM_EARTH = 398600.435  # km^3/s^2
# (perigee in Earth radii, days from T0 to perigee)
FLYBYS = [(3.0, 2.0), (10.0, 3.0)]

KEYS = ["method_tag", "body", "epoch_mjd_tdb", "b_dot_t_km", "b_dot_r_km", "b_mag_km", "v_inf_km_s",
        "effective_radius_km", "body_radius_km", "cov_tt_km2", "cov_tr_km2", "cov_rr_km2", "semi_major_3sig_km",
        "semi_minor_3sig_km", "ellipse_angle_rad", "ip_linear", "orbit_id"]
ROW_FIELDS = KEYS[2:16]


@pytest.fixture(scope="module")
def m(build_dir, tmp_path_factory):
    module, _ = initialised_module(build_dir, tmp_path_factory)
    return module


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


@pytest.fixture(scope="module")
def ctx(lib, m, build_dir, tmp_path_factory):
    with capi_context(lib, _DATA_DIRS["dir"]) as handle:
        yield handle


def earth_at(lib, ctx, t):
    epochs = (C.c_double * 1)(t)
    res = T.TarselStateResult()
    assert lib.tarsel_get_states(ctx, 399, 0, epochs, 1, 0, C.byref(res)) == 0, T.last_error(lib)
    s = np.array(res.rows[0].state[:])
    lib.tarsel_state_result_free(C.byref(res))
    return s


def flyby_states(earth, flybys=FLYBYS):
    """Barycentric ICRF states at T0 that would pass each (perigee in Earth
    radii, days to perigee) on straight lines; earth: the Earth's state at
    T0."""
    w = np.array([0.3, -0.8, 0.5])
    w /= np.linalg.norm(w)
    u = np.cross(w, [0.0, 0.0, 1.0])
    u /= np.linalg.norm(u)
    out = []
    for radii, days in flybys:
        r = earth[:3] + (radii * EARTH_RADIUS_KM * u - SPEED_KM_S * days * DAY * w) / AU_KM
        v = earth[3:] + SPEED_KM_S * w * DAY / AU_KM
        out.append(np.concatenate([r, v]))
    return np.array(out)


@pytest.fixture(scope="module")
def states(lib, ctx):
    return flyby_states(earth_at(lib, ctx, T0))


SIGMA_AU = 2e-5  # wide enough for the 3-radius pass to carry a linear impact probability
COV = np.diag([SIGMA_AU ** 2] * 3 + [1e-16] * 3)


def c_orbit(state, cov=COV):
    o = T.TarselOrbit()
    o.state.epoch_mjd_tdb = T0
    o.state.elements[:] = list(state)
    o.state.representation = 0
    o.state.frame = 0
    o.state.origin = 0
    o.state.has_covariance = 1
    o.state.covariance[:] = list(cov.ravel())
    o.phot_system = -1
    return o


def c_b_planes(lib, ctx, state, tags):
    out = T.TarselBPlaneResult()
    ms = (T.TarselUncertaintyMethod * len(tags))()
    for i, tag in enumerate(tags):
        ms[i].tag = tag
    orbit = c_orbit(state)
    status = lib.tarsel_compute_b_planes(ctx, C.byref(orbit), 1, ms, len(tags), None, 0, END, C.byref(out))
    assert status == 0, T.last_error(lib)
    rows = [T.TarselBPlaneRow.from_buffer_copy(out.rows[i]) for i in range(out.n_rows)]
    lib.tarsel_compute_b_planes_result_free(C.byref(out))
    return rows


def module_args(states, tags, cov=COV, **extra):
    n, k = len(states), len(tags)
    args = dict(
        epochs=np.full(n, T0), elements=np.array(states, dtype=np.float64),
        covariances=np.array([cov] * n).reshape(n, 6, 6), has_covariance=np.ones(n, bool),
        representations=np.zeros(n, np.int32), frames=np.zeros(n, np.int32), origins=np.zeros(n, np.int32),
        end_mjd_tdb=END, a1s=np.zeros(n), a2s=np.zeros(n), a3s=np.zeros(n), method_tags=list(tags),
        method_sigma_n_sigma=[1.0] * k, method_sigma_samples_per_plane=[8] * k, method_mc_n_samples=[100] * k,
        method_mc_seed=[None] * k, method_gm_threshold=[1.0] * k, method_gm_max_depth=[3] * k,
        method_gm_components_per_split=[3] * k, method_auto_threshold_first=[0.1] * k,
        method_auto_threshold_mixture=[10.0] * k, method_auto_threshold_ip_skip=[1e-12] * k,
        method_auto_gmm_max_depth=[3] * k, method_auto_gmm_components_per_split=[3] * k)
    args.update(extra)
    return args


def assert_rows_equal(d, rows, sl=slice(None)):
    """The dict's rows `sl` equal the C rows bit for bit (NaN in the same places)."""
    assert list(d["method_tag"][sl]) == [r.method_tag for r in rows]
    assert d["body"][sl] == ["Earth"] * len(rows)
    for key in ROW_FIELDS:
        assert np.array_equal(d[key][sl], np.array([getattr(r, key) for r in rows]), equal_nan=True), key


def test_one_orbit_equals_the_c_rows(m, lib, ctx, states):
    for radii_index in range(len(FLYBYS)):
        d = m._compute_b_planes(**module_args(states[radii_index:radii_index + 1], [0]))
        rows = c_b_planes(lib, ctx, states[radii_index], [0])
        assert list(d) == KEYS
        assert len(rows) >= 1
        assert_rows_equal(d, rows)
        assert d["orbit_id"] == ["orbit_0"] * len(rows)
        assert all(d[k].dtype == np.float64 for k in ROW_FIELDS) and d["method_tag"].dtype == np.int32
    # With a covariance every pass has its mapped ellipse.
    assert np.all(np.isfinite(d["cov_tt_km2"])) and np.all(d["semi_major_3sig_km"] > 0)


def test_each_orbit_block_of_a_batch_equals_its_one_orbit_call(m, lib, ctx, states):
    tags = [0, 1]
    d = m._compute_b_planes(**module_args(states, tags))
    expected = []
    for tag in tags:  # method, then orbit, then engine order
        for i, state in enumerate(states):
            expected += [(f"orbit_{i}", r) for r in c_b_planes(lib, ctx, state, [tag])]
    assert d["orbit_id"] == [o for o, _ in expected]
    assert_rows_equal(d, [r for _, r in expected])
    assert list(d["method_tag"]) == [r.method_tag for _, r in expected] and list(d["method_tag"]) == sorted(
        d["method_tag"])
    # Each perigee obeys the two-body energy of its start: v^2 - 2 GM / r is
    # the same at T0 and at closest approach (2 % covers the Sun's and
    # Moon's tides over the days of approach).
    earth = earth_at(lib, ctx, T0)
    for i, (radii, days) in enumerate(FLYBYS):
        rows = [r for o, r in expected if o == f"orbit_{i}" and r.method_tag == 0]
        assert len(rows) == 1
        r0 = np.linalg.norm(states[i][:3] - earth[:3]) * AU_KM
        v0 = np.linalg.norm(states[i][3:] - earth[3:]) * AU_KM / DAY
        start = v0 ** 2 - 2 * GM_EARTH / r0
        at_perigee = rows[0].v_inf_km_s ** 2 - 2 * GM_EARTH / rows[0].b_mag_km
        assert at_perigee == pytest.approx(start, rel=0.02)
        assert rows[0].b_mag_km < radii * EARTH_RADIUS_KM  # the Earth's pull bends the path inward
        assert rows[0].epoch_mjd_tdb == pytest.approx(T0 + days, abs=0.1)


def test_the_plane_carries_the_periapsis_distance_and_speed_of_the_propagation(m, states):
    """With no bending, b_mag_km is the miss distance and v_inf_km_s the
    relative speed at the periapsis passage: _propagate run with the B-plane
    runs' fixed settings (Standard tier, ecliptic J2000 integration, every
    event kind, dense output every 1/288 day) reports the same passages."""
    d = m._compute_b_planes(**module_args(states, [0]))
    n = len(states)
    p = m._propagate(
        orbit_ids=[f"orbit_{i}" for i in range(n)], object_ids=[""] * n, epochs=np.full(n, T0),
        elements=np.array(states), covariances=np.array([COV] * n), has_covariance=np.ones(n, bool),
        representations=np.zeros(n, np.int32), frames=np.zeros(n, np.int32), origins=np.zeros(n, np.int32),
        times_mjd_tdb=np.array([END]), force_model=2, uncertainty_method=0, a1s=np.zeros(n), a2s=np.zeros(n),
        a3s=np.zeros(n), phot_h=np.zeros(n), phot_slope1=np.zeros(n), phot_system=np.full(n, -1, np.int32),
        propagation_config_dict={"frame": "ecliptic",
                                 "events": {"dense_output": True, "dense_output_cadence_days": 1.0 / 288.0}})
    e = p["events"]
    for i in range(n):
        plane = [k for k in range(len(d["orbit_id"])) if d["orbit_id"][k] == f"orbit_{i}"]
        passes = [k for k in range(len(e["epochs"]))
                  if e["orbit_ids"][k] == f"orbit_{i}" and e["event_types"][k] == "periapsis"]
        assert len(plane) == len(passes) == 1, (plane, passes)
        b, k = plane[0], passes[0]
        assert e["bodies"][k] == d["body"][b] == "Earth"
        # Same settings, same steps and the same refined passage (they agree
        # to the last bit; integrating in ICRF instead moves them by 4e-10):
        # 1e-6 leaves room only for a refinement that stops a step apart.
        assert d["epoch_mjd_tdb"][b] == pytest.approx(e["epochs"][k], abs=1e-9)
        assert d["b_mag_km"][b] == pytest.approx(e["distance_km"][k], rel=1e-6)
        assert d["v_inf_km_s"][b] == pytest.approx(e["relative_velocity_au_day"][k] * AU_KM / DAY, rel=1e-6)


def test_an_empty_batch_has_every_key_and_no_rows(m, states):
    d = m._compute_b_planes(**module_args(states[:0], [0]))
    assert list(d) == KEYS
    assert all(len(d[k]) == 0 for k in KEYS)


@pytest.mark.parametrize("extra, error, text", [
    ({"method_gm_threshold": [1.0]}, ValueError,
     "method_gm_threshold must be positionally aligned with method_tags: got 1 entries for 2 method tags"),
    ({"method_tags": [0, -1]}, ValueError, "unsupported uncertainty_method -1"),
    ({"body_filter_naif": [3]}, ValueError, "unknown NAIF id for origin: 3"),
    ({"frames": np.array([3, 0], np.int32)}, RuntimeError, r"unknown frame code: 3 \(code -1\)"),
    ({"elements": np.zeros((1, 6))}, ValueError, "'elements' has 1 rows but 2 are needed"),
])
def test_input_errors_are_raised_before_the_engine_runs(m, states, extra, error, text):
    args = module_args(states, [0, 1])
    args.update(extra)
    with pytest.raises(error, match=text):
        m._compute_b_planes(**args)


@pytest.mark.parametrize("n", [1, 2])
def test_an_empty_method_list_is_the_engine_refusal(m, states, n):
    with pytest.raises(RuntimeError, match=r"methods array must be non-empty \(code -1\)"):
        m._compute_b_planes(**module_args(states[:n], []))


def test_a_body_filter_without_the_earth_gives_no_rows(m, states):
    d = m._compute_b_planes(**module_args(states, [0], body_filter_naif=[301]))
    assert d["orbit_id"] == [] and len(d["b_mag_km"]) == 0


# Wide enough that both passes come within a few sigma of the effective radius.
WIDE = np.diag([3e-4 ** 2] * 3 + [1e-16] * 3)
IMPACT_KEYS = ["method_tag", "orbit_id", "object_id", "body", "body_naif_id", "epoch_mjd_tdb", "miss_distance_au",
               "miss_distance_km", "effective_radius_au", "effective_radius_km", "sigma_distance_au",
               "sigma_distance_km", "ip_linear", "relative_velocity_au_day", "ip_second_order", "nonlinearity",
               "ip_agm", "ip_mc", "mc_n_samples", "mc_n_impacts", "impact_latitude_deg", "impact_longitude_deg",
               "impact_altitude_km", "mc_confidence_interval", "mean_distance_second_order_au",
               "sigma_distance_second_order_au", "skewness", "gradient", "distance_hessian", "agm_components"]
IMPACT_SCALARS = [k for k in IMPACT_KEYS if k not in ("method_tag", "orbit_id", "object_id", "body")]


def c_impacts(lib, ctx, states, methods):
    out = T.TarselImpactProbabilityResult()
    ms = (T.TarselUncertaintyMethod * len(methods))(*methods)
    orbits = (T.TarselOrbit * len(states))(*[c_orbit(s, WIDE) for s in states])
    status = lib.tarsel_compute_impact_probabilities(ctx, orbits, len(states), ms, len(methods), None, 0, END,
                                                     C.byref(out))
    assert status == 0, T.last_error(lib)
    rows = [T.TarselImpactProbabilityRow.from_buffer_copy(out.rows[i]) for i in range(out.n_rows)]
    texts = [(r.orbit_id.decode(), r.object_id.decode(), r.body.decode()) for r in rows]
    lib.tarsel_compute_impact_probabilities_result_free(C.byref(out))
    return rows, texts


def c_method(tag, mc_n_samples=0, seed=None):
    m = T.TarselUncertaintyMethod()
    m.tag = tag
    if tag == 3:
        m.mc_n_samples = mc_n_samples
        m.has_mc_seed = seed is not None
        m.mc_seed = seed or 0
    return m


MC_SAMPLES = 20  # enough to exercise the Monte Carlo columns, few enough to stay quick


@pytest.mark.parametrize("n", [1, 2])
def test_impact_rows_equal_the_c_rows(m, lib, ctx, states, n):
    d = m._compute_impact_probabilities(**module_args(states[:n], [0, 3], WIDE, method_mc_n_samples=[5, MC_SAMPLES],
                                                      method_mc_seed=[None, 7]))
    rows, texts = c_impacts(lib, ctx, states[:n], [c_method(0), c_method(3, MC_SAMPLES, 7)])
    assert list(d) == IMPACT_KEYS
    assert rows, "the wide covariances give impact rows"
    assert list(d["method_tag"]) == [r.method_tag for r in rows]
    assert sorted(d["method_tag"]) == list(d["method_tag"]) and set(d["method_tag"]) == {0, 3}
    assert [tuple(t) for t in zip(d["orbit_id"], d["object_id"], d["body"])] == texts
    assert set(d["orbit_id"]) == {f"orbit_{i}" for i in range(n)}
    for key in IMPACT_SCALARS:
        expected = np.array([np.array(getattr(r, key)[:]) if key in ("gradient", "distance_hessian")
                             else getattr(r, key) for r in rows])
        if key == "distance_hessian":
            expected = expected.reshape(-1, 6, 6)
        assert d[key].shape == expected.shape, key
        assert np.array_equal(d[key], expected, equal_nan=True), key
    assert d["mc_n_samples"].dtype == np.uint64 and d["body_naif_id"].dtype == np.int32


def test_an_empty_impact_result_keeps_its_shapes(m, states):
    d = m._compute_impact_probabilities(**module_args(states, [0], WIDE, body_filter_naif=[301]))
    assert list(d) == IMPACT_KEYS
    assert d["gradient"].shape == (0, 6) and d["distance_hessian"].shape == (0, 6, 6)


@pytest.mark.parametrize("extra, error, text", [
    ({"method_sigma_n_sigma": [1.0]}, ValueError,
     "method_sigma_n_sigma must be positionally aligned with method_tags: got 1 entries for 2 method tags"),
    ({"body_filter_naif": [3]}, ValueError, "unknown NAIF id for origin: 3"),
    ({"method_tags": []}, ValueError, "aligned"),
])
def test_impact_input_errors(m, states, extra, error, text):
    args = module_args(states, [0, 1], WIDE)
    args.update(extra)
    with pytest.raises(error, match=text):
        m._compute_impact_probabilities(**args)


def test_impact_empty_methods_is_the_engine_refusal(m, states):
    with pytest.raises(RuntimeError, match=r"methods array must be non-empty \(code -1\)"):
        m._compute_impact_probabilities(**module_args(states, [], WIDE))


# No run can reach an end epoch that is no epoch; an empty answer would read
# as "no encounter".
@pytest.mark.parametrize("function", ["_compute_impact_probabilities", "_compute_b_planes"])
@pytest.mark.parametrize("end, shown", [(float("nan"), "NaN"), (float("inf"), "inf")])
def test_an_end_epoch_that_is_no_epoch_is_refused(m, states, function, end, shown):
    with pytest.raises(RuntimeError, match=rf"end_mjd_tdb must be a finite MJD TDB epoch, got {shown} \(code -1\)"):
        getattr(m, function)(**module_args(states, [0], WIDE, end_mjd_tdb=end))


@pytest.mark.serial
@pytest.mark.parametrize("function", ["_compute_impact_probabilities", "_compute_b_planes"])
def test_the_engine_runs_without_the_interpreter_lock(m, states, function):
    args = module_args(states, [0, 1], WIDE)
    started = time.perf_counter()
    getattr(m, function)(**args)
    call_seconds = time.perf_counter() - started
    share, _ = lock_share(lambda: getattr(m, function)(**args), seconds=0.2)
    assert call_seconds > 0.05  # the call is long enough to measure the other thread against
    # A quarter of the solo rate: the other thread shares the cores with the
    # engine, but with the lock held it would barely run at all.
    assert share >= 0.25, share


# One orbit that starts an hour before a 3-radius perigee and stops an hour
# after it: one B-plane row and its possible impacts, at 15 to 25 ms a call
# (each call builds its force model and, for the plane, runs a covariance
# pass). An empty batch runs the whole conversion with no engine work. Each
# error path is its own case: a misaligned method list, an unknown filter
# body, an unknown frame and a short column are refused before the engine
# runs; an empty method list is the engine's refusal.
LEAK_CASES = """
import numpy as np
import _tarsel_rs as m
import test_pymodule_encounters as t

m._initialize(DATA_DIR, refresh=False)
earth = m._get_states(399, 0, np.array([t.T0]), 0)
state = t.flyby_states(np.array([earth[k][0] for k in ("x", "y", "z", "vx", "vy", "vz")]), [(3.0, 1.0 / 24.0)])
ok = t.module_args(state, [0], t.WIDE, end_mjd_tdb=t.T0 + 2.0 / 24.0)
# The one-orbit calls have rows to convert.
assert len(m._compute_b_planes(**ok)["b_mag_km"]) == 1
assert len(m._compute_impact_probabilities(**ok)["ip_linear"]) >= 1
empty = t.module_args(state[:0], [0, 1], t.WIDE)
two = np.concatenate([state, state])
failing = {
    "misaligned methods": t.module_args(two, [0, 1], t.WIDE, method_gm_threshold=[1.0]),
    "unknown filter body": t.module_args(two, [0], t.WIDE, body_filter_naif=[3]),
    "unknown frame": t.module_args(two, [0], t.WIDE, frames=np.array([3, 0], np.int32)),
    "short column": t.module_args(two, [0], t.WIDE, elements=state),
    "no methods": t.module_args(state, [], t.WIDE),
}
CASES = {}
for name in ("_compute_b_planes", "_compute_impact_probabilities"):
    fn = getattr(m, name)
    CASES[name + ": one orbit"] = (fn, (), ok, CALLS)
    CASES[name + ": empty batch"] = (fn, (), empty, 10_000)
    for what, args in failing.items():
        CASES[f"{name}: {what}"] = (fn, (), args, 10_000)
"""


def test_repeated_calls_and_errors_leak_nothing(build_dir, tmp_path_factory):
    """Neither a call nor a refusal keeps a reference, a Python object or
    native memory: 10,000 runs of each refusal and of the empty batch, and
    of the one-orbit call with TARSEL_LONG_LEAK_RUNS=1 (200 otherwise: 10,000
    take minutes per function under the sanitiser preload)."""
    data = fixture_data_dir(build_dir, tmp_path_factory.mktemp("encounter_leaks"))
    calls = 10_000 if LONG_LEAK_RUNS else 200
    report = leak_run(build_dir, f"DATA_DIR = {str(data)!r}\nCALLS = {calls}\n" + LEAK_CASES)
    for name, r in report.items():
        print(name, r)
        assert_leak_bounds(name, r)


def test_before_initialisation_argument_errors_come_first_then_the_context(build_dir):
    code = """
        import numpy as np, _tarsel_rs as m
        n, k = 1, 1
        args = [np.zeros(n), np.zeros((n, 6)), np.zeros((n, 6, 6)), np.zeros(n, bool), np.zeros(n, np.int32),
                np.zeros(n, np.int32), np.zeros(n, np.int32), 1.0, np.zeros(n), np.zeros(n), np.zeros(n),
                [0], [1.0], [8], [10], [None], [1.0], [3], [3], [0.1], [10.0], [1e-12], [3], [3]]
        for name in ("_compute_impact_probabilities", "_compute_b_planes"):
            fn = getattr(m, name)
            for bad in ({"body_filter_naif": [3]}, {"non_grav_cross": [None, None]}, {}):
                try:
                    fn(*args, **bad)
                except Exception as e:
                    print(name, type(e).__name__, e)
            try:
                fn(*args[:-1], "x")
            except Exception as e:
                print(name, type(e).__name__, str(e).split(":")[0])
    """
    done = run_python(build_dir, code)
    assert done.returncode == 0, done.stderr
    not_ready = "RuntimeError tarsel not initialized. Call tarsel.initialize() first."
    for name in ("_compute_impact_probabilities", "_compute_b_planes"):
        lines = [line[len(name) + 1:] for line in done.stdout.splitlines() if line.startswith(name + " ")]
        assert lines == [not_ready] * 3 + ["TypeError argument 'method_auto_gmm_components_per_split'"], lines


def test_calls_from_several_threads_at_once_agree(m, states):
    """Python threads share the one context while each B-plane batch runs its
    own worker threads; every thread gets the single-threaded result."""
    args = module_args(states, [0], WIDE)
    reference = m._compute_b_planes(**args)
    results = in_threads(lambda i: m._compute_b_planes(**args), 4)
    for d in results:
        assert list(d) == list(reference)
        for key, value in reference.items():
            if isinstance(value, np.ndarray):
                assert np.array_equal(d[key], value, equal_nan=True), key
            else:
                assert d[key] == value, key
