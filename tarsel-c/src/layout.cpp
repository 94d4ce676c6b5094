// The record layouts of interface version 1000. Callers in other languages
// stride arrays by these sizes and read fields at these offsets, so a change
// here is an interface break, not a refactoring.
#include <cstddef>

#include "tarsel.h"

// Pins the size and field offsets of the C interface's records at compile time; the checks
// generate no code, and a mismatch stops the build. A sizeof check guards the stride of an array,
// while the macro guards the position of one field, which a swap of two equally large fields would
// move without changing the size. The macro's message is the stringized name, such as
// TarselState.origin. Records embedded in others show up as differences between offsets, so
// growing an inner one also breaks the checks of its holders. The numbers need 8-byte pointers and
// 8-byte doubles.
#define TARSEL_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

// Four string pointers, 4 x 8 = 32 bytes, so a target with 4-byte pointers already fails here.
static_assert(sizeof(TarselVersions) == 32);
static_assert(sizeof(TarselDataDirOptions) == 8);
TARSEL_AT(TarselDataDirOptions, tier, 4);
// A pointer and a count, 8 + 8 bytes, as filled by tarsel_missing_data_files.
static_assert(sizeof(TarselStringList) == 16);

static_assert(sizeof(TarselKernelRecord) == 40);
TARSEL_AT(TarselKernelRecord, provenance, 4);
TARSEL_AT(TarselKernelRecord, path, 8);
TARSEL_AT(TarselKernelRecord, sha256, 16);
TARSEL_AT(TarselKernelRecord, bytes, 24);
TARSEL_AT(TarselKernelRecord, name, 32);

static_assert(sizeof(TarselBuiltSystemDescription) == 56);
TARSEL_AT(TarselBuiltSystemDescription, frame, 4);
TARSEL_AT(TarselBuiltSystemDescription, encounter_timescale_divisor, 8);
// The flags take consecutive bytes 16, 17 and 18, and the next listed field starts at 24, the next
// multiple of 8. A one-byte field added in that gap would not show in the total size.
TARSEL_AT(TarselBuiltSystemDescription, relativistic, 16);
TARSEL_AT(TarselBuiltSystemDescription, asteroids, 17);
TARSEL_AT(TarselBuiltSystemDescription, has_bpc, 18);
TARSEL_AT(TarselBuiltSystemDescription, perturber_origins, 24);
TARSEL_AT(TarselBuiltSystemDescription, n_perturber_origins, 32);
TARSEL_AT(TarselBuiltSystemDescription, kernels, 40);
TARSEL_AT(TarselBuiltSystemDescription, n_kernels, 48);

// The offsets encode the array lengths: elements spans 56 - 8 = 48 bytes, six doubles, and
// covariance spans 344 - 56 = 288 bytes, a full 6x6 matrix of doubles rather than a packed
// triangle.
static_assert(sizeof(TarselState) == 512);
TARSEL_AT(TarselState, elements, 8);
TARSEL_AT(TarselState, covariance, 56);
TARSEL_AT(TarselState, has_covariance, 344);
TARSEL_AT(TarselState, representation, 348);
TARSEL_AT(TarselState, frame, 352);
TARSEL_AT(TarselState, origin, 356);
TARSEL_AT(TarselState, has_non_grav_cross, 360);
// The last 512 - 368 = 144 bytes hold 18 doubles, six state rows by three parameters. The flag
// before it sits at 360, and the doubles need the next multiple of 8.
TARSEL_AT(TarselState, non_grav_cross, 368);

static_assert(sizeof(TarselParamColumn) == 16);
TARSEL_AT(TarselParamColumn, index, 4);
TARSEL_AT(TarselParamColumn, segment, 8);
TARSEL_AT(TarselParamColumn, component, 12);
// A 16-byte head, the size of one TarselParamColumn, followed by 64 - 16 = 48 bytes of values, one
// double for each of the six state components.
static_assert(sizeof(TarselStateParamCross) == 64);
TARSEL_AT(TarselStateParamCross, values, 16);
static_assert(sizeof(TarselParamPairCross) == 40);
// b starts at 16 and value at 32, so two 16-byte columns come before the one double that ends the
// record at 40.
TARSEL_AT(TarselParamPairCross, b, 16);
TARSEL_AT(TarselParamPairCross, value, 32);

