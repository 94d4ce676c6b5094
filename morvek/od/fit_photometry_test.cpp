// The photometric fit at the end of an orbit fit, on a main-belt arc of the
// test ephemeris (DE405 excerpt, Basic tier): magnitudes made from a known
// H and G through the textbook H-G phase function at the batch generator's
// geometry come back as H within its uncertainty, and the selection, the
// refusals and the untouched result on failure are the ones named.
#include "morvek/od/fit_photometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "testsupport/data_dir_fixture.hpp"
#include "trelline/ephemeris_generation.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::Observer;

constexpr double kEpoch = 53000.0;  // MJD TDB, inside the excerpt
constexpr double kH = 11.7;
constexpr double kG = 0.24;
// Serves both as the spread of the noise added to the magnitudes and as the rms each magnitude
// reports, so the fit's weights match the real scatter.
constexpr double kSigmaMag = 0.05;

const trelline::Context& context() { return tarsel::testing::fixture_context(); }

// Keeps the default photometry settings; tests that need others change the returned copy.
ODConfig config_with_photometry() {
  ODConfig c;
  c.force_model = trelline::ForceModelTier::Basic;
  c.photometry = PhotometryConfig{};
  return c;
}

// The starting H of 12.5 and G1 of 0.15 differ from kH and kG on purpose of the checks: a fit that
// merely handed back its input would miss H by 0.8, and an orbit left alone after a refusal can be
// recognised by these values.
trelline::Orbits belt_orbit() {
  trelline::Coordinates c;
  c.representation = trelline::Representation::Cartesian;
  c.t = trelline::Epoch::from_mjd_tdb(kEpoch);
  c.origin = trelline::Origin::sun();
  c.frame = trelline::Frame::ICRF;
  c.elements = {-2.3867, 1.1469, 0.9693, -0.00515, -0.00862, -0.00198};
  trelline::Matrix6 p{};
  // Variances, so the standard deviations are 1e-6 on the three position elements and 1e-8 on the
  // three velocity elements.
  for (int i = 0; i < 6; ++i) p[i][i] = i < 3 ? 1e-12 : 1e-16;
  c.covariance = p;
  auto o = trelline::Orbits::from_cartesian_states({"belt"}, {"belt"}, {c});
  if (!o.ok()) throw std::runtime_error(o.error().to_string());
  trelline::Orbits out = std::move(o).value();
  trelline::PhotometricParams before;
  before.h = 12.5;
  before.g1 = 0.15;
  out.set_photometry(0, before);
  return out;
}

// Observers over 600 days from four stations, which sweeps the phase angle
// through an opposition and out to quadrature.
std::vector<Observer> stations(std::size_t n) {
  static const char* const codes[] = {"568", "691", "F51", "G96"};
  std::vector<Observer> out;
  for (std::size_t i = 0; i < n; ++i) {
    // With n = 80 the step is 7.5 days, so the last epoch is 592.5 days after kEpoch; the 600-day
    // end itself is never reached.
    const double t = kEpoch + 600.0 * static_cast<double>(i) / static_cast<double>(n);
    trelline::ObserverSite site{trelline::ObserverSite::Code{codes[i % 4]}};
    auto o = site.locate(trelline::TimeScale::TDB, context().ephemeris(), t);
    if (!o.ok()) throw std::runtime_error(o.error().to_string());
    out.push_back(o.value());
  }
  return out;
}

// V = H + 5 log10(r delta) - 2.5 log10((1 - G) phi1 + G phi2).
double hg_magnitude(double r, double delta, double alpha) {
  // At zero phase angle t is 0 and both phi terms are 1, so the phase term vanishes: r = 2 and
  // delta = 1 then give 11.7 + 5 log10(2), about 13.21.
  const double t = std::tan(alpha / 2.0);
  const double phi1 = std::exp(-3.332 * std::pow(t, 0.631));
  const double phi2 = std::exp(-1.862 * std::pow(t, 1.218));
  return kH + 5.0 * std::log10(r * delta) - 2.5 * std::log10((1.0 - kG) * phi1 + kG * phi2);
}

