"""The orbit-determination records as a foreign caller lays them out: every
field offset the result reader relies on, checked on the ctypes mirror against
the fixed table below, and the exports' refusals and releases through the
library."""
import ctypes as C
import json
import math
import subprocess

import pytest

import tarsel_ctypes as T
from conftest import ROOT

KERNELS = ROOT / "tests" / "data" / "kernels"

# Byte offsets of the interface (dotted names reach into inline blocks and the
# fitted-state row).
OFFSETS = {
    "TarselOdConfig": [
        ("force_model", 0), ("epsilon", 8), ("max_light_time_iterations", 16), ("num_threads", 24), ("frame", 32),
        ("weighting.enabled", 40), ("weighting.preset", 41), ("weighting.default_sigma_arcsec", 48),
        ("weighting.sigma_policy", 56), ("weighting.additional_layers", 64), ("weighting.n_additional_layers", 72),
        ("debiasing.enabled", 80), ("debiasing.table_id", 84), ("debiasing.resolution", 88),
        ("debiasing.bias_dat_path", 96), ("n_excluded_perturbers", 104), ("excluded_perturbers", 112),
        ("origin.policy", 120), ("origin.explicit_naif", 124), ("iod.max_triplet_attempts", 128),
        ("iod.max_triplet_span_days", 136), ("iod.opposition_gap_days", 144), ("iod.max_iod_arc_days", 152),
        ("iod.curvature_snr_threshold", 160), ("iod.max_iod_fractional_sigma_a", 168), ("output_epoch.mode", 176),
        ("output_epoch.mjd_tdb", 184), ("max_iterations", 192), ("convergence_tol", 200),
        ("allow_arc_truncation", 208), ("coorbital_enabled", 209), ("solve_for", 212),
        ("auto_escalation.reduced_chi2", 216), ("auto_escalation.min_n_obs", 240),
        ("acceptability.reduced_chi2", 248), ("acceptability.fractional_sigma_a", 280), ("fit_station_biases", 288),
        ("station_radec.sigma_prior_arcsec", 296), ("station_radec.min_obs_per_station", 304),
        ("use_span_grouping", 312), ("rejection.enabled", 320), ("rejection.kind", 321),
        ("rejection.chi2_base", 328), ("rejection.lambda", 336), ("rejection.max_threshold", 344),
        ("rejection.chi2_rej", 352), ("rejection.chi2_rec", 360), ("rejection.max_passes", 368),
        ("auto_force_model", 376), ("output_representation", 380), ("solve_for_flags.marsden", 384),
        ("solve_for_flags.dt", 385), ("solve_for_flags.amrat", 386), ("solve_for_flags.thrust_dispositions", 387),
        ("allow_unbracketed_maneuvers", 390), ("photometry_enabled", 391), ("photometry.model", 392),
        ("photometry.sigma_lightcurve", 400), ("photometry.include_rejected", 408),
        ("photometry.max_irls_iterations", 412), ("photometry.huber_k", 416),
    ],
    "TarselWeightingLayer": [
        ("kind", 0), ("obs_code", 4), ("sigma_ra_arcsec", 8), ("sigma_dec_arcsec", 16), ("start_epoch_mjd_tdb", 24),
        ("end_epoch_mjd_tdb", 32), ("scale", 40), ("max_gap_days", 48),
    ],
    "TarselResidualRow": [
        ("obs_id", 0), ("object_id", 8), ("obs_code", 16), ("ast_cat", 24), ("epoch_mjd_tdb", 32),
        ("ra_residual_arcsec", 40), ("dec_residual_arcsec", 48), ("chi2", 56), ("dof", 64), ("probability", 72),
        ("selected", 80), ("residual_cov_ra", 88), ("residual_cov_dec", 96), ("residual_cov_corr", 104),
        ("rejection_reason", 112), ("rejection_criterion", 120), ("rejection_threshold", 128),
        ("rejection_effective_threshold", 136), ("rejection_information_loss", 144), ("cooks_distance", 152),
        ("leverage", 160), ("fractional_information", 168), ("along_track_arcsec", 176), ("cross_track_arcsec", 184),
        ("along_track_error_arcsec", 192), ("cross_track_error_arcsec", 200), ("track_position_angle_deg", 208),
        ("influence_information_loss", 216), ("along_cross_covariance_arcsec2", 224), ("radar_residual", 232),
        ("radar_chi2", 240), ("radar_probability", 248), ("radar_variance", 256), ("radar_dof", 264),
        ("has_radar", 268), ("radar_kind", 269),
    ],
    "TarselOdResult": [
        ("orbit.epoch_mjd_tdb", 0), ("orbit.state", 8), ("orbit.origin_naif_id", 56), ("orbit.frame", 60),
        ("orbit.covariance", 64), ("orbit.has_covariance", 352), ("orbit.joint.has_non_grav_cross", 2392),
        ("orbit.joint.non_grav_cross", 2400), ("orbit.joint.state_param_cross", 2544),
        ("orbit.joint.n_state_param_cross", 2552), ("orbit.joint.param_pair_cross", 2560),
        ("orbit.joint.n_param_pair_cross", 2568), ("residuals", 2576), ("n_residuals", 2584), ("num_obs", 2592),
        ("chi2", 2616), ("dof", 2624), ("reduced_chi2", 2632), ("rms_cross_track", 2728), ("iterations", 2736),
        ("update_norm", 2744), ("converged", 2752), ("covariance", 2760), ("covariance_representation", 3048),
        ("has_covariance_9x9", 3052), ("covariance_9x9", 3056), ("has_non_grav_delta", 3704),
        ("non_grav_delta", 3712), ("orbit_has_non_grav", 3736), ("orbit_a1", 3744), ("orbit_ng_alpha", 3768),
        ("orbit_ng_k", 3800), ("orbit_has_non_grav_dt", 3808), ("orbit_non_grav_dt", 3816),
        ("orbit_has_non_grav_cov", 3824), ("orbit_non_grav_cov", 3832), ("orbit_has_non_grav_dt_variance", 3904),
        ("orbit_non_grav_dt_variance", 3912), ("rejection_passes", 3920), ("num_oppositions_fit", 3924),
        ("force_model_used", 3928), ("solve_for_used", 3932), ("fit_acceptable", 3936),
        ("extrapolation_acceptable", 3937), ("converged_ok", 3938), ("reduced_chi2_ok", 3939),
        ("reduced_chi2_value", 3944), ("reduced_chi2_threshold", 3952), ("rms_ok", 3960), ("rms_value_arcsec", 3968),
        ("rms_threshold_arcsec", 3976), ("residual_isotropy_ok", 3984), ("at_ct_ratio_value", 3992),
        ("at_ct_ratio_threshold", 4000), ("covariance_ok", 4008), ("arc_coverage_ok", 4009),
        ("arc_days_value", 4016), ("arc_days_threshold", 4024), ("fractional_sigma_a_ok", 4032),
        ("fractional_sigma_a_value", 4040), ("fractional_sigma_a_threshold", 4048), ("selection_fraction_ok", 4056),
        ("selection_fraction_value", 4064), ("selection_fraction_threshold", 4072),
        ("selected_arc_coverage_ok", 4080), ("selected_arc_days_value", 4088), ("selected_arc_fraction_value", 4096),
        ("selected_arc_fraction_threshold", 4104), ("trailing_gap_ok", 4112), ("trailing_gap_days_value", 4120),
        ("trailing_gap_threshold", 4128), ("radar_fit_ok", 4136), ("station_biases", 4144),
        ("n_station_biases", 4152), ("has_solved_covariance", 4160), ("solved_covariance", 4168),
        ("solved_width", 7368), ("marsden_slot", 7372), ("dt_slot", 7376), ("amrat_slot", 7380),
        ("thrust_slots", 7384), ("n_thrust_slots", 7420), ("has_dt_delta", 7424), ("dt_delta", 7432),
        ("has_amrat_delta", 7440), ("amrat_delta", 7448), ("n_thrust_delta", 7456), ("thrust_delta_m_per_s", 7464),
        ("dv_frame", 7536), ("has_photometry", 7540), ("h", 7544), ("slope1", 7552), ("slope2", 7560),
        ("photometry_has_covariance", 7568), ("photometry_covariance", 7576), ("model_used", 7648),
        ("photometry_reduced_chi2", 7656), ("constraint_active", 7664), ("n_mags_used", 7672),
        ("n_mags_from_astrometric_rejected", 7704), ("alpha_min_deg", 7712), ("alpha_span_deg", 7728),
        ("bands", 7736), ("n_bands", 7744), ("gates", 7752), ("n_gates", 7760),
        ("n_mags_dropped_unconvertible", 7768), ("dropped_bands", 7776), ("n_dropped_bands", 7784),
        ("orbit_has_srp", 7792), ("orbit_srp_amrat", 7800), ("orbit_srp_cr", 7808),
        ("orbit_has_srp_amrat_variance", 7816), ("orbit_srp_amrat_variance", 7824), ("trust_verdict", 7832),
        ("trust_event_kind", 7836), ("trust_event_epoch", 7840), ("trust_distance_au", 7848),
        ("trust_nonlinearity", 7856), ("trust_threshold", 7864), ("trust_body", 7872), ("trust_solved_width", 7880),
        ("trust_second_order_recoverable", 7884), ("marsden_disposition", 7885), ("dt_disposition", 7886),
        ("amrat_disposition", 7887), ("thrust_dispositions", 7888), ("n_thrust_correction_covariances", 7892),
        ("thrust_correction_covariances", 7896), ("warnings", 8112), ("n_warnings", 8120), ("termination", 8128),
        ("accepted_steps", 8132), ("final_solve_iterations", 8136), ("has_stall_delivery", 8140),
        ("underlying_stop", 8144), ("gn_step_qnorm", 8152), ("mu_final", 8160), ("gn_qnorm", 8168),
        ("convergence_tol", 8176), ("optical_reduced_chi2", 8184),
    ],
    "TarselStationBias": [
        ("obs_code", 0), ("n_obs", 8), ("ra_arcsec", 16), ("sigma_ra_arcsec", 24), ("dec_arcsec", 32),
        ("sigma_dec_arcsec", 40), ("has_timing", 48), ("timing_sec", 56), ("sigma_timing_sec", 64),
        ("significance", 72),
    ],
    "TarselPhotometryBand": [
        ("band", 0), ("band_n", 8), ("band_offset_applied", 16), ("band_mean_residual", 24), ("band_rms", 32),
    ],
    "TarselPhotometryGate": [
        ("gate_model", 0), ("gate_passed", 4), ("gate_reason", 8),
    ],
    "TarselDetermineOutcome": [
        ("object_id", 0), ("delivered", 8), ("result", 16), ("error", 8208), ("status", 8216),
    ],
    "TarselDetermineResults": [
        ("outcomes", 0), ("n_outcomes", 8), ("unmatched_orbit_ids", 16), ("n_unmatched_orbit_ids", 24),
    ],
    "TarselEvaluateResult": [
        ("residuals", 0), ("n_residuals", 8), ("num_obs", 16), ("num_selected", 24), ("num_rejected", 32),
        ("chi2", 40), ("dof", 48), ("reduced_chi2", 56), ("rms_ra", 64), ("rms_cross_track", 152),
    ],
    "TarselPlannedObservation": [
        ("epoch_mjd_tdb", 0), ("kind", 8), ("optical_code", 16), ("optical_sigma_ra_arcsec", 24),
        ("optical_sigma_dec_arcsec", 32), ("radar_transmit_station", 40), ("radar_receive_station", 41),
        ("radar_mode", 42), ("radar_bandwidth_hz", 48), ("radar_freq_resolution_hz", 56), ("radar_snr", 64),
        ("radar_target_h_mag", 72), ("radar_target_visual_albedo", 80), ("radar_target_radar_albedo", 88),
        ("radar_target_diameter_km", 96), ("radar_target_spin_period_hours", 104), ("radar_integration_s", 112),
    ],
    "TarselPlanningConfig": [
        ("force_model", 0), ("epsilon", 8), ("observatories", 16), ("n_observatories", 24), ("num_threads", 32),
    ],
    "TarselPlanObservatory": [
        ("obs_code", 0), ("sigma_ra_arcsec", 8), ("sigma_dec_arcsec", 16), ("max_apparent_mag", 24),
        ("min_elongation_deg", 32), ("min_elevation_deg", 40), ("has_max_sun_altitude", 48),
        ("max_sun_altitude_deg", 56),
    ],
    "TarselPlanResult": [
        ("orbit_id", 0), ("prior_position_sigma_km", 8), ("prior_log_det", 40), ("posterior_position_sigma_km", 48),
        ("posterior_log_det", 80), ("candidates", 88), ("n_candidates", 96), ("active_width", 104),
        ("ephemeris", 112), ("n_ephemeris", 120),
    ],
    "TarselPlanCandidate": [
        ("candidate_index", 0), ("obs_code", 8), ("kind", 16), ("observable", 17), ("along_track_sigma_arcsec", 24),
        ("cross_track_sigma_arcsec", 32), ("ra_sigma_arcsec", 40), ("dec_sigma_arcsec", 48),
        ("position_angle_deg", 56), ("marginal_volume_reduction", 64), ("marginal_position_improvement", 72),
        ("post_along_track_sigma_arcsec", 80), ("post_cross_track_sigma_arcsec", 88),
        ("cumulative_position_sigma_km", 96), ("cumulative_velocity_sigma_m_s", 104),
        ("cumulative_semi_major_km", 112), ("cumulative_semi_minor_km", 120), ("cumulative_log_det", 128),
        ("active_width", 136), ("radar_snr", 144), ("radar_range_km", 152), ("radar_provenance", 160),
        ("n_radar_provenance", 168), ("radar_mode", 176),
    ],
    "TarselPlanEphemerisRow": [
        ("epoch_mjd_tdb", 0), ("ra_deg", 8), ("dec_deg", 16),
    ],
}


