/*
 * Exercises the cached optical generator on a fixture system with a main-belt orbit and observers
 * from three sites. The helpers build the inputs and throw when one cannot be made, so a broken
 * fixture is not mistaken for a failed expectation. Results of the lazy and the pooled producer
 * are compared exactly, while results of different propagations are compared within tolerances.
 * Further tests pin the order of the sequence, the propagation window, the observer classes and
 * the wording of refusals, so a changed error text has to be changed here too.
 */
#include "trelline/ephemeris_cache.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/ephemeris_fixture_test.hpp"
#include "trelline/ephemeris_generation.hpp"
#include "trelline/fatal.hpp"
#include "trelline/observers/registry.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/propagation/pool.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

namespace fx = ephemeris_fixture;
namespace ts = tarsel::testing;

// Written out here instead of taken from the library's constant, so a change of that constant
// would show up in the window test.
constexpr double kC = 173.1446326742403;  // au/day
constexpr double kEpoch = 58849.0;        // MJD TDB, 2020-01-01

// A main-belt orbit near Ceres: heliocentric ICRF, with a covariance.
Coordinates belt_state(Frame frame = Frame::ICRF) {
  // The state lies about 2.82 au from the Sun. The frame argument only labels the six numbers; it
  // does not rotate them.
  Coordinates c;
  c.representation = Representation::Cartesian;
  c.t = Epoch::from_mjd_tdb(kEpoch);
  c.origin = Origin::sun();
  c.frame = frame;
  c.elements = {-2.3867, 1.1469, 0.9693, -0.00515, -0.00862, -0.00198};
  Matrix6 p{};
  // Standard deviations of 1e-6 au in position and 1e-8 au/day in velocity, with no correlations.
  for (int i = 0; i < 6; ++i) p[i][i] = i < 3 ? 1e-12 : 1e-16;
  c.covariance = p;
  return c;
}

// Throws instead of using ASSERT, which cannot be used in a function that returns a value.
Orbits one_orbit(const Coordinates& c, const char* id = "belt") {
  auto o = Orbits::from_coordinates({id}, {c});
  if (!o.ok()) throw std::runtime_error(o.error().to_string());
  return std::move(o).value();
}

Observer located(const std::string& code, double mjd_utc) {
  auto o = ObservatoryRegistry::observer_state(code, Epoch::try_from_mjd_utc(mjd_utc).value(), fx::store());
  if (!o.ok()) throw std::runtime_error(o.error().to_string());
  return std::move(o).value();
}

// n observations over about six weeks from three sites, in time order.
std::vector<Observer> survey(std::size_t n) {
  // The codes are taken in turn, so 30 observations give each site exactly 10.
  static const char* codes[] = {"F51", "500", "G96"};
  std::vector<Observer> out;
  for (std::size_t k = 0; k < n; ++k) {
    // For n = 128 the spacing is 0.3125 day and the last offset is 41.6875 days. kEpoch is a TDB
    // date used here as a UTC one; the difference of about 69 s does not matter to a survey that
    // starts two days later.
    out.push_back(located(codes[k % 3], kEpoch + 2.0 + 40.0 * static_cast<double>(k) / static_cast<double>(n)));
  }
  return out;
}

EphemerisConfig config_with(std::size_t threads) {
  EphemerisConfig c;
  c.num_threads = threads;
  return c;
}

