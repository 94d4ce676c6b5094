"""The records and exports of libtarsel declared for ctypes, the way a
foreign caller sees them: no headers, only the documented layouts. The
record sizes are checked on import, so a layout drift fails every test."""
import ctypes as C

c_double_p = C.POINTER(C.c_double)


class TarselDataDirOptions(C.Structure):
    _fields_ = [("refresh", C.c_uint8), ("tier", C.c_int32)]


class TarselStringList(C.Structure):
    _fields_ = [("items", C.POINTER(C.c_char_p)), ("count", C.c_size_t)]


class TarselKernelRecord(C.Structure):
    _fields_ = [("kind", C.c_int32), ("provenance", C.c_int32), ("path", C.c_char_p),
                ("sha256", C.c_char_p), ("bytes", C.c_uint64), ("name", C.c_char_p)]


class TarselBuiltSystemDescription(C.Structure):
    _fields_ = [("force_model", C.c_int32), ("frame", C.c_int32),
                ("encounter_timescale_divisor", C.c_double), ("relativistic", C.c_uint8),
                ("asteroids", C.c_uint8), ("has_bpc", C.c_uint8),
                ("perturber_origins", C.POINTER(C.c_int32)), ("n_perturber_origins", C.c_size_t),
                ("kernels", C.POINTER(TarselKernelRecord)), ("n_kernels", C.c_size_t)]


class TarselState(C.Structure):
    _fields_ = [("epoch_mjd_tdb", C.c_double), ("elements", C.c_double * 6),
                ("covariance", C.c_double * 36), ("has_covariance", C.c_uint8),
                ("representation", C.c_int32), ("frame", C.c_int32), ("origin", C.c_int32),
                ("has_non_grav_cross", C.c_uint8), ("non_grav_cross", C.c_double * 18)]


class TarselParamColumn(C.Structure):
    _fields_ = [("kind", C.c_uint32), ("index", C.c_uint32), ("segment", C.c_uint32),
                ("component", C.c_uint32)]


class TarselStateParamCross(C.Structure):
    _fields_ = [("column", TarselParamColumn), ("values", C.c_double * 6)]


class TarselParamPairCross(C.Structure):
    _fields_ = [("a", TarselParamColumn), ("b", TarselParamColumn), ("value", C.c_double)]


class TarselThrustArc(C.Structure):
    _fields_ = [("start_mjd_tdb", C.c_double), ("end_mjd_tdb", C.c_double), ("thrust_n", C.c_double),
                ("mass_kg", C.c_double), ("isp_s", C.c_double), ("steering_law", C.c_int32),
                ("alpha_rad", C.c_double), ("beta_rad", C.c_double), ("direction", C.c_double * 3),
                ("sharpness", C.c_double), ("central_body", C.c_int32)]


class TarselOrbit(C.Structure):
    _fields_ = [("state", TarselState), ("orbit_id", C.c_char_p), ("object_id", C.c_char_p),
                ("a1", C.c_double), ("a2", C.c_double), ("a3", C.c_double),
                ("ng_alpha", C.c_double), ("ng_r0", C.c_double), ("ng_m", C.c_double),
                ("ng_n", C.c_double), ("ng_k", C.c_double), ("non_grav_dt", C.c_double),
                ("non_grav_dt_variance", C.c_double), ("has_non_grav_cov", C.c_uint8),
                ("non_grav_cov", C.c_double * 9), ("phot_system", C.c_int32), ("phot_h", C.c_double),
                ("phot_slope1", C.c_double), ("phot_slope2", C.c_double),
                ("thrust_arcs", C.POINTER(TarselThrustArc)), ("n_thrust_arcs", C.c_size_t),
                ("dv_corrections", C.POINTER(C.c_double * 3)), ("n_dv_corrections", C.c_size_t),
                ("correction_covariances", C.POINTER(C.c_double * 9)),
                ("n_correction_covariances", C.c_size_t), ("has_srp", C.c_uint8),
                ("srp_amrat", C.c_double), ("srp_cr", C.c_double), ("srp_amrat_variance", C.c_double),
                ("state_param_cross", C.POINTER(TarselStateParamCross)),
                ("n_state_param_cross", C.c_size_t),
                ("param_pair_cross", C.POINTER(TarselParamPairCross)), ("n_param_pair_cross", C.c_size_t),
                ("has_phot_covariance", C.c_uint8), ("phot_covariance", C.c_double * 9)]


class TarselOrbitBatch(C.Structure):
    _fields_ = [("orbits", C.POINTER(TarselOrbit)), ("orbit_ids", C.POINTER(C.c_char_p)),
                ("object_ids", C.POINTER(C.c_char_p)), ("count", C.c_size_t)]


class TarselBodyState(C.Structure):
    _fields_ = [("epoch_mjd_tdb", C.c_double), ("state", C.c_double * 6), ("frame", C.c_int32),
                ("origin_naif_id", C.c_int32)]


class TarselStateResult(C.Structure):
    _fields_ = [("rows", C.POINTER(TarselBodyState)), ("n_rows", C.c_size_t)]


class TarselUncertaintyMethod(C.Structure):
    _fields_ = [("tag", C.c_uint8), ("sigma_n_sigma", C.c_double), ("sigma_samples_per_plane", C.c_uint64),
                ("mc_n_samples", C.c_uint64), ("has_mc_seed", C.c_uint8), ("mc_seed", C.c_uint64),
                ("auto_threshold_first", C.c_double), ("auto_threshold_mixture", C.c_double),
                ("auto_threshold_ip_skip", C.c_double), ("auto_gmm_max_depth", C.c_uint64),
                ("auto_gmm_components_per_split", C.c_uint64)]


class TarselEventsConfig(C.Structure):
    _fields_ = [("close_approaches", C.c_uint8), ("impacts", C.c_uint8), ("atmospheric", C.c_uint8),
                ("possible_impacts", C.c_uint8), ("shadow_events", C.c_uint8), ("n_body_filter_naif", C.c_size_t),
                ("body_filter_naif", C.POINTER(C.c_int32)), ("dense_output", C.c_uint8),
                ("dense_output_cadence_days", C.c_double)]


class TarselDiagnosticsConfig(C.Structure):
    _fields_ = [("sensitivity", C.c_uint8), ("nonlinearity", C.c_uint8), ("lyapunov", C.c_uint8),
                ("keyholes", C.c_uint8), ("bifurcations", C.c_uint8), ("sample_stride", C.c_uint64),
                ("sensitivity_threshold", C.c_double), ("lyapunov_threshold", C.c_double),
                ("nonlinearity_threshold", C.c_double)]