def offset_of(record, dotted):
    offset = 0
    for name in dotted.split("."):
        name = "lambda_" if name == "lambda" else name
        field = getattr(record, name)
        offset += field.offset
        record = dict(record._fields_)[name]
    return offset


@pytest.mark.parametrize("record", sorted(OFFSETS))
def test_offsets_of_the_mirror(record):
    cls = getattr(T, record)
    wrong = [(f, offset_of(cls, f), o) for f, o in OFFSETS[record] if offset_of(cls, f) != o]
    assert wrong == []


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


@pytest.fixture(scope="module")
def ctx(lib):
    c = lib.tarsel_context_new_minimal(str(KERNELS / "de430-2015-03-02.bsp").encode(),
                                       str(KERNELS / "gm_de440.tpc").encode())
    assert c, T.last_error(lib)
    yield c
    lib.tarsel_context_free(c)


def test_determine_refusals_and_the_empty_determination(lib, ctx):
    config = T.TarselOdConfig()
    rows = (T.TarselObservation * 1)()
    out = T.TarselDetermineResults()
    assert lib.tarsel_determine(None, rows, 0, None, 0, None, 0, C.byref(config), C.byref(out)) == -1
    assert T.last_error(lib) == "null pointer argument"
    config.solve_for = 9
    assert lib.tarsel_determine(ctx, rows, 0, None, 0, None, 0, C.byref(config), C.byref(out)) == -1
    assert T.last_error(lib) == "unknown solve_for code: 9"
    config.solve_for = 0
    assert lib.tarsel_determine(ctx, rows, 0, None, 3, None, 0, C.byref(config), C.byref(out)) == -1
    assert T.last_error(lib) == "radar pointer is null but num_radar > 0"
    assert not out.outcomes and out.n_outcomes == 0
    # No observations: no objects, -4, and a record that frees harmlessly.
    assert lib.tarsel_determine(ctx, rows, 0, None, 0, None, 0, C.byref(config), C.byref(out)) == -4
    assert T.last_error(lib) == ("orbit determination delivered no orbits (0 object(s) attempted): "
                                 "no observations to group")
    assert not out.outcomes and not out.unmatched_orbit_ids
    lib.tarsel_determine_results_free(C.byref(out))
    lib.tarsel_determine_results_free(C.byref(out))
    lib.tarsel_determine_results_free(None)