// Asks the fixture for a system in the configuration's own frame, because the BuiltSystem overload
// refuses a frame that differs from the request.
CachedEphemeris generate(const Orbits& orbits, const std::vector<Observer>& observers,
                         const EphemerisConfig& config) {
  auto r = generate_optical_with_cache(fx::system(config.frame), orbits, observers, config);
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

// Compares with == throughout, so one differing bit in a nonzero value fails, and so would a NaN
// on both sides. The size assertions come before the indexing; a failed one leaves only this
// helper, and the calling test goes on.
void expect_identical(const CachedEphemeris& a, const CachedEphemeris& b) {
  const EphemerisRows &x = a.first.rows, &y = b.first.rows;
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    EXPECT_EQ(x.observables[k], y.observables[k]) << k;
    EXPECT_EQ(x.covariance[k], y.covariance[k]) << k;
    EXPECT_EQ(x.light_time[k], y.light_time[k]) << k;
    EXPECT_EQ(x.aberrated_state[k], y.aberrated_state[k]) << k;
    EXPECT_EQ(x.mag[k], y.mag[k]) << k;
    EXPECT_EQ(x.azimuth[k], y.azimuth[k]) << k;
    EXPECT_EQ(x.lunar_elongation[k], y.lunar_elongation[k]) << k;
  }
  ASSERT_EQ(a.first.sensitivities.size(), b.first.sensitivities.size());
  for (std::size_t s = 0; s < a.first.sensitivities.size(); ++s) {
    const ObservableSensitivity &p = a.first.sensitivities[s], &q = b.first.sensitivities[s];
    EXPECT_EQ(p.obs_code, q.obs_code);
    ASSERT_EQ(p.epochs, q.epochs);
    for (std::size_t e = 0; e < p.epochs.size(); ++e) {
      // Dereferenced without a test, so both results must carry plain and wide jacobians at each
      // epoch. Orbits without a covariance have not been tried through this helper.
      EXPECT_EQ(*p.jacobians.get(e), *q.jacobians.get(e));
      EXPECT_EQ(*p.jacobians_wide.get(e), *q.jacobians_wide.get(e));
    }
  }
  EXPECT_EQ(a.second.light_times, b.second.light_times);
  EXPECT_EQ(a.second.aberrated_states, b.second.aberrated_states);
  EXPECT_EQ(a.second.stms, b.second.stms);
  EXPECT_EQ(a.second.parameter_partials, b.second.parameter_partials);
}

TEST(CachedEphemeris, ProducersChooseByCountAndAgreeBitForBit) {
  // The threshold is max(16 threads, 64); one thread never goes parallel.
  EXPECT_FALSE(parallel_observables(63, 4));
  // 16 * 4 = 64 equals the floor, so 64 observations are the first to go parallel at four threads.
  EXPECT_TRUE(parallel_observables(64, 4));
  EXPECT_FALSE(parallel_observables(127, 8));
  // At eight threads 16 * 8 = 128 exceeds the floor of 64, so the limit moves up to 128.
  EXPECT_TRUE(parallel_observables(128, 8));
  EXPECT_FALSE(parallel_observables(63, 8));
  EXPECT_FALSE(parallel_observables(100000, 1));
  EXPECT_FALSE(parallel_observables(100000, 0));

  const Orbits orbits = one_orbit(belt_state());
  // 63 is below the floor and stays lazy at any thread count, while 128 just reaches the limit for
  // the eight threads used below.
  for (std::size_t n : {std::size_t{63}, std::size_t{128}}) {
    SCOPED_TRACE(n);
    const std::vector<Observer> observers = survey(n);
    const CachedEphemeris one = generate(orbits, observers, config_with(1));
    EXPECT_EQ(one.first.rows.size(), n);
    EXPECT_EQ(one.second.size(), n);
    expect_identical(one, generate(orbits, observers, config_with(8)));
    // Three workers (five where the global pool has three, as on a host
    // pinned to three cores, since a matching count shares the global pool):
    // the threshold is then 64 or 80, so 128 runs on a pool built for the
    // call and 63 on the calling thread.
    const std::size_t workers = global_pool().workers() == 3 ? 5 : 3;
    // The counter is read before and after, because pools built by earlier calls in the same
    // process are already in it.
    const std::size_t before = detail::dedicated_pool_builds();
    expect_identical(one, generate(orbits, observers, config_with(workers)));
    EXPECT_EQ(detail::dedicated_pool_builds() - before, n == 128 ? 1u : 0u);
  }
}

TEST(CachedEphemeris, BothProducersStopAtTheSameFailingObservation) {
  // An epoch that is not a number leaves the window to the others and then
  // cannot be placed on the trajectory; an observer outside ICRF is a
  // violated contract. Lazily or in parallel, the first in observation
  // order is what the call reports.
  const Orbits orbits = one_orbit(belt_state());
  // 128 observations at eight threads are just enough for the pooled producer, so the loop below
  // covers both.
  std::vector<Observer> observers = survey(128);
  // This failure comes back as an error value, not as an exception, so its block fills the
  // remaining entries as usual.
  observers[100].coordinates.t = Epoch::from_mjd_tdb(std::nan(""));
  for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    SCOPED_TRACE(threads);
    auto r = generate_optical_with_cache(fx::system(), orbits, observers, config_with(threads));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "aberration error: propagation failed during light-time correction: ephemeris trajectory out of "
              "coverage at observer epoch MJD TDB NaN");
    std::vector<Observer> contract = observers;
    // The NaN at 100 is still in this list. The call must nevertheless throw for 77, the earlier
    // of the two. In the pooled run 77 lies in block 9 (72 to 79) and 100 in block 12 (96 to 103),
    // so both have been met by the time the results are read.
    contract[77].coordinates.frame = Frame::EclipticJ2000;
    try {
      (void)generate_optical_with_cache(fx::system(), orbits, contract, config_with(threads));
      ADD_FAILURE() << "an ecliptic observer accepted";
    } catch (const FatalError& e) {
      // rfind with position 0 tests for a prefix, so the frame named after it is left open.
      EXPECT_EQ(std::string(e.what()).rfind("Observer::position requires ICRF state (got ", 0), 0u) << e.what();
    }
  }
}