static_assert(sizeof(TarselThrustArc) == 104);
TARSEL_AT(TarselThrustArc, isp_s, 32);
TARSEL_AT(TarselThrustArc, steering_law, 40);
TARSEL_AT(TarselThrustArc, alpha_rad, 48);
TARSEL_AT(TarselThrustArc, beta_rad, 56);
// 88 - 64 = 24 bytes, three doubles stored inline, so a thrust arc carries its direction without a
// separate allocation.
TARSEL_AT(TarselThrustArc, direction, 64);
TARSEL_AT(TarselThrustArc, sharpness, 88);
TARSEL_AT(TarselThrustArc, central_body, 96);

static_assert(sizeof(TarselOrbit) == 912);
// 512 equals sizeof(TarselState): the state is embedded at the start of the orbit. Growing the
// state would shift this field and those after it.
TARSEL_AT(TarselOrbit, orbit_id, 512);
TARSEL_AT(TarselOrbit, object_id, 520);
TARSEL_AT(TarselOrbit, a1, 528);
TARSEL_AT(TarselOrbit, a2, 536);
TARSEL_AT(TarselOrbit, a3, 544);
TARSEL_AT(TarselOrbit, ng_alpha, 552);
TARSEL_AT(TarselOrbit, ng_r0, 560);
TARSEL_AT(TarselOrbit, ng_m, 568);
TARSEL_AT(TarselOrbit, ng_n, 576);
TARSEL_AT(TarselOrbit, ng_k, 584);
TARSEL_AT(TarselOrbit, non_grav_dt, 592);
TARSEL_AT(TarselOrbit, non_grav_dt_variance, 600);
TARSEL_AT(TarselOrbit, has_non_grav_cov, 608);
// 688 - 616 = 72 bytes, a full 3x3 matrix of doubles. phot_covariance at the end has the same
// extent, 912 - 840 = 72.
TARSEL_AT(TarselOrbit, non_grav_cov, 616);
TARSEL_AT(TarselOrbit, phot_system, 688);
TARSEL_AT(TarselOrbit, phot_h, 696);
TARSEL_AT(TarselOrbit, phot_slope1, 704);
TARSEL_AT(TarselOrbit, phot_slope2, 712);
// From here variable-length data is kept outside the record as a pointer and a count 8 bytes
// apart, for example 720 and 728, so the orbit's own size stays fixed however many arcs it has.
TARSEL_AT(TarselOrbit, thrust_arcs, 720);
TARSEL_AT(TarselOrbit, n_thrust_arcs, 728);
TARSEL_AT(TarselOrbit, dv_corrections, 736);
TARSEL_AT(TarselOrbit, n_dv_corrections, 744);
TARSEL_AT(TarselOrbit, correction_covariances, 752);
TARSEL_AT(TarselOrbit, n_correction_covariances, 760);
TARSEL_AT(TarselOrbit, has_srp, 768);
TARSEL_AT(TarselOrbit, srp_amrat, 776);
TARSEL_AT(TarselOrbit, srp_cr, 784);
TARSEL_AT(TarselOrbit, srp_amrat_variance, 792);
TARSEL_AT(TarselOrbit, state_param_cross, 800);
TARSEL_AT(TarselOrbit, n_state_param_cross, 808);
TARSEL_AT(TarselOrbit, param_pair_cross, 816);
TARSEL_AT(TarselOrbit, n_param_pair_cross, 824);
TARSEL_AT(TarselOrbit, has_phot_covariance, 832);
TARSEL_AT(TarselOrbit, phot_covariance, 840);

static_assert(sizeof(TarselOrbitBatch) == 32);
TARSEL_AT(TarselOrbitBatch, orbit_ids, 8);
TARSEL_AT(TarselOrbitBatch, object_ids, 16);
TARSEL_AT(TarselOrbitBatch, count, 24);

static_assert(sizeof(TarselBodyState) == 64);
// 56 - 8 = 48 bytes, six doubles; two 4-byte codes at 56 and 60 then complete the 64 bytes.
TARSEL_AT(TarselBodyState, state, 8);
TARSEL_AT(TarselBodyState, frame, 56);
TARSEL_AT(TarselBodyState, origin_naif_id, 60);
static_assert(sizeof(TarselStateResult) == 16);

