// The evaluation of a fixed orbit on the test ephemeris (DE405 excerpt,
// Basic tier): observations made by the batch ephemeris generator from the
// same orbit come back with residuals at the noise of the two propagations,
// offsets put into them come back as residuals, and the refusals and faults
// of the caller are the ones named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "morvek/od/fit_system.hpp"
#include "morvek/od/residuals.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/body_states.hpp"
#include "trelline/ephemeris_generation.hpp"
#include "trelline/fatal.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::Observer;

constexpr double kEpoch = 53000.0;  // MJD TDB, 2003-12-27, inside the excerpt
constexpr double kArcsec = 1.0 / 206264.80624709636;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const trelline::Context& context() { return tarsel::testing::fixture_context(); }

// A main-belt orbit near Ceres: heliocentric ICRF, au and au/day.
trelline::Coordinates belt_state() {
  trelline::Coordinates c;
  c.representation = trelline::Representation::Cartesian;
  c.t = trelline::Epoch::from_mjd_tdb(kEpoch);
  c.origin = trelline::Origin::sun();
  c.frame = trelline::Frame::ICRF;
  c.elements = {-2.3867, 1.1469, 0.9693, -0.00515, -0.00862, -0.00198};
  trelline::Matrix6 p{};
  for (int i = 0; i < 6; ++i) p[i][i] = i < 3 ? 1e-12 : 1e-16;
  c.covariance = p;
  return c;
}

trelline::Orbits batch(std::vector<trelline::Coordinates> coords) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < coords.size(); ++i) ids.push_back("belt" + std::to_string(i));
  auto o = trelline::Orbits::from_coordinates(std::move(ids), std::move(coords));
  if (!o.ok()) throw std::runtime_error(o.error().to_string());
  return std::move(o).value();
}

// n observers over two years from five stations, in time order.
std::vector<Observer> stations(std::size_t n) {
  static const char* const codes[] = {"568", "691", "F51", "G96", "500"};
  std::vector<Observer> out;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = kEpoch + 3.0 + 700.0 * static_cast<double>(i) / static_cast<double>(n) + 0.017 * (i % 7);
    trelline::ObserverSite site{trelline::ObserverSite::Code{codes[i % 5]}};
    auto o = site.locate(trelline::TimeScale::TDB, context().ephemeris(), t);
    if (!o.ok()) throw std::runtime_error(o.error().to_string());
    out.push_back(o.value());
  }
  return out;
}

ODConfig basic_config() {
  ODConfig c;
  c.force_model = trelline::ForceModelTier::Basic;
  return c;
}

// The batch generator's predictions for the orbit at every observer, with
// the fit's own propagation settings (its 1e-13 day light-time tolerance),
// integrated in the fit's ecliptic frame or in ICRF (another step sequence).
trelline::EphemerisRows batch_predictions(const trelline::Orbits& orbits, const std::vector<Observer>& observers,
                                          const ODConfig& config, trelline::Frame frame) {
  trelline::EphemerisConfig settings = config.propagation_config();
  settings.frame = frame;
  auto built = trelline::BuiltSystem::from_context(context(), config.force_model, frame);
  if (!built.ok()) throw std::runtime_error(built.error().message());
  built.value().set_encounter_timescale_divisor(settings.encounter_timescale_divisor());
  auto r = trelline::generate_optical(orbits, observers, built.value().system_share(), settings);
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value().rows;
}

FitObservation optical(std::size_t i, const Observer& o, double ra, double dec) {
  OpticalPayload p;
  p.station = std::string(o.code.begin(), o.code.end());
  while (!p.station.empty() && p.station.back() == '\0') p.station.pop_back();
  p.ast_cat = "V";
  p.reported_sigmas = std::pair{0.5, 0.5};
  p.ra = ra;
  p.dec = dec;
  return FitObservation{std::nullopt, p, "obs" + std::to_string(i), std::nullopt, o.coordinates.t};
}