TEST(CachedEphemeris, TheSequenceServesEachResultOnceInOrder) {
  const Orbits orbits = one_orbit(belt_state());
  const std::vector<Observer> observers = survey(6);
  // Propagates straight from the orbit's epoch over 50 days; the six observations end about 35.3
  // days in, so they are all covered.
  auto run = propagate_batch(orbits, {Epoch::from_mjd_tdb(kEpoch), Epoch::from_mjd_tdb(kEpoch + 50.0)},
                             fx::system().system_share(), EphemerisConfig{}.propagation_config());
  ASSERT_TRUE(run.ok());
  // The context is built from the run's trajectory, so `run` has to stay in scope while the
  // sequences are read. No covariance and no second derivatives are asked for.
  const ObservableContext context = ObservableContext::make(observers, *run->trajectory, *fx::system().system().spk,
                                                            Frame::ICRF, EphemerisConfig{}, Frame::ICRF,
                                                            std::nullopt, false);
  std::vector<TaskOutcome<ObservableSequence::Item>> slots;
  // Reference values, computed separately so that consuming a sequence cannot disturb them.
  for (std::size_t k = 0; k < 6; ++k) slots.emplace_back(optical_observable_at_epoch(context, k));
  for (bool lazy : {true, false}) {
    SCOPED_TRACE(lazy);
    std::vector<std::optional<ObservableSequence::Item>> copy(6);
    // Built anew in each pass, because precomputed() takes the vector by value and the sequence
    // moves its entries out.
    for (std::size_t k = 0; k < 6; ++k) copy[k].emplace(optical_observable_at_epoch(context, k));
    // Three tasks of two observations each match the block size 2 passed below: entries 0 and 1, 2
    // and 3, 4 and 5.
    std::vector<TaskOutcome<bool>> blocks(3, TaskOutcome<bool>(true));
    ObservableSequence s = lazy ? ObservableSequence::lazy(context, 0, 6)
                                : ObservableSequence::precomputed(std::move(copy), std::move(blocks), 2);
    EXPECT_EQ(s.is_lazy(), lazy);
    EXPECT_EQ(s.size_hint(), (std::pair<std::size_t, std::size_t>{6, 6}));
    auto first = s.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)->light_time, slots[0].value()->light_time);
    EXPECT_EQ(s.advance_by(2), 0u);  // skips 1 and 2
    // Index 0 was served and 1 and 2 were skipped, so nth(0) gives index 3.
    auto fourth = s.nth(0);
    EXPECT_EQ((*fourth)->light_time, slots[3].value()->light_time);
    // Skips index 4 and returns index 5, the last one.
    auto sixth = s.nth(1);
    EXPECT_EQ((*sixth)->light_time, slots[5].value()->light_time);
    EXPECT_EQ(s.size_hint(), (std::pair<std::size_t, std::size_t>{0, 0}));
    EXPECT_FALSE(s.next().has_value());
    // Nothing is left, so the whole count comes back as the shortfall.
    EXPECT_EQ(s.advance_by(4), 4u);
  }
}

