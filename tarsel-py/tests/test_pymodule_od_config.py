"""The orbit-determination configuration dictionary, read into the owned
record through the test-only seam: every default, every choice spelling,
every refusal with its exact text, and the reading order (the first failure
in that order is the one raised)."""
import math
import sys

import numpy as np
import pytest

from pymodule_support import module_dir


@pytest.fixture(scope="module")
def seam(build_dir):
    path = str(module_dir(build_dir))
    if path not in sys.path:
        sys.path.insert(0, path)
    import _tarsel_seam
    return _tarsel_seam


NIGHTLY_DEFAULT = ("nightly_deweighting", 0.5)
# The record an empty dictionary gives, written out by the seam.
DEFAULTS = {
    "force_model": 2,
    "epsilon": 1e-9,
    "max_light_time_iterations": 3,
    "num_threads": 0,
    "frame": 0,
    "weighting": {"enabled": True, "preset": 1, "default_sigma_arcsec": 1.0, "sigma_policy": None,
                  "layers": [NIGHTLY_DEFAULT]},
    "debiasing": (True, 0, None),
    "excluded_perturbers": [],
    "origin": None,
    "iod": (10, 30.0, 90.0, 30.0, 3.0, 1.0),
    "output_epoch": ("midarc",),
    "max_iterations": 100,
    "convergence_tol": 1e-5,
    "allow_arc_truncation": True,
    "coorbital_enabled": True,
    "solve_for": ("auto",),
    "allow_unbracketed_maneuvers": False,
    "photometry": None,
    "auto_escalation": (10.0, 3.0, 30.0, 50),
    "acceptability": (3.0, 1.0, 3.0, 7.0, 0.1),
    "fit_station_biases": False,
    "station_radec": (0.3, 5),
    "use_span_grouping": False,
    "rejection": (True, 0, 9.21, 1.0, 100.0, 8.0, 7.0, 4),
    "auto_force_model": False,
    "output_representation": 0,
}

FIXED, SOLVED, CONSIDERED = 0, 1, 2


def with_(**changes):
    out = {k: (dict(v) if isinstance(v, dict) else v) for k, v in DEFAULTS.items()}
    out.update(changes)
    return out


def test_empty_and_unknown_keys_give_every_default(seam):
    assert seam.od_config({}) == DEFAULTS
    assert seam.od_config({"no_such_key": object(), "Force_Model": 3, "weighting_": None}) == DEFAULTS


def test_defaults_are_the_wrappers_default_weighting(seam):
    # An empty weighting dict rebuilds the default weighting, one nightly layer
    # of half a day included.
    assert seam.od_config({"weighting": {}}) == DEFAULTS
    assert seam.od_config({"weighting": {"additional_layers": None}}) == DEFAULTS


