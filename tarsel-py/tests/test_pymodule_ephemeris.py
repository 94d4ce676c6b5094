"""_generate_ephemeris against the C interface called through ctypes.

Ceres from JPL's state vector at 2000-01-01 TDB, seen from the geocentre
(code "500") at 2000-01-01 00:00 UTC: the JPL observer table gives the sky
position and range, and the ctypes call of the export with the same orbit,
observer row and settings gives every number bit for bit. The module and the
ctypes oracle each build their own context from the same fixture data
directory.
"""
import ctypes as C
import math
import pathlib
import threading
import time

import numpy as np
import pytest

# pymodule_support also puts the ctypes declarations on the path.
from pymodule_support import (_DATA_DIRS, assert_leak_bounds, capi_context, fixture_data_dir, in_threads,
                              initialised_module, leak_run, run_python)
import tarsel_ctypes as T  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
NAN = float("nan")

KEYS = ["orbit_id", "object_id", "epoch", "ra", "dec", "rho", "vrho", "vra", "vdec", "light_time", "phase_angle",
        "elongation", "heliocentric_distance", "mag", "mag_sigma", "zenith_angle", "azimuth", "hour_angle",
        "lunar_elongation", "position_angle", "sky_rate", "obs_code", "covariance", "has_covariance",
        "aberrated_state", "aberrated_covariance", "has_aberrated_covariance", "sensitivity_orbit_id",
        "sensitivity_object_id", "sensitivity_obs_code", "sensitivity_epoch_mjd_tdb", "sensitivity_n_params",
        "sensitivity_jacobian", "sensitivity_hessian", "warnings"]
VALUE_KEYS = KEYS[3:21]

SAMPLING_REFUSED = (
    "sampling uncertainty methods (SIGMA_POINT, MONTE_CARLO) are not supported for generate_ephemeris: the "
    "sky-plane covariance is a first-order STM projection and does not consume a sampled ensemble. Use FIRST_ORDER, "
    "SECOND_ORDER, or AUTO for ephemeris uncertainty; for a sampled state covariance use "
    "propagate(uncertainty_method=SIGMA_POINT), and for Monte-Carlo impact probability use "
    "compute_impact_probabilities.")


@pytest.fixture(scope="module")
def m(build_dir, tmp_path_factory):
    module, _ = initialised_module(build_dir, tmp_path_factory)
    return module


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


@pytest.fixture(scope="module")
def ctx(lib, m):
    with capi_context(lib, _DATA_DIRS["dir"]) as handle:
        yield handle


def ceres_state():
    text = (ROOT / "tests" / "data" / "orbits" / "ceres_vectors_2000.txt").read_text()
    row = text.split("$$SOE\n", 1)[1].splitlines()[0].split(",")
    return [float(row[2 + i]) for i in range(6)]


# 2000-01-01 00:00 UTC on the TDB scale: 64.184 s later.
T_UTC0 = 51544.0 + 64.18392728473108 / 86400.0


def ceres_args(n=1, obs_codes=("500",), obs_epochs=(T_UTC0,), **extra):
    state = ceres_state()
    args = dict(
        orbit_ids=[f"ceres{i}" for i in range(n)], object_ids=[f"1{i}" for i in range(n)],
        epochs=np.full(n, 51544.0), elements=np.array([state] * n), covariances=np.zeros((n, 6, 6)),
        has_covariance=np.zeros(n, bool), representations=np.zeros(n, np.int32), frames=np.ones(n, np.int32),
        origins=np.full(n, 10, np.int32), a1s=np.zeros(n), a2s=np.zeros(n), a3s=np.zeros(n),
        phot_h=np.full(n, 3.53), phot_slope1=np.full(n, 0.12), phot_system=np.zeros(n, np.int32),
        obs_codes=list(obs_codes), obs_epochs=np.array(obs_epochs, dtype=np.float64), force_model=1)
    args.update(extra)
    return args


def c_ceres_orbit():
    o = T.TarselOrbit()
    o.state.epoch_mjd_tdb = 51544.0
    o.state.elements[:] = ceres_state()
    o.state.representation, o.state.frame, o.state.origin = 0, 1, 10
    o.phot_system, o.phot_h, o.phot_slope1 = 0, 3.53, 0.12
    return o