def test_zeroed_records_free_harmlessly(lib):
    result = T.TarselOdResult()
    lib.tarsel_od_result_free(C.byref(result))
    lib.tarsel_od_result_free(C.byref(result))
    lib.tarsel_od_result_free(None)
    evaluation = T.TarselEvaluateResult()
    evaluation.chi2 = 4.5
    lib.tarsel_evaluate_result_free(C.byref(evaluation))
    lib.tarsel_evaluate_result_free(None)
    assert evaluation.chi2 == 4.5 and not evaluation.residuals


# ---- real observations ------------------------------------------------------

ASTROMETRY = ROOT / "tests" / "data" / "astrometry"
# The Standard tier's sixteen asteroid perturbers, left out as the engine's
# real-data determinations leave them out.
PERTURBERS = (1, 2, 3, 4, 7, 10, 15, 16, 31, 52, 65, 87, 88, 107, 511, 704)


@pytest.fixture(scope="module")
def real(lib, build_dir, tmp_path_factory):
    """The probe's real-kernel data directory and the library's context on
    it (refresh off, Standard tier)."""
    probe = build_dir / "tarsel-c" / "tarsel_od_probe"
    d = tmp_path_factory.mktemp("od_real") / "data"
    subprocess.run([str(probe), "data", str(d)], check=True, capture_output=True, text=True)
    options = T.TarselDataDirOptions()
    options.refresh, options.tier = 2, 3
    c = lib.tarsel_context_from_data_dir_with(str(d).encode(), C.byref(options))
    assert c, T.last_error(lib)
    yield probe, d, c
    lib.tarsel_context_free(c)


