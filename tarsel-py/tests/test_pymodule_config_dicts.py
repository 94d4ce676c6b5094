"""The propagation and ephemeris configuration dictionaries, driven through
the test-only seam and read back through the engine's C record."""
import math

import numpy as np
import pytest

from pymodule_support import assert_refused, import_seam

NAN = float("nan")
CADENCE = 1.0 / 288.0  # five minutes in days; compared exactly, as the engine does

EVENTS_MESSAGE = (
    "ephemeris config: propagation.events was modified, but ephemeris generation runs with event detection "
    "disabled and EphemerisResult carries no events \u2014 the request could only be dropped. Leave "
    "propagation.events at its default and call propagate() when you need event detection.")
DIAGNOSTICS_MESSAGE = (
    "ephemeris config: propagation.diagnostics was modified, but ephemeris generation produces no diagnostics "
    "timeseries \u2014 the request could only be dropped. Leave propagation.diagnostics at its default and call "
    "propagate() when you need per-trajectory diagnostics.")


@pytest.fixture(scope="module")
def seam(build_dir):
    return import_seam(build_dir)


# The record an empty dict leaves: the ephemeris starting column of the
# defaults table, as the C record carries it (absent thresholds and steps NaN).
DEFAULT_RECORD = {
    "force_model": 2, "excluded_perturbers": [], "compute_stm": 0, "frame": 1,
    "events.close_approaches": 1, "events.impacts": 1, "events.atmospheric": 1, "events.possible_impacts": 1,
    "events.shadow_events": 1, "events.body_filter": [], "events.dense_output": 0,
    "events.dense_output_cadence_days": CADENCE,
    "diagnostics.sensitivity": 0, "diagnostics.nonlinearity": 0, "diagnostics.lyapunov": 0,
    "diagnostics.keyholes": 0, "diagnostics.bifurcations": 0, "diagnostics.sample_stride": 0,
    "diagnostics.sensitivity_threshold": NAN, "diagnostics.lyapunov_threshold": NAN,
    "diagnostics.nonlinearity_threshold": NAN, "num_threads": 0, "integrator": 0, "epsilon": 1e-9,
    "dt_initial": NAN, "dt_min": NAN, "encounter_timescale_divisor": 1000.0, "max_steps": 10**7,
    "max_dense_steps": 10**5, "cache_integrator_steps": 0, "origin_switching": 1,
    "origin_switching_hysteresis": 0.2, "ephemeris_overlap_policy": 0,
}
FIRST_ORDER = (0, 0.0, 0, 0, 0, 0, 0.0, 0.0, 0.0, 0, 0)


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b and type(a) is type(b)


def changed_fields(record):
    """Every field that differs from the defaults, so a case states all it
    changes and nothing else may move."""
    out = {k: v for k, v in record.items() if k != "method" and not same(v, DEFAULT_RECORD[k])}
    if record["method"] != FIRST_ORDER:
        out["method"] = record["method"]
    return out


def test_default_record_is_the_defaults_table(seam):
    record = seam.propagation_config({})
    assert set(record) == set(DEFAULT_RECORD) | {"method"}
    assert changed_fields(record) == {}
    assert record["events.dense_output_cadence_days"] == 0.003472222222222222