static_assert(sizeof(TarselUncertaintyMethod) == 88);
TARSEL_AT(TarselUncertaintyMethod, sigma_n_sigma, 8);
TARSEL_AT(TarselUncertaintyMethod, has_mc_seed, 32);
TARSEL_AT(TarselUncertaintyMethod, mc_seed, 40);
TARSEL_AT(TarselUncertaintyMethod, auto_gmm_components_per_split, 80);
static_assert(sizeof(TarselEventsConfig) == 40);
TARSEL_AT(TarselEventsConfig, n_body_filter_naif, 8);
TARSEL_AT(TarselEventsConfig, dense_output, 24);
TARSEL_AT(TarselEventsConfig, dense_output_cadence_days, 32);
static_assert(sizeof(TarselDiagnosticsConfig) == 40);
TARSEL_AT(TarselDiagnosticsConfig, sample_stride, 8);
TARSEL_AT(TarselDiagnosticsConfig, nonlinearity_threshold, 32);
static_assert(sizeof(TarselPropagationConfig) == 296);
// The nested configurations can be checked by addition: 24 + 88 for the uncertainty method gives
// 112, 120 + 40 for events gives 160, and 160 + 40 for diagnostics gives 200. A change to one of
// those sizes has to be carried through here.
TARSEL_AT(TarselPropagationConfig, uncertainty_method, 24);
TARSEL_AT(TarselPropagationConfig, compute_stm, 112);
TARSEL_AT(TarselPropagationConfig, frame, 116);
TARSEL_AT(TarselPropagationConfig, events, 120);
TARSEL_AT(TarselPropagationConfig, diagnostics, 160);
TARSEL_AT(TarselPropagationConfig, num_threads, 200);
TARSEL_AT(TarselPropagationConfig, integrator, 208);
TARSEL_AT(TarselPropagationConfig, epsilon, 216);
TARSEL_AT(TarselPropagationConfig, cache_integrator_steps, 264);
TARSEL_AT(TarselPropagationConfig, origin_switching, 272);
TARSEL_AT(TarselPropagationConfig, origin_switching_hysteresis, 280);
TARSEL_AT(TarselPropagationConfig, ephemeris_overlap_policy, 288);
static_assert(sizeof(TarselEphemerisConfig) == 320);
// 296 equals sizeof(TarselPropagationConfig), which is embedded first; the ephemeris settings
// follow it, so a larger propagation configuration moves them all.
TARSEL_AT(TarselEphemerisConfig, max_light_time_iterations, 296);
TARSEL_AT(TarselEphemerisConfig, light_time_tolerance_days, 304);
TARSEL_AT(TarselEphemerisConfig, compute_diagnostics, 312);

static_assert(sizeof(TarselObserverState) == 80);
TARSEL_AT(TarselObserverState, epoch_mjd_tdb, 8);
TARSEL_AT(TarselObserverState, state, 16);
TARSEL_AT(TarselObserverState, observing_night, 64);
TARSEL_AT(TarselObserverState, frame, 68);
TARSEL_AT(TarselObserverState, origin_naif_id, 72);
static_assert(sizeof(TarselObserverResult) == 16);

static_assert(sizeof(TarselEphemerisRow) == 800);
TARSEL_AT(TarselEphemerisRow, obs_code, 160);
TARSEL_AT(TarselEphemerisRow, has_covariance, 164);
TARSEL_AT(TarselEphemerisRow, covariance, 168);
TARSEL_AT(TarselEphemerisRow, aberrated_state, 456);
TARSEL_AT(TarselEphemerisRow, has_aberrated_covariance, 504);
// 512 + 288 = 800, so this second 6x6 matrix ends exactly at the row's end. The first one, at 168,
// ends at 456, where aberrated_state begins.
TARSEL_AT(TarselEphemerisRow, aberrated_covariance, 512);
static_assert(sizeof(TarselEphemerisSensitivity) == 80);
TARSEL_AT(TarselEphemerisSensitivity, obs_code, 16);
TARSEL_AT(TarselEphemerisSensitivity, epoch_mjd_tdb, 24);
TARSEL_AT(TarselEphemerisSensitivity, n_params, 32);
TARSEL_AT(TarselEphemerisSensitivity, jacobian, 40);
TARSEL_AT(TarselEphemerisSensitivity, frame, 72);
TARSEL_AT(TarselEphemerisSensitivity, origin, 76);
static_assert(sizeof(TarselEphemerisResult) == 48);