class TarselPropagationConfig(C.Structure):
    _fields_ = [("force_model", C.c_int32), ("n_excluded_perturbers", C.c_size_t),
                ("excluded_perturbers", C.POINTER(C.c_int32)), ("uncertainty_method", TarselUncertaintyMethod),
                ("compute_stm", C.c_uint8), ("frame", C.c_int32), ("events", TarselEventsConfig),
                ("diagnostics", TarselDiagnosticsConfig), ("num_threads", C.c_size_t), ("integrator", C.c_int32),
                ("epsilon", C.c_double), ("dt_initial", C.c_double), ("dt_min", C.c_double),
                ("encounter_timescale_divisor", C.c_double), ("max_steps", C.c_uint64),
                ("max_dense_steps", C.c_uint64), ("cache_integrator_steps", C.c_uint8),
                ("reserved0", C.c_uint8 * 7), ("origin_switching", C.c_uint8),
                ("origin_switching_hysteresis", C.c_double), ("ephemeris_overlap_policy", C.c_int32)]


class TarselEphemerisConfig(C.Structure):
    _fields_ = [("propagation", TarselPropagationConfig), ("max_light_time_iterations", C.c_uint64),
                ("light_time_tolerance_days", C.c_double), ("compute_diagnostics", C.c_uint8)]


class TarselObserverState(C.Structure):
    _fields_ = [("obs_code", C.c_char * 4), ("epoch_mjd_tdb", C.c_double), ("state", C.c_double * 6),
                ("observing_night", C.c_int32), ("frame", C.c_int32), ("origin_naif_id", C.c_int32)]


class TarselObserverResult(C.Structure):
    _fields_ = [("rows", C.POINTER(TarselObserverState)), ("n_rows", C.c_size_t)]


class TarselEphemerisRow(C.Structure):
    _fields_ = ([("orbit_id", C.c_void_p)] +
                [(name, C.c_double) for name in (
                    "epoch_mjd_tdb", "ra", "dec", "rho", "vrho", "vra", "vdec", "light_time", "phase_angle",
                    "elongation", "heliocentric_distance", "mag", "mag_sigma", "zenith_angle", "azimuth",
                    "hour_angle", "lunar_elongation", "position_angle", "sky_rate")] +
                [("obs_code", C.c_char * 4), ("has_covariance", C.c_uint8), ("covariance", C.c_double * 36),
                 ("aberrated_state", C.c_double * 6), ("has_aberrated_covariance", C.c_uint8),
                 ("aberrated_covariance", C.c_double * 36)])


class TarselEphemerisSensitivity(C.Structure):
    _fields_ = [("orbit_id", C.c_char_p), ("object_id", C.c_char_p), ("obs_code", C.c_char * 4),
                ("epoch_mjd_tdb", C.c_double), ("n_params", C.c_uint8), ("jacobian", C.POINTER(C.c_double)),
                ("n_jacobian", C.c_size_t), ("hessian", C.POINTER(C.c_double)), ("n_hessian", C.c_size_t),
                ("frame", C.c_int32), ("origin", C.c_int32)]


class TarselEphemerisResult(C.Structure):
    _fields_ = [("entries", C.POINTER(TarselEphemerisRow)), ("n_entries", C.c_size_t),
                ("sensitivities", C.POINTER(TarselEphemerisSensitivity)), ("n_sensitivities", C.c_size_t),
                ("warnings", C.POINTER(C.c_char_p)), ("n_warnings", C.c_size_t)]


class TarselOrbitCovariance(C.Structure):
    _fields_ = [("has_non_grav_cross", C.c_uint8), ("non_grav_cross", C.c_double * 18),
                ("state_param_cross", C.POINTER(TarselStateParamCross)), ("n_state_param_cross", C.c_uint64),
                ("param_pair_cross", C.POINTER(TarselParamPairCross)), ("n_param_pair_cross", C.c_uint64)]


class TarselPropagationRow(C.Structure):
    _fields_ = [("epoch_mjd_tdb", C.c_double), ("state", C.c_double * 6), ("origin_naif_id", C.c_int32),
                ("frame", C.c_int32), ("covariance", C.c_double * 36), ("has_covariance", C.c_uint8),
                ("stm", C.c_double * 36), ("has_stm", C.c_uint8), ("stt", C.c_double * 216),
                ("has_stt", C.c_uint8), ("resolved_kind", C.c_uint8), ("joint", TarselOrbitCovariance)]


class TarselEventRow(C.Structure):
    _fields_ = ([("event_type", C.c_char_p), ("orbit_id", C.c_char_p), ("object_id", C.c_char_p),
                 ("body", C.c_char_p), ("body_naif_id", C.c_int32)] +
                [(name, C.c_double) for name in (
                    "epoch_mjd_tdb", "distance_au", "distance_km", "relative_velocity_au_day")] +
                [("previous_kind", C.c_uint8), ("resolved_kind", C.c_uint8)] +
                [(name, C.c_double) for name in (
                    "kappa", "threshold_below", "threshold_above", "two_body_energy", "jacobi_constant",
                    "jacobi_constant_sigma", "jacobi_constant_l1", "jacobi_constant_l2")] +
                [("n_periapses", C.c_int32)] +
                [(name, C.c_double) for name in (
                    "impact_latitude_deg", "impact_longitude_deg", "impact_altitude_km", "shadow_fraction",
                    "illumination", "relative_x", "relative_y", "relative_z", "relative_vx", "relative_vy",
                    "relative_vz", "effective_radius_au", "effective_radius_km", "sigma_distance_au", "ip_linear",
                    "ip_second_order", "nonlinearity", "ip_agm", "ip_mc")])


class TarselMixtureComponent(C.Structure):
    _fields_ = [("weight", C.c_double), ("mean", C.c_double * 6), ("covariance", C.c_double * 36),
                ("frame", C.c_int32), ("origin_naif_id", C.c_int32)]


class TarselMixtureChain(C.Structure):
    _fields_ = [("orbit_id", C.c_char_p), ("ca_epochs_mjd_tdb", c_double_p), ("n_close_approaches", C.c_uint64),
                ("component_counts", C.POINTER(C.c_uint64)), ("component_offsets", C.POINTER(C.c_uint64)),
                ("components", C.POINTER(TarselMixtureComponent)), ("n_components", C.c_uint64)]


class TarselPropagationResult(C.Structure):
    _fields_ = [("rows", C.POINTER(TarselPropagationRow)), ("n_rows", C.c_uint64),
                ("object_ids", C.POINTER(C.c_char_p)), ("events", C.POINTER(TarselEventRow)),
                ("n_events", C.c_uint64), ("mixtures", C.POINTER(TarselMixtureChain)), ("n_mixtures", C.c_uint64),
                ("handle", C.c_void_p)]