ACCEPTED = [
    ({"force_model": "STANDARD"}, with_(force_model=2)),
    ({"force_model": "Approximate"}, with_(force_model=0)),
    ({"force_model": "basic"}, with_(force_model=1)),
    ({"epsilon": 1}, with_(epsilon=1.0)),
    ({"epsilon": np.float32(0.5)}, with_(epsilon=0.5)),
    ({"max_light_time_iterations": 0, "num_threads": 7}, with_(max_light_time_iterations=0, num_threads=7)),
    ({"num_threads": 2**64 - 1}, with_(num_threads=2**64 - 1)),
    ({"frame": "Ecliptic"}, with_(frame=1)),
    ({"frame": "eclipticJ2000"}, with_(frame=1)),
    ({"frame": "ecliptic_j2000"}, with_(frame=1)),
    ({"frame": "ITRF93"}, with_(frame=2)),
    ({"frame": "itrf_93"}, with_(frame=2)),
    ({"frame": "icrf"}, with_(frame=0)),
    ({"weighting": {"enabled": False, "preset": "NEODYS", "default_sigma_arcsec": -2, "sigma_policy": "Floor"}},
     with_(weighting={"enabled": False, "preset": 2, "default_sigma_arcsec": -2.0, "sigma_policy": 1,
                      "layers": [NIGHTLY_DEFAULT]})),
    ({"weighting": {"preset": "none", "sigma_policy": "default_only", "enabled": np.bool_(True)}},
     with_(weighting={"enabled": True, "preset": 0, "default_sigma_arcsec": 1.0, "sigma_policy": 0,
                      "layers": [NIGHTLY_DEFAULT]})),
    ({"weighting": {"sigma_policy": None}}, DEFAULTS),
    ({"weighting": {"additional_layers": []}},
     with_(weighting={**DEFAULTS["weighting"], "layers": []})),
    ({"weighting": {"additional_layers": ({"kind": "Nightly_Deweighting", "obs_code": "", "scale": None,
                                           "max_gap_days": 0.25},
                                          {"kind": "observatory_rule", "obs_code": "g96", "sigma": (0.3, 0.3)},
                                          {"kind": "observatory_rule", "obs_code": "", "sigma": np.array([1.0, 2]),
                                           "start_epoch_mjd_tdb": 50000, "end_epoch_mjd_tdb": None, "scale": 2,
                                           "max_gap_days": None})}},
     with_(weighting={**DEFAULTS["weighting"], "layers": [
         ("nightly_deweighting", 0.25),
         ("observatory_rule", "g96", (0.3, 0.3), None, None, 1.0),
         ("observatory_rule", "", (1.0, 2.0), 50000.0, None, 2.0)]})),
    # Layers from any iterable, a generator included.
    ({"weighting": {"additional_layers": ({"kind": "nightly_deweighting"} for _ in range(2))}},
     with_(weighting={**DEFAULTS["weighting"], "layers": [NIGHTLY_DEFAULT, NIGHTLY_DEFAULT]})),
    ({"debiasing": {}}, DEFAULTS),
    ({"debiasing": {"enabled": False, "resolution": "HiRes", "bias_dat_path": "/x/bias.dat"}},
     with_(debiasing=(False, 1, "/x/bias.dat"))),
    ({"debiasing": {"resolution": "standard", "bias_dat_path": None}}, DEFAULTS),
    ({"excluded_perturbers_naif": [10, 399, 2000001, 5]}, with_(excluded_perturbers=[10, 399, 2000001, 5])),
    ({"excluded_perturbers_naif": (np.int32(301),)}, with_(excluded_perturbers=[301])),
    ({"origin": {"mode": "AUTO", "naif_id": 3}}, DEFAULTS),
    ({"origin": {"mode": "explicit", "naif_id": 2000001}}, with_(origin=2000001)),
    ({"origin": {"mode": "Explicit", "naif_id": 10}}, with_(origin=10)),
    ({"iod": {"max_triplet_attempts": 0, "max_triplet_span_days": 1, "opposition_gap_days": -1,
              "max_iod_arc_days": 2.5, "curvature_snr_threshold": 0, "max_iod_fractional_sigma_a": 9}},
     with_(iod=(0, 1.0, -1.0, 2.5, 0.0, 9.0))),
    ({"output_epoch": {"mode": "mid_arc"}}, DEFAULTS),
    ({"output_epoch": {"mode": "Last"}}, with_(output_epoch=("last_observation",))),
    ({"output_epoch": {"mode": "last_observation"}}, with_(output_epoch=("last_observation",))),
    ({"output_epoch": {"mode": "iod"}}, with_(output_epoch=("iod_epoch",))),
    ({"output_epoch": {"mode": "IOD_EPOCH"}}, with_(output_epoch=("iod_epoch",))),
    ({"output_epoch": {"mode": "epoch", "mjd_tdb": 54733}}, with_(output_epoch=("explicit", 54733.0))),
    ({"output_epoch": {"mode": "explicit", "mjd_tdb": 60000.5}}, with_(output_epoch=("explicit", 60000.5))),
    ({"max_iterations": 0, "convergence_tol": -1, "allow_arc_truncation": False, "coorbital_enabled": False},
     with_(max_iterations=0, convergence_tol=-1.0, allow_arc_truncation=False, coorbital_enabled=False)),
    ({"max_iterations": 2**32 - 1}, with_(max_iterations=2**32 - 1)),
    # A bool counts as an integer for the u32 reads.
    ({"max_iterations": True}, with_(max_iterations=1)),
    ({"solve_for": "State"}, with_(solve_for=("state_only",))),
    ({"solve_for": "state_only"}, with_(solve_for=("state_only",))),
    ({"solve_for": "state_and_nongrav"}, with_(solve_for=("state_and_nongrav",))),
    ({"solve_for": "STATE_AND_NON_GRAV"}, with_(solve_for=("state_and_nongrav",))),
    ({"solve_for": "auto"}, DEFAULTS),
    # The flags win over the named choice, and an empty flags dict fixes every axis.
    ({"solve_for": "state_and_nongrav", "solve_for_flags": {}},
     with_(solve_for=("flags", FIXED, FIXED, FIXED, (FIXED, FIXED, FIXED)))),
    ({"solve_for_flags": {"marsden": "solved", "dt": "considered", "amrat": "fixed",
                          "thrust": ["considered", "solved"]}},
     with_(solve_for=("flags", SOLVED, CONSIDERED, FIXED, (CONSIDERED, SOLVED, FIXED)))),
    ({"solve_for_flags": {"thrust": ("solved",) * 3}},
     with_(solve_for=("flags", FIXED, FIXED, FIXED, (SOLVED, SOLVED, SOLVED)))),
    ({"allow_unbracketed_maneuvers": True}, with_(allow_unbracketed_maneuvers=True)),
    ({"photometry": {}}, with_(photometry=(0, 0.0, False, 0, 0.0))),
    ({"photometry": {"model": "H"}}, with_(photometry=(1, 0.0, False, 0, 0.0))),
    ({"photometry": {"model": "honly"}}, with_(photometry=(1, 0.0, False, 0, 0.0))),
    ({"photometry": {"model": "h_only"}}, with_(photometry=(1, 0.0, False, 0, 0.0))),
    ({"photometry": {"model": "HG", "sigma_lightcurve": 0.1, "include_rejected": True,
                     "max_irls_iterations": 5, "huber_k": 1.5}}, with_(photometry=(2, 0.1, True, 5, 1.5))),
    ({"photometry": {"model": "hg12"}}, with_(photometry=(3, 0.0, False, 0, 0.0))),
    ({"photometry": {"model": "hg1g2"}}, with_(photometry=(4, 0.0, False, 0, 0.0))),
    ({"photometry": {"model": "auto"}}, with_(photometry=(0, 0.0, False, 0, 0.0))),
    ({"auto_escalation": {"reduced_chi2": 1, "at_ct_ratio": 2, "min_arc_days": 3, "min_n_obs": 4}},
     with_(auto_escalation=(1.0, 2.0, 3.0, 4))),
    ({"acceptability": {"reduced_chi2": 1, "rms_arcsec": 2, "at_ct_ratio": 3, "min_arc_days": 4,
                        "fractional_sigma_a": 5}}, with_(acceptability=(1.0, 2.0, 3.0, 4.0, 5.0))),
    ({"fit_station_biases": True, "station_radec": {"sigma_prior_arcsec": 0.5, "min_obs_per_station": 0}},
     with_(fit_station_biases=True, station_radec=(0.5, 0))),
    ({"use_span_grouping": True, "auto_force_model": True}, with_(use_span_grouping=True, auto_force_model=True)),
    ({"rejection": {"kind": "CMC2003"}}, with_(rejection=(True, 1, 9.21, 1.0, 100.0, 8.0, 7.0, 4))),
    ({"rejection": {"enabled": False, "kind": "adaptive", "chi2_base": 1, "lambda": 2, "max_threshold": 3,
                    "chi2_rej": 4, "chi2_rec": 5, "max_passes": 0}},
     with_(rejection=(False, 0, 1.0, 2.0, 3.0, 4.0, 5.0, 0))),
    ({"output_representation": "Keplerian"}, with_(output_representation=1)),
    ({"output_representation": "cometary"}, with_(output_representation=2)),
    ({"output_representation": "SPHERICAL"}, with_(output_representation=3)),
    ({"output_representation": "cartesian"}, DEFAULTS),
]