// Synthetic data set of 80 parallel observers, observations and residuals. The member initialisers
// build the orbit and observers before the constructor body runs, and the body needs both to
// generate geometry and derive the magnitudes. Setup failures throw, since there is no test result
// to report them through here.
struct Arc {
  trelline::Orbits orbit = belt_orbit();
  std::vector<Observer> observers = stations(80);
  std::vector<FitObservation> observations;
  std::vector<ObservationResidual> residuals;

  Arc() {
    ODConfig config = config_with_photometry();
    trelline::EphemerisConfig settings = config.propagation_config();
    // Same propagation settings and diagnostics switch as fit_photometry uses, so the magnitudes
    // are made for the kind of geometry that the fit will compute again from the same orbit.
    settings.compute_diagnostics = true;
    auto built = trelline::BuiltSystem::from_context(context(), config.force_model, settings.frame);
    if (!built.ok()) throw std::runtime_error(built.error().message());
    built.value().set_encounter_timescale_divisor(settings.encounter_timescale_divisor());
    auto g = trelline::generate_optical(orbit, observers, built.value().system_share(), settings);
    if (!g.ok()) throw std::runtime_error(g.error().to_string());
    const trelline::EphemerisRows& rows = g.value().rows;
    // The fixed seed makes the draws repeatable, one per observation in index order, so adding or
    // reordering observers changes the noise of those that follow. The sequence from
    // normal_distribution may also differ between standard libraries.
    std::mt19937_64 rng(20261215);
    std::normal_distribution<double> noise(0.0, kSigmaMag);
    for (std::size_t i = 0; i < observers.size(); ++i) {
      OpticalPayload p;
      // One station code for every payload, although the observers cycle through four. The
      // photometric fit takes its geometry from the observers argument and does not read this
      // field.
      p.station = "568";
      p.ra = rows.observables[i].lon;
      p.dec = rows.observables[i].lat;
      const double v = hg_magnitude(*rows.heliocentric_distance[i], *rows.observer_distance[i], *rows.phase_angle[i]);
      FitPhotometry mag{.rms_mag = kSigmaMag, .band = "V", .phot_cat = std::nullopt, .mag = v + noise(rng)};
      observations.push_back(
          FitObservation{mag, p, "obs" + std::to_string(i), std::nullopt, observers[i].coordinates.t});
      ObservationResidual r;
      r.obs_id = observations.back().obs_id;
      // Everything starts as accepted; tests that need astrometric rejects clear the flag in their
      // own copy.
      r.selected = true;
      residuals.push_back(r);
    }
  }
};

// Built on first use and shared by the tests, which saves repeating the propagation. It is const,
// so each test changes copies of the observations, observers or result.
const Arc& arc() {
  static const Arc a;
  return a;
}

// Stands in for a finished orbit fit: the orbit still carries its starting photometry and
// r.photometry is left unset, which is what the refusal checks later compare against.
ODResult result_for(const Arc& a) {
  ODResult r(a.orbit);
  r.residuals = a.residuals;
  return r;
}

// A column of one entry, whose front the fit takes as the current parameters.
std::vector<std::optional<trelline::PhotometricParams>> input_column(const Arc& a) { return {a.orbit.photometry(0)}; }