class TarselTaggedCovariance(C.Structure):
    _fields_ = [("epoch_mjd_tdb", C.c_double), ("state", C.c_double * 6), ("covariance", C.c_double * 36),
                ("kind", C.c_uint8), ("mc_seed", C.c_uint64), ("has_mc_seed", C.c_uint8),
                ("mean_shift_prop", C.c_double * 6), ("has_mean_shift_prop", C.c_uint8),
                ("mean_shift_input", C.c_double * 6), ("has_mean_shift_input", C.c_uint8),
                ("quality", C.c_uint8), ("quality_min_eig", C.c_double), ("basis_code", C.c_uint32),
                ("frame", C.c_uint32), ("origin_naif_id", C.c_int32), ("solves_a1", C.c_uint8),
                ("solves_a2", C.c_uint8), ("solves_a3", C.c_uint8), ("thrust_segments", C.c_int32),
                ("solved_width", C.c_int32), ("target_functional", C.c_uint8),
                ("quality_kappa_state", C.c_double)]


class TarselTaggedCovarianceSeries(C.Structure):
    _fields_ = [("rows", C.POINTER(TarselTaggedCovariance)), ("n_rows", C.c_uint64)]
class TarselImpactProbabilityRow(C.Structure):
    _fields_ = ([("method_tag", C.c_uint8), ("orbit_id", C.c_char_p), ("object_id", C.c_char_p),
                 ("body", C.c_char_p), ("body_naif_id", C.c_int32)] +
                [(name, C.c_double) for name in (
                    "epoch_mjd_tdb", "miss_distance_au", "miss_distance_km", "effective_radius_au",
                    "effective_radius_km", "sigma_distance_au", "sigma_distance_km", "ip_linear",
                    "relative_velocity_au_day", "ip_second_order", "nonlinearity", "ip_agm", "ip_mc")] +
                [("mc_n_samples", C.c_uint64), ("mc_n_impacts", C.c_uint64)] +
                [(name, C.c_double) for name in (
                    "impact_latitude_deg", "impact_longitude_deg", "impact_altitude_km", "mc_confidence_interval",
                    "mean_distance_second_order_au", "sigma_distance_second_order_au", "skewness")] +
                [("gradient", C.c_double * 6), ("distance_hessian", C.c_double * 36),
                 ("agm_components", C.c_uint64)])


class TarselBPlaneRow(C.Structure):
    _fields_ = ([("method_tag", C.c_uint8), ("body", C.c_char_p)] +
                [(name, C.c_double) for name in (
                    "epoch_mjd_tdb", "b_dot_t_km", "b_dot_r_km", "b_mag_km", "v_inf_km_s", "effective_radius_km",
                    "body_radius_km", "cov_tt_km2", "cov_tr_km2", "cov_rr_km2", "semi_major_3sig_km",
                    "semi_minor_3sig_km", "ellipse_angle_rad", "ip_linear")])


class TarselImpactProbabilityResult(C.Structure):
    _fields_ = [("rows", C.POINTER(TarselImpactProbabilityRow)), ("n_rows", C.c_uint64)]


class TarselBPlaneResult(C.Structure):
    _fields_ = [("rows", C.POINTER(TarselBPlaneRow)), ("n_rows", C.c_uint64)]


class TarselObservation(C.Structure):
    _fields_ = [("perm_id", C.c_char_p), ("prov_id", C.c_char_p), ("trk_sub", C.c_char_p),
                ("obs_id", C.c_char_p), ("obs_sub_id", C.c_char_p), ("trk_id", C.c_char_p),
                ("stn", C.c_char * 4), ("mode", C.c_char_p), ("prog", C.c_char_p), ("sys", C.c_char_p),
                ("ctr", C.c_double), ("pos1", C.c_double), ("pos2", C.c_double), ("pos3", C.c_double),
                ("obs_time", C.c_char_p), ("ra", C.c_double), ("dec", C.c_double), ("rms_ra", C.c_double),
                ("rms_dec", C.c_double), ("rms_corr", C.c_double), ("ast_cat", C.c_char_p),
                ("mag", C.c_double), ("rms_mag", C.c_double), ("band", C.c_char_p), ("phot_cat", C.c_char_p),
                ("phot_ap", C.c_double), ("log_snr", C.c_double), ("seeing", C.c_double), ("exp", C.c_double),
                ("rms_fit", C.c_double), ("n_stars", C.c_int32), ("notes", C.c_char_p),
                ("remarks", C.c_char_p)]


RADAR_KIND_DELAY = 0
RADAR_KIND_DOPPLER = 1


class TarselRadarObservation(C.Structure):
    _fields_ = [("perm_id", C.c_char_p), ("prov_id", C.c_char_p), ("trk_sub", C.c_char_p),
                ("trx", C.c_char * 4), ("rcv", C.c_char * 4), ("obs_time", C.c_char_p), ("kind", C.c_uint8),
                ("delay", C.c_double), ("rms_delay", C.c_double), ("doppler", C.c_double),
                ("rms_doppler", C.c_double), ("frq", C.c_double), ("com", C.c_int8), ("log_snr", C.c_double),
                ("remarks", C.c_char_p)]


class TarselFitSummaryRow(C.Structure):
    _fields_ = [("object_id", C.c_char_p), ("status", C.c_char_p), ("converged", C.c_uint8),
                ("iterations", C.c_int32), ("n_obs", C.c_uint64), ("n_selected", C.c_uint64),
                ("rms_ra_arcsec", C.c_double), ("rms_dec_arcsec", C.c_double), ("reduced_chi2", C.c_double),
                ("fit_acceptable", C.c_uint8), ("extrapolation_acceptable", C.c_uint8),
                ("selection_fraction_ok", C.c_uint8), ("selection_fraction", C.c_double),
                ("selection_fraction_threshold", C.c_double), ("selected_arc_coverage_ok", C.c_uint8),
                ("selected_arc_days", C.c_double), ("selected_arc_fraction", C.c_double),
                ("selected_arc_fraction_threshold", C.c_double), ("trailing_gap_ok", C.c_uint8),
                ("trailing_gap_days", C.c_double), ("trailing_gap_threshold_days", C.c_double),
                ("fractional_sigma_a_ok", C.c_uint8), ("fractional_sigma_a", C.c_double),
                ("fractional_sigma_a_threshold", C.c_double), ("solve_for_width", C.c_int32),
                ("error", C.c_char_p)]


