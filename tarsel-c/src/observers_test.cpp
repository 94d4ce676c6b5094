/*
 * Tests the observer export against the registry, the state export and the known rotation between
 * equator and ecliptic, then its refusals and empty requests. Most tests share one context from
 * the data directory and go through a small helper whose result holder frees the rows. The last
 * test uses a context built from a planetary kernel and a GM file alone, to show how missing
 * observer data is reported.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data_dir_context_test.hpp"
#include "handles.hpp"
#include "minimal_context_test.hpp"
#include "tarsel.h"
#include "trelline/observers/observer.hpp"
#include "trelline/observers/registry.hpp"

namespace { namespace TARSEL_UNITY_ID {

// Cosine and sine of the J2000 obliquity, about 23.44 degrees, written out so that the expected
// rotation does not come from the engine under test.
constexpr double kCos = 0.9174820620691818, kSin = 0.39777715593191365;

TarselContext* fixture() { return tarsel::testing::data_dir_context(); }

// Frees its rows at the end of the scope, also when an ASSERT leaves the test early. Copying one
// that holds rows would free them twice.
struct Rows {
  TarselObserverResult r{};
  ~Rows() { tarsel_observer_result_free(&r); }
};

// The export overwrites the record without freeing what it held, so pass a holder that has no rows
// yet.
int32_t observers(const std::vector<const char*>& codes, const std::vector<double>& epochs, int32_t frame,
                  int32_t origin, Rows& out) {
  return tarsel_get_observers(fixture(), codes.data(), codes.size(), epochs.data(), epochs.size(), frame, origin,
                              &out.r);
}

// Quarter, half and three-quarter days are exact in binary, so the epochs can be compared with
// EXPECT_EQ.
const std::vector<double> kEpochs{51000.25, 52000.5, 53500.75};

TEST(GetObservers, RowsAreCodeMajorAndEqualTheRegistrys) {
  // Asserted first because the fixture is dereferenced below to ask the registry directly.
  ASSERT_NE(fixture(), nullptr) << tarsel_last_error();
  Rows rows;
  ASSERT_EQ(observers({"568", "500"}, kEpochs, 0, 0, rows), 0) << tarsel_last_error();
  ASSERT_EQ(rows.r.n_rows, 6u);
  for (size_t i = 0; i < 2; ++i) {
    for (size_t j = 0; j < 3; ++j) {
      const TarselObserverState& row = rows.r.rows[i * 3 + j];
      const char* code = i == 0 ? "568" : "500";
      EXPECT_STREQ(row.obs_code, code);
      EXPECT_EQ(row.epoch_mjd_tdb, kEpochs[j]);
      EXPECT_EQ(row.frame, 0);
      EXPECT_EQ(row.origin_naif_id, 0);
      auto o = trelline::ObservatoryRegistry::observer_state(code, trelline::Epoch::from_mjd_tdb(kEpochs[j]),
                                                             fixture()->engine.ephemeris());
      ASSERT_TRUE(o.ok());
      // The registry's state, unchanged.
      EXPECT_EQ(row.state[0], o->coordinates.x);
      // Index 4 is vy: the state is stored as x, y, z, vx, vy, vz.
      EXPECT_EQ(row.state[4], o->coordinates.vy);
      // A ground site has a night; the geocentre has none.
      if (i == 0) {
        // If the site had no night, value() would throw and fail the test rather than compare
        // against a made-up number.
        EXPECT_EQ(row.observing_night, static_cast<int32_t>(o->night.value()));
      } else {
        EXPECT_EQ(row.observing_night, -1);
      }
    }
  }
}

// Computes the same site and epochs three ways, so that the ecliptic and geocentric rows can each
// be derived from the barycentric ICRF ones.
TEST(GetObservers, FramesAndOrigins) {
  Rows icrf, ecliptic, geocentric;
  ASSERT_EQ(observers({"568"}, kEpochs, 0, 0, icrf), 0);
  ASSERT_EQ(observers({"568"}, kEpochs, 1, 0, ecliptic), 0) << tarsel_last_error();
  ASSERT_EQ(observers({"568"}, kEpochs, 0, 399, geocentric), 0) << tarsel_last_error();
  TarselStateResult earth{};
  // The Earth's own state from origin 0, fetched separately; subtracting it from the site's state
  // must give the geocentric rows.
  ASSERT_EQ(tarsel_get_states(fixture(), 399, 0, kEpochs.data(), kEpochs.size(), 0, &earth), 0);
  for (size_t j = 0; j < 3; ++j) {
    const double* s = icrf.r.rows[j].state;
    const double* e = ecliptic.r.rows[j].state;
    // One rotation by the obliquity: rounding only.
    for (int k : {0, 3}) {
      EXPECT_NEAR(e[k], s[k], 1e-15);
      EXPECT_NEAR(e[k + 1], kCos * s[k + 1] + kSin * s[k + 2], 1e-15);
      EXPECT_NEAR(e[k + 2], -kSin * s[k + 1] + kCos * s[k + 2], 1e-15);
    }
    EXPECT_EQ(ecliptic.r.rows[j].frame, 1);
    const double* g = geocentric.r.rows[j].state;
    // The same SPK chain both ways: 1e-15 au is well under a millimetre.
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(g[k], s[k] - earth.rows[j].state[k], 1e-15) << k;
    EXPECT_EQ(geocentric.r.rows[j].origin_naif_id, 399);
    // A site is within the Earth's radius of the geocentre.
    EXPECT_LT(std::hypot(g[0], g[1], g[2]) * 149597870.7, 6400.0);
  }
  // The loop above uses EXPECT only, so this release is reached even after a mismatch.
  tarsel_state_result_free(&earth);
}

// The calls run while the case list is being built, so the loop afterwards only compares their
// stored statuses.
TEST(GetObservers, Refusals) {
  const double epoch = 52000.0;
  const char* good = "568";
  TarselObserverResult out{};
  struct Case {
    const char* name;
    int32_t status;
    std::string message;
    int32_t got;
  };
  const char* null_code[] = {good, nullptr};
  // The literal is split because a hex escape takes every hex digit after it: "\xff00" would be
  // read as one oversized character. Joined, the bytes are 0xff, '0', '0', hence the error at
  // index 0.
  const char* bad_utf8[] = {"\xff" "00"};
  // Well-formed text that passes the argument checks, so the refusal comes from the registry
  // lookup.
  const char* unknown[] = {"ZZZ"};
  const char* one[] = {good};
  const std::vector<Case> cases{
      {"null context", -1, "null context pointer", tarsel_get_observers(nullptr, one, 1, &epoch, 1, 0, 0, &out)},
      {"null codes", -1, "null obs_codes pointer", tarsel_get_observers(fixture(), nullptr, 1, &epoch, 1, 0, 0, &out)},
      {"null epochs", -1, "null epochs pointer", tarsel_get_observers(fixture(), one, 1, nullptr, 1, 0, 0, &out)},
      {"null out", -1, "null result_out pointer", tarsel_get_observers(fixture(), one, 1, &epoch, 1, 0, 0, nullptr)},
      {"null code", -1, "null observatory code string",
       tarsel_get_observers(fixture(), null_code, 2, &epoch, 1, 0, 0, &out)},
      {"not UTF-8", -1, "invalid UTF-8 in observatory code: invalid utf-8 sequence of 1 bytes from index 0",
       tarsel_get_observers(fixture(), bad_utf8, 1, &epoch, 1, 0, 0, &out)},
      {"frame 7", -1, "Invalid argument: unknown frame code: 7",
       tarsel_get_observers(fixture(), one, 1, &epoch, 1, 7, 0, &out)},
      {"frame -1", -1, "Invalid argument: unknown frame code: -1",
       tarsel_get_observers(fixture(), one, 1, &epoch, 1, -1, 0, &out)},
      {"origin 3", -1, "unknown NAIF id for observer origin: 3",
       tarsel_get_observers(fixture(), one, 1, &epoch, 1, 0, 3, &out)},
      {"frame 2", -1,
       "Invalid argument: unsupported observer frame transition: ICRF -> ITRF93 (only ICRF <-> EclipticJ2000 is "
       "implemented)",
       tarsel_get_observers(fixture(), one, 1, &epoch, 1, 2, 0, &out)},
      {"frame 3", -1,
       "Invalid argument: unsupported observer frame transition: ICRF -> Galactic (only ICRF <-> EclipticJ2000 is "
       "implemented)",
       tarsel_get_observers(fixture(), one, 1, &epoch, 1, 3, 0, &out)},
      // Checked before the rows are computed, even with nothing to compute.
      {"frame with no epochs", -1, "Invalid argument: unknown frame code: 9",
       tarsel_get_observers(fixture(), one, 1, &epoch, 0, 9, 0, &out)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.status) << c.name;
  }
  EXPECT_EQ(tarsel_get_observers(fixture(), unknown, 1, &epoch, 1, 0, 0, &out), -1);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // registry's wording free.
  EXPECT_EQ(std::string(tarsel_last_error()).rfind("Invalid argument: ", 0), 0u) << tarsel_last_error();
  EXPECT_EQ(out.rows, nullptr);  // untouched by every failure
  EXPECT_EQ(out.n_rows, 0u);

  // Nothing to compute: status 0 and no rows.
  Rows none;
  // No epochs, then no codes: either way the product is zero and nothing is allocated, so the same
  // holder can be reused without losing rows.
  ASSERT_EQ(tarsel_get_observers(fixture(), one, 1, &epoch, 0, 0, 0, &none.r), 0);
  EXPECT_EQ(none.r.rows, nullptr);
  EXPECT_EQ(none.r.n_rows, 0u);
  ASSERT_EQ(tarsel_get_observers(fixture(), one, 0, &epoch, 1, 0, 0, &none.r), 0);
  EXPECT_EQ(none.r.n_rows, 0u);
  tarsel_observer_result_free(nullptr);
  // The holder's destructor releases this record once more, so a cleared record must be accepted
  // again.
  tarsel_observer_result_free(&none.r);
}

// Each call is wrapped in a lambda so that it runs inside the loop, where its message is read
// before the next failure replaces it.
TEST(GetObservers, EachRefusalHasItsText) {
  const double epoch = 52000.0;
  const char* one[] = {"568"};
  const char* null_code[] = {"568", nullptr};
  const char* bad_utf8[] = {"\xff" "00"};
  TarselObserverResult out{};
  struct Case {
    // The lambdas capture the test's locals by reference, so they must not outlive this test body.
    std::function<int32_t()> call;
    std::string message;
  };
  const std::vector<Case> cases{
      {[&] { return tarsel_get_observers(nullptr, one, 1, &epoch, 1, 0, 0, &out); }, "null context pointer"},
      {[&] { return tarsel_get_observers(fixture(), nullptr, 1, &epoch, 1, 0, 0, &out); }, "null obs_codes pointer"},
      {[&] { return tarsel_get_observers(fixture(), one, 1, nullptr, 1, 0, 0, &out); }, "null epochs pointer"},
      {[&] { return tarsel_get_observers(fixture(), one, 1, &epoch, 1, 0, 0, nullptr); }, "null result_out pointer"},
      {[&] { return tarsel_get_observers(fixture(), null_code, 2, &epoch, 1, 0, 0, &out); },
       "null observatory code string"},
      {[&] { return tarsel_get_observers(fixture(), bad_utf8, 1, &epoch, 1, 0, 0, &out); },
       "invalid UTF-8 in observatory code: invalid utf-8 sequence of 1 bytes from index 0"},
      {[&] { return tarsel_get_observers(fixture(), one, 1, &epoch, 1, -1, 0, &out); },
       "Invalid argument: unknown frame code: -1"},
      {[&] { return tarsel_get_observers(fixture(), one, 1, &epoch, 1, 0, 3, &out); },
       "unknown NAIF id for observer origin: 3"},
      {[&] { return tarsel_get_observers(fixture(), one, 1, &epoch, 1, 2, 0, &out); },
       "Invalid argument: unsupported observer frame transition: ICRF -> ITRF93 (only ICRF <-> EclipticJ2000 is "
       "implemented)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.message;
    EXPECT_EQ(std::string(tarsel_last_error()), c.message);
  }
}

// Takes the context's creation and release from the base fixture and adds nothing; the name sets
// these tests apart from those on the shared context.
class GetObserversWithoutData : public tarsel::testing::MinimalContextTest {};

TEST_F(GetObserversWithoutData, AGroundSiteNeedsTheCodeListAndEarthOrientation) {
  const double epoch = 52000.0;
  const char* one[] = {"568"};
  TarselObserverResult out{};
  // The same code is accepted by the shared context above, so the -2 here reflects the data and
  // not the arguments.
  EXPECT_EQ(tarsel_get_observers(context_, one, 1, &epoch, 1, 0, 0, &out), -2);
  // The prefix also rules out an Earth-orientation coverage failure, whose message is stored
  // without it.
  EXPECT_EQ(std::string(tarsel_last_error()).rfind("Data unavailable: ", 0), 0u) << tarsel_last_error();
  EXPECT_EQ(out.rows, nullptr);
}

}}  // namespace
