/*
 * Checks how an orbit fit from the engine is turned into the flat C record that callers read, and
 * how that record is released. Helper functions build engine results with known numbers, from a
 * bare fit to one with most optional blocks present. The usual path starts with a zeroed record,
 * passes the orbit and covariance through od_orbit_to_c, passes the whole result through
 * od_result_to_c, compares fields and then frees the record. Both converters return an optional
 * error text, so nullopt means success. Further tests cover failed allocations, repeated frees,
 * refused orbits, a Keplerian fit and the table of rejection codes.
 */
#include "od/od_result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "morvek/od/output.hpp"
#include "od/residual_status.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/coordinates/transforms.hpp"

namespace tarsel::capi {
namespace { namespace TARSEL_UNITY_ID {

using trelline::Representation;
// Used for the sky residuals of the radar row, which has no right ascension or declination to
// compare.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An inner-belt state, heliocentric ecliptic (au, au/day).
const trelline::Vector6 kBelt{2.1, -1.3, 0.05, 0.006, 0.0095, -0.0004};

// Builds one Cartesian orbit with a diagonal covariance and a 6 by 3 cross block. The cross
// entries are 1e-14 times 1 to 18 in row order, so a swapped index changes the value: row 4,
// column 2 holds 15e-14. The origin is a parameter so that a test can ask for one that the C
// record cannot express.
trelline::Orbits fitted_orbit(trelline::Origin origin = trelline::Origin::sun()) {
  trelline::Coordinates c;
  c.representation = Representation::Cartesian;
  c.t = trelline::Epoch::from_mjd_tdb(60000.25);
  c.origin = origin;
  c.frame = trelline::Frame::EclipticJ2000;
  c.elements = kBelt;
  trelline::Matrix6 cov{};
  for (int i = 0; i < 6; ++i) cov[i][i] = 1e-10 * (i + 1);
  c.covariance = cov;
  trelline::ExtendedCovariance ext;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 3; ++j) ext.cross[i][j] = 1e-14 * (3 * i + j + 1);
  c.extended_covariance = ext;
  auto made = trelline::Orbits::from_cartesian_states({"fit"}, {"2003 AB"}, {c});
  // The ASSERT macros return without a value, so a helper that returns an orbit has to use EXPECT.
  EXPECT_TRUE(made.ok());
  return std::move(made).value();
}

// An optical row with its rejection, influence and track blocks present. It is marked selected and
// still carries a rejection decision, so one row exercises both sets of fields.
morvek::ObservationResidual optical_row() {
  morvek::ObservationResidual r;
  r.obs_id = "obs-1";
  r.obs_code = "F51";
  r.ast_cat = "Gaia2";
  r.obs_epoch = 59990.5;
  r.ra_residual_arcsec = 0.12;
  r.dec_residual_arcsec = -0.07;
  r.chi2 = 0.4;
  r.dof = 2;
  r.probability = 0.82;
  r.selected = true;
  // Variances 0.04 and 0.09 with covariance 0.01. The C row reports a correlation instead: 0.01 /
  // sqrt(0.0036) = 0.01 / 0.06, about 0.167.
  r.residual_cov = morvek::Mat2{0.04, 0.01, 0.01, 0.09};
  morvek::RejectionDecision d;
  // The decision sets no information loss, while the influence block below has one of 0.2. The C
  // row has a separate column for each, and the test expects NaN in the first and 0.2 in the
  // second.
  d.reason = morvek::ExclusionReason::Kind::cooks_distance;
  d.criterion = 5.0;
  d.threshold = 9.21;
  d.effective_threshold = 12.0;
  r.rejection = d;
  morvek::ObservationInfluence inf;
  inf.leverage = 0.1;
  inf.information_loss = 0.2;
  inf.cooks_distance = 0.3;
  inf.fractional_information = 0.4;
  r.influence = inf;
  morvek::TrackResidual t;
  t.covariance = morvek::TrackResidual::Covariance::With;
  t.along_cross_covariance_arcsec2 = {1.0, 0.25, 0.25, 2.0};
  t.along_track_arcsec = 0.11;
  t.cross_track_arcsec = 0.05;
  t.along_track_error_arcsec = 0.2;
  t.cross_track_error_arcsec = 0.3;
  t.track_position_angle_deg = 45.0;
  r.track = t;
  return r;
}

// The counterpart of the optical row: catalogue, rejection, influence and track are left unset, so
// the test can see what the C row holds when a block is absent. The radar variance is left unset
// for the same reason.
morvek::ObservationResidual radar_row() {
  morvek::ObservationResidual r;
  r.obs_id = "rad-1";
  r.obs_code = "253";
  r.obs_epoch = 59995.0;
  r.ra_residual_arcsec = kNaN;
  r.dec_residual_arcsec = kNaN;
  r.residual_cov = morvek::Mat2{0.0, 0.0, 0.0, 4.0};  // variance product 0: NaN correlation
  morvek::RadarResidual radar;
  radar.radar_kind = morvek::RadarKind::Doppler;
  radar.radar_residual = 0.5;
  radar.radar_chi2 = 0.25;
  radar.radar_dof = 1;
  radar.radar_probability = 0.6;
  r.radar = radar;
  return r;
}

// Every block of the result filled, each value distinct.
morvek::ODResult full_result() {
  trelline::Orbits o = fitted_orbit();
  // With k = 0 the factor in n drops out and the law is a plain inverse square. The conversion
  // counts these five values as its default law and writes zeros for them, which the field test
  // checks.
  trelline::NonGravParams ng;
  ng.a1 = 1e-9;
  ng.a2 = -2e-10;
  ng.a3 = 3e-11;
  ng.alpha = 1.0;
  ng.r0 = 1.0;
  ng.m = 2.0;
  ng.n = 0.0;
  ng.k = 0.0;
  ng.dt = 12.5;
  ng.covariance = trelline::Matrix3{{{1e-20, 0, 0}, {0, 2e-20, 0}, {0, 0, 3e-20}}};
  o.set_non_grav_params(0, ng);
  trelline::SRPForceParams srp;
  srp.area_to_mass = 0.01;
  srp.reflectivity = 1.2;
  srp.amrat_variance = 1e-6;
  o.set_srp_params(0, srp);
  // The orbit is moved into the result here, so the non-gravitational and radiation-pressure
  // parameters have to be set on it before this line.
  morvek::ODResult r(std::move(o));
  // Symmetric, and deliberately unlike the covariance inside the orbit: element [1][1] is 3e-10
  // here and 2e-10 there. A converter that took the wrong one would fail the comparison.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) r.covariance[i][j] = (i == j ? 1e-10 : 1e-13) * (i + j + 1);
  quennic::Matrix<9> m9{};
  for (int i = 0; i < 9; ++i) m9[i][i] = i + 1.0;
  r.covariance_9x9 = m9;
  r.residuals = {optical_row(), radar_row()};
  r.statistics.num_obs = 2;
  r.statistics.num_selected = 1;
  r.statistics.num_rejected = 1;
  r.statistics.chi2 = 0.4;
  r.statistics.dof = 3;
  r.statistics.reduced_chi2 = 0.4 / 3;
  r.statistics.rms_ra = 1.0;
  r.statistics.rms_cross_track = 13.0;
  r.acceptability.converged_ok = true;
  r.acceptability.rms_threshold_arcsec = 1.5;
  r.acceptability.trailing_gap_threshold = 365.25;
  // The first disposition is read back as the Marsden one and the third as the area-to-mass one.
  // In the braces only thrust arc 1 is solved, which matches the single correction given below.
  r.solve_for_used = morvek::SolveForParams::explicit_request(
      morvek::Disposition::Solved, morvek::Disposition::Fixed, morvek::Disposition::Considered,
      {morvek::Disposition::Fixed, morvek::Disposition::Solved, morvek::Disposition::Fixed});
  r.force_model_used = trelline::ForceModelTier::Basic;
  r.non_grav_delta = std::array<double, 3>{1e-12, 2e-12, 3e-12};
  r.dt_delta = 0.5;
  // One correction (au/day) for the one solved arc, arc 1 of two.
  r.thrust_delta_m_per_s = std::vector<std::array<double, 3>>{{1e-9, -2e-9, 4e-9}};
  // This list has an entry for each arc, empty for arc 0, whereas the correction list above holds
  // the solved arc alone. Both must end up at index 1 in the C record. Element tc[1][2] = 6 then
  // sits at flat index 3 * 1 + 2 = 5.
  trelline::Matrix3 tc{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
  r.thrust_correction_covariances = std::vector<std::optional<trelline::Matrix3>>{std::nullopt, tc};
  r.dv_frame = trelline::Frame::EclipticJ2000;
  // A stalled delivery has two reasons, the stop itself and the one it stalled from. They differ
  // here so that the test can tell the two output fields apart.
  r.solver.stop = morvek::StopReason(morvek::StopReason::Kind::StalledDelivered);
  r.solver.stalled_from = morvek::StopReason(morvek::StopReason::Kind::MaxIterations);
  r.solver.iterations = 17;
  r.solver.last_update_norm = 3e-7;
  r.solver.gn_step_qnorm = 0.02;
  morvek::StationBias with_timing;
  with_timing.station = "F51";
  with_timing.n_obs = 12;
  with_timing.ra_bias_arcsec = 0.1;
  with_timing.timing_offset_s = 0.3;
  with_timing.timing_sigma_s = 0.05;
  with_timing.significance = 2.0;
  morvek::StationBias half_timing;
  half_timing.station = "703";
  half_timing.timing_offset_s = 0.3;  // no sigma: no timing
  r.station_biases = std::vector<morvek::StationBias>{with_timing, half_timing};
  r.rejection_passes = 3;
  r.num_oppositions_fit = 2;
  // Becomes the one warning text of the record: the id, slot 7 and the 2 dropped terms appear in
  // the sentence the test compares.
  r.notes = {morvek::DroppedPriorCrossTerms{"fit", 7, 2}};
  morvek::PhotometryFit p;
  p.parameters.h = 17.5;
  p.parameters.g1 = 0.15;
  p.model_used = morvek::PhotometricModel::HG;
  p.band_stats = {morvek::BandStats{"G", 4, 0.28, 0.01, 0.2}};
  p.gate_reports = {morvek::GateReport{morvek::PhotometricModel::HG12, false, "n: FAIL"},
                    morvek::GateReport{morvek::PhotometricModel::HOnly, true, ""}};
  p.dropped_bands = {"x"};
  p.n_mags_used = 4;
  p.reduced_chi2 = 1.1;
  r.photometry = p;
  // Six state axes plus three Marsden axes give width 9, with the Marsden block starting at slot
  // 6. The diagonal runs from 10 to 18, so the last solved element is easy to recognise.
  morvek::SolvedCovariance s;
  s.dimension = 9;
  s.marsden_slot = 6;
  for (int i = 0; i < 9; ++i) s.covariance[i][i] = 10.0 + i;
  r.solved_covariance = s;
  r.verdict = morvek::EncounterIntervenes{morvek::CloseApproachEncounter{"Earth", 60100.0, 0.01}, 9, false};
  return r;
}

// Zero bytes make the pointers null and the counts 0, a state that the free functions accept.
// Filling by memset also covers padding bytes, which an initializer need not do.
TarselOdResult zeroed() {
  TarselOdResult out;
  std::memset(&out, 0, sizeof out);
  return out;
}

// Compares most values with exact equality, since they are copied without arithmetic. Tolerances
// appear only where the conversion computes something.
TEST(OdResultToC, EveryFieldFollowsTheEngineResult) {
  const morvek::ODResult r = full_result();
  TarselOdResult out = zeroed();
  ASSERT_EQ(od_orbit_to_c(r.orbit, r.covariance, tarsel::testing::de440_gm(), out), std::nullopt);
  ASSERT_EQ(od_result_to_c(out, r, "2003 AB"), std::nullopt);

  EXPECT_EQ(out.orbit.epoch_mjd_tdb, 60000.25);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out.orbit.state[i], kBelt[i]);
  // 10 is the NAIF ID of the Sun, and frame 1 below is the ecliptic J2000 frame, as it is for
  // dv_frame further down.
  EXPECT_EQ(out.orbit.origin_naif_id, 10);
  EXPECT_EQ(out.orbit.frame, 1);
  EXPECT_EQ(out.orbit.has_covariance, 1);
  // The record holds the covariance twice, once in the orbit and once at the top level, and the
  // two must agree bit for bit. The value is the covariance given to the converter, not the one
  // stored in the orbit.
  EXPECT_EQ(std::memcmp(out.orbit.covariance, out.covariance, sizeof out.covariance), 0);
  // Matrices go out in row order: index 6 * 2 + 3 = 15 is element [2][3], 6e-13.
  EXPECT_EQ(out.covariance[6 * 2 + 3], r.covariance[2][3]);
  EXPECT_EQ(out.orbit.has_stm, 0);
  EXPECT_EQ(out.orbit.joint.has_non_grav_cross, 1);
  // The cross block is 6 rows of 3, so index 3 * 4 + 2 = 14 is row 4, column 2, where fitted_orbit
  // put 1e-14 * 15.
  EXPECT_EQ(out.orbit.joint.non_grav_cross[3 * 4 + 2], 1e-14 * 15);
  EXPECT_EQ(out.orbit.joint.state_param_cross, nullptr);

  ASSERT_EQ(out.n_residuals, 2u);
  const TarselResidualRow& a = out.residuals[0];
  EXPECT_STREQ(a.obs_id, "obs-1");
  EXPECT_STREQ(a.object_id, "2003 AB");
  // Compares four bytes, so the terminator after the three characters is checked too.
  EXPECT_EQ(std::string(a.obs_code, 4), std::string("F51\0", 4));
  EXPECT_STREQ(a.ast_cat, "Gaia2");
  EXPECT_EQ(a.epoch_mjd_tdb, 59990.5);
  EXPECT_EQ(a.dof, 2);
  EXPECT_EQ(a.selected, 1);
  EXPECT_EQ(a.residual_cov_ra, 0.04);
  EXPECT_EQ(a.residual_cov_dec, 0.09);
  // Expected value about 0.167. EXPECT_DOUBLE_EQ allows four units in the last place, enough for
  // the rounding of the root and the division.
  EXPECT_DOUBLE_EQ(a.residual_cov_corr, 0.01 / std::sqrt(0.04 * 0.09));  // one division and one root
  EXPECT_EQ(a.rejection_reason, 3);
  EXPECT_EQ(residual_status_name(a.rejection_reason), "cooks_distance");
  EXPECT_EQ(a.rejection_criterion, 5.0);
  EXPECT_EQ(a.rejection_effective_threshold, 12.0);
  EXPECT_TRUE(std::isnan(a.rejection_information_loss));
  EXPECT_EQ(a.cooks_distance, 0.3);
  EXPECT_EQ(a.influence_information_loss, 0.2);
  EXPECT_EQ(a.along_cross_covariance_arcsec2, 0.25);
  EXPECT_EQ(a.has_radar, 0);
  EXPECT_TRUE(std::isnan(a.radar_residual) && std::isnan(a.radar_variance));
  const TarselResidualRow& b = out.residuals[1];
  // From here the absent blocks are checked: a missing text is a null pointer, a missing rejection
  // is code -1, and missing numbers are NaN, so that none of them can be taken for a real zero.
  EXPECT_EQ(b.ast_cat, nullptr);
  EXPECT_TRUE(std::isnan(b.residual_cov_corr));
  EXPECT_EQ(b.rejection_reason, -1);
  EXPECT_EQ(residual_status_name(b.rejection_reason), "not_evaluated");
  EXPECT_TRUE(std::isnan(b.cooks_distance) && std::isnan(b.along_track_arcsec));
  EXPECT_EQ(b.has_radar, 1);
  EXPECT_EQ(b.radar_kind, TARSEL_RADAR_KIND_DOPPLER);
  EXPECT_EQ(b.radar_residual, 0.5);
  EXPECT_EQ(b.radar_dof, 1);
  EXPECT_TRUE(std::isnan(b.radar_variance));

  EXPECT_EQ(out.num_obs, 2u);
  EXPECT_EQ(out.dof, 3u);
  EXPECT_EQ(out.rms_ra, 1.0);
  EXPECT_EQ(out.rms_cross_track, 13.0);
  EXPECT_EQ(out.iterations, 17);
  EXPECT_EQ(out.update_norm, 3e-7);
  EXPECT_EQ(out.converged, 1);
  EXPECT_EQ(out.covariance_representation, 0);
  EXPECT_EQ(out.has_covariance_9x9, 1);
  // Index 9 * 8 + 8 = 80 is the last diagonal element, which the helper set to 9.
  EXPECT_EQ(out.covariance_9x9[9 * 8 + 8], 9.0);
  EXPECT_EQ(out.non_grav_delta[2], 3e-12);
  EXPECT_EQ(out.orbit_has_non_grav, 1);
  EXPECT_EQ(out.orbit_a2, -2e-10);
  // The default law goes out as five zeros.
  EXPECT_EQ(out.orbit_ng_alpha, 0.0);
  EXPECT_EQ(out.orbit_ng_r0, 0.0);
  EXPECT_EQ(out.orbit_ng_m, 0.0);
  EXPECT_EQ(out.orbit_has_non_grav_dt, 1);
  EXPECT_EQ(out.orbit_non_grav_dt, 12.5);
  EXPECT_EQ(out.orbit_non_grav_cov[8], 3e-20);
  // The helper gives a dt value but only a 3 by 3 covariance for the three accelerations, so the
  // value has its flag set and its variance does not.
  EXPECT_EQ(out.orbit_has_non_grav_dt_variance, 0);
  EXPECT_EQ(out.orbit_has_srp, 1);
  EXPECT_EQ(out.orbit_srp_cr, 1.2);
  EXPECT_EQ(out.orbit_srp_amrat_variance, 1e-6);
  // Tier 1 is Basic, the same code that the planning configuration accepts for it.
  EXPECT_EQ(out.force_model_used, 1u);
  // 3 is an explicit request. The bare result below gives 2 for an automatic one.
  EXPECT_EQ(out.solve_for_used, 3u);
  EXPECT_EQ(out.rejection_passes, 3u);
  EXPECT_EQ(out.num_oppositions_fit, 2u);
  EXPECT_EQ(out.rms_threshold_arcsec, 1.5);
  EXPECT_EQ(out.trailing_gap_threshold, 365.25);
  // The helper leaves this check unset, and 255 keeps that state apart from 0 and 1.
  EXPECT_EQ(out.radar_fit_ok, 255);

  ASSERT_EQ(out.n_station_biases, 2u);
  EXPECT_STREQ(out.station_biases[0].obs_code, "F51");
  EXPECT_EQ(out.station_biases[0].has_timing, 1);
  EXPECT_EQ(out.station_biases[0].sigma_timing_sec, 0.05);
  EXPECT_EQ(out.station_biases[1].has_timing, 0);
  // The second station does have an offset of 0.3, but without a sigma it is withheld as well:
  // offset and sigma go out as a pair or not at all.
  EXPECT_TRUE(std::isnan(out.station_biases[1].timing_sec) && std::isnan(out.station_biases[1].sigma_timing_sec));

  EXPECT_EQ(out.has_solved_covariance, 1);
  EXPECT_EQ(out.solved_width, 9u);
  // The output matrix has a fixed row length of 20, whatever the solved width is. Element [8][8]
  // is therefore at 20 * 8 + 8 = 168, not at 9 * 8 + 8, and places beyond the solved width stay 0.
  EXPECT_EQ(out.solved_covariance[20 * 8 + 8], 18.0);
  EXPECT_EQ(out.solved_covariance[20 * 9 + 9], 0.0);
  EXPECT_EQ(out.marsden_slot, 6);
  EXPECT_EQ(out.dt_slot, -1);
  EXPECT_EQ(out.n_thrust_slots, 0u);

  EXPECT_EQ(out.has_dt_delta, 1);
  EXPECT_EQ(out.dt_delta, 0.5);
  EXPECT_EQ(out.has_amrat_delta, 0);
  // Solved is 1 and Considered is 2, read back from the request built in full_result.
  EXPECT_EQ(out.marsden_disposition, 1);
  EXPECT_EQ(out.amrat_disposition, 2);
  EXPECT_EQ(out.thrust_dispositions[1], 1);
  ASSERT_EQ(out.n_thrust_delta, 2u);
  EXPECT_EQ(out.n_thrust_correction_covariances, 2u);
  EXPECT_TRUE(std::isnan(out.thrust_delta_m_per_s[0][0]));  // arc 0 is not solved
  // au/day to m/s: 149597870700 m / 86400 s, one multiplication.
  EXPECT_EQ(out.thrust_delta_m_per_s[1][2], 4e-9 * (149597870700.0 / 86400.0));
  // Checks the same unit change with the factor written as a decimal, so a slip in the quotient
  // above would show. The value is about 0.00173, where 1e-18 is between four and five units in
  // the last place.
  EXPECT_NEAR(out.thrust_delta_m_per_s[1][0], 1e-9 * 1731456.8368055555, 1e-18);
  EXPECT_TRUE(std::isnan(out.thrust_correction_covariances[0][0]));
  EXPECT_EQ(out.thrust_correction_covariances[1][5], 6.0);
  // Index 2 lies past the count of 2 but still inside the fixed array. Unused places hold NaN, not
  // zeros that could pass for a covariance.
  EXPECT_TRUE(std::isnan(out.thrust_correction_covariances[2][0]));
  EXPECT_EQ(out.dv_frame, 1);

  EXPECT_EQ(out.has_photometry, 1);
  EXPECT_EQ(out.h, 17.5);
  EXPECT_EQ(out.model_used, 2);  // HG: engine index 1, plus 1
  ASSERT_EQ(out.n_bands, 1u);
  EXPECT_STREQ(out.bands[0].band, "G");
  EXPECT_EQ(out.bands[0].band_offset_applied, 0.28);
  ASSERT_EQ(out.n_gates, 2u);
  // HG12 follows the same plus-one rule: engine index 2 goes out as 3.
  EXPECT_EQ(out.gates[0].gate_model, 3);
  EXPECT_STREQ(out.gates[0].gate_reason, "n: FAIL");
  EXPECT_EQ(out.gates[1].gate_reason, nullptr);
  ASSERT_EQ(out.n_dropped_bands, 1u);
  EXPECT_STREQ(out.dropped_bands[0], "x");

  EXPECT_EQ(out.trust_verdict, 2u);
  EXPECT_EQ(out.trust_event_kind, 1u);
  EXPECT_EQ(out.trust_event_epoch, 60100.0);
  EXPECT_EQ(out.trust_distance_au, 0.01);
  // An encounter verdict has a body, an epoch and a distance but no nonlinearity measure or
  // threshold, so those two are NaN.
  EXPECT_TRUE(std::isnan(out.trust_nonlinearity) && std::isnan(out.trust_threshold));
  EXPECT_STREQ(out.trust_body, "Earth");
  EXPECT_EQ(out.trust_solved_width, 9u);

  ASSERT_EQ(out.n_warnings, 1u);
  EXPECT_STREQ(out.warnings[0],
               "orbit fit: solved slot 7 is declared unidentifiable, so 2 supplied prior cross term(s) between it and "
               "the other axes were dropped — its posterior is the prior echo by construction, and an off-diagonal "
               "prior precision would replace that echo with a conditional variance");

  // Termination codes are the engine's index plus one.
  EXPECT_EQ(out.termination, static_cast<uint32_t>(TARSEL_OD_TERMINATION_STALLED_DELIVERED));
  EXPECT_EQ(out.has_stall_delivery, 1);
  // Because codes are shifted by one, 0 is free to mean that there is no underlying stop, as the
  // bare result below shows.
  EXPECT_EQ(out.underlying_stop, static_cast<uint32_t>(TARSEL_OD_TERMINATION_MAX_ITERATIONS));
  EXPECT_EQ(out.gn_step_qnorm, 0.02);
  EXPECT_TRUE(std::isnan(out.mu_final));
  tarsel_od_result_free(&out);
}

// The opposite end from full_result: a fit with no optional blocks. Absent arrays must be null
// with count 0, and absent slots must have all bits set, which reads as -1 in the signed fields
// and 0xFFFFFFFF in the unsigned ones, because slot 0 is a real position.
TEST(OdResultToC, ABareResultHasAllOnesSlotsAndNoArrays) {
  morvek::ODResult r(fitted_orbit());
  r.solver.stop = morvek::StopReason(morvek::StopReason::Kind::GradientTolerance);
  TarselOdResult out = zeroed();
  ASSERT_EQ(od_orbit_to_c(r.orbit, r.covariance, tarsel::testing::de440_gm(), out), std::nullopt);
  ASSERT_EQ(od_result_to_c(out, r, ""), std::nullopt);
  EXPECT_EQ(out.has_solved_covariance, 0);
  EXPECT_EQ(out.solved_width, 0u);
  EXPECT_EQ(out.marsden_slot, -1);
  EXPECT_EQ(out.dt_slot, -1);
  EXPECT_EQ(out.amrat_slot, -1);
  for (const auto& group : out.thrust_slots)
    for (uint32_t slot : group) EXPECT_EQ(slot, 0xFFFFFFFFu);
  EXPECT_EQ(out.n_thrust_slots, 0u);
  EXPECT_EQ(out.orbit_has_non_grav, 0);
  EXPECT_EQ(out.has_photometry, 0);
  EXPECT_EQ(out.bands, nullptr);
  EXPECT_EQ(out.n_gates, 0u);
  EXPECT_EQ(out.residuals, nullptr);
  EXPECT_EQ(out.trust_verdict, 0u);
  EXPECT_EQ(out.trust_body, nullptr);
  EXPECT_EQ(out.termination, static_cast<uint32_t>(TARSEL_OD_TERMINATION_GRADIENT_TOLERANCE));
  EXPECT_EQ(out.has_stall_delivery, 0);
  EXPECT_EQ(out.underlying_stop, 0u);
  EXPECT_TRUE(std::isnan(out.gn_qnorm) && std::isnan(out.gn_step_qnorm));
  EXPECT_EQ(out.solve_for_used, 2u);  // the engine's default request is automatic
  tarsel_od_result_free(&out);
}

// Complements the default-law check, where five zeros are written. The expected numbers come from
// a freshly built NonGravParams, so the test stays right if the engine changes them. Only
// od_result_to_c is called, since it writes the law fields by itself.
TEST(OdResultToC, NonDefaultLawIsWrittenAsItIs) {
  morvek::ODResult r(fitted_orbit());
  r.orbit.set_non_grav_params(0, trelline::NonGravParams{});  // the comet law
  TarselOdResult out = zeroed();
  ASSERT_EQ(od_result_to_c(out, r, "x"), std::nullopt);
  const trelline::NonGravParams law;
  EXPECT_EQ(out.orbit_ng_alpha, law.alpha);
  EXPECT_EQ(out.orbit_ng_k, law.k);
  tarsel_od_result_free(&out);
}

// Fails one named allocation per pass. It needs full_result because that gives each of the six
// arrays at least one element, whereas an empty array is left null.
TEST(OdResultToC, EachFailedAllocationFailsTheConversionAndFreesClean) {
  const morvek::ODResult r = full_result();
  for (const char* name : {"residuals", "station biases", "bands", "gates", "dropped bands", "warnings"}) {
    SCOPED_TRACE(name);
    TarselOdResult out = zeroed();
    ASSERT_EQ(od_orbit_to_c(r.orbit, r.covariance, tarsel::testing::de440_gm(), out), std::nullopt);
    // Armed after the orbit conversion and just before the call under test, so that the failure
    // falls in od_result_to_c. The name has to match the one the converter uses, and it also
    // appears in the error text.
    fail_next_od_allocation(name);
    const auto error = od_result_to_c(out, r, "2003 AB");
    fail_next_od_allocation("");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, std::string("allocation failed for the OD ") + name + " array");
    // A failed conversion may leave some arrays filled, so the record still has to be released.
    // Afterwards pointers and counts must be back to null and 0.
    od_result_free_inner(out);
    EXPECT_EQ(out.residuals, nullptr);
    EXPECT_EQ(out.n_warnings, 0u);
  }
}

// The first free sets pointers to null and counts to 0, which is why a second call finds nothing
// to release. Plain numbers such as num_obs are not reset.
TEST(OdResultToC, FreeingTwiceAndFreeingAZeroedRecordAreHarmless) {
  const morvek::ODResult r = full_result();
  TarselOdResult out = zeroed();
  ASSERT_EQ(od_orbit_to_c(r.orbit, r.covariance, tarsel::testing::de440_gm(), out), std::nullopt);
  ASSERT_EQ(od_result_to_c(out, r, "2003 AB"), std::nullopt);
  tarsel_od_result_free(&out);
  EXPECT_EQ(out.residuals, nullptr);
  EXPECT_EQ(out.n_residuals, 0u);
  EXPECT_EQ(out.trust_body, nullptr);
  EXPECT_EQ(out.num_obs, 2u);  // the numbers stay
  tarsel_od_result_free(&out);
  TarselOdResult empty = zeroed();
  tarsel_od_result_free(&empty);
  tarsel_od_result_free(nullptr);
  EXPECT_EQ(empty.n_residuals, 0u);
}

TEST(OdOrbitToC, RefusalsLeaveTheRecordUntouched) {
  TarselOdResult out = zeroed();
  // A marker value. Both refused calls below use the same record, so finding 123.0 at the end
  // shows that neither wrote the epoch.
  out.orbit.epoch_mjd_tdb = 123.0;
  const trelline::Matrix6 cov{};
  auto empty = trelline::Orbits::from_coordinates({}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(od_orbit_to_c(*empty, cov, tarsel::testing::de440_gm(), out), std::string("OD result orbit is empty"));
  // An observatory is a valid origin for the engine, but the C record names origins by NAIF ID and
  // this one has none, so the conversion has to refuse it.
  auto site = trelline::Origin::observatory("F51");
  ASSERT_TRUE(site.ok());
  EXPECT_EQ(od_orbit_to_c(fitted_orbit(*site), cov, tarsel::testing::de440_gm(), out),
            std::string("Observatory F51 does not have a NAIF ID"));
  EXPECT_EQ(out.orbit.epoch_mjd_tdb, 123.0);
}

// A Keplerian fit keeps a Cartesian state, turned back from its elements,
// and its covariance in the Keplerian representation, unchanged.
TEST(OdOrbitToC, ANonCartesianFitKeepsACartesianStateBesideItsOwnCovariance) {
  morvek::ODResult cartesian(fitted_orbit());
  // Gives the reconstruction a covariance with known, distinct variances to carry into Keplerian
  // elements.
  for (int i = 0; i < 6; ++i) cartesian.covariance[i][i] = 1e-12 * (i + 1);
  const auto& gm = tarsel::testing::de440_gm();
  auto keplerian = morvek::reconstruct_in_representation(cartesian, Representation::Keplerian, gm);
  ASSERT_TRUE(keplerian.ok()) << keplerian.error().to_string();
  ASSERT_EQ(keplerian->orbit.representation(), Representation::Keplerian);
  TarselOdResult out = zeroed();
  ASSERT_EQ(od_orbit_to_c(keplerian->orbit, keplerian->covariance, gm, out), std::nullopt);
  ASSERT_EQ(od_result_to_c(out, *keplerian, ""), std::nullopt);
  // Two element conversions (to Keplerian and back) of a 2.5 au state:
  // agreement to 1e-12 relative.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(out.orbit.state[i], kBelt[i], 1e-12 * std::abs(kBelt[i])) << i;
  // 1 stands for Keplerian, against 0 for the Cartesian fit above. A reader needs this code
  // because the state beside the covariance is Cartesian in both cases.
  EXPECT_EQ(out.covariance_representation, 1);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      // Exact equality shows that the covariance is not transformed on the way out, although the
      // state is.
      EXPECT_EQ(out.covariance[6 * i + j], keplerian->covariance[i][j]);
      EXPECT_EQ(out.orbit.covariance[6 * i + j], keplerian->covariance[i][j]);
    }
  tarsel_od_result_free(&out);
}

TEST(ResidualStatusNames, CodesAndTheNotEvaluatedFallback) {
  EXPECT_EQ(residual_status_name(-1), "not_evaluated");
  // 15 is the last code with a name of its own, so 16 and -1 test both sides of the range.
  EXPECT_EQ(residual_status_name(16), "not_evaluated");
  EXPECT_EQ(residual_status_name(3), "cooks_distance");
  EXPECT_EQ(residual_status_name(15), "per_observation_site_required");
  // The engine's own code and name of every reason agree with the table.
  for (int k = 0; k <= static_cast<int>(morvek::ExclusionReason::Kind::not_evaluated); ++k) {
    // The loop relies on the enumerators being contiguous with not_evaluated as the last. A reason
    // added after it would not be compared.
    const auto kind = static_cast<morvek::ExclusionReason::Kind>(k);
    EXPECT_EQ(residual_status_name(morvek::exclusion_reason_code(kind)), morvek::exclusion_reason_name(kind));
  }
}

}}  // namespace
}  // namespace tarsel::capi