def read_ades(lib, path):
    rows = C.POINTER(T.TarselObservation)()
    radar = C.POINTER(T.TarselRadarObservation)()
    n, n_radar = C.c_size_t(), C.c_size_t()
    assert lib.tarsel_read_ades(path.read_bytes(), C.byref(rows), C.byref(n), C.byref(radar),
                                C.byref(n_radar)) == 0, T.last_error(lib)
    return rows, n.value, radar, n_radar.value


def real_config(output_mjd, keep):
    """The engine's real-data settings written into the record: VFCC2017 with
    nightly de-weighting (half a day), adaptive rejection, the Standard tier
    without its asteroid perturbers, an explicit output epoch. `keep` holds
    the ctypes objects the record points into."""
    layer = T.TarselWeightingLayer()
    layer.kind = 1
    layer.start_epoch_mjd_tdb = layer.end_epoch_mjd_tdb = math.nan
    layer.max_gap_days = 0.5
    excluded = (C.c_int32 * len(PERTURBERS))(*[2000000 + a for a in PERTURBERS])
    keep += [layer, excluded]
    c = T.TarselOdConfig()
    c.force_model = 2
    c.weighting.enabled, c.weighting.preset, c.weighting.sigma_policy = 1, 1, -1
    c.weighting.additional_layers, c.weighting.n_additional_layers = C.pointer(layer), 1
    c.excluded_perturbers, c.n_excluded_perturbers = excluded, len(PERTURBERS)
    c.output_epoch.mode, c.output_epoch.mjd_tdb = 2, output_mjd
    c.allow_arc_truncation = c.coorbital_enabled = -1
    c.solve_for = 2
    c.rejection.enabled, c.rejection.kind = 1, 0
    c.rejection.lambda_ = 1.0  # a zero lambda is kept as zero
    return c