class TarselResidualRow(C.Structure):
    _fields_ = ([("obs_id", C.c_char_p), ("object_id", C.c_char_p), ("obs_code", C.c_char * 4),
                 ("ast_cat", C.c_char_p)] +
                [(n, C.c_double) for n in ("epoch_mjd_tdb", "ra_residual_arcsec", "dec_residual_arcsec", "chi2")] +
                [("dof", C.c_int32), ("probability", C.c_double), ("selected", C.c_uint8)] +
                [(n, C.c_double) for n in ("residual_cov_ra", "residual_cov_dec", "residual_cov_corr")] +
                [("rejection_reason", C.c_int32)] +
                [(n, C.c_double) for n in (
                    "rejection_criterion", "rejection_threshold", "rejection_effective_threshold",
                    "rejection_information_loss", "cooks_distance", "leverage", "fractional_information",
                    "along_track_arcsec", "cross_track_arcsec", "along_track_error_arcsec",
                    "cross_track_error_arcsec", "track_position_angle_deg", "influence_information_loss",
                    "along_cross_covariance_arcsec2", "radar_residual", "radar_chi2", "radar_probability",
                    "radar_variance")] +
                [("radar_dof", C.c_int32), ("has_radar", C.c_uint8), ("radar_kind", C.c_uint8)])


SIZES = {TarselDataDirOptions: 8, TarselStringList: 16, TarselKernelRecord: 40,
         TarselBuiltSystemDescription: 56, TarselState: 512, TarselParamColumn: 16,
         TarselStateParamCross: 64, TarselParamPairCross: 40, TarselThrustArc: 104, TarselOrbit: 912,
         TarselOrbitBatch: 32, TarselBodyState: 64, TarselStateResult: 16, TarselUncertaintyMethod: 88,
         TarselEventsConfig: 40, TarselDiagnosticsConfig: 40, TarselPropagationConfig: 296,
         TarselEphemerisConfig: 320, TarselObserverState: 80, TarselObserverResult: 16, TarselEphemerisRow: 800,
         TarselEphemerisSensitivity: 80, TarselEphemerisResult: 48}
SIZES.update({TarselOrbitCovariance: 184, TarselPropagationRow: 2576, TarselEventRow: 304,
              TarselMixtureComponent: 352, TarselMixtureChain: 56, TarselPropagationResult: 64,
              TarselTaggedCovariance: 528, TarselTaggedCovarianceSeries: 16})
SIZES.update({TarselImpactProbabilityRow: 560, TarselBPlaneRow: 128, TarselImpactProbabilityResult: 16,
              TarselBPlaneResult: 16})
SIZES.update({TarselObservation: 264, TarselRadarObservation: 112})
SIZES.update({TarselFitSummaryRow: 184, TarselResidualRow: 272})
for _record, _size in SIZES.items():
    assert C.sizeof(_record) == _size, (_record.__name__, C.sizeof(_record), _size)

_P = C.c_void_p
_PROTOTYPES = {
    "tarsel_abi_version": (C.c_int32, []),
    "tarsel_last_error": (C.c_char_p, []),
    "tarsel_string_free": (None, [_P]),
    "tarsel_context_from_data_dir": (_P, [C.c_char_p]),
    "tarsel_context_from_data_dir_with": (_P, [C.c_char_p, C.POINTER(TarselDataDirOptions)]),
    "tarsel_context_new_minimal": (_P, [C.c_char_p, C.c_char_p]),
    "tarsel_context_with_spk": (C.c_int32, [_P, C.c_char_p]),
    "tarsel_context_free": (None, [_P]),
    "tarsel_default_data_dir": (_P, []),
    "tarsel_download_data": (C.c_int32, [C.c_char_p]),
    "tarsel_missing_data_files": (C.c_int32, [C.POINTER(TarselStringList)]),
    "tarsel_missing_data_files_free": (None, [C.POINTER(TarselStringList)]),
    "tarsel_builtsystem_new": (C.c_int32, [_P, C.c_uint32, C.c_uint32, C.POINTER(_P), C.c_double]),
    "tarsel_builtsystem_new_for_od": (C.c_int32, [_P, C.c_uint32, C.POINTER(_P)]),
    "tarsel_builtsystem_describe": (C.c_int32, [_P, C.POINTER(TarselBuiltSystemDescription)]),
    "tarsel_builtsystem_description_free": (None, [C.POINTER(TarselBuiltSystemDescription)]),
    "tarsel_builtsystem_free": (None, [_P]),
    "tarsel_get_states": (C.c_int32, [_P, C.c_int32, C.c_int32, c_double_p, C.c_size_t, C.c_int32,
                                      C.POINTER(TarselStateResult)]),
    "tarsel_state_result_free": (None, [C.POINTER(TarselStateResult)]),
    "tarsel_transform_coordinates": (C.c_int32, [_P, C.POINTER(TarselState), C.c_size_t, C.c_int32,
                                                 C.c_int32, C.c_int32, C.POINTER(TarselState)]),
    "tarsel_transform_coordinates_single": (C.c_int32, [_P, C.POINTER(TarselState), C.c_int32, C.c_int32,
                                                        C.c_int32, C.POINTER(TarselState)]),
    "tarsel_split_gaussian": (C.c_int32, [c_double_p, c_double_p, C.c_size_t, c_double_p, c_double_p,
                                          c_double_p]),
    "tarsel_eigenvector_max_6x6": (C.c_int32, [c_double_p, c_double_p, c_double_p]),
    "tarsel_get_observers": (C.c_int32, [_P, C.POINTER(C.c_char_p), C.c_size_t, c_double_p, C.c_size_t, C.c_int32,
                                         C.c_int32, C.POINTER(TarselObserverResult)]),
    "tarsel_observer_result_free": (None, [C.POINTER(TarselObserverResult)]),
    "tarsel_generate_ephemeris": (C.c_int32, [_P, C.POINTER(TarselOrbit), C.c_size_t,
                                              C.POINTER(TarselObserverState), C.c_size_t,
                                              C.POINTER(TarselEphemerisConfig), C.POINTER(TarselEphemerisResult)]),
    "tarsel_builtsystem_generate_ephemeris": (C.c_int32, [_P, _P, C.POINTER(TarselOrbit), C.c_size_t,
                                                          C.POINTER(TarselObserverState), C.c_size_t,
                                                          C.POINTER(TarselEphemerisConfig),
                                                          C.POINTER(TarselEphemerisResult)]),
    "tarsel_ephemeris_result_free": (None, [C.POINTER(TarselEphemerisResult)]),
}
_PROTOTYPES.update({
    "tarsel_compute_impact_probabilities": (C.c_int32, [_P, C.POINTER(TarselOrbit), C.c_size_t,
                                                        C.POINTER(TarselUncertaintyMethod), C.c_size_t,
                                                        C.POINTER(C.c_uint32), C.c_size_t, C.c_double,
                                                        C.POINTER(TarselImpactProbabilityResult)]),
    "tarsel_compute_impact_probabilities_result_free": (None, [C.POINTER(TarselImpactProbabilityResult)]),
    "tarsel_compute_b_planes": (C.c_int32, [_P, C.POINTER(TarselOrbit), C.c_size_t,
                                            C.POINTER(TarselUncertaintyMethod), C.c_size_t, C.POINTER(C.c_uint32),
                                            C.c_size_t, C.c_double, C.POINTER(TarselBPlaneResult)]),
    "tarsel_compute_b_planes_result_free": (None, [C.POINTER(TarselBPlaneResult)]),
})