def c_config(force_model=1):
    """The settings the module sends: its ephemeris defaults with the tier and the ecliptic frame."""
    config = T.TarselEphemerisConfig()
    p = config.propagation
    p.force_model, p.frame = force_model, 1
    p.epsilon, p.dt_initial, p.dt_min = 1e-9, NAN, NAN
    p.encounter_timescale_divisor, p.max_steps, p.max_dense_steps = 1000.0, 10000000, 100000
    p.origin_switching, p.origin_switching_hysteresis = 1, 0.2
    config.compute_diagnostics = 1
    return config


def c_ephemeris(lib, ctx, codes, epochs, config=None):
    arr = (C.c_char_p * len(codes))(*[c.encode() for c in codes])
    ep = (C.c_double * len(epochs))(*epochs)
    obs = T.TarselObserverResult()
    assert lib.tarsel_get_observers(ctx, arr, len(codes), ep, len(epochs), 0, 0, C.byref(obs)) == 0, T.last_error(lib)
    orbit = c_ceres_orbit()
    out = T.TarselEphemerisResult()
    status = lib.tarsel_generate_ephemeris(ctx, C.byref(orbit), 1, obs.rows, obs.n_rows,
                                           C.byref(config or c_config()), C.byref(out))
    lib.tarsel_observer_result_free(C.byref(obs))
    assert status == 0, T.last_error(lib)
    rows = [T.TarselEphemerisRow.from_buffer_copy(out.entries[i]) for i in range(out.n_entries)]
    lib.tarsel_ephemeris_result_free(C.byref(out))
    return rows


def assert_rows_equal(d, rows):
    assert np.array_equal(d["epoch"], [r.epoch_mjd_tdb for r in rows])
    for key in VALUE_KEYS:
        assert np.array_equal(d[key], np.array([getattr(r, key) for r in rows]), equal_nan=True), key
    assert d["obs_code"] == [r.obs_code.decode() for r in rows]
    assert d["has_covariance"] == [bool(r.has_covariance) for r in rows]
    assert d["has_aberrated_covariance"] == [bool(r.has_aberrated_covariance) for r in rows]
    assert np.array_equal(d["aberrated_state"], np.array([r.aberrated_state[:] for r in rows]).reshape(-1, 6))
    for k, r in enumerate(rows):
        expected = np.array(r.covariance[:]).reshape(6, 6) if r.has_covariance else np.full((6, 6), NAN)
        assert np.array_equal(d["covariance"][k], expected, equal_nan=True)


def test_ceres_matches_the_jpl_table_and_the_c_rows(m, lib, ctx):
    d = m._generate_ephemeris(**ceres_args())
    assert list(d) == KEYS
    # The table prints 1e-5 degree; the engine itself agrees to 0.01".
    assert abs((d["ra"][0] - 188.70280) * math.cos(math.radians(d["dec"][0])) * 3600) < 0.03
    assert abs((d["dec"][0] - 9.09829) * 3600) < 0.03
    # The table's range carries 14 digits; 1e-8 au (1.5 km) is the engine's own agreement.
    assert abs(d["rho"][0] - 2.26315121010004) < 1e-8
    assert d["orbit_id"] == ["ceres0"] and d["object_id"] == ["10"] and d["warnings"] == []
    assert_rows_equal(d, c_ephemeris(lib, ctx, ["500"], [T_UTC0]))
    for key in ["epoch"] + VALUE_KEYS:
        assert d[key].dtype == np.float64 and d[key].flags.c_contiguous and d[key].flags.owndata, key
    assert d["covariance"].shape == (1, 6, 6) and d["aberrated_state"].shape == (1, 6)