def nan_or(v):
    return None if math.isnan(v) else v


def close(a, b, tol):
    """Equal as None (NaN) or within tol relative to max(1, |b|)."""
    if a is None or b is None:
        return a is None and b is None
    return abs(a - b) <= tol * max(1.0, abs(b))


def assert_matches_engine(r, engine):
    """State bit for bit; covariance, chi2 and every residual row to 1e-12
    (relative where above one: the same arithmetic, copied through the
    record, differs only if a conversion is wrong)."""
    assert list(r.orbit.state) == engine["state"]
    assert r.orbit.epoch_mjd_tdb == engine["epoch"]
    cov = list(r.covariance)
    scale = max(abs(x) for x in engine["covariance"])
    assert all(abs(a - b) <= 1e-12 * scale for a, b in zip(cov, engine["covariance"]))
    assert close(r.chi2, engine["chi2"], 1e-12)
    assert (r.num_obs, r.num_selected, r.num_rejected, r.dof) == (
        engine["num_obs"], engine["num_selected"], engine["num_rejected"], engine["dof"])
    assert r.n_residuals == len(engine["residuals"])
    wrong = []
    for i, e in enumerate(engine["residuals"]):
        row = r.residuals[i]
        radar = nan_or(row.radar_residual) if row.has_radar else None
        ok = (row.obs_id.decode() == e["obs_id"] and row.epoch_mjd_tdb == e["epoch"] and row.dof == e["dof"] and
              bool(row.selected) == e["selected"] and close(nan_or(row.ra_residual_arcsec), e["ra"], 1e-12) and
              close(nan_or(row.dec_residual_arcsec), e["dec"], 1e-12) and close(nan_or(row.chi2), e["chi2"], 1e-12)
              and close(radar, e["radar"], 1e-12))
        if not ok:
            wrong.append(i)
    assert wrong == []


def engine_outcome(probe, d, ades, output_mjd, radar=None):
    args = [str(probe), "determine", str(d), str(ades), repr(output_mjd)] + ([str(radar)] if radar else [])
    p = subprocess.run(args, capture_output=True, text=True)
    assert p.returncode == 0, p.stdout + p.stderr
    return json.loads(p.stdout)


def heliocentric_elements(lib, ctx, orbit):
    """Keplerian elements (a au, e, i, Omega, omega, M in degrees) about the
    Sun in the ecliptic, by the library's own transform."""
    s = T.TarselState()
    s.epoch_mjd_tdb = orbit.epoch_mjd_tdb
    s.elements[:] = list(orbit.state)
    s.frame, s.origin = orbit.frame, orbit.origin_naif_id
    k = T.TarselState()
    assert lib.tarsel_transform_coordinates_single(ctx, C.byref(s), 1, 1, 10, C.byref(k)) == 0, T.last_error(lib)
    return list(k.elements)


def propagate_past_the_fall(lib, ctx, r, config):
    """The determined 2008 TC3 orbit of result `r` propagated to MJD 54746.2
    TDB, past its fall, with the fit's perturbers left out and every event
    kind on; the caller frees the propagation result."""
    orbit = T.TarselOrbit()
    orbit.state.epoch_mjd_tdb = r.orbit.epoch_mjd_tdb
    orbit.state.elements[:] = list(r.orbit.state)
    orbit.state.frame, orbit.state.origin = r.orbit.frame, r.orbit.origin_naif_id
    orbit.orbit_id = orbit.object_id = b"2008 TC3"
    p = T.TarselPropagationConfig()
    p.force_model, p.frame = 2, 1
    p.excluded_perturbers, p.n_excluded_perturbers = config.excluded_perturbers, len(PERTURBERS)
    p.events.close_approaches = p.events.impacts = p.events.atmospheric = 1
    epochs = (C.c_double * 1)(54746.2)
    result = T.TarselPropagationResult()
    assert lib.tarsel_propagate(ctx, C.byref(orbit), 1, epochs, 1, C.byref(p), C.byref(result)) == 0, \
        T.last_error(lib)
    return result