_PROTOTYPES.update({
    "tarsel_propagate": (C.c_int32, [_P, C.POINTER(TarselOrbit), C.c_size_t, c_double_p, C.c_size_t,
                                     C.POINTER(TarselPropagationConfig), C.POINTER(TarselPropagationResult)]),
    "tarsel_builtsystem_propagate": (C.c_int32, [_P, _P, C.POINTER(TarselOrbit), C.c_size_t, c_double_p,
                                                 C.c_size_t, C.POINTER(TarselPropagationConfig),
                                                 C.POINTER(TarselPropagationResult)]),
    "tarsel_propagation_result_free": (None, [C.POINTER(TarselPropagationResult)]),
    "tarsel_orbit_covariance_free": (None, [C.POINTER(TarselOrbitCovariance)]),
    "tarsel_propagation_covariance_at_cartesian": (C.c_int32, [C.POINTER(TarselPropagationResult), C.c_size_t,
                                                               C.c_size_t, C.POINTER(TarselTaggedCovariance)]),
    "tarsel_propagation_covariance_series_cartesian": (
        C.c_int32, [C.POINTER(TarselPropagationResult), C.c_size_t,
                    C.POINTER(C.POINTER(TarselTaggedCovarianceSeries))]),
    "tarsel_tagged_covariance_series_free": (None, [C.POINTER(TarselTaggedCovarianceSeries)]),
    "tarsel_propagation_joint_at": (C.c_int32, [C.POINTER(TarselPropagationResult), C.c_size_t, C.c_size_t,
                                                C.POINTER(TarselOrbitCovariance)]),
})

_PROTOTYPES.update({
    "tarsel_orbits_read_csv": (C.c_int32, [C.c_char_p, C.POINTER(TarselOrbitBatch)]),
    "tarsel_orbits_write_csv": (C.c_int32, [C.c_char_p, C.POINTER(TarselOrbitBatch)]),
    "tarsel_orbits_read_json": (C.c_int32, [C.c_char_p, C.POINTER(TarselOrbitBatch)]),
    "tarsel_orbits_write_json": (C.c_int32, [C.c_char_p, C.POINTER(TarselOrbitBatch)]),
    "tarsel_orbits_read_parquet": (C.c_int32, [C.c_char_p, C.POINTER(TarselOrbitBatch)]),
    "tarsel_orbits_write_parquet": (C.c_int32, [C.c_char_p, C.POINTER(TarselOrbitBatch)]),
    "tarsel_orbits_batch_free": (None, [C.POINTER(TarselOrbitBatch)]),
})

_PROTOTYPES.update({
    "tarsel_observations_from_array": (C.c_int32, [C.POINTER(TarselObservation), C.c_size_t,
                                                   C.POINTER(C.POINTER(TarselObservation)),
                                                   C.POINTER(C.c_size_t)]),
    "tarsel_observations_free": (None, [C.POINTER(TarselObservation), C.c_size_t]),
    "tarsel_radar_observations_from_array": (C.c_int32, [C.POINTER(TarselRadarObservation), C.c_size_t,
                                                         C.POINTER(C.POINTER(TarselRadarObservation)),
                                                         C.POINTER(C.c_size_t)]),
    "tarsel_radar_observations_free": (None, [C.POINTER(TarselRadarObservation), C.c_size_t]),
    "tarsel_read_ades": (C.c_int32, [C.c_char_p, C.POINTER(C.POINTER(TarselObservation)), C.POINTER(C.c_size_t),
                                     C.POINTER(C.POINTER(TarselRadarObservation)), C.POINTER(C.c_size_t)]),
})

# The query exports take their arrays as plain pointers here.
_PROTOTYPES.update({
    "tarsel_iso_to_mjd": (C.c_int32, [C.c_char_p, C.c_int32, c_double_p]),
    "tarsel_query_horizons": (C.c_int32, [_P, C.c_size_t, C.c_char_p, _P, C.c_size_t, C.c_char_p, _P]),
    "tarsel_query_horizons_vectors": (C.c_int32, [C.c_char_p, C.c_char_p, _P, _P, C.c_double]),
    "tarsel_query_sbdb": (C.c_int32, [_P, C.c_size_t, C.c_char_p, _P]),
    "tarsel_query_observations": (C.c_int32, [_P, C.c_size_t, C.c_char_p, _P, _P]),
    "tarsel_query_radar": (C.c_int32, [_P, C.c_size_t, C.c_char_p, _P, _P]),
})

# The result-table writers: path, rows, count.
for _family, _record in (("ephemeris", TarselEphemerisRow), ("events", TarselEventRow),
                         ("fit_summary", TarselFitSummaryRow), ("residuals", TarselResidualRow)):
    for _format in ("csv", "json", "parquet"):
        _PROTOTYPES[f"tarsel_{_family}_write_{_format}"] = (C.c_int32, [C.c_char_p, C.POINTER(_record), C.c_size_t])


# ---- orbit determination ----

REJECTION_KIND_ADAPTIVE = 0
REJECTION_KIND_CMC2003 = 1


class TarselWeightingLayer(C.Structure):
    _fields_ = [("kind", C.c_int32), ("obs_code", C.c_char * 4), ("sigma_ra_arcsec", C.c_double),
                ("sigma_dec_arcsec", C.c_double), ("start_epoch_mjd_tdb", C.c_double),
                ("end_epoch_mjd_tdb", C.c_double), ("scale", C.c_double), ("max_gap_days", C.c_double)]


class _Weighting(C.Structure):
    _fields_ = [("enabled", C.c_uint8), ("preset", C.c_uint8), ("default_sigma_arcsec", C.c_double),
                ("sigma_policy", C.c_int32), ("additional_layers", C.POINTER(TarselWeightingLayer)),
                ("n_additional_layers", C.c_size_t)]


class _Debiasing(C.Structure):
    _fields_ = [("enabled", C.c_uint8), ("table_id", C.c_int32), ("resolution", C.c_int32),
                ("bias_dat_path", C.c_char_p)]


class _OriginPolicy(C.Structure):
    _fields_ = [("policy", C.c_int32), ("explicit_naif", C.c_int32)]