def test_a_covariance_and_several_requests_match_the_c_rows(m, lib, ctx):
    codes, epochs = ["500", "568", "500"], [T_UTC0, T_UTC0 + 1.0, T_UTC0 + 2.0]
    cov = np.diag([1e-10] * 3 + [1e-14] * 3)
    d = m._generate_ephemeris(**ceres_args(obs_codes=codes, obs_epochs=epochs, covariances=cov[None],
                                           has_covariance=np.ones(1, bool)))
    # The C side asks code by code for every epoch; keep the module's request pairs.
    arr = (C.c_char_p * 3)(*[c.encode() for c in codes])
    rows_in = []
    for code, epoch in zip(codes, epochs):
        one = (C.c_char_p * 1)(code.encode())
        ep = (C.c_double * 1)(epoch)
        obs = T.TarselObserverResult()
        assert lib.tarsel_get_observers(ctx, one, 1, ep, 1, 0, 0, C.byref(obs)) == 0
        rows_in.append(T.TarselObserverState.from_buffer_copy(obs.rows[0]))
        lib.tarsel_observer_result_free(C.byref(obs))
    del arr
    req = (T.TarselObserverState * 3)(*rows_in)
    orbit = c_ceres_orbit()
    orbit.state.has_covariance = 1
    orbit.state.covariance[:] = list(cov.ravel())
    out = T.TarselEphemerisResult()
    assert lib.tarsel_generate_ephemeris(ctx, C.byref(orbit), 1, req, 3, C.byref(c_config()), C.byref(out)) == 0
    rows = [T.TarselEphemerisRow.from_buffer_copy(out.entries[i]) for i in range(out.n_entries)]
    lib.tarsel_ephemeris_result_free(C.byref(out))
    assert_rows_equal(d, rows)
    assert d["obs_code"] == codes and all(d["has_covariance"])


def test_labels_map_back_to_the_callers_identifiers(m):
    # Two orbits but one identifier each: the second orbit keeps the engine's
    # label and gets no object id.
    args = ceres_args(n=2)
    args.update(orbit_ids=["a"], object_ids=[""])
    d = m._generate_ephemeris(**args)
    assert d["orbit_id"] == ["a", "orbit_1"] and d["object_id"] == ["", ""]
    assert np.array_equal(d["ra"][0], d["ra"][1])


def test_engine_errors_name_the_callers_orbit(m):
    """The engine labels the orbits of a call orbit_<i>; an error about one
    names it as the caller did: here the second orbit, a Keplerian ellipse
    with a negative semi-major axis, which has no Cartesian state."""
    args = ceres_args(n=2, representations=np.ones(2, np.int32))
    args["orbit_ids"] = ["ceres", "apophis"]
    args["elements"] = np.array([[2.77, 0.08, 0.18, 1.4, 1.3, 0.1], [-1.5, 0.3, 0.1, 0.2, 0.3, 0.4]])
    with pytest.raises(RuntimeError) as info:
        m._generate_ephemeris(**args)
    text = str(info.value)
    assert "'apophis'" in text and "orbit_1" not in text, text


@pytest.mark.parametrize("extra, error, text", [
    # An unknown code fails before the tier, and the epochs print as written.
    (dict(obs_codes=["ZZZ"], obs_epochs=[60000.0], force_model=7), RuntimeError,
     "observer lookup for code ZZZ at MJD TDB 60000 failed: "),
    (dict(obs_codes=["500", "ZZZ"], obs_epochs=[52000.0, 60000.25], force_model=7), RuntimeError,
     "observer lookup for code ZZZ at MJD TDB 60000.25 failed: "),
    (dict(obs_codes=["500"], obs_epochs=[T_UTC0, T_UTC0]), ValueError, "'obs_codes' has 1 rows but 2 are needed"),
    (dict(force_model=3), RuntimeError, "unknown or unsupported force model tier: 3"),
    (dict(force_model=-1), RuntimeError, "unknown or unsupported force model tier: -1"),
    (dict(uncertainty_method=2), ValueError, SAMPLING_REFUSED),
    (dict(uncertainty_method=3), ValueError, SAMPLING_REFUSED),
    (dict(uncertainty_method=6), ValueError, "unsupported uncertainty_method 6; expected 0 (FIRST_ORDER)"),
    (dict(ephemeris_config_dict={"propagation": {"events": {"close_approaches": False}}}), ValueError,
     "ephemeris config: propagation.events was modified, but ephemeris generation runs with event detection "
     "disabled"),
    (dict(phot_h=np.zeros(0)), ValueError, "'phot_h' has 0 rows but 1 are needed"),
    (dict(has_phot_cov=np.ones(1, bool), phot_cov=np.zeros((1, 2, 2))), ValueError,
     "'phot_cov' blocks must be at least 3x3, got 2x2"),
    (dict(frames=np.array([3], np.int32)), RuntimeError, "unknown frame code: 3 (code -1)"),
    (dict(obs_codes=["5000"]), RuntimeError, "observer lookup for code 5000 at MJD TDB"),
])
def test_refusals_in_check_order(m, extra, error, text):
    with pytest.raises(error) as info:
        m._generate_ephemeris(**ceres_args(**extra))
    assert str(info.value).startswith(text), str(info.value)


