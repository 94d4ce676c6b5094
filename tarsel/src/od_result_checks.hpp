// Checks shared by the tests of the determination results: an owned result
// against the engine record it came from, field by field and bit for bit,
// and the engine context those tests fit real observations on.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tarsel.h"
#include "tarsel/od_result.hpp"
#include "tarsel/src/fixture_context.hpp"
#include "testsupport/test_data.hpp"

namespace tarsel::testing {

// Field by field against the record, doubles by their bit patterns: the
// conversion copies, so nothing may differ.
inline void expect_same_double(double a, double b, const char* what) { EXPECT_EQ(bits(a), bits(b)) << what; }
inline void expect_same_block(const double* a, const double* b, std::size_t n, const char* what) {
  for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(bits(a[k]), bits(b[k])) << what << "[" << k << "]";
}

// Takes one converted row and the engine row at the same index; i serves the failure trace alone.
// expect_same calls this after asserting that both lists have the same length.
inline void expect_same_row(const ResidualRow& o, const TarselResidualRow& c, std::size_t i) {
  SCOPED_TRACE("residual " + std::to_string(i));
  // A null engine id is expected as an empty string: obs_id has no absent state, unlike the object
  // id below.
  EXPECT_EQ(o.obs_id, c.obs_id == nullptr ? "" : c.obs_id);
  // Null and empty text both count as absent, so an engine object_id that points at a lone NUL
  // must leave the optional unset.
  EXPECT_EQ(o.object_id.has_value(), c.object_id != nullptr && c.object_id[0] != '\0');
  if (o.object_id) {
    EXPECT_EQ(*o.object_id, c.object_id);
  }
  // The engine's code field is four bytes and need not end in NUL, so the length search is capped
  // at 4. The bytes F51 and NUL give three characters, I41X gives four.
  EXPECT_EQ(o.obs_code, std::string(c.obs_code, ::strnlen(c.obs_code, 4)));
  EXPECT_EQ(o.ast_cat.has_value(), c.ast_cat != nullptr && c.ast_cat[0] != '\0');
  if (o.ast_cat) {
    EXPECT_EQ(*o.ast_cat, c.ast_cat);
  }
  // The position in this table is the number printed on failure: field 0 is the epoch, field 12 is
  // cooks_distance. Inserting a pair in the middle shifts the numbers after it.
  const double pairs[][2] = {{o.obs_epoch, c.epoch_mjd_tdb},
                             {o.ra_residual, c.ra_residual_arcsec},
                             {o.dec_residual, c.dec_residual_arcsec},
                             {o.chi2, c.chi2},
                             {o.probability, c.probability},
                             {o.residual_cov_ra, c.residual_cov_ra},
                             {o.residual_cov_dec, c.residual_cov_dec},
                             {o.residual_cov_corr, c.residual_cov_corr},
                             {o.rejection_criterion, c.rejection_criterion},
                             {o.rejection_threshold, c.rejection_threshold},
                             {o.rejection_effective_threshold, c.rejection_effective_threshold},
                             {o.rejection_information_loss, c.rejection_information_loss},
                             {o.cooks_distance, c.cooks_distance},
                             {o.leverage, c.leverage},
                             {o.fractional_information, c.fractional_information},
                             {o.along_track, c.along_track_arcsec},
                             {o.cross_track, c.cross_track_arcsec},
                             {o.along_track_error, c.along_track_error_arcsec},
                             {o.cross_track_error, c.cross_track_error_arcsec},
                             {o.track_position_angle, c.track_position_angle_deg},
                             {o.influence_information_loss, c.influence_information_loss},
                             {o.along_cross_covariance, c.along_cross_covariance_arcsec2}};
  for (std::size_t k = 0; k < std::size(pairs); ++k) EXPECT_EQ(bits(pairs[k][0]), bits(pairs[k][1])) << "field " << k;
  EXPECT_EQ(o.dof, c.dof);
  EXPECT_EQ(o.selected, c.selected != 0);
  // The engine writes only its own codes here.
  EXPECT_EQ(static_cast<std::int32_t>(o.rejection_reason), c.rejection_reason);
  // Presence alone is compared here; the contents of the radar block are covered by
  // ResidualRowListFromC.
  EXPECT_EQ(o.radar.has_value(), c.has_radar != 0);
}

// The fit statistics a fit result and an evaluation both carry under the
// same field names.
template <class Record>
void expect_same_summary(const FitSummary& f, const Record& c) {
  // Record is deduced from the argument and needs just the member names used below, so one body
  // serves unrelated record types.
  EXPECT_EQ(f.num_obs, c.num_obs);
  EXPECT_EQ(f.num_selected, c.num_selected);
  EXPECT_EQ(f.num_rejected, c.num_rejected);
  EXPECT_EQ(f.dof, c.dof);
  // Numbered like the residual table: a failure on field 4 is rms_combined, on field 13
  // rms_cross_track.
  const double pairs[][2] = {{f.chi2, c.chi2},
                             {f.reduced_chi2, c.reduced_chi2},
                             {f.rms_ra, c.rms_ra},
                             {f.rms_dec, c.rms_dec},
                             {f.rms_combined, c.rms_combined},
                             {f.weighted_rms_ra, c.weighted_rms_ra},
                             {f.weighted_rms_dec, c.weighted_rms_dec},
                             {f.weighted_rms_combined, c.weighted_rms_combined},
                             {f.mean_ra, c.mean_ra},
                             {f.mean_dec, c.mean_dec},
                             {f.std_ra, c.std_ra},
                             {f.std_dec, c.std_dec},
                             {f.rms_along_track, c.rms_along_track},
                             {f.rms_cross_track, c.rms_cross_track}};
  for (std::size_t k = 0; k < std::size(pairs); ++k) EXPECT_EQ(bits(pairs[k][0]), bits(pairs[k][1])) << "field " << k;
}

// Compares a whole result with its record. Presence is asserted before an optional is opened, and
// lengths before a list is indexed. A failed ASSERT leaves this function but not the test that
// called it, so the checks after it are skipped while the caller carries on.
inline void expect_same(const OdResult& o, const TarselOdResult& c) {
  const StateRecord& s = o.orbit.state;
  expect_same_double(s.epoch.mjd, c.orbit.epoch_mjd_tdb, "epoch");
  EXPECT_EQ(s.epoch.scale, TimeScale::Tdb);
  expect_same_block(s.elements.data(), c.orbit.state, 6, "state");
  EXPECT_EQ(s.origin.naif_id(), c.orbit.origin_naif_id);
  EXPECT_EQ(static_cast<std::int32_t>(s.frame.value), c.orbit.frame);
  // This expects the state covariance whenever the engine flags one, which holds for Cartesian
  // output. A record with a Keplerian covariance converts without a state covariance and would
  // stop here.
  ASSERT_EQ(s.covariance.has_value(), c.orbit.has_covariance != 0);
  if (s.covariance) expect_same_block(s.covariance->data(), c.orbit.covariance, 36, "orbit covariance");
  ASSERT_EQ(s.non_grav_cross.has_value(), c.orbit.joint.has_non_grav_cross != 0);
  if (s.non_grav_cross) expect_same_block(s.non_grav_cross->data(), c.orbit.joint.non_grav_cross, 18, "cross");
  // Either list alone is enough: one state-parameter column and no pairs gives a sum of 1, and the
  // wide cross must exist.
  EXPECT_EQ(o.orbit.wide_cross.has_value(), c.orbit.joint.n_state_param_cross + c.orbit.joint.n_param_pair_cross > 0);
  EXPECT_EQ(o.orbit.srp.has_value(), c.orbit_has_srp != 0);
  // The coefficients are compared only under the engine's flag; without it the record's values
  // carry no promise about the converted ones.
  if (c.orbit_has_non_grav != 0) {
    expect_same_double(o.orbit.non_grav.a1, c.orbit_a1, "a1");
    expect_same_double(o.orbit.non_grav.a2, c.orbit_a2, "a2");
    expect_same_double(o.orbit.non_grav.a3, c.orbit_a3, "a3");
  }
  expect_same_block(o.covariance.data(), c.covariance, 36, "covariance");
  // The equality suits the codes the enum keeps as they are. Unknown codes such as 7 and -2 both
  // become Spherical, so they cannot both pass here.
  EXPECT_EQ(static_cast<std::int32_t>(o.covariance_representation.value), c.covariance_representation);
  ASSERT_EQ(o.covariance_9x9.has_value(), c.has_covariance_9x9 != 0);
  if (o.covariance_9x9) expect_same_block(o.covariance_9x9->data(), c.covariance_9x9, 81, "9x9");
  ASSERT_EQ(o.non_grav_delta.has_value(), c.has_non_grav_delta != 0);
  if (o.non_grav_delta) expect_same_block(o.non_grav_delta->data(), c.non_grav_delta, 3, "non_grav_delta");
  EXPECT_EQ(o.iterations, c.iterations);
  expect_same_double(o.update_norm, c.update_norm, "update_norm");
  EXPECT_EQ(o.converged, c.converged != 0);
  // Engine code 0 means no stop reason. The enum sits one below the engine's codes, so code 1,
  // GradientTolerance, is enum value 0 and the check adds 1 back.
  EXPECT_EQ(o.termination.has_value(), c.termination != 0);
  if (o.termination) {
    EXPECT_EQ(static_cast<std::uint32_t>(*o.termination) + 1, c.termination);
  }
  EXPECT_EQ(o.accepted_steps, c.accepted_steps);
  // The absent value is turned back into the engine's own marker, -1 here and NaN in the two
  // checks below, so present and absent cases go through one comparison.
  EXPECT_EQ(o.final_solve_iterations.value_or(-1), c.final_solve_iterations);
  expect_same_double(o.gn_step_qnorm.value_or(std::numeric_limits<double>::quiet_NaN()), c.gn_step_qnorm, "qnorm");
  expect_same_double(o.mu_final.value_or(std::numeric_limits<double>::quiet_NaN()), c.mu_final, "mu_final");
  // The flag must be exactly 1. Values such as 2 or -1 mean no stall delivery, unlike the other
  // flags, where any nonzero value counts.
  EXPECT_EQ(o.stall_delivery.has_value(), c.has_stall_delivery == 1);
  EXPECT_EQ(o.rejection_passes, c.rejection_passes);
  EXPECT_EQ(o.num_oppositions_fit, c.num_oppositions_fit);
  EXPECT_EQ(static_cast<std::uint32_t>(o.force_model_used), c.force_model_used);
  // Compares the variant's alternative number with the engine code, so the order of the
  // alternatives matters: state only 0, state and non-grav 1, auto 2, explicit flags 3.
  EXPECT_EQ(o.solve_for_used.index(), c.solve_for_used);
  EXPECT_EQ(o.dispositions.marsden, static_cast<Disposition>(c.marsden_disposition));
  EXPECT_EQ(o.dispositions.dt, static_cast<Disposition>(c.dt_disposition));
  EXPECT_EQ(o.dispositions.amrat, static_cast<Disposition>(c.amrat_disposition));
  // The number of segments comes from the covariance count; n_thrust_delta plays no part in the
  // conversion.
  EXPECT_EQ(o.thrust_delta_m_per_s.size(), c.n_thrust_correction_covariances);
  EXPECT_EQ(o.dt_delta.has_value(), c.has_dt_delta != 0);
  EXPECT_EQ(o.amrat_delta.has_value(), c.has_amrat_delta != 0);
  ASSERT_EQ(o.solved_covariance.has_value(), c.has_solved_covariance != 0);
  if (o.solved_covariance) {
    const SolveForLayout& l = *o.solved_covariance;
    // The width must agree first, because it sets both the number of rows and the row length read
    // below.
    ASSERT_EQ(l.width, c.solved_width);
    for (std::size_t i = 0; i < l.width; ++i) {
      // The engine's rows are 20 wide whatever the width, while the owned matrix is packed. At
      // width 7, row 2 starts at 14 in the packed block and at 40 in the engine's.
      expect_same_block(l.matrix.data() + i * l.width, c.solved_covariance + 20 * i, l.width, "layout");
    }
    // The engine marks a missing slot with -1, because 0 is a valid position.
    EXPECT_EQ(l.marsden_slot ? static_cast<std::int32_t>(*l.marsden_slot) : -1, c.marsden_slot);
    EXPECT_EQ(l.dt_slot ? static_cast<std::int32_t>(*l.dt_slot) : -1, c.dt_slot);
    EXPECT_EQ(l.amrat_slot ? static_cast<std::int32_t>(*l.amrat_slot) : -1, c.amrat_slot);
    EXPECT_EQ(l.thrust_slots.size(), c.n_thrust_slots);
  }
  // The conversion drops null warnings, so equal counts also require that the engine's list holds
  // none.
  ASSERT_EQ(o.warnings.size(), c.n_warnings);
  for (std::size_t i = 0; i < o.warnings.size(); ++i) EXPECT_EQ(o.warnings[i], c.warnings[i]);
  EXPECT_EQ(o.photometry.has_value(), c.has_photometry != 0);
  // Verdicts 1 to 3 are the known ones; 0 and anything above 3 leave the trust absent.
  EXPECT_EQ(o.covariance_trust.has_value(), c.trust_verdict >= 1 && c.trust_verdict <= 3);

  expect_same_summary(o.summary, c);

  const Acceptability& a = o.acceptability;
  // Failures print the bare index: 4 is at_ct_ratio_value, 16 trailing_gap_threshold. The flags
  // loop below numbers from 0 as well; the expression in the message tells the two apart.
  const double values[][2] = {{a.reduced_chi2_value, c.reduced_chi2_value},
                              {a.reduced_chi2_threshold, c.reduced_chi2_threshold},
                              {a.rms_value_arcsec, c.rms_value_arcsec},
                              {a.rms_threshold_arcsec, c.rms_threshold_arcsec},
                              {a.at_ct_ratio_value, c.at_ct_ratio_value},
                              {a.at_ct_ratio_threshold, c.at_ct_ratio_threshold},
                              {a.arc_days_value, c.arc_days_value},
                              {a.arc_days_threshold, c.arc_days_threshold},
                              {a.fractional_sigma_a_value, c.fractional_sigma_a_value},
                              {a.fractional_sigma_a_threshold, c.fractional_sigma_a_threshold},
                              {a.selection_fraction_value, c.selection_fraction_value},
                              {a.selection_fraction_threshold, c.selection_fraction_threshold},
                              {a.selected_arc_days_value, c.selected_arc_days_value},
                              {a.selected_arc_fraction_value, c.selected_arc_fraction_value},
                              {a.selected_arc_fraction_threshold, c.selected_arc_fraction_threshold},
                              {a.trailing_gap_days_value, c.trailing_gap_days_value},
                              {a.trailing_gap_threshold, c.trailing_gap_threshold}};
  for (std::size_t k = 0; k < std::size(values); ++k) EXPECT_EQ(bits(values[k][0]), bits(values[k][1])) << k;
  const std::pair<bool, std::uint8_t> flags[] = {{a.fit_acceptable, c.fit_acceptable},
                                                 {a.extrapolation_acceptable, c.extrapolation_acceptable},
                                                 {a.converged_ok, c.converged_ok},
                                                 {a.reduced_chi2_ok, c.reduced_chi2_ok},
                                                 {a.rms_ok, c.rms_ok},
                                                 {a.residual_isotropy_ok, c.residual_isotropy_ok},
                                                 {a.covariance_ok, c.covariance_ok},
                                                 {a.arc_coverage_ok, c.arc_coverage_ok},
                                                 {a.fractional_sigma_a_ok, c.fractional_sigma_a_ok},
                                                 {a.selection_fraction_ok, c.selection_fraction_ok},
                                                 {a.selected_arc_coverage_ok, c.selected_arc_coverage_ok},
                                                 {a.trailing_gap_ok, c.trailing_gap_ok}};
  for (std::size_t k = 0; k < std::size(flags); ++k) EXPECT_EQ(flags[k].first, flags[k].second != 0) << k;
  // Three states share one field: 0 is false, 1 is true, and larger values such as 255 mean not
  // applicable. Only presence is compared.
  EXPECT_EQ(a.radar_fit_ok.has_value(), c.radar_fit_ok <= 1);

  ASSERT_EQ(o.station_biases.size(), c.n_station_biases);
  for (std::size_t i = 0; i < o.station_biases.size(); ++i) {
    const StationBias& b = o.station_biases[i];
    const TarselStationBias& cb = c.station_biases[i];
    EXPECT_EQ(b.station, cb.obs_code == nullptr ? "" : cb.obs_code);
    EXPECT_EQ(b.n_obs, cb.n_obs);
    expect_same_double(b.ra_arcsec, cb.ra_arcsec, "bias ra");
    expect_same_double(b.dec_arcsec, cb.dec_arcsec, "bias dec");
    expect_same_double(b.significance, cb.significance, "bias significance");
    // The timing values themselves are not compared here; PhotometryWarningsAndStationBiases
    // checks them on a built record.
    EXPECT_EQ(b.timing.has_value(), cb.has_timing != 0);
  }
  ASSERT_EQ(o.residuals.size(), c.n_residuals);
  for (std::size_t i = 0; i < o.residuals.size(); ++i) expect_same_row(o.residuals[i], c.residuals[i], i);
}

// The wrapper's fixture directory with the measured (IERS C04) Earth
// orientation in the historical slot: observers a few Earth radii from an
// object need the real orientation of their day. Loaded once per program.
inline TarselContext* measured_context() {
  // Constructed before the context, whose initialiser writes into this directory, and static so
  // that it lasts until the program exits.
  static const tarsel::testing::ScratchDir dir("tarsel_wrapper_measured");
  // The initialiser runs on the first call and the pointer is kept. A null from the engine is kept
  // too, so each caller has to test for it. If the copy throws, the static stays uninitialised and
  // the next call tries again.
  static TarselContext* context = [] {
    tarsel::testing::write_fixture_data_dir(dir.path());
    // Copied after the fixture files are written, so this version of the file is the one left in
    // place. overwrite_existing lets the copy succeed when the name is already taken.
    std::filesystem::copy_file(tarsel::testing::kernel_path("earth_itrf93_c04_1962_2022.bpc"),
                               dir.path() / "earth_620120_260806.bpc",
                               std::filesystem::copy_options::overwrite_existing);
    const TarselDataDirOptions options{TARSEL_DATA_REFRESH_OFF, TARSEL_DATA_TIER_STANDARD};
    return tarsel_context_from_data_dir_with(dir.path().c_str(), &options);
  }();
  return context;
}

}  // namespace tarsel::testing