@pytest.mark.parametrize("config,expected", ACCEPTED)
def test_accepted_settings(seam, config, expected):
    assert seam.od_config(config) == expected


def test_dict_subclass_and_unchanged_input(seam):
    class Sub(dict):
        pass

    config = Sub(weighting=Sub(preset="none"), frame="ITRF93")
    before = repr(config)
    assert seam.od_config(config) == with_(frame=2, weighting={**DEFAULTS["weighting"], "preset": 0})
    assert repr(config) == before


NIGHTLY_OBS_CODE = ("weighting layer 1 (nightly_deweighting): obs_code \"568\" is not supported — nightly "
                    "de-weighting groups per station internally and always applies to every station; use an "
                    "observatory_rule layer for per-station sigmas")
BOOL_MARSDEN = ("solve_for_flags[marsden] is a bool; pass \"solved\", \"considered\" or \"fixed\" — True/False "
                "cannot say whether an unsolved axis is considered (its uncertainty reaches the posterior) or "
                "fixed (it contributes nothing)")
THRUST_BUDGET = ("solve_for_flags['thrust'] has 4 entries but the engine's maximum is 3 — the 17-column wide budget "
                 "is shared across the state, Marsden, DT, AMRAT and thrust axes")


def rule(**fields):
    return {"weighting": {"additional_layers": [{"kind": "observatory_rule", **fields}]}}


