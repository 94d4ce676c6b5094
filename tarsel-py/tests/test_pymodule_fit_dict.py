"""The fit result dictionary built from scripted results (through the
test-only seam): every optional key on and off in its place, the residual
status names, the verdict shapes, the failed-object dictionary, and the
radar dictionary a determination reads."""
import math

import numpy as np
import pytest

from pymodule_support import assert_refused, import_seam


@pytest.fixture(scope="module")
def seam(build_dir):
    return import_seam(build_dir)


RESIDUAL_KEYS = ["obs_ids", "object_ids", "obs_codes", "ast_cats", "obs_epochs", "ra_residuals", "dec_residuals",
                 "chi2s", "dofs", "probabilities", "selecteds", "residual_cov_ras", "residual_cov_decs",
                 "residual_cov_corrs", "rejection_reasons", "rejection_criterions", "rejection_thresholds",
                 "rejection_effective_thresholds", "rejection_information_losses", "cooks_distances", "leverages",
                 "fractional_informations", "along_tracks", "cross_tracks", "along_track_errors",
                 "cross_track_errors", "track_position_angles", "influence_information_losses",
                 "along_cross_covariances", "radar_kinds", "radar_residuals", "radar_chi2s", "radar_dofs",
                 "radar_probabilities", "radar_variances"]
SUMMARY_KEYS = ["summary_" + k for k in ["num_obs", "num_selected", "num_rejected", "chi2", "dof", "reduced_chi2",
                                         "rms_ra", "rms_dec", "rms_combined", "weighted_rms_ra", "weighted_rms_dec",
                                         "weighted_rms_combined", "mean_ra", "mean_dec", "std_ra", "std_dec",
                                         "rms_along_track", "rms_cross_track"]]
ACCEPTABILITY_KEYS = ["acceptability_" + k for k in [
    "fit_acceptable", "extrapolation_acceptable", "converged_ok", "reduced_chi2_ok", "reduced_chi2_value",
    "reduced_chi2_threshold", "rms_ok", "rms_value_arcsec", "rms_threshold_arcsec", "residual_isotropy_ok",
    "at_ct_ratio_value", "at_ct_ratio_threshold", "covariance_ok", "arc_coverage_ok", "arc_days_value",
    "arc_days_threshold", "fractional_sigma_a_ok", "fractional_sigma_a_value", "fractional_sigma_a_threshold",
    "selection_fraction_ok", "selection_fraction_value", "selection_fraction_threshold",
    "selected_arc_coverage_ok", "selected_arc_days_value", "selected_arc_fraction_value",
    "selected_arc_fraction_threshold", "trailing_gap_ok", "trailing_gap_days_value", "trailing_gap_threshold"]]
STATION_KEYS = ["station_bias_" + k for k in ["obs_codes", "n_obs", "ra_arcsec", "sigma_ra_arcsec", "dec_arcsec",
                                              "sigma_dec_arcsec", "timing_sec", "sigma_timing_sec", "significance"]]
ORBIT_KEYS = ["orbit_orbit_id", "orbit_object_id", "orbit_epoch", "orbit_x", "orbit_y", "orbit_z", "orbit_vx",
              "orbit_vy", "orbit_vz", "orbit_frame", "orbit_origin", "orbit_covariance"]
NG_KEYS = ["orbit_a1", "orbit_a2", "orbit_a3", "orbit_ng_alpha", "orbit_ng_r0", "orbit_ng_m", "orbit_ng_n",
           "orbit_ng_k", "orbit_non_grav_dt", "orbit_non_grav_cov"]
SRP_KEYS = ["orbit_srp_amrat", "orbit_srp_cr", "orbit_srp_amrat_variance"]
WIDE_KEYS = ["orbit_non_grav_cross", "orbit_wide_columns", "orbit_wide_state", "orbit_wide_pair_a",
             "orbit_wide_pair_b", "orbit_wide_pair_value"]
SOLVER_ALWAYS = ["iterations", "update_norm", "converged"]
SOLVER_OPTIONAL = ["termination", "gn_step_qnorm", "mu_final"]