TEST(CachedEphemeris, RowsEqualTheBatchGeneratorsAndFillTheCache) {
  const Coordinates c = belt_state();
  Orbits orbits = one_orbit(c);
  orbits.set_object_id(0, std::string("(1) Ceres"));
  PhotometricParams photometry;
  photometry.h = 3.34;
  photometry.g1 = 0.12;
  orbits.set_photometry(0, photometry);
  const std::vector<Observer> observers = survey(30);
  const CachedEphemeris cached = generate(orbits, observers, config_with(1));
  // The batch generator gets the same system and settings, so a difference can only come from how
  // the two generators work.
  auto batch = generate_optical(orbits, observers, fx::system().system_share(), config_with(1));
  ASSERT_TRUE(batch.ok());
  const EphemerisRows &a = cached.first.rows, &b = batch->rows;
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    // Same force model and light-time rule; the propagations may differ in
    // their windows only: 1e-10 rad.
    EXPECT_NEAR(a.observables[k].lon, b.observables[k].lon, 1e-10) << k;
    EXPECT_NEAR(a.observables[k].lat, b.observables[k].lat, 1e-10) << k;
    EXPECT_NEAR(a.observables[k].lon_dot, b.observables[k].lon_dot, 1e-12) << k;
    EXPECT_NEAR(*a.light_time[k], *b.light_time[k], 1e-12) << k;
    EXPECT_NEAR(*a.phase_angle[k], *b.phase_angle[k], 1e-10) << k;
    EXPECT_NEAR(*a.mag[k], *b.mag[k], 1e-9) << k;
    EXPECT_TRUE(a.mag_sigma[k].has_value());
    ASSERT_TRUE(a.covariance[k].has_value());
    // The variance is compared relative to its own size, since an absolute tolerance would mean
    // nothing without knowing its scale.
    EXPECT_NEAR((*a.covariance[k])[1][1], (*b.covariance[k])[1][1], 1e-6 * (*b.covariance[k])[1][1]);
    EXPECT_EQ(a.object_id[k], std::optional<std::string>("(1) Ceres"));
    EXPECT_TRUE(a.aberrated_state[k].has_value());
    // The cached generator keeps the state covariance out of its rows.
    EXPECT_FALSE(a.aberrated_covariance[k].has_value());
    EXPECT_TRUE(b.aberrated_covariance[k].has_value());
    // The cache holds what the rows show.
    EXPECT_EQ(cached.second.light_times[k], *a.light_time[k]);
    // Exact equality is right here: the generator copies both from the same evaluated observable.
    EXPECT_EQ(cached.second.aberrated_states[k], *a.aberrated_state[k]);
    EXPECT_TRUE(cached.second.stms[k].has_value());
    ASSERT_TRUE(cached.second.parameter_partials[k].has_value());
    // Six columns, one for each state component; this orbit brings no further solved parameters.
    EXPECT_EQ(cached.second.parameter_partials[k]->width, 6u);
  }
  // One sensitivity record per (orbit, code), in byte order.
  ASSERT_EQ(cached.first.sensitivities.size(), 3u);
  // Digits sort before letters in byte order, so 500 precedes F51 and G96, whichever site observed
  // first.
  EXPECT_EQ(cached.first.sensitivities[0].obs_code, "500");
  EXPECT_EQ(cached.first.sensitivities[1].obs_code, "F51");
  EXPECT_EQ(cached.first.sensitivities[0].epochs.size(), 10u);
  EXPECT_TRUE(cached.first.warnings.empty());

  const EphemerisCache& cache = cached.second;
  EXPECT_EQ(cache.orbit_id, "belt");
  EXPECT_EQ(cache.object_id, std::optional<std::string>("(1) Ceres"));
  EXPECT_EQ(cache.orbit_frame, Frame::ICRF);
  EXPECT_EQ(cache.frame, Frame::ICRF);
  // The run starts from the orbit: identity partials at its epoch, the
  // heliocentric state plus the Sun's.
  ASSERT_TRUE(cache.initial_jet_state.has_value());
  // The orbit's epoch lies two days before the first observation, so the trajectory has to reach
  // back beyond the window for this field to be filled.
  EXPECT_EQ(cache.initial_jet_state->epoch, kEpoch);
  EXPECT_EQ(cache.initial_jet_state->partials.width, 6u);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 17; ++j) {
      // Columns 6 to 16 lie beyond the width and must be zero, which the same comparison covers
      // because i never equals j there.
      EXPECT_NEAR(cache.initial_jet_state->partials.matrix[i][j], i == j ? 1.0 : 0.0, 1e-15) << i << j;
    }
  }
  // Sun (10) relative to the solar system barycentre (0), in km, hence the division by kAuKm
  // below.
  auto sun = fx::system().system().spk->relative_state(10, 0, kEpoch);
  ASSERT_TRUE(sun.ok());
  // The segment's polynomial at its start: rounding only.
  EXPECT_NEAR(cache.initial_jet_state->state[0], c.elements[0] + sun->x / kAuKm, 1e-14);

  // Out of order and with a repeat, so the test would notice sorting or the removal of duplicates.
  const std::array<std::size_t, 3> picks{2, 0, 2};
  const EphemerisCache picked = cache.select(picks);
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_EQ(picked.light_times, (std::vector<double>{cache.light_times[2], cache.light_times[0],
                                                     cache.light_times[2]}));
  EXPECT_EQ(picked.aberrated_states[1], cache.aberrated_states[0]);
  EXPECT_EQ(picked.stms[2], cache.stms[2]);
  EXPECT_EQ(picked.parameter_partials[0], cache.parameter_partials[2]);
  EXPECT_EQ(picked.orbit_id, "belt");
  EXPECT_EQ(picked.initial_jet_state->state, cache.initial_jet_state->state);
  // The cache holds 30 entries, so 30 is the first index past the end.
  const std::array<std::size_t, 1> beyond{30};
  try {
    (void)cache.select(beyond);
    ADD_FAILURE() << "index 30 of 30 accepted";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "index out of bounds: the len is 30 but the index is 30");
  }

  // The wrapper that builds its own system from the shared data gives the
  // same bits.
  auto from_context = generate_optical_from_context(orbits, observers, fx::store(), config_with(1));
  ASSERT_TRUE(from_context.ok()) << from_context.error().to_string();
  // Holds only while the fixture's system is built from the same store with the same tier, frame
  // and divisor as this configuration.
  expect_identical(cached, *from_context);
}