# (dict, the fields it changes)
GOOD = [
    ({"force_model": "STANDARD"}, {}),
    ({"force_model": "Standard"}, {}),
    ({"force_model": "bAsIc"}, {"force_model": 1}),
    ({"force_model": "approximate"}, {"force_model": 0}),
    ({"events": {}}, {}),
    ({"dense_output": True, "sensitivity": True, "epsilon": 5.0}, {}),  # keys of sub-dicts at the top are ignored
    ({"events": {"max_steps": 3}, "advanced": {"impacts": False}}, {}),
    ({"excluded_perturbers_naif": [2000001, 10, 10]}, {"excluded_perturbers": [2000001, 10, 10]}),
    ({"excluded_perturbers_naif": (np.int32(399),)}, {"excluded_perturbers": [399]}),
    ({"num_threads": None}, {}),
    ({"num_threads": 3}, {"num_threads": 3}),
    ({"num_threads": np.uint64(2**63)}, {"num_threads": 2**63}),
    ({"advanced": {"epsilon": 1}}, {"epsilon": 1.0}),
    ({"advanced": {"epsilon": -1.0, "encounter_timescale_divisor": 0}},  # no range checks
     {"epsilon": -1.0, "encounter_timescale_divisor": 0.0}),
    ({"advanced": {"epsilon": None, "dt_initial": None}}, {}),
    ({"advanced": {"dt_initial": np.float32(0.5), "dt_min": 1e-6}}, {"dt_initial": 0.5, "dt_min": 1e-6}),
    ({"advanced": {"max_steps": 0, "max_dense_steps": 2**64 - 1}}, {"max_steps": 0, "max_dense_steps": 2**64 - 1}),
    ({"advanced": {"integrator": "DOP853"}}, {"integrator": 1}),
    ({"advanced": {"integrator": "Gr15"}}, {}),
    ({"advanced": {"cache_integrator_steps": True, "origin_switching": {"enabled": False, "hysteresis": 0.5}}},
     {"cache_integrator_steps": 1, "origin_switching": 2, "origin_switching_hysteresis": 0.5}),
    ({"compute_stm": True}, {"compute_stm": 1}),
    ({"compute_stm": np.bool_(True)}, {"compute_stm": 1}),
    ({"frame": "ICRF"}, {"frame": 0}),
    ({"frame": "ecliptic"}, {}),
    ({"frame": "Ecliptic_J2000"}, {}),
    ({"frame": "itrf_93"}, {"frame": 2}),
    ({"frame": "ITRF93"}, {"frame": 2}),
    ({"events": {"close_approaches": False, "impacts": np.bool_(False), "atmospheric": False,
                 "possible_impacts": False, "shadow_events": False, "body_filter_naif": [399, 301],
                 "dense_output": True, "dense_output_cadence_days": 0.5}},
     {"events.close_approaches": 0, "events.impacts": 0, "events.atmospheric": 0, "events.possible_impacts": 0,
      "events.shadow_events": 0, "events.body_filter": [399, 301], "events.dense_output": 1,
      "events.dense_output_cadence_days": 0.5}),
    ({"diagnostics": {"sensitivity": True, "nonlinearity": True, "lyapunov": True, "keyholes": True,
                      "bifurcations": True, "sample_stride": 4, "sensitivity_threshold": 1.5,
                      "lyapunov_threshold": 2, "nonlinearity_threshold": -0.5}},
     {"diagnostics.sensitivity": 1, "diagnostics.nonlinearity": 1, "diagnostics.lyapunov": 1,
      "diagnostics.keyholes": 1, "diagnostics.bifurcations": 1, "diagnostics.sample_stride": 4,
      "diagnostics.sensitivity_threshold": 1.5, "diagnostics.lyapunov_threshold": 2.0,
      "diagnostics.nonlinearity_threshold": -0.5}),
    ({"diagnostics": {"sample_stride": None, "lyapunov_threshold": None}}, {}),
    ({"ephemeris_overlap_policy": "Exclude_And_Integrate"}, {"ephemeris_overlap_policy": 1}),
    ({"ephemeris_overlap_policy": "substitute_spk"}, {}),
    ({"uncertainty_method": "first_order"}, {}),
    ({"uncertainty_method": "Second_Order"}, {"method": (1,) + FIRST_ORDER[1:]}),
    ({"uncertainty_method": "sigma_point"}, {"method": (2, 1.0, 8, 0, 0, 0, 0.0, 0.0, 0.0, 0, 0)}),
    ({"uncertainty_method": "MONTE_CARLO"}, {"method": (3, 0.0, 0, 1000, 1, 42, 0.0, 0.0, 0.0, 0, 0)}),
    ({"uncertainty_method": "auto"}, {"method": (4, 0.0, 0, 0, 0, 0, 0.1, 10.0, 1e-12, 3, 3)}),
    # The engine record carries the mixture threshold in the auto_threshold_mixture slot.
    ({"uncertainty_method": "gaussian_mixture"}, {"method": (5, 0.0, 0, 0, 0, 0, 0.0, 1.0, 0.0, 3, 3)}),
]


@pytest.mark.parametrize("config, changes", GOOD)
def test_propagation_dict_sets_exactly_its_fields(seam, config, changes):
    assert changed_fields(seam.propagation_config(config)) == changes


class Sub(dict):
    pass


def test_dict_subclass_is_a_sub_dict(seam):
    assert changed_fields(seam.propagation_config({"advanced": Sub(max_steps=5)})) == {"max_steps": 5}