def expected_keys(full):
    keys = list(ORBIT_KEYS)
    if full:
        keys += NG_KEYS + SRP_KEYS + WIDE_KEYS
    keys += RESIDUAL_KEYS + SUMMARY_KEYS + ACCEPTABILITY_KEYS
    if full:
        keys.append("acceptability_radar_fit_ok")
    keys += SOLVER_ALWAYS + (SOLVER_OPTIONAL if full else []) + ["accepted_steps"]
    keys += ["final_solve_iterations"] if full else []
    keys += ["covariance", "covariance_representation"] + (["covariance_9x9", "non_grav_delta"] if full else [])
    keys += ["rejection_passes", "num_oppositions_fit", "force_model_used", "solve_for_used"] + STATION_KEYS
    if full:
        keys += ["solved_covariance", "dt_delta", "amrat_delta", "thrust_delta_m_per_s",
                 "thrust_correction_covariances"]
    keys += ["dispositions", "warnings"]
    if full:
        keys += ["dv_frame", "photometry", "covariance_trust", "stall_delivery"]
    return keys


def test_key_order_with_every_optional_field_on_and_off(seam):
    assert list(seam.sample_fit(True, 1, [0, 1])) == expected_keys(True)
    assert list(seam.sample_fit(False, 0, [0, 1])) == expected_keys(False)


def test_values_of_a_full_fit(seam):
    d = seam.sample_fit(True, 1, [0, 1])
    assert d["orbit_orbit_id"] == "" and d["orbit_object_id"] == ""
    assert d["orbit_epoch"] == 60000.5 and d["orbit_origin"] == 10 and d["orbit_frame"] == 0
    assert [d[k] for k in ORBIT_KEYS[3:9]] == [1.0, 0.5, 0.25, -0.01, 0.02, 0.003]
    assert d["covariance"] == d["orbit_covariance"] == [1e-12 * (k + 1) for k in range(36)]
    assert (d["orbit_a1"], d["orbit_a2"], d["orbit_a3"]) == (1e-9, -2e-10, 0.0)
    assert d["orbit_non_grav_dt"] == 3.5 and d["orbit_non_grav_cov"] == [float(k) for k in range(1, 10)]
    assert (d["orbit_srp_amrat"], d["orbit_srp_cr"], d["orbit_srp_amrat_variance"]) == (0.01, 1.2, 1e-6)
    # The six wide keys together, one entry each; a missing block is None.
    assert d["orbit_non_grav_cross"] == [[0.5] + [0.0] * 17]
    assert [d[k] for k in WIDE_KEYS[1:]] == [[None]] * 5
    assert d["termination"] == "stalled_delivered" and d["final_solve_iterations"] == 3
    assert d["covariance_representation"] == "cartesian" and len(d["covariance_9x9"]) == 81
    assert d["force_model_used"] == "standard" and d["solve_for_used"] == "explicit"
    assert d["solved_covariance"] == {"matrix": [0.5] * 49, "width": 7, "marsden_slot": 6, "thrust_slots": []}
    assert d["thrust_delta_m_per_s"] == [[0.1, 0.2, 0.3], None]
    assert d["thrust_correction_covariances"] == [None, [0.0] * 9]
    assert d["dispositions"] == {"marsden": "solved", "dt": "fixed", "amrat": "fixed",
                                 "thrust": ["fixed", "considered", "fixed"]}
    assert d["warnings"] == ["first warning", "second"] and d["dv_frame"] == "eclipticj2000"
    assert d["stall_delivery"] == {"underlying_stop": "max_iterations", "gn_qnorm": 0.5, "convergence_tol": 1e-5,
                                   "optical_reduced_chi2": 1.25}
    assert d["acceptability_radar_fit_ok"] is True
    p = d["photometry"]
    assert list(p)[:5] == ["h", "slope1", "slope2", "covariance", "model_used"]
    assert p["model_used"] == "hg12" and p["band"] == ["G"] and p["band_n"] == [12]
    assert p["band_rms"].dtype == np.float64 and p["gate_model"] == ["hg"] and p["gate_passed"] == [True]
    assert p["dropped_bands"] == ["u"] and p["gate_reason"] == ["ok"]
    assert d["station_bias_obs_codes"] == ["F51", "G96"] and d["station_bias_n_obs"] == [40, 10]
    assert d["station_bias_timing_sec"] == [0.5, None] and d["station_bias_sigma_timing_sec"] == [0.05, None]
    assert d["station_bias_significance"].tolist() == [3.0, 0.5]
    assert d["object_ids"] == ["K25A00A", None] and d["ast_cats"] == ["Gaia2", None]
    assert d["radar_kinds"] == ["doppler", None] and d["radar_dofs"] == [1, None]
    assert d["radar_residuals"][0] == 1.5 and d["radar_variances"][0] == 0.125
    assert np.isnan(d["radar_residuals"][1]) and np.isnan(d["radar_variances"][1])