# 2008 TC3 from its 883 observations of the day before it struck, read by the
# library's ADES reader and determined through the export: the outcome is the
# engine's batch for the same inputs, its elements meet JPL's published ones,
# propagated through the export it enters the atmosphere when it was seen
# to; asked for Keplerian output, the export keeps that state and maps the
# covariance. About two seconds: two real determinations through the export,
# one in the probe, and a propagation into the atmosphere.
def test_impactor_from_its_real_observations(lib, real):
    probe, d, ctx = real
    rows, n, radar, n_radar = read_ades(lib, ASTROMETRY / "2008TC3.txt")
    assert (n, n_radar) == (883, 0)
    keep = []
    config = real_config(54746.0, keep)
    out = T.TarselDetermineResults()
    assert lib.tarsel_determine(ctx, rows, n, None, 0, None, 0, C.byref(config), C.byref(out)) == 0, \
        T.last_error(lib)
    engine = engine_outcome(probe, d, ASTROMETRY / "2008TC3.txt", 54746.0)
    assert out.n_outcomes == 1 and len(engine) == 1
    o = out.outcomes[0]
    assert (o.object_id, o.delivered, o.status) == (b"2008 TC3", 1, 0)
    assert_matches_engine(o.result, engine[0])

    # JPL's published elements at MJD 54746.0 TDB: 2e-4 in a and e and 0.01
    # degree in the angles, the engine's real-data gate.
    el = heliocentric_elements(lib, ctx, o.result.orbit)
    published = (1.308201, 0.312065, 2.54220, 194.101138, 234.44897, 330.7541)
    tolerance = (2e-4, 2e-4, 0.01, 0.01, 0.01, 0.01)
    diff = [el[j] - published[j] if j < 2 else math.remainder(el[j] - published[j], 360.0) for j in range(6)]
    assert all(abs(x) < t for x, t in zip(diff, tolerance)), diff

    # The fall: the top of the atmosphere (100 km) at 02:45:28 UTC, JPL's
    # pre-impact prediction, itself good to 15 s; 20 s allows for it.
    # 2008-10-07T02:45:28 UTC is MJD 54746.11566183242 TDB (astropy).
    result = propagate_past_the_fall(lib, ctx, o.result, config)
    entries = [result.events[i].epoch_mjd_tdb for i in range(result.n_events)
               if result.events[i].event_type == b"atmospheric_entry" and result.events[i].body == b"Earth"]
    lib.tarsel_propagation_result_free(C.byref(result))
    assert len(entries) == 1, entries
    assert abs(entries[0] - 54746.11566183242) * 86400.0 < 20.0

    # Keplerian output: the state stays Cartesian (the elements went there
    # and back: 1e-12 relative) and the covariance is the Cartesian one
    # carried by the library's own transform, whose angles are in degrees
    # while the record keeps radians.
    config.output_representation = 1
    kep = T.TarselDetermineResults()
    assert lib.tarsel_determine(ctx, rows, n, None, 0, None, 0, C.byref(config), C.byref(kep)) == 0, \
        T.last_error(lib)
    c, k = o.result, kep.outcomes[0].result
    assert (c.covariance_representation, k.covariance_representation) == (0, 1)
    assert all(abs(a - b) <= 1e-12 * abs(b) for a, b in zip(k.orbit.state, c.orbit.state))
    s = T.TarselState()
    s.epoch_mjd_tdb = c.orbit.epoch_mjd_tdb
    s.elements[:] = list(c.orbit.state)
    s.covariance[:] = list(c.covariance)
    s.has_covariance = 1
    s.frame, s.origin = c.orbit.frame, c.orbit.origin_naif_id
    t = T.TarselState()
    assert lib.tarsel_transform_coordinates_single(ctx, C.byref(s), 1, s.frame, s.origin, C.byref(t)) == 0, \
        T.last_error(lib)
    to_rad = (1.0, 1.0) + (math.pi / 180,) * 4
    wrong = []
    for i in range(6):
        for j in range(6):
            want = t.covariance[6 * i + j] * to_rad[i] * to_rad[j]
            # One Jacobian evaluated at states 1e-12 apart: 1e-9 of the
            # entry's diagonal scale.
            scale = math.sqrt(abs(k.covariance[6 * i + i] * k.covariance[6 * j + j]))
            if abs(k.covariance[6 * i + j] - want) > 1e-9 * scale:
                wrong.append((i, j))
    assert wrong == []
    lib.tarsel_determine_results_free(C.byref(kep))
    lib.tarsel_determine_results_free(C.byref(out))
    lib.tarsel_observations_free(rows, n)