TEST(FitPhotometry, MagnitudesFromAKnownHGGiveHBack) {
  const Arc& a = arc();
  ODResult r = result_for(a);
  // The magnitudes carry only their reported noise: no light-curve term.
  ODConfig config = config_with_photometry();
  config.photometry->sigma_lightcurve = 0.0;
  auto done = fit_photometry(r, input_column(a), a.observations, a.observers, context().ephemeris(), config);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  ASSERT_TRUE(r.photometry);
  const trelline::PhotometricParams& p = r.photometry->parameters;
  ASSERT_TRUE(p.covariance);
  // Element [0][0] of the covariance is taken as the variance of H.
  const double sigma_h = std::sqrt((*p.covariance)[0][0]);
  EXPECT_GT(sigma_h, 0.0);
  // Three sigma: a fixed noise draw lands inside with probability 0.997.
  EXPECT_LE(std::abs(p.h - kH), 3.0 * sigma_h) << "H " << p.h << " +- " << sigma_h;
  // Every magnitude must be accounted for, either used or rejected by the photometric fit, so the
  // two counts add up to 80.
  EXPECT_EQ(r.photometry->n_mags_used + r.photometry->n_mags_rejected_photometric, a.observations.size());
  EXPECT_EQ(r.photometry->n_obs_without_mags, 0u);
  // The orbit carries exactly the fit's parameters, covariance included.
  EXPECT_EQ(r.orbit.photometry(0), std::optional(p));
  // The rest of the orbit is untouched.
  EXPECT_EQ(r.orbit.coordinates(0), a.orbit.coordinates(0));
}

TEST(FitPhotometry, AstrometricRejectsEnterOnlyWhenAsked) {
  const Arc& a = arc();
  // Every fourth observation rejected by the astrometric fit, its magnitude
  // wrong by four magnitudes; four of the rest carry no magnitude.
  std::vector<FitObservation> obs = a.observations;
  ODResult base = result_for(a);
  std::size_t rejected = 0;
  for (std::size_t i = 0; i < obs.size(); ++i) {
    // Of 80 observations, indices 0, 4, ..., 76 are rejected, which makes 20, and indices 1, 5, 9
    // and 13 lose their magnitude. The two sets cannot overlap, so the dereference here always
    // finds a magnitude.
    if (i % 4 == 0) {
      base.residuals[i].selected = false;
      obs[i].photometry->mag += 4.0;
      ++rejected;
    } else if (i % 4 == 1 && i < 16) {
      obs[i].photometry.reset();
    }
  }
  {
    // Each block works on its own copy of base, because a successful fit writes to the result.
    ODResult r = base;
    auto done = fit_photometry(r, input_column(a), obs, a.observers, context().ephemeris(), config_with_photometry());
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    EXPECT_EQ(r.photometry->n_mags_from_astrometric_rejected, 0u);
    EXPECT_EQ(r.photometry->n_obs_without_mags, 4u);
    // 80 observations less 20 rejects and 4 without magnitudes leaves 56.
    EXPECT_EQ(r.photometry->n_mags_used + r.photometry->n_mags_rejected_photometric, obs.size() - rejected - 4);
    const double sigma_h = std::sqrt((*r.photometry->parameters.covariance)[0][0]);
    // Doubles as a check that the rejects stayed out: magnitudes four too faint would pull H away
    // from kH.
    EXPECT_LE(std::abs(r.photometry->parameters.h - kH), 3.0 * sigma_h);
  }
  {
    ODConfig config = config_with_photometry();
    config.photometry->include_astrometric_rejects = true;
    ODResult r = base;
    auto done = fit_photometry(r, input_column(a), obs, a.observers, context().ephemeris(), config);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    EXPECT_EQ(r.photometry->n_mags_from_astrometric_rejected, rejected);
    // Now the 20 rejects count as well, leaving 80 - 4 = 76. Only the counts are checked here, not
    // H, since the shifted magnitudes take part.
    EXPECT_EQ(r.photometry->n_mags_used + r.photometry->n_mags_rejected_photometric, obs.size() - 4);
  }
}

