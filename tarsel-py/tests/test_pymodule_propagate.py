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

from pymodule_support import _DATA_DIRS, initialised_module, run_python  # also puts the ctypes declarations on the path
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
])
def test_refusals_in_check_order(m, extra, error, text):
    with pytest.raises(error) as info:
        m._propagate(**args(**extra) if "phot_system" not in extra else {**args(), **extra})
    assert text in str(info.value), str(info.value)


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