# (dict, exception type, message or None)
BAD = [
    ({"force_model": " standard"}, ValueError, "unknown force_model:  standard"),
    ({"force_model": "full"}, ValueError, "unknown force_model: full"),
    ({"force_model": "FULL"}, ValueError, "unknown force_model: full"),
    ({"force_model": "\u00c9tendu"}, ValueError, "unknown force_model: \u00c9tendu"),  # A-Z only are lowered
    ({"frame": "galactic"}, ValueError, "unknown frame: galactic"),
    ({"uncertainty_method": "third_order"}, ValueError, "unknown uncertainty_method: third_order"),
    ({"advanced": {"integrator": "RK4"}}, ValueError,
     'advanced.integrator = "rk4"; valid choices are "GR15" (default) and "DOP853". IAS15 is not built into the '
     'tarsel distribution.'),
    ({"advanced": {"integrator": "IAS15"}}, ValueError,
     'advanced.integrator = "ias15"; valid choices are "GR15" (default) and "DOP853". IAS15 is not built into the '
     'tarsel distribution.'),
    # Full Unicode lower-casing for the integrator alone; quotes and control characters escaped.
    ({"advanced": {"integrator": "\u00c9\"\\\n"}}, ValueError,
     'advanced.integrator = "\u00e9\\"\\\\\\n"; valid choices are "GR15" (default) and "DOP853". IAS15 is not '
     'built into the tarsel distribution.'),
    ({"ephemeris_overlap_policy": "Nope\""}, ValueError,
     'unknown ephemeris_overlap_policy: "nope\\""; valid choices are "substitute_spk" and "exclude_and_integrate"'),
    ({"excluded_perturbers_naif": [3]}, ValueError, "unknown NAIF id in excluded_perturbers: 3"),
    ({"excluded_perturbers_naif": [2000000]}, ValueError, "unknown NAIF id in excluded_perturbers: 2000000"),
    ({"excluded_perturbers_naif": ["199"]}, TypeError, None),
    ({"excluded_perturbers_naif": "199"}, TypeError, None),
    ({"excluded_perturbers_naif": [2**31]}, OverflowError, None),
    ({"events": {"body_filter_naif": [399, 3]}}, ValueError, "unknown NAIF id in body_filter: 3"),
    ({"events": None}, TypeError, None),
    ({"events": []}, TypeError, None),
    ({"diagnostics": None}, TypeError, None),
    ({"advanced": None}, TypeError, None),
    ({"advanced": {"origin_switching": None}}, TypeError, None),
    ({"num_threads": -1}, OverflowError, None),
    ({"num_threads": 1.0}, TypeError, None),
    ({"advanced": {"max_steps": 1.5}}, TypeError, None),
    ({"advanced": {"epsilon": "1e-9"}}, TypeError, None),
    ({"compute_stm": 1}, TypeError, None),
    ({"compute_stm": None}, TypeError, None),
    ({"events": {"impacts": None}}, TypeError, None),
    ({"force_model": None}, TypeError, None),
    ({"force_model": b"basic"}, TypeError, None),
    ({"advanced": {"integrator": None}}, TypeError, None),
]


@pytest.mark.parametrize("config, kind, message", BAD)
def test_propagation_dict_refusals(seam, config, kind, message):
    assert_refused(kind, message, seam.propagation_config, config)


def test_integrator_of_a_str_subclass_is_lowered_as_a_str(seam):
    class Shouting(str):
        def lower(self):
            return "gr15"

    assert changed_fields(seam.propagation_config({"advanced": {"integrator": Shouting("DOP853")}})) == \
        {"integrator": 1}


def test_type_errors_name_the_key(seam):
    with pytest.raises(TypeError) as info:
        seam.propagation_config({"advanced": {"max_steps": 1.5}})
    assert "'max_steps'" in str(info.value)
    assert isinstance(info.value.__cause__, TypeError)


def test_first_failure_in_reading_order_wins(seam):
    # force_model is read before frame, frame before the events group, events before num_threads.
    with pytest.raises(ValueError, match="unknown force_model"):
        seam.propagation_config({"frame": "x", "force_model": "y"})
    with pytest.raises(ValueError, match="unknown frame"):
        seam.propagation_config({"events": None, "frame": "x"})
    with pytest.raises(TypeError):
        seam.propagation_config({"num_threads": -1, "events": {"impacts": 1}})
    with pytest.raises(OverflowError):
        seam.propagation_config({"advanced": {"integrator": "x"}, "num_threads": -1})