TEST(FitPhotometry, RefusalsLeaveTheResultUnchanged) {
  const Arc& a = arc();
  // Checks both places a successful fit writes to: the result's photometry must still be empty and
  // the orbit must keep its starting parameters.
  const auto unchanged = [&](const ODResult& r) {
    EXPECT_FALSE(r.photometry);
    EXPECT_EQ(r.orbit.photometry(0), a.orbit.photometry(0));
  };
  {
    // No photometry block: nothing happens, magnitudes or not.
    ODResult r = result_for(a);
    ODConfig config = config_with_photometry();
    // Without the block the fit returns success before it looks at the arrays, so success here
    // does not mean that anything was fitted.
    config.photometry.reset();
    auto done = fit_photometry(r, input_column(a), a.observations, a.observers, context().ephemeris(), config);
    EXPECT_TRUE(done.ok());
    unchanged(r);
  }
  {
    // One residual row short: refused before any propagation.
    ODResult r = result_for(a);
    r.residuals.pop_back();
    auto done = fit_photometry(r, input_column(a), a.observations, a.observers, context().ephemeris(),
                               config_with_photometry());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind(), OdError::Kind::SolverContractViolation);
    EXPECT_EQ(done.error().text(),
              "photometric fit alignment: 79 observation results vs 80 observations vs 80 observers — the "
              "per-observation arrays must be parallel");
    unchanged(r);
  }
  {
    // Considered observations without magnitudes; rejected ones with
    // magnitudes are not considered.
    std::vector<FitObservation> obs = a.observations;
    ODResult r = result_for(a);
    std::size_t considered = 0;
    for (std::size_t i = 0; i < obs.size(); ++i) {
      // Indices 0, 3, ..., 78 are rejected but keep their magnitudes, 27 in all; the other 53 are
      // considered and have none. The error must therefore report 53, not 80.
      if (i % 3 == 0) {
        r.residuals[i].selected = false;
      } else {
        obs[i].photometry.reset();
        ++considered;
      }
    }
    auto done = fit_photometry(r, input_column(a), obs, a.observers, context().ephemeris(), config_with_photometry());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind(), OdError::Kind::PhotometricFit);
    ASSERT_NE(done.error().photometry_error(), nullptr);
    EXPECT_EQ(done.error().photometry_error()->kind(), PhotometryError::Kind::NoPhotometricObservations);
    EXPECT_EQ(done.error().photometry_error()->n_obs_considered(), considered);
    EXPECT_EQ(done.error().to_string(), "photometric fit failed: photometric fit requested but none of the " +
                                            std::to_string(considered) +
                                            " considered observation(s) carries a magnitude");
    unchanged(r);
  }
  {
    // An observer long before the ephemeris begins: the geometry pass fails.
    std::vector<Observer> observers = a.observers;
    // All observations are selected, so the altered observer is certain to reach the geometry
    // pass. The arrays keep equal lengths, which gets the call past the alignment check.
    observers[5].coordinates.t = trelline::Epoch::from_mjd_tdb(20000.0);
    ODResult r = result_for(a);
    auto done = fit_photometry(r, input_column(a), a.observations, observers, context().ephemeris(),
                               config_with_photometry());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind(), OdError::Kind::EphemerisGeneration);
    // rfind with position 0 can only match at the start, so this tests the prefix and leaves the
    // library's own wording open.
    EXPECT_EQ(done.error().text().rfind("photometric-fit geometry pass: ", 0), 0u) << done.error().text();
    unchanged(r);
  }
}

// Calls the helper directly, with no ephemeris or orbit, to pin down how the missing-column error
// nests: a photometry error inside an OdError, carrying the observation id, the row and the column
// name.
TEST(FitPhotometry, MissingGeometryColumn) {
  const OdError e = ephemeris_row_missing_column("obs7", 3, "phase angle");
  EXPECT_EQ(e.kind(), OdError::Kind::PhotometricFit);
  ASSERT_NE(e.photometry_error(), nullptr);
  EXPECT_EQ(e.photometry_error()->kind(), PhotometryError::Kind::NonFiniteInput);
  EXPECT_EQ(e.photometry_error()->obs_id(), "obs7");
  EXPECT_EQ(e.photometry_error()->text(), "ephemeris row 3 carries no phase angle");
}

}}  // namespace
}  // namespace morvek