def test_empty_fit_has_empty_columns(seam):
    d = seam.sample_fit(False, 0, [])
    for k in RESIDUAL_KEYS + STATION_KEYS:
        assert len(d[k]) == 0, k
    for k in ["dofs", "selecteds", "obs_epochs", "station_bias_ra_arcsec"]:
        assert d[k].ndim == 1 and d[k].flags.writeable, k
    assert d["dofs"].dtype == np.uint32 and d["selecteds"].dtype == np.bool_
    assert d["dispositions"]["thrust"] == ["fixed"] * 3 and d["warnings"] == []


@pytest.mark.parametrize("trust,expected", [
    (1, {"verdict": "trusted"}),
    (2, {"verdict": "weakly_determined_high_n", "solved_width": 9}),
    (3, {"verdict": "encounter_intervenes", "solved_width": 7, "second_order_recoverable": True,
         "event": {"kind": "close_approach", "body": "Earth", "epoch_mjd_tdb": 60010.25, "distance_au": 0.01}}),
    (4, {"verdict": "encounter_intervenes", "solved_width": 8, "second_order_recoverable": False,
         "event": {"kind": "high_nonlinearity", "epoch_mjd_tdb": 60020.5, "nonlinearity": 0.3, "threshold": 0.1}}),
])
def test_covariance_trust_shapes(seam, trust, expected):
    got = seam.sample_fit(False, trust, [])["covariance_trust"]
    assert got == expected
    assert list(got) == list(expected)
    if "event" in expected:
        assert list(got["event"]) == list(expected["event"])


def test_residual_status_names(seam):
    codes = list(range(-1, 17)) + [255, -7]
    names = seam.sample_fit(False, 0, codes)["rejection_reasons"]
    assert names == ["not_evaluated", "accepted", "chi_squared", "sigma_clip", "cooks_distance", "adaptive",
                     "unsupported_observatory", "cmc2003", "radar_observations_unsupported",
                     "occultation_observations_unsupported", "outside_arc", "non_finite_chi2", "missing_jacobian",
                     "spacecraft_kernel_missing", "observer_construction_failed", "never_absorbed",
                     "per_observation_site_required", "not_evaluated", "not_evaluated", "not_evaluated"]


@pytest.mark.parametrize("code,kind", [
    (1, "observation_conversion"), (2, "observer_construction"), (3, "unsupported_coordinate_system"),
    (4, "earth_orientation_coverage"), (5, "iod"), (6, "od"), (7, "duplicate_obs_ids"), (8, "radar_only"),
    (9, "non_grav_not_recovered"), (0, "unknown_0"), (10, "unknown_10"), (-3, "unknown_-3"),
])
def test_failed_outcome(seam, code, kind):
    d = seam.failed_outcome(code)
    assert d == {"delivered": False, "error": "scripted failure", "error_kind": kind, "object_id": "K25A00A"}
    assert list(d) == ["delivered", "error", "error_kind", "object_id"]


def radar(n=4, **changes):
    d = {"obs_time": ["2005-01-%02dT00:00:00Z" % (i + 1) for i in range(n)],
         "observable": ["delay", "doppler", "delay", "doppler"][:n], "trx": ["-14"] * n, "rcv": ["-14"] * n,
         "perm_id": ["99942", "", None, "99942"][:n], "prov_id": [None] * n, "trk_sub": [None] * n,
         "remarks": ["r", None, "", None][:n], "delay": np.array([10.0, np.nan, 30.0, 40.0][:n]),
         "rms_delay": np.full(n, 1e-6), "doppler": np.array([np.nan, 2.5, np.nan, 4.5][:n]),
         "rms_doppler": np.full(n, 0.1), "frq": np.full(n, 8560.0), "com": np.array([1, 0, -1, 5][:n], np.int8)}
    d.update(changes)
    return {k: v for k, v in d.items() if v is not None}