TEST(CachedEphemeris, AnEclipticIntegrationShowsTheSameSky) {
  // The integration frame is an internal choice: the rows of an ICRF orbit
  // integrated in ecliptic J2000 are those of the ICRF integration, and the
  // cache records both frames.
  const Orbits orbits = one_orbit(belt_state());
  const std::vector<Observer> observers = survey(12);
  // Only the integration frame changes; the orbit and the observers stay in ICRF.
  EphemerisConfig ecliptic = config_with(1);
  ecliptic.frame = Frame::EclipticJ2000;
  const CachedEphemeris e = generate(orbits, observers, ecliptic);
  const CachedEphemeris i = generate(orbits, observers, config_with(1));
  EXPECT_EQ(e.second.frame, Frame::EclipticJ2000);
  EXPECT_EQ(e.second.orbit_frame, Frame::ICRF);
  for (std::size_t k = 0; k < observers.size(); ++k) {
    // Two integrations of a 40-day arc to ~1e-12 relative.
    EXPECT_NEAR(e.first.rows.observables[k].lon, i.first.rows.observables[k].lon, 1e-10) << k;
    EXPECT_NEAR(e.first.rows.observables[k].lat, i.first.rows.observables[k].lat, 1e-10) << k;
    // Both jacobians belong to the first site record and its first epoch. They can be compared
    // entry by entry because the orbit's elements and the sky coordinates are the same in both
    // runs.
    const Matrix6& a = *e.first.sensitivities[0].jacobians.get(0);
    const Matrix6& b = *i.first.sensitivities[0].jacobians.get(0);
    for (int r = 0; r < 6; ++r) {
      // Relative to 1e-7 with a floor: an entry near zero is allowed 1e-10, one of size 1 about
      // 1e-7.
      for (int c = 0; c < 6; ++c) EXPECT_NEAR(a[r][c], b[r][c], 1e-7 * (std::abs(b[r][c]) + 1e-3)) << r << c;
    }
  }
}

TEST(CachedEphemeris, DiagnosticsOffLeavesOnlyTheGeometryOut) {
  EphemerisConfig config = config_with(1);
  config.compute_diagnostics = false;
  Orbits orbits = one_orbit(belt_state());
  PhotometricParams photometry;
  // With photometry set, an empty magnitude column can only come from the switch and not from a
  // missing H.
  photometry.h = 3.34;
  orbits.set_photometry(0, photometry);
  const CachedEphemeris r = generate(orbits, survey(4), config);
  const EphemerisRows& rows = r.first.rows;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // Pointers to the columns let one loop check all twelve; a new diagnostics column has to be
    // added to this list to be covered.
    for (const auto* column : {&rows.phase_angle, &rows.elongation, &rows.heliocentric_distance,
                               &rows.observer_distance, &rows.mag, &rows.mag_sigma, &rows.zenith_angle,
                               &rows.azimuth, &rows.hour_angle, &rows.lunar_elongation, &rows.position_angle,
                               &rows.sky_rate}) {
      EXPECT_FALSE((*column)[k].has_value()) << k;
    }
    EXPECT_TRUE(rows.light_time[k].has_value());
    EXPECT_TRUE(rows.covariance[k].has_value());
    EXPECT_TRUE(rows.aberrated_state[k].has_value());
    // The body is about 2.8 au from the Sun and the observer about 1 au, so the distance stays
    // well above 1 au.
    EXPECT_GT(rows.observables[k].rho, 1.0);
  }
}