static_assert(sizeof(TarselOrbitCovariance) == 184);
// 152 - 8 = 144 bytes, the same 18 doubles as non_grav_cross in TarselState.
TARSEL_AT(TarselOrbitCovariance, non_grav_cross, 8);
TARSEL_AT(TarselOrbitCovariance, state_param_cross, 152);
TARSEL_AT(TarselOrbitCovariance, n_param_pair_cross, 176);
static_assert(sizeof(TarselPropagationRow) == 2576);
TARSEL_AT(TarselPropagationRow, origin_naif_id, 56);
TARSEL_AT(TarselPropagationRow, covariance, 64);
TARSEL_AT(TarselPropagationRow, stm, 360);
// 2384 - 656 = 1728 bytes, which is 216 doubles or 6 x 6 x 6. This one array makes up about two
// thirds of the row.
TARSEL_AT(TarselPropagationRow, stt, 656);
TARSEL_AT(TarselPropagationRow, has_stt, 2384);
TARSEL_AT(TarselPropagationRow, resolved_kind, 2385);
// The embedded TarselOrbitCovariance closes the row: 2392 + 184 = 2576. The two one-byte fields
// before it, at 2384 and 2385, are followed by padding up to a multiple of 8.
TARSEL_AT(TarselPropagationRow, joint, 2392);
static_assert(sizeof(TarselEventRow) == 304);
TARSEL_AT(TarselEventRow, body_naif_id, 32);
TARSEL_AT(TarselEventRow, previous_kind, 72);
TARSEL_AT(TarselEventRow, n_periapses, 144);
TARSEL_AT(TarselEventRow, ip_mc, 296);
static_assert(sizeof(TarselMixtureComponent) == 352);
TARSEL_AT(TarselMixtureComponent, frame, 344);
static_assert(sizeof(TarselMixtureChain) == 56);
static_assert(sizeof(TarselPropagationResult) == 64);
TARSEL_AT(TarselPropagationResult, handle, 56);
static_assert(sizeof(TarselTaggedCovariance) == 528);
TARSEL_AT(TarselTaggedCovariance, kind, 344);
// An odd offset is possible because this field needs no alignment beyond one byte; widening it
// would move it and probably its successors.
TARSEL_AT(TarselTaggedCovariance, quality, 473);
TARSEL_AT(TarselTaggedCovariance, basis_code, 488);
TARSEL_AT(TarselTaggedCovariance, solved_width, 508);
TARSEL_AT(TarselTaggedCovariance, quality_kappa_state, 520);
static_assert(sizeof(TarselTaggedCovarianceSeries) == 16);
static_assert(sizeof(TarselImpactProbabilityRow) == 560);
TARSEL_AT(TarselImpactProbabilityRow, orbit_id, 8);
TARSEL_AT(TarselImpactProbabilityRow, body_naif_id, 32);
TARSEL_AT(TarselImpactProbabilityRow, epoch_mjd_tdb, 40);
TARSEL_AT(TarselImpactProbabilityRow, mc_n_samples, 144);
TARSEL_AT(TarselImpactProbabilityRow, gradient, 216);
// 552 - 264 = 288 bytes, again 6x6 doubles, after a gradient of 264 - 216 = 48 bytes, or six
// doubles.
TARSEL_AT(TarselImpactProbabilityRow, distance_hessian, 264);
TARSEL_AT(TarselImpactProbabilityRow, agm_components, 552);
static_assert(sizeof(TarselBPlaneRow) == 128);
TARSEL_AT(TarselBPlaneRow, body, 8);
TARSEL_AT(TarselBPlaneRow, epoch_mjd_tdb, 16);
TARSEL_AT(TarselBPlaneRow, cov_tt_km2, 72);
TARSEL_AT(TarselBPlaneRow, ip_linear, 120);
static_assert(sizeof(TarselImpactProbabilityResult) == 16);
static_assert(sizeof(TarselBPlaneResult) == 16);
