// The plan-evaluation export through the library, on the fixture's
// near-Earth start orbit (barycentric Cartesian with a covariance). The
// engine's planner on the same inputs, built here without the export's
// conversions, is the oracle: the export must hand its numbers over
// unchanged, bit for bit.
#include "tarsel.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "data_dir_context_test.hpp"
#include "handles.hpp"
#include "morvek/od/fit_arc_test_fixture.hpp"
#include "morvek/planning/plan.hpp"
#include "orbit_records.hpp"

namespace tarsel::capi {
namespace { namespace TARSEL_UNITY_ID {

namespace arc = morvek::test_arc;
// Stands for "not given" in a radar row. A NaN SNR makes the planner derive one from the target
// fields, and a NaN diameter makes it turn to H and the visual albedo.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Owns the fixture orbit as a C batch and releases it on destruction. row() refers into that
// batch, so a StartOrbit has to outlive the calls that take its row.
struct StartOrbit {
  TarselOrbitBatch batch{};
  StartOrbit() {
    auto b = orbit_batch_to_c(arc::start_orbit());
    EXPECT_TRUE(b.ok());
    batch = std::move(b).value();
  }
  ~StartOrbit() { release_orbit_batch(batch); }
  const TarselOrbit& row() const { return batch.orbits[0]; }
};

// The memset gives the fields not named here a defined zero. The row borrows `code` without
// copying it, so the text must live until the export returns. A null or malformed code goes
// through unchanged, which the refusal table relies on.
TarselPlannedObservation optical_row(double mjd, const char* code, double sigma) {
  TarselPlannedObservation r;
  std::memset(&r, 0, sizeof r);
  r.epoch_mjd_tdb = mjd;
  r.kind = TARSEL_PLAN_KIND_OPTICAL;
  r.optical_code = code;
  r.optical_sigma_ra_arcsec = sigma;
  r.optical_sigma_dec_arcsec = sigma;
  return r;
}

// Station and mode codes go in unchecked, so that the refusal table can pass 3. The target starts
// out unknown, with NaN in its fields and an integration time of zero. That is enough when `snr`
// is a number; with a NaN `snr` the caller has to fill in a size, the radar albedo and the
// integration time.
TarselPlannedObservation radar_row(double mjd, std::uint8_t tx, std::uint8_t rx, std::uint8_t mode, double snr) {
  TarselPlannedObservation r;
  std::memset(&r, 0, sizeof r);
  r.epoch_mjd_tdb = mjd;
  r.kind = TARSEL_PLAN_KIND_RADAR;
  r.radar_transmit_station = tx;
  r.radar_receive_station = rx;
  r.radar_mode = mode;
  r.radar_bandwidth_hz = 1.0e6;
  r.radar_freq_resolution_hz = 0.1;
  r.radar_snr = snr;
  r.radar_target_h_mag = kNaN;
  r.radar_target_visual_albedo = kNaN;
  r.radar_target_radar_albedo = kNaN;
  r.radar_target_diameter_km = kNaN;
  r.radar_target_spin_period_hours = kNaN;
  r.radar_integration_s = 0.0;
  return r;
}

TarselPlanningConfig basic_planning() {
  TarselPlanningConfig c;
  std::memset(&c, 0, sizeof c);
  // Tier 1 and epsilon 1e-13 have to stay equal to the ForceModelTier::Basic and 1e-13 that the
  // first test hands to the engine directly. If one side changes alone, the bitwise comparison no
  // longer compares like with like.
  c.force_model = 1;
  c.epsilon = 1e-13;
  c.num_threads = -1;
  return c;
}

// Fills the record with a visible pattern, so that a write by a refused call shows up in
// same_bytes. Its pointers are junk as well, so such a record must not reach
// tarsel_plan_result_free.
TarselPlanResult garbage_result() {
  TarselPlanResult r;
  std::memset(&r, 0xAB, sizeof r);
  return r;
}

// Compares pointers by address, not by what they point to. It answers whether a record was written
// to, not whether two results mean the same.
bool same_bytes(const TarselPlanResult& a, const TarselPlanResult& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Equal as bits, NaN included.
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Takes the engine's summary, then the C record's numbers in the order position, velocity, major
// axis, minor axis, log-determinant. They are all doubles, so the compiler does not notice two
// swapped arguments.
void expect_summary(const morvek::UncertaintySummary& s, double pos, double vel, double maj, double min, double ld) {
  EXPECT_TRUE(same(s.position_sigma_km, pos));
  EXPECT_TRUE(same(s.velocity_sigma_m_s, vel));
  EXPECT_TRUE(same(s.semi_major_km, maj));
  EXPECT_TRUE(same(s.semi_minor_km, min));
  EXPECT_TRUE(same(s.log_det, ld));
}

// Runs one plan twice, through the C export and through the engine with hand-built inputs, and
// compares the results as bits. The prior is also checked against a closed form, because agreement
// between the two runs would not show that the summary itself is right. The record is freed last,
// since the loops read its arrays.
TEST(PlanExport, MatchesTheEnginePlannerBitForBit) {
  TarselContext* context = tarsel::testing::data_dir_context();
  ASSERT_NE(context, nullptr);
  StartOrbit start;
  const double t0 = arc::kT0;
  // The epochs run +40, +20, +10, +30 and +60 days, so row order and time order differ. An index
  // assigned in the wrong order would show in the candidate_index comparison.
  std::vector<TarselPlannedObservation> rows = {
      optical_row(t0 + 40.0, "568", 0.5),
      radar_row(t0 + 20.0, TARSEL_RADAR_STATION_GOLDSTONE, TARSEL_RADAR_STATION_GOLDSTONE, 2, 30.0),
      optical_row(t0 + 10.0, "691", 1.0),
      radar_row(t0 + 30.0, TARSEL_RADAR_STATION_GOLDSTONE, TARSEL_RADAR_STATION_GREEN_BANK, 0, 12.0),
      optical_row(t0 + 60.0, "G96", 0.3),
  };
  TarselPlanningConfig config = basic_planning();
  TarselPlanResult out;
  std::memset(&out, 0, sizeof out);
  // The null identifier is accepted and yields "orbit_0", the name the engine's orbit must carry
  // too. ASSERT ends the test on failure, before the code below indexes arrays that were not
  // filled.
  ASSERT_EQ(tarsel_evaluate_plan(context, &start.row(), nullptr, rows.data(), rows.size(), &config, &out), 0)
      << tarsel_last_error();

  // The planner's inputs written out by hand.
  std::vector<morvek::PlannedObservation> plan;
  auto optical = [&](double mjd, const char* code, double sigma) {
    morvek::PlannedObservation p;
    p.kind = morvek::PlannedObservation::Kind::OpticalCode;
    p.code = code;
    p.optical = morvek::OpticalPlanSettings{sigma, sigma, 26.0, 60.0};
    p.epoch = trelline::Epoch::from_mjd_tdb(mjd);
    return p;
  };
  // Both radar rows transmit from Goldstone, so the receiver is the only station passed in.
  auto radar = [&](double mjd, morvek::RadarStation rx, morvek::RadarMode mode, double snr) {
    morvek::PlannedObservation p;
    p.kind = morvek::PlannedObservation::Kind::Radar;
    p.epoch = trelline::Epoch::from_mjd_tdb(mjd);
    morvek::RadarMeasurementSpec s;
    s.transmit = morvek::goldstone_station();
    s.receive = std::move(rx);
    s.target.size = morvek::RadarTargetSize::given_snr(snr);
    s.bandwidth_hz = 1.0e6;
    s.freq_resolution_hz = 0.1;
    s.mode = mode;
    // `rx` was moved from above, so the code is read from s.receive. For the bistatic row this is
    // the receiver's code, Green Bank's, and not the transmitter's.
    p.code = s.receive.code;
    p.radar = s;
    return p;
  };
  // Must repeat `rows` entry by entry, with the C codes translated: radar mode 2 is Both, mode 0
  // is Delay.
  plan.push_back(optical(t0 + 40.0, "568", 0.5));
  plan.push_back(radar(t0 + 20.0, morvek::goldstone_station(), morvek::RadarMode::Both, 30.0));
  plan.push_back(optical(t0 + 10.0, "691", 1.0));
  plan.push_back(radar(t0 + 30.0, morvek::green_bank_station(), morvek::RadarMode::Delay, 12.0));
  plan.push_back(optical(t0 + 60.0, "G96", 0.3));
  morvek::PlanningConfig settings;
  settings.force_model = trelline::ForceModelTier::Basic;
  settings.epsilon = 1e-13;
  // The same orbit under the identifier the export gives it.
  auto named = trelline::Orbits::create({"orbit_0"}, {arc::start_orbit().coordinates(0)});
  ASSERT_TRUE(named.ok());
  const trelline::Orbits orbits = std::move(named).value();
  // Takes the ephemeris from the same context as the export's run, so a difference in bits cannot
  // come from different ephemeris data.
  auto engine = morvek::evaluate_plan(context->engine.ephemeris(), orbits, plan, settings);
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  const morvek::PlanResult& e = engine.value();

  // The prior summary from its closed form: the summary is invariant under
  // the planner's frame rotation (traces, eigenvalues, determinant).
  {
    const trelline::Matrix6& p = *orbits.coordinates(0).covariance;
    Eigen::Matrix<double, 6, 6> m;
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k < 6; ++k) m(i, k) = p[i][k];
    constexpr double kAuKm = 149597870.7;
    // Converts AU per day to metres per second: one AU per day is about 1,731,457 m/s.
    constexpr double kAuPerDayMs = 149597870700.0 / 86400.0;
    // Variances scale with the square of the unit, so the AU block needs the factor twice to
    // become km².
    const Eigen::Matrix3d pos = m.topLeftCorner<3, 3>() * (kAuKm * kAuKm);
    // Eigen returns these eigenvalues in increasing order, so eig(0) belongs to the shortest axis
    // of the position ellipsoid and eig(2) to the longest.
    const Eigen::Vector3d eig = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(pos).eigenvalues();
    // Independent factorisations of a well-conditioned covariance agree to
    // a few ulps of its entries; 1e-12 relative leaves room for them.
    constexpr double kRel = 1e-12;
    // The sigma is the root of the summed variances over the three axes: variances of 1, 4 and 4
    // km² would give 3 km.
    EXPECT_NEAR(out.prior_position_sigma_km, std::sqrt(pos.trace()), kRel * out.prior_position_sigma_km);
    // The velocity block is still in AU per day here, so the factor is applied once, after the
    // root.
    EXPECT_NEAR(out.prior_velocity_sigma_m_s, std::sqrt(m.bottomRightCorner<3, 3>().trace()) * kAuPerDayMs,
                kRel * out.prior_velocity_sigma_m_s);
    EXPECT_NEAR(out.prior_semi_major_km, std::sqrt(eig(2)), kRel * out.prior_semi_major_km);
    // The smallest eigenvalue of the position block carries the rounding of
    // the largest: its square root is good to about 1e-9 of the largest axis.
    EXPECT_NEAR(out.prior_semi_minor_km, std::sqrt(eig(0)), 1e-9 * out.prior_semi_major_km);
    // The determinant is taken in AU and AU per day, not in the km of the lines above. Scaling the
    // three position coordinates to km would raise its logarithm by 6 ln(149597870.7), about 113.
    // The added 1e-12 keeps the tolerance above zero should the logarithm come near zero.
    EXPECT_NEAR(out.prior_log_det, std::log(m.determinant()), 1e-10 * std::abs(out.prior_log_det) + 1e-12);
  }
  EXPECT_STREQ(out.orbit_id, "orbit_0");
  EXPECT_EQ(e.label, "orbit_0");
  // Ties the engine's prior to the same bits, so the closed-form check above holds for both runs.
  expect_summary(e.prior, out.prior_position_sigma_km, out.prior_velocity_sigma_m_s, out.prior_semi_major_km,
                 out.prior_semi_minor_km, out.prior_log_det);
  expect_summary(e.posterior, out.posterior_position_sigma_km, out.posterior_velocity_sigma_m_s,
                 out.posterior_semi_major_km, out.posterior_semi_minor_km, out.posterior_log_det);
  // The plan adds information: the posterior cannot be wider.
  EXPECT_LT(out.posterior_log_det, out.prior_log_det);
  EXPECT_EQ(out.active_width, e.active_width);
  // Both counts have to hold before the loop uses one index for the two candidate arrays.
  ASSERT_EQ(out.n_candidates, e.candidates.size());
  ASSERT_EQ(out.n_candidates, rows.size());
  std::size_t n_radar = 0;
  for (std::size_t i = 0; i < out.n_candidates; ++i) {
    SCOPED_TRACE(i);
    const TarselPlanCandidate& c = out.candidates[i];
    const morvek::PlanCandidate& k = e.candidates[i];
    EXPECT_EQ(c.candidate_index, k.index);
    EXPECT_EQ(std::string(c.obs_code), k.obs_code);
    EXPECT_EQ(c.observable, k.observable ? 1 : 0);
    EXPECT_TRUE(same(c.along_track_sigma_arcsec, k.along_track_sigma_arcsec));
    EXPECT_TRUE(same(c.cross_track_sigma_arcsec, k.cross_track_sigma_arcsec));
    EXPECT_TRUE(same(c.ra_sigma_arcsec, k.ra_sigma_arcsec));
    EXPECT_TRUE(same(c.dec_sigma_arcsec, k.dec_sigma_arcsec));
    EXPECT_TRUE(same(c.position_angle_deg, k.position_angle_deg));
    EXPECT_TRUE(same(c.marginal_volume_reduction, k.marginal_volume_reduction));
    EXPECT_TRUE(same(c.marginal_position_improvement, k.marginal_position_improvement));
    EXPECT_TRUE(same(c.post_along_track_sigma_arcsec, k.post_along_track_sigma_arcsec));
    EXPECT_TRUE(same(c.post_cross_track_sigma_arcsec, k.post_cross_track_sigma_arcsec));
    expect_summary(k.cumulative, c.cumulative_position_sigma_km, c.cumulative_velocity_sigma_m_s,
                   c.cumulative_semi_major_km, c.cumulative_semi_minor_km, c.cumulative_log_det);
    EXPECT_EQ(c.active_width, k.active_width);
    // The engine's candidate decides the branch, and the C record's kind must agree with it. Going
    // by rows[i] instead would assume that candidates come back in row order.
    if (k.radar) {
      ++n_radar;
      EXPECT_EQ(c.kind, TARSEL_PLAN_KIND_RADAR);
      EXPECT_TRUE(same(c.radar_snr, k.radar->snr));
      EXPECT_TRUE(same(c.radar_range_km, k.radar->range_km));
      EXPECT_EQ(c.radar_mode, static_cast<std::int16_t>(k.radar->mode));
      // The mode also reads as the int32 some callers take it for.
      std::int32_t wide = 0;
      // Copies four bytes starting at the 16-bit mode. On a little-endian machine a mode of 2
      // reads back as 2 only if the two bytes after it are zero, so the export has to leave those
      // bytes defined as well.
      std::memcpy(&wide, reinterpret_cast<const char*>(&c) + offsetof(TarselPlanCandidate, radar_mode), 4);
      EXPECT_EQ(wide, c.radar_mode);
      ASSERT_EQ(c.n_radar_provenance, k.radar->provenance.size());
      for (std::size_t p = 0; p < c.n_radar_provenance; ++p) EXPECT_EQ(c.radar_provenance[p], k.radar->provenance[p]);
    } else {
      EXPECT_EQ(c.kind, TARSEL_PLAN_KIND_OPTICAL);
      EXPECT_TRUE(std::isnan(c.radar_snr));
      EXPECT_TRUE(std::isnan(c.radar_range_km));
      EXPECT_EQ(c.radar_provenance, nullptr);
      EXPECT_EQ(c.n_radar_provenance, 0u);
      // Zero cannot mean "no mode", because it is the code for Delay; an optical candidate
      // therefore carries -1.
      EXPECT_EQ(c.radar_mode, -1);
    }
  }
  // Proves that the radar branch ran for both radar rows. Without it, an engine result lacking
  // radar data would pass through the optical checks alone.
  EXPECT_EQ(n_radar, 2u);
  // The engine's ephemeris may be absent; that counts as zero rows, and the export must then give
  // a null pointer rather than an empty allocation.
  const std::size_t n_eph = e.ephemeris ? e.ephemeris->rows.size() : 0;
  ASSERT_EQ(out.n_ephemeris, n_eph);
  EXPECT_EQ(out.ephemeris == nullptr, n_eph == 0);
  for (std::size_t k = 0; k < n_eph; ++k) {
    const auto& s = e.ephemeris->rows.observables[k];
    EXPECT_TRUE(same(out.ephemeris[k].epoch_mjd_tdb, s.t.mjd_tdb()));
    EXPECT_TRUE(same(out.ephemeris[k].ra_deg, s.lon));
    EXPECT_TRUE(same(out.ephemeris[k].dec_deg, s.lat));
  }

  // Freeing also nulls the pointers and counts, so the second call below finds nothing left to
  // release.
  tarsel_plan_result_free(&out);
  EXPECT_EQ(out.orbit_id, nullptr);
  EXPECT_EQ(out.candidates, nullptr);
  EXPECT_EQ(out.n_candidates, 0u);
  EXPECT_EQ(out.ephemeris, nullptr);
  EXPECT_EQ(out.n_ephemeris, 0u);
  tarsel_plan_result_free(&out);  // a second call is harmless
  TarselPlanResult zeroed;
  std::memset(&zeroed, 0, sizeof zeroed);
  tarsel_plan_result_free(&zeroed);
  tarsel_plan_result_free(nullptr);
}

// The two rows differ only in their target fields and integration time. With an SNR given, both
// must report exactly 12 and end in the same posterior, bit for bit.
TEST(PlanExport, AGivenSnrIgnoresTheTargetAndTheIdentifierIsKept) {
  TarselContext* context = tarsel::testing::data_dir_context();
  StartOrbit start;
  const double t = arc::kT0 + 20.0;
  TarselPlannedObservation plain = radar_row(t, 0, 0, 1, 12.0);
  TarselPlannedObservation noisy = plain;
  noisy.radar_target_h_mag = 17.0;
  noisy.radar_target_visual_albedo = -3.0;  // nonsense, but never read
  noisy.radar_target_radar_albedo = 0.0;
  noisy.radar_target_diameter_km = -1.0;
  noisy.radar_target_spin_period_hours = 2.0;
  // A derived SNR would contain the root of this NaN and become NaN itself, so a result of 12
  // shows that nothing was derived.
  noisy.radar_integration_s = kNaN;
  const TarselPlanningConfig config = basic_planning();
  TarselPlanResult a{}, b{};
  // A caller's identifier replaces the default "orbit_0" and must come back as given.
  ASSERT_EQ(tarsel_evaluate_plan(context, &start.row(), "2004 XY", &plain, 1, &config, &a), 0) << tarsel_last_error();
  ASSERT_EQ(tarsel_evaluate_plan(context, &start.row(), "2004 XY", &noisy, 1, &config, &b), 0) << tarsel_last_error();
  EXPECT_STREQ(a.orbit_id, "2004 XY");
  ASSERT_EQ(a.n_candidates, 1u);
  ASSERT_EQ(b.n_candidates, 1u);
  EXPECT_TRUE(same(a.candidates[0].radar_snr, 12.0));
  EXPECT_TRUE(same(b.candidates[0].radar_snr, 12.0));
  EXPECT_TRUE(same(a.posterior_log_det, b.posterior_log_det));
  EXPECT_EQ(a.candidates[0].radar_mode, 1);
  tarsel_plan_result_free(&a);
  tarsel_plan_result_free(&b);
}

// The radar equation from the station table's literals: power (W), linear
// gains, system temperature (K) and carrier frequency (Hz).
struct Dish {
  double power, gain, temperature, frequency;
};
// The gains are plain ratios, not decibels: 25118864.3 is 10^7.4, or 74 dB, and Green Bank's
// 39810717.1 is 10^7.6, or 76 dB.
constexpr Dish kGoldstone{450000.0, 25118864.315095823, 15.0, 8.56e9};
// Green Bank only receives, hence zero power; passed as `tx` it would make the expected SNR zero.
constexpr Dish kGreenBank{0.0, 39810717.05534969, 18.0, 8.56e9};

// Divides the echo power by the noise power k·T·Δf and multiplies by the root of t·Δf for the
// integration, which leaves sqrt(t)/sqrt(Δf) in the result. Four times the integration time
// doubles the SNR; twice the range divides it by 16.
double radar_equation(const Dish& tx, const Dish& rx, double diameter_km, double radar_albedo, double t_int_s,
                      double freq_resolution_hz, double range_km) {
  const double pi = 3.14159265358979323846;
  // The transmitter sets the carrier, also for a bistatic pair: 299792458 / 8.56e9 is about 0.035
  // m.
  const double lambda = 299792458.0 / tx.frequency;
  const double d_m = 1000.0 * diameter_km;
  // The cross-section is the target's disc area times its radar albedo. A diameter of 0.4 km and
  // an albedo of 0.1 give π/4 · 400² · 0.1, about 12,566 m².
  const double sigma = pi / 4.0 * d_m * d_m * radar_albedo;
  const double r = 1000.0 * range_km;
  return std::sqrt(t_int_s) * tx.power * tx.gain * rx.gain * lambda * lambda * sigma /
         (std::sqrt(freq_resolution_hz) * std::pow(4.0 * pi, 3) * std::pow(r, 4) * 1.380649e-23 * rx.temperature);
}

// Checks the planner's own SNR against radar_equation for one dish, for two dishes and for a size
// derived from H. The rows give no spin period, so each candidate must carry the note on uncapped
// integration.
TEST(PlanExport, DerivedSnrFollowsTheRadarEquationForEachPresetPair) {
  TarselContext* context = tarsel::testing::data_dir_context();
  StartOrbit start;
  const double t = arc::kT0 + 20.0;
  TarselPlannedObservation mono = radar_row(t, 0, 0, 0, kNaN);
  mono.radar_target_diameter_km = 0.4;
  mono.radar_target_radar_albedo = 0.1;
  mono.radar_integration_s = 600.0;
  TarselPlannedObservation bistatic = mono;
  // Each row is a day later than the one before. Row order and time order agree, so expected[i]
  // belongs to candidate i under either order.
  bistatic.epoch_mjd_tdb = t + 1.0;
  bistatic.radar_receive_station = TARSEL_RADAR_STATION_GREEN_BANK;
  // A diameter from H and the visual albedo.
  TarselPlannedObservation from_h = mono;
  from_h.epoch_mjd_tdb = t + 2.0;
  // The diameter has to be cleared again, because this row was copied from `mono` with its 0.4 km.
  from_h.radar_target_diameter_km = kNaN;
  from_h.radar_target_h_mag = 19.0;
  from_h.radar_target_visual_albedo = 0.25;
  const std::vector<TarselPlannedObservation> rows = {mono, bistatic, from_h};
  const TarselPlanningConfig config = basic_planning();
  TarselPlanResult out{};
  ASSERT_EQ(tarsel_evaluate_plan(context, &start.row(), nullptr, rows.data(), rows.size(), &config, &out), 0)
      << tarsel_last_error();
  ASSERT_EQ(out.n_candidates, 3u);
  // The usual relation D = 1329 / sqrt(p_V) · 10^(-H/5) in km: 2658 · 10^-3.8, about 0.421 km.
  const double d_from_h = 1329.0 / std::sqrt(0.25) * std::pow(10.0, -0.2 * 19.0);
  const struct {
    const Dish& rx;
    double diameter_km;
    std::vector<std::string> notes;
  } expected[] = {
      {kGoldstone, 0.4, {"spin period unknown \u2014 coherent integration uncapped"}},
      {kGreenBank, 0.4, {"spin period unknown \u2014 coherent integration uncapped"}},
      {kGoldstone, d_from_h,
       {"diameter derived from H + p_V", "spin period unknown \u2014 coherent integration uncapped"}},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const TarselPlanCandidate& c = out.candidates[i];
    ASSERT_EQ(c.kind, TARSEL_PLAN_KIND_RADAR);
    ASSERT_GT(c.radar_range_km, 0.0);
    // The range comes from the candidate itself, so this checks that SNR and range fit together,
    // not that the range is right. It must be positive, since the equation divides by its fourth
    // power.
    const double snr = radar_equation(kGoldstone, expected[i].rx, expected[i].diameter_km, 0.1, 600.0, 0.1,
                                      c.radar_range_km);
    // The same products in another order: a few ulps apart.
    EXPECT_NEAR(c.radar_snr, snr, 1e-12 * snr);
    ASSERT_EQ(c.n_radar_provenance, expected[i].notes.size());
    // The order of the notes counts: the one on the diameter comes before the one on the spin
    // period.
    for (std::size_t k = 0; k < c.n_radar_provenance; ++k) EXPECT_EQ(c.radar_provenance[k], expected[i].notes[k]);
  }
  tarsel_plan_result_free(&out);
}

// Feeds the export one faulty input per case and checks the status, the start of the message and
// that the output record keeps its bytes. Status -1 marks an input refused before planning, -3 a
// failure reported by the planner.
TEST(PlanExport, RefusalTableLeavesOutUntouched) {
  TarselContext* context = tarsel::testing::data_dir_context();
  StartOrbit start;
  const TarselOrbit& good = start.row();
  TarselOrbit keplerian = good;
  keplerian.state.representation = 1;
  keplerian.state.elements[0] = 1.5;
  keplerian.state.elements[1] = 0.2;
  for (int i = 2; i < 6; ++i) keplerian.state.elements[i] = 10.0 * i;
  TarselOrbit heliocentric = good;
  heliocentric.state.origin = 10;
  // Wrong in both representation and origin, so the message shows which check runs first.
  TarselOrbit keplerian_heliocentric = keplerian;
  keplerian_heliocentric.state.origin = 10;
  TarselOrbit no_covariance = good;
  no_covariance.state.has_covariance = 0;
  const double t = arc::kT0 + 20.0;
  // 0xC3 opens a two-byte UTF-8 sequence, but '(' cannot continue one. The closing zero keeps the
  // text a proper C string, so the encoding is its only fault.
  const char bad_utf8[] = {'5', static_cast<char>(0xC3), '(', 0};
  const TarselPlannedObservation ok_row = optical_row(t, "568", 1.0);
  TarselPlannedObservation kind2 = ok_row;
  kind2.kind = 2;
  const TarselPlannedObservation null_code = optical_row(t, nullptr, 1.0);
  const TarselPlannedObservation utf8_code = optical_row(t, bad_utf8, 1.0);
  // Well-formed text that names no known station: it passes the conversion and fails in the
  // planner with -3.
  const TarselPlannedObservation unknown_code = optical_row(t, "zzz", 1.0);
  const TarselPlannedObservation tx3 = radar_row(t, 3, 0, 0, 10.0);
  const TarselPlannedObservation rx3 = radar_row(t, 0, 3, 0, 10.0);
  const TarselPlannedObservation mode3 = radar_row(t, 0, 0, 3, 10.0);
  // Green Bank and Arecibo are both valid preset codes, yet their refusals differ: Green Bank as
  // transmitter is refused with -1, Arecibo with -3.
  const TarselPlannedObservation green_tx = radar_row(t, 1, 0, 0, 10.0);
  const TarselPlannedObservation arecibo = radar_row(t, 2, 0, 0, 10.0);
  const TarselPlanningConfig config = basic_planning();
  TarselPlanningConfig tier3 = config;
  tier3.force_model = 3;
  TarselPlanningConfig tier7 = config;
  tier7.force_model = 7;
  TarselPlanObservatory null_obs{};
  TarselPlanObservatory utf8_obs{};
  utf8_obs.obs_code = bad_utf8;
  TarselPlanningConfig null_obs_config = config;
  null_obs_config.observatories = &null_obs;
  null_obs_config.n_observatories = 1;
  // Keeps the count of 1 from the copied config; only the list pointer changes on the next line.
  TarselPlanningConfig utf8_obs_config = null_obs_config;
  utf8_obs_config.observatories = &utf8_obs;
  // Rows 1 and 2 are both faulty. The message must be about row 1's kind, as the first refused row
  // ends the conversion.
  const std::vector<TarselPlannedObservation> kind2_first = {ok_row, kind2, tx3};

  // Holds borrowed pointers, so the rows, orbits and configs above must stay alive until the loop
  // ends.
  struct Case {
    const char* name;
    TarselContext* context;
    const TarselOrbit* orbit;
    const char* orbit_id;
    const TarselPlannedObservation* planned;
    std::size_t n;
    const TarselPlanningConfig* config;
    bool null_out;
    std::int32_t status;
    std::string message;  // a prefix of the last error
  };
  const std::string guide = " \u2014 convert it with tarsel_transform_coordinates_single";
  // A null row pointer is refused with -1 even when the count is 0, while a valid pointer with a
  // count of 0 reaches the planner and fails there with -3.
  const std::vector<Case> cases = {
      {"null context", nullptr, &good, nullptr, &ok_row, 1, &config, false, -1, "null pointer argument"},
      {"null orbit", context, nullptr, nullptr, &ok_row, 1, &config, false, -1, "null pointer argument"},
      {"null planned, count 0", context, &good, nullptr, nullptr, 0, &config, false, -1, "null pointer argument"},
      {"null config", context, &good, nullptr, &ok_row, 1, nullptr, false, -1, "null pointer argument"},
      {"null out", context, &good, nullptr, &ok_row, 1, &config, true, -1, "null pointer argument"},
      {"orbit_id utf8", context, &good, bad_utf8, &ok_row, 1, &config, false, -1, "orbit_id: invalid UTF-8: "},
      {"keplerian", context, &keplerian, nullptr, &ok_row, 1, &config, false, -1,
       "evaluate_plan requires a Cartesian orbit, got "},
      {"keplerian and heliocentric: representation first", context, &keplerian_heliocentric, nullptr, &ok_row, 1,
       &config, false, -1, "evaluate_plan requires a Cartesian orbit, got "},
      {"heliocentric", context, &heliocentric, nullptr, &ok_row, 1, &config, false, -1,
       "evaluate_plan requires an orbit with its origin at the Solar System barycenter, got "},
      {"kind 2 before later rows", context, &good, nullptr, kind2_first.data(), kind2_first.size(), &config, false,
       -1, "unknown planned-observation kind 2 (0=optical, 1=radar)"},
      {"null code", context, &good, nullptr, &null_code, 1, &config, false, -1,
       "optical station code: null string pointer"},
      {"code utf8", context, &good, nullptr, &utf8_code, 1, &config, false, -1,
       "optical station code: invalid UTF-8: "},
      {"transmit 3", context, &good, nullptr, &tx3, 1, &config, false, -1,
       "unknown radar transmit station preset 3 (0=Goldstone, 1=GreenBank, 2=Arecibo)"},
      {"receive 3", context, &good, nullptr, &rx3, 1, &config, false, -1,
       "unknown radar receive station preset 3 (0=Goldstone, 1=GreenBank, 2=Arecibo)"},
      {"mode 3", context, &good, nullptr, &mode3, 1, &config, false, -1,
       "unknown radar mode 3 (0=Delay, 1=Doppler, 2=Both)"},
      {"green bank transmits", context, &good, nullptr, &green_tx, 1, &config, false, -1,
       "planned observation 0: Green Bank is receive-only and cannot be the transmit station; pair it with a "
       "transmitting dish for a bistatic observation"},
      {"tier 3", context, &good, nullptr, &ok_row, 1, &tier3, false, -1,
       "ForceModelTier::Full is reserved for a future release"},
      {"tier 7", context, &good, nullptr, &ok_row, 1, &tier7, false, -1, "unknown force model tier: 7"},
      {"null observatory code", context, &good, nullptr, &ok_row, 1, &null_obs_config, false, -1,
       "observatory code: null string pointer"},
      {"observatory code utf8", context, &good, nullptr, &ok_row, 1, &utf8_obs_config, false, -1,
       "observatory code: invalid UTF-8: "},
      {"empty plan", context, &good, nullptr, &ok_row, 0, &config, false, -3, "planning failed: "},
      {"no covariance", context, &no_covariance, nullptr, &ok_row, 1, &config, false, -3, "planning failed: "},
      {"unknown station", context, &good, nullptr, &unknown_code, 1, &config, false, -3, "planning failed: "},
      {"arecibo", context, &good, nullptr, &arecibo, 1, &config, false, -3, "planning failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pattern for each case, so a stray write in one cannot affect the next.
    TarselPlanResult out = garbage_result();
    const TarselPlanResult before = out;
    const std::int32_t status =
        tarsel_evaluate_plan(c.context, c.orbit, c.orbit_id, c.planned, c.n, c.config, c.null_out ? nullptr : &out);
    EXPECT_EQ(status, c.status);
    const std::string message = tarsel_last_error();
    // rfind with start position 0 can match only at the front, so 0 means that the message starts
    // with the expected text.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_TRUE(same_bytes(out, before));
  }
  // The orbit refusals name what they got and how to mend it.
  TarselPlanResult out{};
  ASSERT_EQ(tarsel_evaluate_plan(context, &heliocentric, nullptr, &ok_row, 1, &config, &out), -1);
  const std::string text = tarsel_last_error();
  // The table compares only the beginning of each message; this checks that the advice stands at
  // its very end.
  EXPECT_EQ(text.substr(text.size() - guide.size()), guide);
  ASSERT_EQ(tarsel_evaluate_plan(context, &good, nullptr, &arecibo, 1, &config, &out), -3);
  EXPECT_NE(std::string(tarsel_last_error()).find("is defunct (since 2020)"), std::string::npos)
      << tarsel_last_error();
}

}}  // namespace
}  // namespace tarsel::capi