class _Iod(C.Structure):
    _fields_ = [("max_triplet_attempts", C.c_uint32), ("max_triplet_span_days", C.c_double),
                ("opposition_gap_days", C.c_double), ("max_iod_arc_days", C.c_double),
                ("curvature_snr_threshold", C.c_double), ("max_iod_fractional_sigma_a", C.c_double)]


class _OutputEpoch(C.Structure):
    _fields_ = [("mode", C.c_int32), ("mjd_tdb", C.c_double)]


class _AutoEscalation(C.Structure):
    _fields_ = [("reduced_chi2", C.c_double), ("at_ct_ratio", C.c_double), ("min_arc_days", C.c_double),
                ("min_n_obs", C.c_uint32)]


class _Acceptability(C.Structure):
    _fields_ = [("reduced_chi2", C.c_double), ("rms_arcsec", C.c_double), ("at_ct_ratio", C.c_double),
                ("min_arc_days", C.c_double), ("fractional_sigma_a", C.c_double)]


class _StationRadec(C.Structure):
    _fields_ = [("sigma_prior_arcsec", C.c_double), ("min_obs_per_station", C.c_uint64)]


class _Rejection(C.Structure):
    _fields_ = [("enabled", C.c_uint8), ("kind", C.c_uint8), ("chi2_base", C.c_double), ("lambda_", C.c_double),
                ("max_threshold", C.c_double), ("chi2_rej", C.c_double), ("chi2_rec", C.c_double),
                ("max_passes", C.c_uint32)]


class _SolveForFlags(C.Structure):
    _fields_ = [("marsden", C.c_uint8), ("dt", C.c_uint8), ("amrat", C.c_uint8),
                ("thrust_dispositions", C.c_uint8 * 3)]


class _Photometry(C.Structure):
    _fields_ = [("model", C.c_uint32), ("sigma_lightcurve", C.c_double), ("include_rejected", C.c_uint8),
                ("max_irls_iterations", C.c_uint32), ("huber_k", C.c_double)]


class TarselOdConfig(C.Structure):
    _fields_ = [("force_model", C.c_int32), ("epsilon", C.c_double), ("max_light_time_iterations", C.c_uint64),
                ("num_threads", C.c_uint64), ("frame", C.c_int32), ("weighting", _Weighting),
                ("debiasing", _Debiasing), ("n_excluded_perturbers", C.c_size_t),
                ("excluded_perturbers", C.POINTER(C.c_int32)), ("origin", _OriginPolicy), ("iod", _Iod),
                ("output_epoch", _OutputEpoch), ("max_iterations", C.c_uint32), ("convergence_tol", C.c_double),
                ("allow_arc_truncation", C.c_int8), ("coorbital_enabled", C.c_int8), ("solve_for", C.c_int32),
                ("auto_escalation", _AutoEscalation), ("acceptability", _Acceptability),
                ("fit_station_biases", C.c_uint8), ("station_radec", _StationRadec),
                ("use_span_grouping", C.c_uint8), ("rejection", _Rejection), ("auto_force_model", C.c_uint8),
                ("output_representation", C.c_int32), ("solve_for_flags", _SolveForFlags),
                ("allow_unbracketed_maneuvers", C.c_uint8), ("photometry_enabled", C.c_uint8),
                ("photometry", _Photometry)]


class TarselStationBias(C.Structure):
    _fields_ = [("obs_code", C.c_char_p), ("n_obs", C.c_uint64), ("ra_arcsec", C.c_double),
                ("sigma_ra_arcsec", C.c_double), ("dec_arcsec", C.c_double), ("sigma_dec_arcsec", C.c_double),
                ("has_timing", C.c_uint8), ("timing_sec", C.c_double), ("sigma_timing_sec", C.c_double),
                ("significance", C.c_double)]


class TarselPhotometryBand(C.Structure):
    _fields_ = [("band", C.c_char_p), ("band_n", C.c_uint64), ("band_offset_applied", C.c_double),
                ("band_mean_residual", C.c_double), ("band_rms", C.c_double)]


class TarselPhotometryGate(C.Structure):
    _fields_ = [("gate_model", C.c_int32), ("gate_passed", C.c_uint8), ("gate_reason", C.c_char_p)]


_STATISTICS = [("num_obs", C.c_uint64), ("num_selected", C.c_uint64), ("num_rejected", C.c_uint64),
               ("chi2", C.c_double), ("dof", C.c_uint64)] + [
    (name, C.c_double) for name in (
        "reduced_chi2", "rms_ra", "rms_dec", "rms_combined", "weighted_rms_ra", "weighted_rms_dec",
        "weighted_rms_combined", "mean_ra", "mean_dec", "std_ra", "std_dec", "rms_along_track", "rms_cross_track")]


def _doubles(*names):
    return [(n, C.c_double) for n in names]