def test_the_dict_cannot_change_tier_frame_or_method_and_epsilon_is_ordered(m):
    # Half a year of propagation, so that the integration tolerance shows.
    far = dict(obs_epochs=[T_UTC0 + 180.0])
    base = m._generate_ephemeris(**ceres_args(**far))

    def same(d):
        return all(np.array_equal(d[k], base[k], equal_nan=True) for k in VALUE_KEYS)

    assert same(m._generate_ephemeris(**ceres_args(**far, ephemeris_config_dict={
        "propagation": {"force_model": "STANDARD", "frame": "ICRF", "uncertainty_method": "SECOND_ORDER"}})))
    # epsilon 1e-9 is the default; values that are not > 0 leave it alone.
    for epsilon in (1e-9, -1.0, 0.0, NAN, None):
        assert same(m._generate_ephemeris(**ceres_args(**far, epsilon=epsilon))), epsilon
    loose = m._generate_ephemeris(**ceres_args(**far, epsilon=1e-3))
    assert not same(loose)
    # The dict's tolerance wins over the argument.
    assert same(m._generate_ephemeris(**ceres_args(**far, epsilon=1e-3, ephemeris_config_dict={
        "propagation": {"advanced": {"epsilon": 1e-9}}})))


def test_a_built_system_gives_the_same_rows(m):
    base = m._generate_ephemeris(**ceres_args())
    system = m.BuiltSystem(1, 1)
    d = m._generate_ephemeris(**ceres_args(builtsystem=system))
    assert all(np.array_equal(d[k], base[k], equal_nan=True) for k in VALUE_KEYS)
    with pytest.raises(ValueError, match="BuiltSystem identity guard"):
        m._generate_ephemeris(**ceres_args(builtsystem=m.BuiltSystem(2, 1)))


def test_no_context_is_the_first_refusal_after_the_argument_types(build_dir):
    result = run_python(build_dir, """
        import numpy as np, _tarsel_rs as m
        args = [["a"], ["b"], np.zeros(1), np.zeros((1, 6)), np.zeros((1, 6, 6)), np.zeros(1, bool),
                np.zeros(1, np.int32), np.zeros(1, np.int32), np.zeros(1, np.int32), np.zeros(1), np.zeros(1),
                np.zeros(1), np.zeros(1), np.zeros(1), np.zeros(1, np.int32), ["ZZZ"], np.zeros(2), 9]
        for call in (lambda: m._generate_ephemeris(*args),
                     lambda: m._generate_ephemeris(*args[:-2], np.zeros(2, np.float32), 9)):
            try:
                call()
            except Exception as e:
                print(type(e).__name__, str(e).split(":")[0])
    """)
    assert result.stdout.splitlines() == [
        "RuntimeError tarsel not initialized. Call tarsel.initialize() first.",
        "TypeError argument 'obs_epochs'"], result.stderr


@pytest.mark.serial
def test_the_interpreter_lock_is_released_during_the_call(m):
    args = ceres_args(obs_codes=["500"] * 200, obs_epochs=list(T_UTC0 + np.arange(200) * 10.0))
    counts = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counts[0] += 1

    t = threading.Thread(target=spin)
    start = time.perf_counter()
    t.start()
    time.sleep(0.05)
    solo_start = counts[0]
    time.sleep(0.1)
    solo_rate = (counts[0] - solo_start) / 0.1
    before = counts[0]
    call_start = time.perf_counter()
    m._generate_ephemeris(**args)
    elapsed = time.perf_counter() - call_start
    during = counts[0] - before
    stop.set()
    t.join()
    assert time.perf_counter() - start < 10
    # A held lock would leave the spinner at a few switch intervals' worth.
    assert during / elapsed > 0.25 * solo_rate, (during, elapsed, solo_rate)


def test_no_requests_give_every_key_and_no_rows_or_the_engine_refusal(m):
    try:
        d = m._generate_ephemeris(**ceres_args(obs_codes=[], obs_epochs=[]))
    except RuntimeError as e:
        assert str(e).endswith(")"), str(e)  # the engine's refusal with its code
        return
    assert list(d) == KEYS
    assert d["covariance"].shape == (0, 6, 6) and d["aberrated_state"].shape == (0, 6)
    assert all(len(d[k]) == 0 for k in KEYS if k != "warnings")