REFUSED = [
    ({"force_model": "Standard "}, ValueError, "unknown force_model: standard "),
    ({"force_model": "ÉTENDU"}, ValueError, "unknown force_model: Étendu"),
    ({"force_model": 2}, TypeError, "force_model"),
    ({"epsilon": "1e-9"}, TypeError, "epsilon"),
    ({"epsilon": None}, TypeError, "epsilon"),
    ({"max_light_time_iterations": -1}, OverflowError, "max_light_time_iterations"),
    ({"num_threads": 2.0}, TypeError, "num_threads"),
    ({"num_threads": 2**64}, OverflowError, "num_threads"),
    ({"frame": "galactic"}, ValueError, "unknown frame: galactic"),
    ({"weighting": None}, TypeError, "weighting"),
    ({"weighting": []}, TypeError, "weighting"),
    ({"weighting": {"enabled": 1}}, TypeError, "weighting.enabled"),
    ({"weighting": {"preset": "VFCC"}}, ValueError, "unknown weighting preset: vfcc"),
    ({"weighting": {"sigma_policy": "Max"}}, ValueError, "unknown sigma_policy: max"),
    ({"weighting": {"additional_layers": [{}]}}, ValueError, "weighting layer missing 'kind'"),
    ({"weighting": {"additional_layers": ["nightly_deweighting"]}}, TypeError, "weighting.additional_layers[0]"),
    ({"weighting": {"additional_layers": 5}}, TypeError, "weighting.additional_layers"),
    ({"weighting": {"additional_layers": [{"kind": "Rule"}]}}, ValueError, "unknown weighting layer kind: rule"),
    ({"weighting": {"additional_layers": [{"kind": "nightly_deweighting"},
                                          {"kind": "nightly_deweighting", "obs_code": "568"}]}},
     ValueError, NIGHTLY_OBS_CODE),
    ({"weighting": {"additional_layers": [{"kind": "nightly_deweighting", "sigma": [1, 1], "scale": 2}]}},
     ValueError, "weighting layer 0 (nightly_deweighting): field \"sigma\" is not read by this layer kind; remove "
                 "it or use an observatory_rule layer"),
    ({"weighting": {"additional_layers": [{"kind": "nightly_deweighting", "end_epoch_mjd_tdb": 1.0}]}},
     ValueError, "weighting layer 0 (nightly_deweighting): field \"end_epoch_mjd_tdb\" is not read by this layer "
                 "kind; remove it or use an observatory_rule layer"),
    (rule(max_gap_days=0.5), ValueError,
     "weighting layer 0 (observatory_rule): field \"max_gap_days\" is not read by this layer kind; remove it or use "
     "a nightly_deweighting layer"),
    # The code is looked for before the sigma pair.
    (rule(sigma=[0.0, 0.0]), ValueError, "observatory_rule layer missing obs_code"),
    (rule(obs_code="568"), ValueError, "observatory_rule layer missing sigma"),
    (rule(obs_code="568", sigma="0.3"), TypeError, "weighting.additional_layers[0].sigma"),
    (rule(obs_code="568", sigma=[0.3, "x"]), TypeError, "weighting.additional_layers[0].sigma[1]"),
    (rule(obs_code="568", sigma=[0.3]), ValueError, "observatory_rule sigma must be 2-element list, got 1"),
    (rule(obs_code="568", sigma=[0.3, 0.3, 0.3]), ValueError, "observatory_rule sigma must be 2-element list, got 3"),
    (rule(obs_code="568", sigma=[0.3, 0.0]), ValueError,
     "weighting layer 0 (observatory_rule, obs_code \"568\"): sigma must be finite and > 0 arcsec, got [0.3, 0.0]"),
    (rule(obs_code="a\"b\\", sigma=[math.nan, 1.5]), ValueError,
     "weighting layer 0 (observatory_rule, obs_code \"a\\\"b\\\\\"): sigma must be finite and > 0 arcsec, got "
     "[NaN, 1.5]"),
    (rule(obs_code="568", sigma=[0.3, -1.0]), ValueError,
     "weighting layer 0 (observatory_rule, obs_code \"568\"): sigma must be finite and > 0 arcsec, got [0.3, -1.0]"),
    (rule(obs_code="568", sigma=[math.inf, 2]), ValueError,
     "weighting layer 0 (observatory_rule, obs_code \"568\"): sigma must be finite and > 0 arcsec, got [inf, 2.0]"),
    (rule(obs_code="568", sigma=[1e21, -math.inf]), ValueError,
     "weighting layer 0 (observatory_rule, obs_code \"568\"): sigma must be finite and > 0 arcsec, got "
     "[1000000000000000000000.0, -inf]"),
    (rule(obs_code="568", sigma=[0.3, 0.3], start_epoch_mjd_tdb="x"), TypeError,
     "weighting.additional_layers[0].start_epoch_mjd_tdb"),
    ({"debiasing": {"resolution": "Low"}}, ValueError, "unknown debiasing resolution: low"),
    ({"debiasing": {"enabled": None}}, TypeError, "debiasing.enabled"),
    ({"debiasing": {"bias_dat_path": 3}}, TypeError, "debiasing.bias_dat_path"),
    ({"excluded_perturbers_naif": [10, 3]}, ValueError, "unknown NAIF id in excluded_perturbers: 3"),
    ({"excluded_perturbers_naif": None}, TypeError, "excluded_perturbers_naif"),
    ({"excluded_perturbers_naif": "10"}, TypeError, "excluded_perturbers_naif"),
    ({"excluded_perturbers_naif": [2**31]}, OverflowError, "excluded_perturbers_naif[0]"),
    ({"origin": {}}, ValueError, "origin.mode is required"),
    ({"origin": {"mode": "explicit"}}, ValueError, "origin.naif_id is required when mode = 'explicit'"),
    ({"origin": {"mode": "explicit", "naif_id": None}}, ValueError,
     "origin.naif_id is required when mode = 'explicit'"),
    ({"origin": {"mode": "explicit", "naif_id": 3}}, ValueError, "unknown NAIF id in origin.naif_id: 3"),
    ({"origin": {"mode": "explicit", "naif_id": -2**31}}, ValueError,
     "unknown NAIF id in origin.naif_id: -2147483648"),
    ({"origin": {"mode": "explicit", "naif_id": 2**31}}, OverflowError, "origin.naif_id"),
    ({"origin": {"mode": "Sun"}}, ValueError, "unknown origin.mode: sun"),
    ({"iod": {"max_triplet_attempts": 2**32}}, OverflowError, "iod.max_triplet_attempts"),
    ({"output_epoch": {}}, ValueError, "output_epoch.mode is required"),
    ({"output_epoch": {"mode": "epoch"}}, ValueError, "output_epoch.mjd_tdb is required when mode = 'explicit'"),
    ({"output_epoch": {"mode": "explicit", "mjd_tdb": None}}, TypeError, "output_epoch.mjd_tdb"),
    ({"output_epoch": {"mode": "now"}}, ValueError, "unknown output_epoch.mode: now"),
    ({"max_iterations": -1}, OverflowError, "max_iterations"),
    ({"max_iterations": 1.0}, TypeError, "max_iterations"),
    ({"allow_arc_truncation": 1}, TypeError, "allow_arc_truncation"),
    ({"solve_for": "nongrav"}, ValueError, "unknown solve_for: nongrav"),
    ({"solve_for_flags": {"marsden": True}}, ValueError, BOOL_MARSDEN),
    ({"solve_for_flags": {"marsden": np.bool_(True)}}, TypeError, "solve_for_flags.marsden"),
    ({"solve_for_flags": {"marsden": "Solved"}}, ValueError,
     "solve_for_flags[marsden]: unknown disposition \"Solved\"; expected \"fixed\", \"solved\" or \"considered\""),
    ({"solve_for_flags": {"amrat": "solve"}}, ValueError,
     "solve_for_flags[amrat]: unknown disposition \"solve\"; expected \"fixed\", \"solved\" or \"considered\""),
    ({"solve_for_flags": {"dt": 1}}, TypeError, "solve_for_flags.dt"),
    ({"solve_for_flags": {"thrust": ["solved"] * 4}}, ValueError, THRUST_BUDGET),
    ({"solve_for_flags": {"thrust": ["solved", "Fixed\n"]}}, ValueError,
     "solve_for_flags['thrust'][1]: unknown disposition \"Fixed\\n\"; expected \"fixed\", \"solved\" or "
     "\"considered\""),
    ({"solve_for_flags": {"thrust": None}}, TypeError, "solve_for_flags.thrust"),
    ({"solve_for_flags": {"thrust": "solved"}}, TypeError, "solve_for_flags.thrust"),
    ({"photometry": {"model": "hg2"}}, ValueError, "unknown photometry model: hg2"),
    ({"photometry": None}, TypeError, "photometry"),
    ({"auto_escalation": {"min_n_obs": -1}}, OverflowError, "auto_escalation.min_n_obs"),
    ({"station_radec": {"min_obs_per_station": -1}}, OverflowError, "station_radec.min_obs_per_station"),
    ({"rejection": {"kind": "Huber"}}, ValueError, "rejection.kind must be 'adaptive' or 'cmc2003' (got 'huber')"),
    ({"output_representation": "equinoctial"}, ValueError, "unknown output_representation: equinoctial"),
    # Wrong types at every depth name the whole key path.
    ({"rejection": {"lambda": "1"}}, TypeError, "rejection.lambda"),
    ({"rejection": {"max_passes": 2.5}}, TypeError, "rejection.max_passes"),
    ({"rejection": {"kind": 1}}, TypeError, "rejection.kind"),
    ({"weighting": {"sigma_policy": 0}}, TypeError, "weighting.sigma_policy"),
    ({"weighting": {"additional_layers": [{"kind": "nightly_deweighting"}, {"kind": "nightly_deweighting",
                                                                            "max_gap_days": "1"}]}},
     TypeError, "weighting.additional_layers[1].max_gap_days"),
    ({"weighting": {"additional_layers": [{"kind": 3}]}}, TypeError, "weighting.additional_layers[0].kind"),
    ({"excluded_perturbers_naif": [10, "399"]}, TypeError, "excluded_perturbers_naif[1]"),
    ({"origin": {"mode": "explicit", "naif_id": "10"}}, TypeError, "origin.naif_id"),
    ({"output_epoch": {"mode": "explicit", "mjd_tdb": "60000"}}, TypeError, "output_epoch.mjd_tdb"),
    ({"output_epoch": {"mode": 2}}, TypeError, "output_epoch.mode"),
    ({"solve_for_flags": {"thrust": ["solved", 1]}}, TypeError, "solve_for_flags.thrust[1]"),
    ({"photometry": {"huber_k": "1.5"}}, TypeError, "photometry.huber_k"),
    ({"acceptability": {"rms_arcsec": [1.0]}}, TypeError, "acceptability.rms_arcsec"),
    ({"iod": {"max_iod_arc_days": None}}, TypeError, "iod.max_iod_arc_days"),
    ({"frame": 0}, TypeError, "frame"),
]