// An observer at `km` from the geocentre along x, at the geocentre's epoch.
Observer off_centre(const char* code, double km, double mjd_utc) {
  Observer o = located("500", mjd_utc);
  // Only the position moves: 10000 km is about 6.7e-5 au. The velocity remains that of the
  // geocentre.
  o.coordinates.x += km / kAuKm;
  // Reads exactly three characters, so the code must have at least that many.
  o.code = {code[0], code[1], code[2]};
  return o;
}

TEST(CachedEphemeris, HorizonColumnsFollowTheObserverClass) {
  struct Case {
    const char* name;
    std::vector<Observer> observers;
    bool horizon;
    std::size_t warnings;
  };
  const double t = kEpoch + 3.0;
  // The third case has three rows but expects one warning, so warnings do not repeat for each row.
  // In the fourth, 6400 km is almost the Earth's surface and 1e6 km far beyond it, yet neither
  // gets horizon angles or a warning: there the code decides, not the distance.
  const Case cases[] = {
      {"geocentre", {located("500", t), located("500", t + 1.0)}, false, 0},
      {"ground site", {located("F51", t), located("G96", t + 1.0)}, true, 0},
      {"10000 km, three rows",
       {off_centre("Z99", 10000.0, t), off_centre("Z99", 10000.0, t + 1.0), off_centre("Z99", 10000.0, t + 2.0)},
       false,
       1},
      {"registered spacecraft",
       {off_centre("250", 7000.0, t), off_centre("258", 10000.0, t), off_centre("274", 1e6, t),
        off_centre("C51", 6400.0, t)},
       false,
       0},
  };
  const Orbits orbits = one_orbit(belt_state());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CachedEphemeris r = generate(orbits, c.observers, config_with(1));
    const EphemerisRows& rows = r.first.rows;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      EXPECT_EQ(rows.zenith_angle[k].has_value(), c.horizon) << k;
      EXPECT_EQ(rows.azimuth[k].has_value(), c.horizon) << k;
      EXPECT_EQ(rows.hour_angle[k].has_value(), c.horizon) << k;
      // Needs no local horizon, so it must be present for each class of observer.
      EXPECT_TRUE(rows.lunar_elongation[k].has_value());
    }
    // An assertion, because the text check below reads the first entry.
    ASSERT_EQ(r.first.warnings.size(), c.warnings);
    if (c.warnings > 0) {
      EXPECT_EQ(r.first.warnings[0].to_string().rfind("obs code Z99 sits 10000.0 km from Earth's center", 0), 0u)
          << r.first.warnings[0].to_string();
    }
  }
}