class TarselOdResult(C.Structure):
    _fields_ = ([("orbit", TarselPropagationRow), ("residuals", C.POINTER(TarselResidualRow)),
                 ("n_residuals", C.c_size_t)] + _STATISTICS +
                [("iterations", C.c_int32), ("update_norm", C.c_double), ("converged", C.c_uint8),
                 ("covariance", C.c_double * 36), ("covariance_representation", C.c_int32),
                 ("has_covariance_9x9", C.c_uint8), ("covariance_9x9", C.c_double * 81),
                 ("has_non_grav_delta", C.c_uint8), ("non_grav_delta", C.c_double * 3),
                 ("orbit_has_non_grav", C.c_uint8)] +
                _doubles("orbit_a1", "orbit_a2", "orbit_a3", "orbit_ng_alpha", "orbit_ng_r0", "orbit_ng_m",
                         "orbit_ng_n", "orbit_ng_k") +
                [("orbit_has_non_grav_dt", C.c_uint8), ("orbit_non_grav_dt", C.c_double),
                 ("orbit_has_non_grav_cov", C.c_uint8), ("orbit_non_grav_cov", C.c_double * 9),
                 ("orbit_has_non_grav_dt_variance", C.c_uint8), ("orbit_non_grav_dt_variance", C.c_double),
                 ("rejection_passes", C.c_uint32), ("num_oppositions_fit", C.c_uint32),
                 ("force_model_used", C.c_uint32), ("solve_for_used", C.c_uint32),
                 ("fit_acceptable", C.c_uint8), ("extrapolation_acceptable", C.c_uint8),
                 ("converged_ok", C.c_uint8), ("reduced_chi2_ok", C.c_uint8)] +
                _doubles("reduced_chi2_value", "reduced_chi2_threshold") + [("rms_ok", C.c_uint8)] +
                _doubles("rms_value_arcsec", "rms_threshold_arcsec") + [("residual_isotropy_ok", C.c_uint8)] +
                _doubles("at_ct_ratio_value", "at_ct_ratio_threshold") +
                [("covariance_ok", C.c_uint8), ("arc_coverage_ok", C.c_uint8)] +
                _doubles("arc_days_value", "arc_days_threshold") + [("fractional_sigma_a_ok", C.c_uint8)] +
                _doubles("fractional_sigma_a_value", "fractional_sigma_a_threshold") +
                [("selection_fraction_ok", C.c_uint8)] +
                _doubles("selection_fraction_value", "selection_fraction_threshold") +
                [("selected_arc_coverage_ok", C.c_uint8)] +
                _doubles("selected_arc_days_value", "selected_arc_fraction_value",
                         "selected_arc_fraction_threshold") + [("trailing_gap_ok", C.c_uint8)] +
                _doubles("trailing_gap_days_value", "trailing_gap_threshold") +
                [("radar_fit_ok", C.c_uint8), ("station_biases", C.POINTER(TarselStationBias)),
                 ("n_station_biases", C.c_size_t), ("has_solved_covariance", C.c_uint8),
                 ("solved_covariance", C.c_double * 400), ("solved_width", C.c_uint32),
                 ("marsden_slot", C.c_int32), ("dt_slot", C.c_int32), ("amrat_slot", C.c_int32),
                 ("thrust_slots", (C.c_uint32 * 3) * 3), ("n_thrust_slots", C.c_uint32),
                 ("has_dt_delta", C.c_uint8), ("dt_delta", C.c_double), ("has_amrat_delta", C.c_uint8),
                 ("amrat_delta", C.c_double), ("n_thrust_delta", C.c_uint32),
                 ("thrust_delta_m_per_s", (C.c_double * 3) * 3), ("dv_frame", C.c_int32),
                 ("has_photometry", C.c_uint8)] + _doubles("h", "slope1", "slope2") +
                [("photometry_has_covariance", C.c_uint8), ("photometry_covariance", C.c_double * 9),
                 ("model_used", C.c_int32), ("photometry_reduced_chi2", C.c_double),
                 ("constraint_active", C.c_uint8)] +
                [(n, C.c_uint64) for n in ("n_mags_used", "n_mags_rejected_photometric", "n_obs_without_mags",
                                           "n_mags_from_astrometric_selected", "n_mags_from_astrometric_rejected")] +
                _doubles("alpha_min_deg", "alpha_max_deg", "alpha_span_deg") +
                [("bands", C.POINTER(TarselPhotometryBand)), ("n_bands", C.c_size_t),
                 ("gates", C.POINTER(TarselPhotometryGate)), ("n_gates", C.c_size_t),
                 ("n_mags_dropped_unconvertible", C.c_uint64), ("dropped_bands", C.POINTER(C.c_char_p)),
                 ("n_dropped_bands", C.c_size_t), ("orbit_has_srp", C.c_uint8), ("orbit_srp_amrat", C.c_double),
                 ("orbit_srp_cr", C.c_double), ("orbit_has_srp_amrat_variance", C.c_uint8),
                 ("orbit_srp_amrat_variance", C.c_double), ("trust_verdict", C.c_uint32),
                 ("trust_event_kind", C.c_uint32)] +
                _doubles("trust_event_epoch", "trust_distance_au", "trust_nonlinearity", "trust_threshold") +
                [("trust_body", C.c_char_p), ("trust_solved_width", C.c_uint32),
                 ("trust_second_order_recoverable", C.c_uint8), ("marsden_disposition", C.c_uint8),
                 ("dt_disposition", C.c_uint8), ("amrat_disposition", C.c_uint8),
                 ("thrust_dispositions", C.c_uint8 * 3), ("n_thrust_correction_covariances", C.c_uint32),
                 ("thrust_correction_covariances", (C.c_double * 9) * 3), ("warnings", C.POINTER(C.c_char_p)),
                 ("n_warnings", C.c_size_t), ("termination", C.c_uint32), ("accepted_steps", C.c_int32),
                 ("final_solve_iterations", C.c_int32), ("has_stall_delivery", C.c_int32),
                 ("underlying_stop", C.c_uint32)] +
                _doubles("gn_step_qnorm", "mu_final", "gn_qnorm", "convergence_tol", "optical_reduced_chi2"))


class TarselDetermineOutcome(C.Structure):
    _fields_ = [("object_id", C.c_char_p), ("delivered", C.c_uint8), ("result", TarselOdResult),
                ("error", C.c_char_p), ("status", C.c_int32)]


class TarselDetermineResults(C.Structure):
    _fields_ = [("outcomes", C.POINTER(TarselDetermineOutcome)), ("n_outcomes", C.c_size_t),
                ("unmatched_orbit_ids", C.POINTER(C.c_char_p)), ("n_unmatched_orbit_ids", C.c_size_t)]


class TarselEvaluateResult(C.Structure):
    _fields_ = [("residuals", C.POINTER(TarselResidualRow)), ("n_residuals", C.c_size_t)] + _STATISTICS


SIZES.update({TarselOdConfig: 424, TarselWeightingLayer: 56, TarselOdResult: 8192, TarselDetermineOutcome: 8224,
              TarselResidualRow: 272, TarselEvaluateResult: 160, TarselStationBias: 80, TarselPhotometryBand: 40,
              TarselPhotometryGate: 16, TarselDetermineResults: 32})
for _record, _size in SIZES.items():
    assert C.sizeof(_record) == _size, (_record.__name__, C.sizeof(_record), _size)

_PROTOTYPES.update({
    "tarsel_determine": (C.c_int32, [_P, C.POINTER(TarselObservation), C.c_size_t,
                                     C.POINTER(TarselRadarObservation), C.c_size_t, C.POINTER(TarselOrbit),
                                     C.c_size_t, C.POINTER(TarselOdConfig), C.POINTER(TarselDetermineResults)]),
    "tarsel_builtsystem_determine": (C.c_int32, [_P, _P, C.POINTER(TarselObservation), C.c_size_t,
                                                 C.POINTER(TarselRadarObservation), C.c_size_t,
                                                 C.POINTER(TarselOrbit), C.c_size_t, C.POINTER(TarselOdConfig),
                                                 C.POINTER(TarselDetermineResults)]),
    "tarsel_determine_results_free": (None, [C.POINTER(TarselDetermineResults)]),
    "tarsel_refine": (C.c_int32, [_P, C.POINTER(TarselOrbit), C.POINTER(TarselObservation), C.c_size_t,
                                  C.POINTER(TarselOdConfig), C.POINTER(TarselOdResult)]),
    "tarsel_builtsystem_refine": (C.c_int32, [_P, _P, C.POINTER(TarselOrbit), C.POINTER(TarselObservation),
                                              C.c_size_t, C.POINTER(TarselOdConfig), C.POINTER(TarselOdResult)]),
    "tarsel_evaluate": (C.c_int32, [_P, C.POINTER(TarselOrbit), C.POINTER(TarselObservation), C.c_size_t,
                                    C.POINTER(TarselOdConfig), C.POINTER(TarselEvaluateResult)]),
    "tarsel_builtsystem_evaluate": (C.c_int32, [_P, _P, C.POINTER(TarselOrbit), C.POINTER(TarselObservation),
                                                C.c_size_t, C.POINTER(TarselOdConfig),
                                                C.POINTER(TarselEvaluateResult)]),
    "tarsel_evaluate_result_free": (None, [C.POINTER(TarselEvaluateResult)]),
    "tarsel_od_result_free": (None, [C.POINTER(TarselOdResult)]),
})