def test_radar_rows(seam):
    rows = seam.radar_rows(radar(log_snr=np.array([np.nan, 1.0, 2.0, 3.0])))
    assert [r[0] for r in rows] == ["delay", "doppler", "delay", "doppler"]
    assert [r[1] for r in rows] == [10.0, 2.5, 30.0, 4.5]
    assert [r[2] for r in rows] == [1e-6, 0.1, 1e-6, 0.1]
    assert [r[4] for r in rows] == [None, 1.0, 2.0, 3.0]
    assert [r[5] for r in rows] == [True, False, None, None]
    assert [r[9] for r in rows] == ["99942", None, None, "99942"]
    assert [r[12] for r in rows] == ["r", None, None, None]
    # No "obs_time", or an empty one: no rows, and nothing else is required.
    assert seam.radar_rows({"observable": 5}) == []
    assert seam.radar_rows({"obs_time": [], "trx": None}) == []
    # A longer float column gives its first n values.
    assert len(seam.radar_rows(radar(frq=np.full(9, 1.0)))) == 4


@pytest.mark.parametrize("d,error,message", [
    (radar(perm_id=None), RuntimeError, "missing radar 'perm_id'"),
    (radar(observable=None), RuntimeError, "missing radar 'observable'"),
    (radar(rcv=None), RuntimeError, "missing radar 'rcv'"),
    (radar(remarks=None), RuntimeError, "missing radar 'remarks'"),
    (radar(observable=["delay", "Delay", "x", "delay"]), ValueError,
     "radar row 1: unknown observable 'Delay' (expected 'delay' or 'doppler')"),
    (radar(trx=["-14"] * 3), RuntimeError, "radar dict has mismatched column lengths"),
    (radar(com=np.ones(3, np.int8)), RuntimeError, "radar dict has mismatched column lengths"),
    (radar(delay=np.ones(3)), RuntimeError, "radar dict has mismatched column lengths"),
    (radar(log_snr=np.ones(2)), RuntimeError, "radar dict has mismatched column lengths"),
    (radar(com=np.ones(4, np.int32)), TypeError, None),
    (radar(frq=[1.0] * 4), TypeError, None),
    (radar(trx="-14"), TypeError, None),
    (radar(perm_id=[1, 2, 3, 4]), TypeError, None),
    (radar(observable=["delay", None, "delay", "delay"]), TypeError, None),
])
def test_radar_refusals(seam, d, error, message):
    assert_refused(error, message, seam.radar_rows, d)


WRITER_KEYS = {"obs_epochs": "epochs", "ra_residuals": "ra_residuals_arcsec", "dec_residuals": "dec_residuals_arcsec",
               "chi2s": "chi2", "probabilities": "probability", "selecteds": "selected"}


def test_residual_columns_through_the_residual_file_writer(build_dir, seam, tmp_path):
    import csv
    from pymodule_support import import_module
    m = import_module(build_dir)
    codes = list(range(0, 16)) + [-1]
    fit = seam.sample_fit(True, 0, codes)
    columns = {WRITER_KEYS.get(k, k): fit[k] for k in RESIDUAL_KEYS}
    # Renamed only: the bool flags and the None radar counts go in as they are.
    assert columns["selected"].dtype == bool and None in columns["radar_dofs"]
    path = tmp_path / "residuals.csv"
    m._write_residuals_csv(str(path), columns)
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == len(codes)
    assert [r["obs_id"] for r in rows] == fit["obs_ids"]
    assert [r["rejection_reason"] for r in rows] == fit["rejection_reasons"]
    assert [float(r["ra_residual_arcsec"]) for r in rows] == fit["ra_residuals"].tolist()
    assert [float(r["epoch_mjd_tdb"] if "epoch_mjd_tdb" in r else r["epoch"]) for r in rows] == \
        fit["obs_epochs"].tolist()
    assert [int(r["dof"]) for r in rows] == fit["dofs"].tolist()
    assert [str(r["selected"]).lower() in ("true", "1") for r in rows] == fit["selecteds"].tolist()
    assert [r["radar_kind"] for r in rows] == [k or "" for k in fit["radar_kinds"]]