TEST(CachedEphemeris, PropagationWindowLeadsByThreeCrossingsOfTheOrbit) {
  // Out of order and with a NaN in between, so the window must find 60000 and 60010 by value and
  // not by position.
  const std::array<Epoch, 4> epochs{Epoch::from_mjd_tdb(60005.0), Epoch::from_mjd_tdb(60000.0),
                                    Epoch::from_mjd_tdb(std::nan("")), Epoch::from_mjd_tdb(60010.0)};
  const auto lead = [&](const Coordinates& c) {
    const std::optional<PropagationWindow> w = propagation_window(c, epochs);
    // ASSERT cannot be used in a lambda that returns a value, so a missing window is reported here
    // and then dereferenced.
    EXPECT_TRUE(w.has_value());
    EXPECT_EQ(w->end, 60010.0);
    return 60000.0 - w->start;
  };
  Coordinates c;
  c.representation = Representation::Cartesian;
  c.frame = Frame::ICRF;
  c.origin = Origin::sun();
  // Unbound at r = 2 au: Q = r + 10.
  c.elements = {2.0, 0.0, 0.0, 0.0, 0.05, 0.0};
  // Days, as a difference of MJDs near 6e4 (one ulp 7e-12).
  EXPECT_NEAR(lead(c), 3.0 * 13.5 / kC, 2e-11);
  // Bound with an aphelion beyond 1000 au: capped.
  const double mu = 0.00029591220828411956;
  // Just under escape speed at 1 au: the semi-major axis is about 2.5e6 au and the aphelion about
  // 5e6 au, far beyond the cap. The lead is then about 17.35 days.
  c.elements = {1.0, 0.0, 0.0, 0.0, std::sqrt(2.0 * mu) * 0.9999999, 0.0};
  EXPECT_NEAR(lead(c), 3.0 * 1001.5 / kC, 1e-11);
  // A state close to the Sun: at least 0.05 day.
  c.elements = {1e-6, 0.0, 0.0, 0.0, 0.0, 0.0};
  // At rest at 1e-6 au the aphelion is the distance itself, and three crossings of 1.5 au take
  // only 0.026 day, so the floor applies.
  EXPECT_NEAR(lead(c), 0.05, 1e-11);
  // Not Cartesian: Q = 50 au.
  c.representation = Representation::Keplerian;
  // Read as elements, this orbit would reach only 2.75 au; the expected 51.5 au shows that they
  // are not looked at.
  c.elements = {2.5, 0.1, 0.1, 0.0, 0.0, 0.0};
  EXPECT_NEAR(lead(c), 3.0 * 51.5 / kC, 1e-11);

  const std::array<Epoch, 2> nothing{Epoch::from_mjd_tdb(std::nan("")), Epoch::from_mjd_tdb(std::nan(""))};
  EXPECT_FALSE(propagation_window(c, nothing).has_value());
  const std::array<Epoch, 2> infinite{Epoch::from_mjd_tdb(60000.0),
                                      Epoch::from_mjd_tdb(std::numeric_limits<double>::infinity())};
  // One finite epoch is not enough: the largest is infinite, so there is no end to propagate to.
  EXPECT_FALSE(propagation_window(c, infinite).has_value());
  EXPECT_FALSE(propagation_window(c, std::span<const Epoch>{}).has_value());
}