def test_plan_result_free_takes_null_zeroed_and_twice(lib):
    lib.tarsel_plan_result_free(None)
    out = T.TarselPlanResult()
    out.prior_log_det = 1.5
    lib.tarsel_plan_result_free(C.byref(out))
    lib.tarsel_plan_result_free(C.byref(out))
    assert out.prior_log_det == 1.5  # the numbers stay
    assert not out.candidates and out.n_candidates == 0


def test_plan_export_refuses_null_arguments_and_unknown_kinds(lib, ctx):
    orbit = T.TarselOrbit()
    rows = (T.TarselPlannedObservation * 1)()
    config = T.TarselPlanningConfig(force_model=1, epsilon=1e-13, num_threads=-1)
    out = T.TarselPlanResult()
    assert lib.tarsel_evaluate_plan(ctx, C.byref(orbit), None, None, 0, C.byref(config), C.byref(out)) == -1
    assert T.last_error(lib) == "null pointer argument"
    assert lib.tarsel_evaluate_plan(ctx, C.byref(orbit), b"\xc3(", rows, 1, C.byref(config), C.byref(out)) == -1
    assert T.last_error(lib).startswith("orbit_id: invalid UTF-8: ")


def test_session_counters_and_mask_through_ctypes(lib):
    for counter in (lib.tarsel_session_n_observations, lib.tarsel_session_n_masked, lib.tarsel_session_n_active,
                    lib.tarsel_session_history_len):
        assert counter(None) == 0
    assert lib.tarsel_session_is_masked(None, 0) == -1
    lib.tarsel_session_free(None)
    lib.tarsel_od_result_free(None)
    for call in (lambda: lib.tarsel_session_mask(None, 0), lambda: lib.tarsel_session_unmask(None, 0),
                 lambda: lib.tarsel_session_unmask_all(None)):
        assert call() == -1
        assert T.last_error(lib) == "null session"
    out, diff = T.TarselOdResult(), T.TarselSessionDiff()
    for call in (lambda: lib.tarsel_session_refine(None, None, C.byref(out)),
                 lambda: lib.tarsel_session_get_history(None, 0, C.byref(out)),
                 lambda: lib.tarsel_session_diff(None, 0, C.byref(diff))):
        assert call() == -1
        assert T.last_error(lib) == "null pointer argument"
    config = T.TarselOdConfig(force_model=1)
    assert not lib.tarsel_session_new(None, 0, C.byref(config))
    assert T.last_error(lib) == "null pointer argument"
    session = lib.tarsel_session_new((T.TarselObservation * 1)(), 0, C.byref(config))
    assert session, T.last_error(lib)
    assert lib.tarsel_session_mask(session, 0) == -1
    assert T.last_error(lib) == "mask index 0 out of bounds (session has 0 observations)"
    diff = T.TarselSessionDiff()
    assert lib.tarsel_session_diff(session, 0, C.byref(diff)) == -1
    assert T.last_error(lib) == "prior_idx 0 out of bounds (history has 0)"
    lib.tarsel_session_free(session)


def scalar_bytes(record):
    """The record's bytes with every pointer field nulled: equal for two
    records whose numbers and flags agree bit for bit, field by field."""
    copy = type(record).from_buffer_copy(record)

    def clear(s):
        for name, t, *_ in s._fields_:
            if issubclass(t, (C._Pointer, C.c_char_p, C.c_void_p)):
                setattr(s, name, None)
            elif issubclass(t, C.Structure):
                clear(getattr(s, name))
    clear(copy)
    return bytes(copy)


def same_residual_rows(a, b):
    return a.n_residuals == b.n_residuals and all(
        scalar_bytes(a.residuals[i]) == scalar_bytes(b.residuals[i]) and
        (a.residuals[i].obs_id, a.residuals[i].obs_code) == (b.residuals[i].obs_id, b.residuals[i].obs_code)
        for i in range(a.n_residuals))