class TarselPlannedObservation(C.Structure):
    _fields_ = [("epoch_mjd_tdb", C.c_double), ("kind", C.c_uint8), ("optical_code", C.c_char_p)] + \
               _doubles("optical_sigma_ra_arcsec", "optical_sigma_dec_arcsec") + \
               [("radar_transmit_station", C.c_uint8), ("radar_receive_station", C.c_uint8),
                ("radar_mode", C.c_uint8)] + \
               _doubles("radar_bandwidth_hz", "radar_freq_resolution_hz", "radar_snr", "radar_target_h_mag",
                        "radar_target_visual_albedo", "radar_target_radar_albedo", "radar_target_diameter_km",
                        "radar_target_spin_period_hours", "radar_integration_s")


class TarselPlanObservatory(C.Structure):
    _fields_ = [("obs_code", C.c_char_p)] + \
               _doubles("sigma_ra_arcsec", "sigma_dec_arcsec", "max_apparent_mag", "min_elongation_deg",
                        "min_elevation_deg") + \
               [("has_max_sun_altitude", C.c_uint8), ("max_sun_altitude_deg", C.c_double)]


class TarselPlanningConfig(C.Structure):
    _fields_ = [("force_model", C.c_int32), ("epsilon", C.c_double),
                ("observatories", C.POINTER(TarselPlanObservatory)), ("n_observatories", C.c_size_t),
                ("num_threads", C.c_int32)]


class TarselPlanCandidate(C.Structure):
    _fields_ = [("candidate_index", C.c_uint64), ("obs_code", C.c_char_p), ("kind", C.c_uint8),
                ("observable", C.c_uint8)] + \
               _doubles("along_track_sigma_arcsec", "cross_track_sigma_arcsec", "ra_sigma_arcsec",
                        "dec_sigma_arcsec", "position_angle_deg", "marginal_volume_reduction",
                        "marginal_position_improvement", "post_along_track_sigma_arcsec",
                        "post_cross_track_sigma_arcsec", "cumulative_position_sigma_km",
                        "cumulative_velocity_sigma_m_s", "cumulative_semi_major_km", "cumulative_semi_minor_km",
                        "cumulative_log_det") + \
               [("active_width", C.c_uint64), ("radar_snr", C.c_double), ("radar_range_km", C.c_double),
                ("radar_provenance", C.POINTER(C.c_char_p)), ("n_radar_provenance", C.c_size_t),
                ("radar_mode", C.c_int16)]


class TarselPlanEphemerisRow(C.Structure):
    _fields_ = _doubles("epoch_mjd_tdb", "ra_deg", "dec_deg")


class TarselPlanResult(C.Structure):
    _fields_ = [("orbit_id", C.c_char_p)] + \
               _doubles("prior_position_sigma_km", "prior_velocity_sigma_m_s", "prior_semi_major_km",
                        "prior_semi_minor_km", "prior_log_det", "posterior_position_sigma_km",
                        "posterior_velocity_sigma_m_s", "posterior_semi_major_km", "posterior_semi_minor_km",
                        "posterior_log_det") + \
               [("candidates", C.POINTER(TarselPlanCandidate)), ("n_candidates", C.c_size_t),
                ("active_width", C.c_uint64), ("ephemeris", C.POINTER(TarselPlanEphemerisRow)),
                ("n_ephemeris", C.c_size_t)]


SIZES.update({TarselPlannedObservation: 120, TarselPlanObservatory: 64, TarselPlanningConfig: 40,
              TarselPlanCandidate: 184, TarselPlanEphemerisRow: 24, TarselPlanResult: 128})
for _record, _size in SIZES.items():
    assert C.sizeof(_record) == _size, (_record.__name__, C.sizeof(_record), _size)

_PROTOTYPES.update({
    "tarsel_evaluate_plan": (C.c_int32, [_P, C.POINTER(TarselOrbit), C.c_char_p, C.POINTER(TarselPlannedObservation),
                                         C.c_size_t, C.POINTER(TarselPlanningConfig), C.POINTER(TarselPlanResult)]),
    "tarsel_plan_result_free": (None, [C.POINTER(TarselPlanResult)]),
})


class TarselSessionDiff(C.Structure):
    _fields_ = [("reduced_chi2_delta", C.c_double), ("iterations_delta", C.c_int64),
                ("n_observations_delta", C.c_int64), ("update_norm_current", C.c_double),
                ("update_norm_prior", C.c_double)]


assert C.sizeof(TarselSessionDiff) == 40

_PROTOTYPES.update({
    "tarsel_session_new": (_P, [C.POINTER(TarselObservation), C.c_size_t, C.POINTER(TarselOdConfig)]),
    "tarsel_session_free": (None, [_P]),
    "tarsel_session_n_observations": (C.c_size_t, [_P]),
    "tarsel_session_n_masked": (C.c_size_t, [_P]),
    "tarsel_session_n_active": (C.c_size_t, [_P]),
    "tarsel_session_history_len": (C.c_size_t, [_P]),
    "tarsel_session_is_masked": (C.c_int8, [_P, C.c_size_t]),
    "tarsel_session_mask": (C.c_int32, [_P, C.c_size_t]),
    "tarsel_session_unmask": (C.c_int32, [_P, C.c_size_t]),
    "tarsel_session_unmask_all": (C.c_int32, [_P]),
    "tarsel_session_refine": (C.c_int32, [_P, _P, C.POINTER(TarselOdResult)]),
    "tarsel_session_get_history": (C.c_int32, [_P, C.c_size_t, C.POINTER(TarselOdResult)]),
    "tarsel_session_diff": (C.c_int32, [_P, C.c_size_t, C.POINTER(TarselSessionDiff)]),
})

def load(path):
    """The library with every export above that it has declared; calling one
    it lacks raises AttributeError naming it."""
    lib = C.CDLL(str(path))
    for name, (restype, argtypes) in _PROTOTYPES.items():
        if not hasattr(lib, name):
            continue
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def last_error(lib):
    raw = lib.tarsel_last_error()
    return None if raw is None else raw.decode("utf-8")