def test_a_built_system_from_eight_threads_at_once_agrees_with_a_lone_call(m):
    args = ceres_args(obs_codes=["500", "568"], obs_epochs=[T_UTC0 + 30.0, T_UTC0 + 60.0])
    lone = m._generate_ephemeris(**args)
    system = m.BuiltSystem(1, 1)
    results = in_threads(lambda i: m._generate_ephemeris(**args, builtsystem=system), 8)
    for d in results:
        assert all(np.array_equal(d[k], lone[k], equal_nan=True) for k in VALUE_KEYS)
        assert d["orbit_id"] == lone["orbit_id"] and d["obs_code"] == lone["obs_code"]


def test_values_passed_unchecked_end_in_an_error_or_a_result_never_a_hang(build_dir, tmp_path):
    """Each in a fresh interpreter with a time limit, so a hang or a crash
    shows as such rather than stopping the suite."""
    code = """
        import sys, numpy as np
        sys.path.insert(0, %r)
        from pymodule_support import initialised_module
        import test_pymodule_ephemeris as t
        import pathlib, tempfile
        class Factory:
            def mktemp(self, name):
                return pathlib.Path(tempfile.mkdtemp(prefix=name, dir=%r))
        m, _ = initialised_module(pathlib.Path(%r), Factory())
        far = dict(obs_epochs=[t.T_UTC0 + 30.0])
        cases = [dict(epsilon=-1.0), dict(epsilon=0.0), dict(epsilon=float("nan")),
                 dict(ephemeris_config_dict={"propagation": {"advanced": {"epsilon": -1.0}}}),
                 dict(ephemeris_config_dict={"propagation": {"advanced": {"epsilon": 0.0}}}),
                 dict(ephemeris_config_dict={"propagation": {"advanced": {"encounter_timescale_divisor": 0.0}}}),
                 dict(ephemeris_config_dict={"propagation": {"advanced": {"max_steps": 0}}}),
                 dict(ephemeris_config_dict={"max_light_time_iterations": 0, "light_time_tolerance_days": -1.0})]
        for extra in cases:
            try:
                d = m._generate_ephemeris(**t.ceres_args(**far, **extra))
                print("ok", bool(np.isfinite(d["ra"][0])))
            except (RuntimeError, ValueError) as e:
                print(type(e).__name__)
    """ % (str(pathlib.Path(__file__).parent), str(tmp_path), str(build_dir))
    done = run_python(build_dir, code, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert len(lines) == 8, done.stdout
    # The argument's ignored values keep the default tolerance.
    assert lines[:3] == ["ok True"] * 3
    assert all(line in ("ok True", "RuntimeError", "ValueError") for line in lines), lines


# Ceres seen once from the geocentre; each refusal its own case: an unknown
# tier, a sampling method, an unknown code (the engine's refusal), no codes
# for the epochs and a built system of another frame.
LEAK_CASES = """
import _tarsel_rs as m
import test_pymodule_ephemeris as t

m._initialize(DATA_DIR, refresh=False)
CASES = {
    "one orbit, one epoch": (m._generate_ephemeris, (), t.ceres_args(), 10_000),
    "tier 9": (m._generate_ephemeris, (), t.ceres_args(force_model=9), 10_000),
    "method 3": (m._generate_ephemeris, (), t.ceres_args(uncertainty_method=3), 10_000),
    "unknown code": (m._generate_ephemeris, (), t.ceres_args(obs_codes=["ZZZ"]), 10_000),
    "no codes": (m._generate_ephemeris, (), t.ceres_args(obs_codes=[]), 10_000),
    "built system of another frame": (m._generate_ephemeris, (), t.ceres_args(builtsystem=m.BuiltSystem(2, 1)),
                                      10_000),
}
"""


# About 15 s under the sanitiser preload, most of it the 10,000 one-orbit
# calls.
def test_repeated_calls_and_errors_leak_nothing(build_dir, tmp_path_factory):
    """Neither 10,000 calls nor 10,000 runs of each refusal keep a
    reference, a Python object or native memory."""
    data = fixture_data_dir(build_dir, tmp_path_factory.mktemp("ephemeris_leaks"))
    report = leak_run(build_dir, f"DATA_DIR = {str(data)!r}\n" + LEAK_CASES)
    for name, r in report.items():
        print(name, r)
        assert_leak_bounds(name, r)