TEST(CachedEphemeris, RefusalsAndTheirTexts) {
  const std::vector<Observer> observers = survey(3);
  const Orbits orbits = one_orbit(belt_state());

  // Two orbits: a violated contract.
  const Orbits two = Orbits::from_coordinates({"a", "b"}, {belt_state(), belt_state()}).value();
  try {
    (void)generate_optical_with_cache(fx::system(), two, observers, config_with(1));
    ADD_FAILURE() << "two orbits accepted";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "generate_optical_with_cache requires exactly one input orbit (got 2); use generate_optical for "
                 "batch calls");
  }

  // The built system must match the request: frame, tier, divisor.
  struct Mismatch {
    const char* name;
    EphemerisConfig config;
    const char* text;
  };
  EphemerisConfig ecliptic = config_with(1), standard = config_with(1), divisor = config_with(1);
  ecliptic.frame = Frame::EclipticJ2000;
  standard.force_model = ForceModelTier::Standard;
  // Differs from the built value by only 1e-7, so the refusal shows that the divisor is compared
  // without a tolerance.
  divisor.integration.encounter_timescale_divisor = 1000.0000001;
  const Mismatch mismatches[] = {
      {"frame", ecliptic,
       "propagation error: BuiltSystem key mismatch (frame: the BuiltSystem was built in ICRF but the call's "
       "config.frame is EclipticJ2000); rebuild the handle for the new force model / frame / divisor."},
      {"tier", standard,
       "propagation error: BuiltSystem key mismatch (force model: the BuiltSystem was built at Basic but the "
       "call's config requests Standard); rebuild the handle for the new force model / frame / divisor."},
      {"divisor", divisor,
       "propagation error: BuiltSystem key mismatch (encounter_timescale_divisor: the BuiltSystem froze 1000 but "
       "the call's config requests 1000.0000001); rebuild the handle for the new force model / frame / divisor."},
  };
  for (const Mismatch& m : mismatches) {
    SCOPED_TRACE(m.name);
    auto r = generate_optical_with_cache(fx::system(), orbits, observers, m.config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), m.text);
  }

  // A store that gained data after the build is stale before anything else.
  EphemerisData store = EphemerisData::empty();
  ASSERT_TRUE(store.load_spk(ts::kernel_path("de405_casacore_1959_2060.bsp")).ok());
  // Static, so the directory lives until the program ends and the store can go on using the kernel
  // written into it.
  static const ts::ScratchDir dir("cached_ephemeris_stale");
  ASSERT_TRUE(store.load_spk(dir.write("planets.bsp", ts::inner_planets_at_barycentres_spk())).ok());
  *store.gm = ts::de440_gm();
  auto built = BuiltSystem::from_ephemeris(store, ForceModelTier::Basic, Frame::ICRF);
  ASSERT_TRUE(built.ok());
  // Even a null field counts as a change of the store: the two kernel loads are generation 2 in
  // the message, and this is 3.
  store.insert_gravity_field(6, nullptr);
  // `ecliptic` would also fail on its frame, so getting the stale text shows that staleness is
  // checked first.
  auto stale = generate_optical_with_cache(*built, orbits, observers, ecliptic);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().to_string(),
            "propagation error: stale ephemeris data: the BuiltSystem was built at generation 2 but its source "
            "EphemerisData is now at generation 3 (a load_* mutated it after the handle was built). Rebuild the "
            "handle so it sees the current kernels.");

  // Keplerian input: a wide carrier cannot go through the conversion; an
  // empty one is dropped.
  Coordinates kepler;
  kepler.representation = Representation::Keplerian;
  kepler.t = Epoch::from_mjd_tdb(kEpoch);
  kepler.origin = Origin::sun();
  kepler.frame = Frame::EclipticJ2000;
  kepler.elements = {2.77, 0.0785, 0.1849, 1.4015, 1.2835, 1.5};
  Orbits keplerian = one_orbit(kepler, "k");
  keplerian.set_wide_cross(0, WideCrossCovariance{});
  auto accepted = generate_optical_with_cache(fx::system(), keplerian, observers, config_with(1));
  ASSERT_TRUE(accepted.ok()) << accepted.error().to_string();
  // The input's frame is recorded, although the conversion made the orbit Cartesian and the
  // integration ran in ICRF.
  EXPECT_EQ(accepted->second.orbit_frame, Frame::EclipticJ2000);
  WideCrossCovariance carrier;
  // One state-parameter entry is enough to make the carrier non-empty and so to trigger the
  // refusal.
  carrier.set_state_param(ParamColumn{ParamColumn::Kind::DT, 0}, Vector6{1e-9, 0, 0, 0, 0, 0});
  keplerian.set_wide_cross(0, carrier);
  auto refused = generate_optical_with_cache(fx::system(), keplerian, observers, config_with(1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string().rfind(
                "propagation error: orbit k: a wide cross-covariance carrier cannot be carried through the in-line "
                "Keplerian to Cartesian conversion",
                0),
            0u)
      << refused.error().to_string();

  // A system frame with no constant rotation to the sky, and a request for
  // one that cannot be built.
  DynamicalSystem galactic = fx::system().system();
  // Only the label changes, which is enough because the frame is checked before the system is
  // used. The system is passed directly, since the BuiltSystem overload would stop earlier at the
  // frame mismatch.
  galactic.frame = Frame::Galactic;
  auto unrotatable = generate_optical_with_cache(orbits, observers,
                                                 std::make_shared<const DynamicalSystem>(std::move(galactic)),
                                                 config_with(1));
  ASSERT_FALSE(unrotatable.ok());
  EXPECT_EQ(unrotatable.error().to_string(),
            "propagation error: Not implemented: ephemeris generation in the Galactic frame: only ICRF and "
            "EclipticJ2000 integrations can be rotated to the sky");
  EphemerisConfig galactic_request = config_with(1);
  galactic_request.frame = Frame::Galactic;
  auto unbuilt = generate_optical_from_context(orbits, observers, fx::store(), galactic_request);
  ASSERT_FALSE(unbuilt.ok());
  // Both routes give the same text, whether the frame came from a system or from the
  // configuration.
  EXPECT_EQ(unbuilt.error().to_string(), unrotatable.error().to_string());

  // No finite epoch: nothing to bound the propagation by.
  for (const std::vector<Observer>& none :
       {std::vector<Observer>{}, std::vector<Observer>{observers[0], observers[1]}}) {
    std::vector<Observer> list = none;
    // The empty list passes through this loop unchanged, so having no observers is refused just
    // like having only NaN epochs, instead of giving an empty result.
    for (Observer& o : list) o.coordinates.t = Epoch::from_mjd_tdb(std::nan(""));
    auto r = generate_optical_with_cache(fx::system(), orbits, list, config_with(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "aberration error: propagation failed during light-time correction: generate_optical_with_cache "
              "requires at least one observation with a finite epoch");
  }
}

}}  // namespace
}  // namespace trelline