# A session on 2008 TC3's 883 observations with the real-data settings: the
# first refit is the one-shot determination, masking takes rows out and
# unmasking puts the fit back, a warm refit converges sooner to the same
# state, history copies outlive the session, a Keplerian-output session keeps
# refitting, and a failed refit changes nothing. About eight real fits (one
# determination, four refits of one session and three of another), about
# five seconds under the boundary sanitiser.
def test_impactor_session_refits(lib, real):
    _, _, ctx = real
    rows, n, _, _ = read_ades(lib, ASTROMETRY / "2008TC3.txt")
    keep = []
    config = real_config(54746.0, keep)
    once = T.TarselDetermineResults()
    assert lib.tarsel_determine(ctx, rows, n, None, 0, None, 0, C.byref(config), C.byref(once)) == 0, \
        T.last_error(lib)
    reference = once.outcomes[0].result
    session = lib.tarsel_session_new(rows, n, C.byref(config))
    assert session, T.last_error(lib)
    results = []

    def refine(s=session):
        r = T.TarselOdResult()
        assert lib.tarsel_session_refine(s, ctx, C.byref(r)) == 0, T.last_error(lib)
        results.append(r)
        return r

    # The same pipeline on the same rows: equal to rounding (1e-12 relative).
    first = refine()
    assert all(abs(a - b) <= 1e-12 * abs(b) for a, b in zip(first.orbit.state, reference.orbit.state))
    scale = max(abs(x) for x in reference.covariance)
    assert all(abs(a - b) <= 1e-12 * scale for a, b in zip(first.covariance, reference.covariance))
    assert close(first.chi2, reference.chi2, 1e-12)
    assert first.n_residuals == reference.n_residuals == n
    assert [first.residuals[i].obs_id for i in range(n)] == [reference.residuals[i].obs_id for i in range(n)]

    # One thousandth of each sigma: far below what the data decide, far above
    # the convergence tolerance's spread between two starts.
    sigma = [math.sqrt(first.orbit.covariance[7 * k]) for k in range(6)]

    def same_state(r):
        return all(abs(r.orbit.state[k] - first.orbit.state[k]) <= 1e-3 * sigma[k] for k in range(6))

    # The count is the last rejection pass's: with the rejection on, this
    # arc's last pass takes the same few iterations from either start.
    warm = refine()
    assert warm.iterations <= first.iterations, (warm.iterations, first.iterations)
    assert same_state(warm)

    gone = (1, n // 2, n - 2)
    for i in gone:
        assert lib.tarsel_session_mask(session, i) == 0
    assert (lib.tarsel_session_n_masked(session), lib.tarsel_session_n_active(session)) == (3, n - 3)
    masked = refine()
    assert masked.n_residuals == n - 3
    left = {masked.residuals[i].obs_id for i in range(masked.n_residuals)}
    assert left.isdisjoint({rows[i].obs_id for i in gone})
    diff = T.TarselSessionDiff()
    assert lib.tarsel_session_diff(session, 0, C.byref(diff)) == 0
    assert diff.n_observations_delta == -3
    assert lib.tarsel_session_unmask_all(session) == 0
    back = refine()
    assert back.n_residuals == n and same_state(back)

    # Out-of-range indices name themselves and the size.
    assert lib.tarsel_session_history_len(session) == 4
    out = T.TarselOdResult()
    assert lib.tarsel_session_get_history(session, 4, C.byref(out)) == -1
    assert T.last_error(lib) == "history index 4 out of bounds (history has 4)"
    assert lib.tarsel_session_diff(session, 4, C.byref(diff)) == -1
    assert T.last_error(lib) == "prior_idx 4 out of bounds (history has 4)"
    assert lib.tarsel_session_mask(session, n) == -1
    assert T.last_error(lib) == f"mask index {n} out of bounds (session has {n} observations)"
    assert lib.tarsel_session_unmask(session, n + 1) == -1
    assert T.last_error(lib) == f"unmask index {n + 1} out of bounds (session has {n} observations)"
    assert lib.tarsel_session_is_masked(session, n) == -1

    # Everything masked: the refit fails and leaves the history and a
    # garbage-filled record as they were.
    for i in range(n):
        assert lib.tarsel_session_mask(session, i) == 0
    C.memset(C.byref(out), 0xAB, C.sizeof(out))
    before = bytes(out)
    assert lib.tarsel_session_refine(session, ctx, C.byref(out)) == -2
    assert T.last_error(lib).startswith("session.refine failed: ")
    assert lib.tarsel_session_history_len(session) == 4 and bytes(out) == before
    assert lib.tarsel_session_unmask_all(session) == 0

    # The oldest entry, copied out, is the first result field by field and
    # stays valid once the session is gone.
    copy = T.TarselOdResult()
    assert lib.tarsel_session_get_history(session, 0, C.byref(copy)) == 0, T.last_error(lib)
    lib.tarsel_session_free(session)
    assert scalar_bytes(copy) == scalar_bytes(first)
    assert same_residual_rows(copy, first)
    results.append(copy)

    # Keplerian output: each refit starts from the newest entry turned back to
    # Cartesian, and reaches the Cartesian session's state.
    config.output_representation = 1
    kepler = lib.tarsel_session_new(rows, n, C.byref(config))
    assert kepler, T.last_error(lib)
    for _ in range(3):
        r = refine(kepler)
        assert r.covariance_representation == 1 and same_state(r)
    assert lib.tarsel_session_history_len(kepler) == 3
    lib.tarsel_session_free(kepler)

    for r in results:
        lib.tarsel_od_result_free(C.byref(r))
    lib.tarsel_determine_results_free(C.byref(once))
    lib.tarsel_observations_free(rows, n)