def test_lookup_error_of_a_key_passes_on(seam):
    class BadKey(str):
        def __hash__(self):
            return hash("force_model")

        def __eq__(self, other):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        seam.propagation_config({BadKey("force_model"): "basic"})


# Ephemeris dictionary: (dict, expected (record changes, iterations, tolerance, diagnostics))
EPHEMERIS_GOOD = [
    ({}, ({}, 0, 0.0, True)),
    ({"force_model": "basic", "frame": "icrf"}, ({}, 0, 0.0, True)),
    ({"propagation": {"force_model": "basic"}}, ({"force_model": 1}, 0, 0.0, True)),
    ({"propagation": Sub(frame="icrf")}, ({"frame": 0}, 0, 0.0, True)),
    ({"propagation": {"diagnostics": {"sample_stride": 0}}}, ({}, 0, 0.0, True)),
    ({"propagation": {"events": {"impacts": True, "dense_output": False,
                                 "dense_output_cadence_days": 0.003472222222222222}}}, ({}, 0, 0.0, True)),
    ({"propagation": {"advanced": {"epsilon": 1e-12}}, "max_light_time_iterations": 7,
      "light_time_tolerance_days": 1, "compute_diagnostics": np.bool_(False)},
     ({"epsilon": 1e-12}, 7, 1.0, False)),
]


@pytest.mark.parametrize("config, expected", EPHEMERIS_GOOD)
def test_ephemeris_dict(seam, config, expected):
    record, iterations, tolerance, diagnostics = seam.ephemeris_config(config)
    assert (changed_fields(record), iterations, tolerance, diagnostics) == expected
    assert type(tolerance) is float


EPHEMERIS_BAD = [
    ({"propagation": None}, TypeError, None),
    ({"propagation": []}, TypeError, None),
    ({"max_light_time_iterations": None}, TypeError, None),
    ({"max_light_time_iterations": -1}, OverflowError, None),
    ({"light_time_tolerance_days": None}, TypeError, None),
    ({"compute_diagnostics": None}, TypeError, None),
    ({"compute_diagnostics": 1}, TypeError, None),
    ({"propagation": {"force_model": "full"}}, ValueError, "unknown force_model: full"),
    ({"propagation": {"events": {"close_approaches": False}}}, ValueError, EVENTS_MESSAGE),
    ({"propagation": {"events": {"dense_output_cadence_days": 0.0034722}}}, ValueError, EVENTS_MESSAGE),
    ({"propagation": {"events": {"body_filter_naif": [10]}}}, ValueError, EVENTS_MESSAGE),
    ({"propagation": {"events": {"dense_output": True}}}, ValueError, EVENTS_MESSAGE),
    ({"propagation": {"diagnostics": {"lyapunov_threshold": 1.0}}}, ValueError, DIAGNOSTICS_MESSAGE),
    ({"propagation": {"diagnostics": {"sample_stride": 1}}}, ValueError, DIAGNOSTICS_MESSAGE),
    ({"propagation": {"diagnostics": {"keyholes": True}}}, ValueError, DIAGNOSTICS_MESSAGE),
    ({"propagation": {"diagnostics": {"keyholes": True}, "events": {"impacts": False}}}, ValueError,
     EVENTS_MESSAGE),
    # The propagation sub-dict is read before the light-time keys.
    ({"propagation": {"frame": "nowhere"}, "max_light_time_iterations": None}, ValueError,
     "unknown frame: nowhere"),
    # The light-time keys are read before the unused-settings check.
    ({"propagation": {"events": {"impacts": False}}, "compute_diagnostics": 1}, TypeError, None),
]


@pytest.mark.parametrize("config, kind, message", EPHEMERIS_BAD)
def test_ephemeris_dict_refusals(seam, config, kind, message):
    assert_refused(kind, message, seam.ephemeris_config, config)


def test_a_value_that_empties_its_dict_while_converting(seam):
    advanced = {}

    class Shrinking:
        def __float__(self):
            advanced.clear()  # drops the dict's reference to this very value
            return 2.5

    advanced["epsilon"] = Shrinking()
    assert changed_fields(seam.propagation_config({"advanced": advanced})) == {"epsilon": 2.5}
    top = {}

    class Clearing:
        def __index__(self):
            top.clear()
            return 4

    top["max_light_time_iterations"] = Clearing()
    assert seam.ephemeris_config(top)[1] == 4