// Observations exactly at the batch generator's predictions.
std::vector<FitObservation> observed_at(const trelline::EphemerisRows& rows, const std::vector<Observer>& observers) {
  std::vector<FitObservation> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.push_back(optical(i, observers[i], rows.observables[i].lon, rows.observables[i].lat));
  }
  return out;
}

ResidualEvaluation evaluate(const trelline::Orbits& orbits, const std::vector<FitObservation>& obs,
                            const std::vector<Observer>& observers, const ODConfig& config) {
  auto r = compute_residuals(orbits, obs, observers, context(), config);
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

struct Arc {
  trelline::Orbits orbits = batch({belt_state()});
  std::vector<Observer> observers = stations(120);
  // Made in ICRF: the evaluation integrates in the ecliptic frame.
  trelline::EphemerisRows rows = batch_predictions(orbits, observers, basic_config(), trelline::Frame::ICRF);
  std::vector<FitObservation> observations = observed_at(rows, observers);
  std::vector<FitObservation> ecliptic_observations =
      observed_at(batch_predictions(orbits, observers, basic_config(), trelline::Frame::EclipticJ2000), observers);
};

const Arc& arc() {
  static const Arc a;
  return a;
}

TEST(ComputeResiduals, ObservationsOfTheBatchGeneratorComeBackAtTheNoiseOfThePropagations) {
  const Arc& a = arc();
  ODConfig without = basic_config();
  ODConfig with = cached_fit_system(without, context());
  ASSERT_TRUE(with.prebuilt_system);
  for (const auto* observations : {&a.observations, &a.ecliptic_observations})
  for (const ODConfig* config : {&without, &with}) {
    SCOPED_TRACE(config->prebuilt_system ? "prebuilt system" : "system from the context");
    SCOPED_TRACE(observations == &a.observations ? "made in ICRF" : "made in the ecliptic frame");
    const ResidualEvaluation e = evaluate(a.orbits, *observations, a.observers, *config);
    ASSERT_EQ(e.residuals.size(), a.observations.size());
    for (std::size_t i = 0; i < e.residuals.size(); ++i) {
      const ObservationResidual& r = e.residuals[i];
      // Same force model; the two differ only in their integration steps
      // (GR15 at 1e-9, far below a microarcsecond over two years) and in the
      // light time settled to 1e-10 day against 1e-13 (a 1e-10 day error
      // moves a main-belt object by about 1e-6 arcsec).
      EXPECT_LT(std::abs(r.ra_residual_arcsec), 1e-4) << i;
      EXPECT_LT(std::abs(r.dec_residual_arcsec), 1e-4) << i;
      EXPECT_TRUE(r.selected) << i;
      EXPECT_FALSE(r.rejection) << i;
      EXPECT_EQ(r.obs_id, a.observations[i].obs_id);
      EXPECT_EQ(r.obs_code, a.observations[i].station());
      EXPECT_EQ(r.obs_epoch, a.observations[i].epoch.mjd_tdb());
      ASSERT_TRUE(r.residual_cov) << i;
      ASSERT_TRUE(r.track) << "a belt orbit always moves on the sky; " << i;
    }
    EXPECT_EQ(e.statistics.num_obs, 120u);
    EXPECT_EQ(e.statistics.num_selected, 120u);
    // Zero solved parameters: two degrees of freedom per observation.
    EXPECT_EQ(e.statistics.dof, 240u);
    EXPECT_LT(e.statistics.rms_combined, 1e-4);
    EXPECT_TRUE(e.acceptability.reduced_chi2_ok);
    EXPECT_TRUE(e.acceptability.rms_ok);
    EXPECT_EQ(e.tables.n_optical, 120u);
    // The evaluated orbit comes back as its own one-row batch.
    ASSERT_EQ(e.orbit.size(), 1u);
    EXPECT_EQ(e.orbit.orbit_id(0), a.orbits.orbit_id(0));
    EXPECT_EQ(e.orbit.coordinates(0), a.orbits.coordinates(0));
  }
}

TEST(ComputeResiduals, OffsetsPutIntoTheObservationsComeBackAsResiduals) {
  const Arc& a = arc();
  // Offsets on the sky (arcsec, east and north) put into every fifth
  // observation; the RA offset is divided by the cosine of the observed
  // declination, which the residual multiplies back.
  const double east = 1.3, north = -0.7;
  std::vector<FitObservation> obs = a.observations;
  for (std::size_t i = 0; i < obs.size(); i += 5) {
    auto& p = std::get<OpticalPayload>(obs[i].kind);
    p.dec += north * kArcsec;
    p.ra = std::fmod(p.ra + east * kArcsec / std::cos(p.dec) + 2.0 * M_PI, 2.0 * M_PI);
  }
  const ResidualEvaluation e = evaluate(a.orbits, obs, a.observers, basic_config());
  for (std::size_t i = 0; i < obs.size(); ++i) {
    const ObservationResidual& r = e.residuals[i];
    const bool moved = i % 5 == 0;
    // The propagation noise above, plus the rounding of an angle near 2 pi.
    EXPECT_NEAR(r.ra_residual_arcsec, moved ? east : 0.0, 1e-4) << i;
    EXPECT_NEAR(r.dec_residual_arcsec, moved ? north : 0.0, 1e-4) << i;
    // Two degrees of freedom: the upper tail is exp(-chi2 / 2) in closed form.
    EXPECT_NEAR(r.probability, std::exp(-r.chi2 / 2.0), 1e-14) << i;
    // Along and cross track are a rotation of the east/north pair.
    EXPECT_NEAR(std::hypot(r.track->along_track_arcsec, r.track->cross_track_arcsec),
                std::hypot(r.ra_residual_arcsec, r.dec_residual_arcsec), 1e-12)
        << i;
  }
  // 24 of 120 rows moved by (1.3, -0.7): the rms of each coordinate over all.
  EXPECT_NEAR(e.statistics.rms_ra, std::sqrt(24.0 / 120.0) * east, 1e-4);
  EXPECT_NEAR(e.statistics.rms_dec, std::sqrt(24.0 / 120.0) * std::abs(north), 1e-4);
  EXPECT_NEAR(e.statistics.mean_ra, 24.0 / 120.0 * east, 1e-4);
}

TEST(ComputeResiduals, TheEvaluatedOrbitKeepsItsRecords) {
  const Arc& a = arc();
  trelline::Orbits orbits = batch({belt_state()});
  orbits.set_object_id(0, "1 Ceres");
  trelline::NonGravParams ng;
  ng.a1 = 1e-12;  // small enough to leave the residuals below the bound
  ng.a2 = -3e-13;
  orbits.set_non_grav_params(0, ng);
  trelline::PhotometricParams ph;
  ph.h = 3.34;
  ph.g1 = 0.12;
  orbits.set_photometry(0, ph);
  const ResidualEvaluation e = evaluate(orbits, a.observations, a.observers, basic_config());
  ASSERT_EQ(e.orbit.size(), 1u);
  EXPECT_EQ(e.orbit.orbit_id(0), orbits.orbit_id(0));
  EXPECT_EQ(e.orbit.object_id(0), orbits.object_id(0));
  EXPECT_EQ(e.orbit.coordinates(0), orbits.coordinates(0));
  EXPECT_EQ(e.orbit.non_grav_params(0), orbits.non_grav_params(0));
  EXPECT_EQ(e.orbit.photometry(0), orbits.photometry(0));
  EXPECT_FALSE(e.orbit.srp_params(0));
  EXPECT_FALSE(e.orbit.thrust_params(0));
  EXPECT_FALSE(e.orbit.wide_cross(0));
}

TEST(ComputeResiduals, LightTimeIterationsAreTheConfiguredCount) {
  // The fit floors the count at 8; an evaluation takes it as given, so no
  // iteration at all falls back to the one-step solution and moves the
  // predictions, while 8 and the fit's floor agree.
  const Arc& a = arc();
  ODConfig none = basic_config(), eight = basic_config();
  none.max_light_time_iterations = 0;
  eight.max_light_time_iterations = 8;
  const ResidualEvaluation e0 = evaluate(a.orbits, a.observations, a.observers, none);
  const ResidualEvaluation e8 = evaluate(a.orbits, a.observations, a.observers, eight);
  double largest = 0.0;
  for (std::size_t i = 0; i < e0.residuals.size(); ++i) {
    largest = std::max(largest, std::abs(e0.residuals[i].ra_residual_arcsec - e8.residuals[i].ra_residual_arcsec));
    largest = std::max(largest, std::abs(e0.residuals[i].dec_residual_arcsec - e8.residuals[i].dec_residual_arcsec));
    EXPECT_LT(std::abs(e8.residuals[i].ra_residual_arcsec), 1e-4) << i;
  }
  // The one-step solution is off by a few 1e-4 arcsec here; the two
  // propagations of the other tests agree to about 1e-8 arcsec.
  EXPECT_GT(largest, 1e-5);
}

TEST(ComputeResiduals, NonFiniteChiSquareLeavesTheRowOutOfTheStatistics) {
  const Arc& a = arc();
  std::vector<FitObservation> obs = a.observations;
  std::get<OpticalPayload>(obs[7].kind).ra = kNaN;
  std::get<OpticalPayload>(obs[8].kind).dec = kNaN;
  const ResidualEvaluation e = evaluate(a.orbits, obs, a.observers, basic_config());
  for (std::size_t i : {7u, 8u}) {
    const ObservationResidual& r = e.residuals[i];
    EXPECT_FALSE(r.selected) << i;
    ASSERT_TRUE(r.rejection) << i;
    EXPECT_EQ(r.rejection->reason, ExclusionReason::Kind::non_finite_chi2);
    EXPECT_FALSE(r.rejection->information_loss);
    EXPECT_FALSE(r.rejection->effective_threshold);
    EXPECT_TRUE(std::isnan(r.rejection->criterion));
    EXPECT_TRUE(std::isnan(r.rejection->threshold));
    EXPECT_FALSE(r.rejection->accepted);
  }
  EXPECT_EQ(e.statistics.num_selected, 118u);
  EXPECT_EQ(e.statistics.num_rejected, 2u);
  EXPECT_EQ(e.statistics.dof, 236u);
  EXPECT_TRUE(std::isfinite(e.statistics.chi2));
  EXPECT_LT(e.statistics.rms_combined, 1e-4);
}

TEST(ComputeResiduals, RefusedOrbitBatches) {
  const Arc& a = arc();
  trelline::Coordinates kep = belt_state();
  kep.representation = trelline::Representation::Keplerian;
  kep.elements = {2.77, 0.08, 0.18, 1.4, 1.3, 0.5};
  kep.covariance.reset();
  struct Case {
    const char* name;
    trelline::Orbits orbits;
    OdError::Kind kind;
  };
  const Case cases[] = {
      {"no orbit", batch({}), OdError::Kind::NotSingleOrbit},
      {"two orbits", batch({belt_state(), belt_state()}), OdError::Kind::NotSingleOrbit},
      {"Keplerian", batch({kep}), OdError::Kind::NotCartesian},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compute_residuals(c.orbits, a.observations, a.observers, context(), basic_config());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
  }
}

TEST(ComputeResiduals, GenerationFailuresAreClassifiedFromTheirMessage) {
  const Arc& a = arc();
  // An orbit epoch before the planetary kernel begins (1959): the
  // propagation back to it leaves the kernel's coverage.
  trelline::Coordinates early = belt_state();
  early.t = trelline::Epoch::from_mjd_tdb(30000.0);
  auto r = compute_residuals(batch({early}), a.observations, a.observers, context(), basic_config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OdError::Kind::PropagationOutOfCoverage) << r.error().to_string();
}

// A context of its own whose data can change under a system built from it:
// DE405 1959-2060 with Mercury and Venus added at their barycentres (the
// kernel holds only the barycentres).
struct OwnContext {
  tarsel::testing::ScratchDir dir{"compute_residuals"};
  trelline::Context context = [this] {
    auto c = trelline::Context::minimal(tarsel::testing::kernel_path("de405_casacore_1959_2060.bsp"),
                                        tarsel::testing::kernel_path("gm_de440.tpc"));
    if (!c.ok()) throw std::runtime_error(c.error().message());
    auto loaded = c.value().load_spk(dir.write("planets.bsp", tarsel::testing::inner_planets_at_barycentres_spk()));
    if (!loaded.ok()) throw std::runtime_error(loaded.error().message());
    return std::move(c).value();
  }();
};

// Geocentric observers placed on the kernel's Earth (no observatory codes in
// a minimal context).
std::vector<Observer> geocentric(const trelline::SPKSet& spk, std::size_t n) {
  std::vector<Observer> out;
  for (std::size_t k = 0; k < n; ++k) {
    const double t = kEpoch + 5.0 + 10.0 * static_cast<double>(k);
    const trelline::BodyState s = trelline::body_state(spk, 399, 0, 0, t);
    Observer o;
    o.code = {'5', '0', '0'};
    o.coordinates.t = trelline::Epoch::from_mjd_tdb(t);
    o.coordinates.frame = trelline::Frame::ICRF;
    o.coordinates.origin = trelline::Origin::ssb();
    o.coordinates.x = s[0], o.coordinates.y = s[1], o.coordinates.z = s[2];
    o.coordinates.vx = s[3], o.coordinates.vy = s[4], o.coordinates.vz = s[5];
    out.push_back(o);
  }
  return out;
}

TEST(ComputeResiduals, StalePrebuiltSystemIsRefusedAndAForeignOneIgnored) {
  OwnContext own;
  const std::vector<Observer> observers = geocentric(*own.context.ephemeris().spk, 12);
  std::vector<FitObservation> obs;
  for (std::size_t i = 0; i < observers.size(); ++i) obs.push_back(optical(i, observers[i], 1.0, 0.2));
  const trelline::Orbits orbits = batch({belt_state()});

  // A system of another context's data is not this context's: it is passed
  // over and the evaluation runs on the context's own data.
  ODConfig foreign = cached_fit_system(basic_config(), context());
  ASSERT_TRUE(foreign.prebuilt_system);
  EXPECT_TRUE(compute_residuals(orbits, obs, observers, own.context, foreign).ok());

  ODConfig config = cached_fit_system(basic_config(), own.context);
  ASSERT_TRUE(config.prebuilt_system);
  const std::uint64_t built = config.prebuilt_system->built_generation();
  EXPECT_TRUE(compute_residuals(orbits, obs, observers, own.context, config).ok());
  // A gravity field added afterwards moves the data generation.
  trelline::earth_zonals_builtin(own.context.ephemeris());
  const std::uint64_t now = own.context.ephemeris().generation_value();
  ASSERT_NE(now, built);
  auto r = compute_residuals(orbits, obs, observers, own.context, config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OdError::Kind::EphemerisGeneration);
  const std::string text = r.error().to_string();
  EXPECT_NE(text.find(std::to_string(built)), std::string::npos) << text;
  EXPECT_NE(text.find(std::to_string(now)), std::string::npos) << text;
}

TEST(ComputeResiduals, FaultsOfTheCaller) {
  const Arc& a = arc();
  const std::span<const Observer> fewer(a.observers.data(), a.observers.size() - 1);
  EXPECT_THROW(static_cast<void>(compute_residuals(a.orbits, a.observations, fewer, context(), basic_config())),
               trelline::FatalError);

  std::vector<FitObservation> obs(a.observations.begin(), a.observations.begin() + 3);
  RadarPayload radar;
  radar.transmitter = "253";
  radar.receiver = "253";
  radar.value = 1.0;
  radar.sigma = 1e-6;
  radar.frequency_hz = 8.56e9;
  obs[1].kind = RadarDelayPayload{radar};
  const std::span<const Observer> three(a.observers.data(), 3);
  try {
    static_cast<void>(compute_residuals(a.orbits, obs, three, context(), basic_config()));
    ADD_FAILURE() << "a radar observation was evaluated";
  } catch (const trelline::FatalError& e) {
    EXPECT_STREQ(e.what(), "ra() is optical-only; called on a radar delay observation");
  }
}

}}  // namespace
}  // namespace morvek