@pytest.mark.parametrize("config,error,message", REFUSED)
def test_refused_settings(seam, config, error, message):
    """A refused value has its exact text; a wrong type or an integer out of
    range keeps the conversion's text behind the key's path in the dict."""
    with pytest.raises(error) as raised:
        seam.od_config(config)
    assert type(raised.value) is error
    if error is ValueError:
        assert str(raised.value) == message
    else:
        assert str(raised.value).startswith(message + ": "), str(raised.value)
        assert type(raised.value.__cause__) is error


# Two faults: the one earlier in reading order is reported, whatever the
# dictionary's own key order.
ORDER = [
    ({"output_representation": "x", "force_model": "y"}, "unknown force_model: y"),
    ({"frame": "x", "num_threads": 1.5}, None),  # num_threads (TypeError) is read before frame
    ({"origin": {"mode": "x"}, "excluded_perturbers_naif": [3]}, "unknown NAIF id in excluded_perturbers: 3"),
    ({"solve_for_flags": {"thrust": ["x"], "marsden": True}},
     "solve_for_flags['thrust'][0]: unknown disposition \"x\"; expected \"fixed\", \"solved\" or \"considered\""),
    ({"solve_for_flags": {"amrat": "x", "dt": "y"}},
     "solve_for_flags[dt]: unknown disposition \"y\"; expected \"fixed\", \"solved\" or \"considered\""),
    ({"rejection": {"kind": "x"}, "photometry": {"model": "y"}}, "unknown photometry model: y"),
    ({"debiasing": {"resolution": "x"}, "weighting": {"preset": "y"}}, "unknown weighting preset: y"),
    ({"weighting": {"additional_layers": [{"kind": "observatory_rule", "obs_code": "1", "sigma": [1, 1]},
                                          {"kind": "x"}], "sigma_policy": "y"}}, "unknown sigma_policy: y"),
]


@pytest.mark.parametrize("config,message", ORDER)
def test_first_failure_in_reading_order(seam, config, message):
    with pytest.raises((ValueError, TypeError)) as raised:
        seam.od_config(config)
    if message is None:
        assert type(raised.value) is TypeError
    else:
        assert str(raised.value) == message


def test_not_a_dict(seam):
    with pytest.raises(TypeError):
        seam.od_config(None)
