/*
 * Checks the conversions between the C++ propagation types and the engine's C records, in both
 * directions. Going out, configs, methods and orbits become C records that are read back by byte
 * offset or compared whole, so a shifted field shows up. Coming back, results are fabricated in
 * local memory, handed over through an EngineRecord owner with a counting free, and checked for
 * values, exact error texts and a single release. That count lives in the global g_frees, which
 * has to be reset before each conversion it measures. The last test runs the engine twice on the
 * same flyby, with the wrapper's records and with hand-built ones, and compares the two results
 * bit for bit.
 */
#include "tarsel/propagation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarsel.h"
#include "tarsel/orbit.hpp"
#include "tarsel/src/fixture_context.hpp"

namespace tarsel {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using tarsel::testing::at;
using tarsel::testing::bits;
// Compares representations, not values: a NaN equals the same NaN here, and 0.0 differs from -0.0,
// neither of which holds with ==. The count n is in doubles, not bytes.
bool same_bits(const double* a, const double* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

// Pins down what an untouched config looks like on the C side. An empty body list must go over as
// a zero count together with a null pointer, and an unset double as a NaN, which is read as an
// integer because a NaN never compares equal to itself.
TEST(PropagationConfigToC, DefaultsAndUnsetValues) {
  const PropagationConfig config;
  const auto c = config.to_c();
  // r points into c, so c has to stay alive and unmoved for as long as r is read.
  const TarselPropagationConfig* r = &c.record;
  EXPECT_EQ(at<std::uint64_t>(r, 8), 0u);
  EXPECT_EQ(at<const void*>(r, 16), nullptr);
  EXPECT_EQ(at<std::uint64_t>(r, 128), 0u);
  EXPECT_EQ(at<const void*>(r, 136), nullptr);
  // Unset optional doubles are the quiet NaN, bit for bit.
  for (std::size_t off : {176u, 184u, 192u, 224u, 232u}) {
    EXPECT_EQ(at<std::uint64_t>(r, off), 0x7FF8000000000000u) << off;
  }
  // Neither state of this switch is written as 0: on is 1 here, and off is 2 in the next test.
  EXPECT_EQ(at<std::uint8_t>(r, 272), 1);  // origin switching on
  EXPECT_EQ(at<std::uint8_t>(r, 24), 0);   // FirstOrder
}

// Gives the fields values that differ from their defaults and reads them back by raw offset
// instead of by member name. A reordered or resized field in the record then fails here even if
// both sides still compile.
TEST(PropagationConfigToC, EveryFieldAtItsOffset) {
  PropagationConfig config;
  config.force_model = 2;
  config.excluded_perturbers_naif = {Body(Body::Kind::JupiterBarycenter), Body::asteroid(4)};
  config.uncertainty_method = GaussianMixture{2.5, 3, 5};
  config.compute_stm = true;
  config.frame = Frame{Frame::EclipticJ2000};
  config.close_approaches = true;
  config.atmospheric = true;
  config.shadow_events = true;
  config.body_filter_naif = {Body(Body::Kind::Earth), Body(Body::Kind::Moon), Body(Body::Kind::Sun)};
  config.dense_output = true;
  config.dense_output_cadence_days = 0.125;
  config.nonlinearity = true;
  config.keyholes = true;
  config.bifurcations = true;
  config.sample_stride = 7;
  config.lyapunov_threshold = 1e-3;
  config.num_threads = 3;
  config.integrator = 1;
  config.epsilon = 1e-11;
  config.dt_initial = 0.5;
  config.encounter_timescale_divisor = 500.0;
  config.max_steps = 123456;
  config.max_dense_steps = 654;
  config.cache_integrator_steps = true;
  config.origin_switching_enabled = false;
  config.origin_switching_hysteresis = 0.3;
  config.ephemeris_overlap_policy = EphemerisOverlapPolicy::ExcludeAndIntegrate;
  auto c = config.to_c();
  const TarselPropagationConfig* r = &c.record;
  EXPECT_EQ(at<std::int32_t>(r, 0), 2);
  ASSERT_EQ(at<std::uint64_t>(r, 8), 2u);
  const auto* excluded = at<const std::int32_t*>(r, 16);
  EXPECT_EQ(excluded[0], 5);
  // A numbered asteroid n is sent as 2000000 + n, so asteroid 4 becomes 2000004; the Jupiter
  // barycentre keeps its plain id 5.
  EXPECT_EQ(excluded[1], 2000004);
  // GaussianMixture: tag 5, threshold at 56 of the method, 48 left zero.
  EXPECT_EQ(at<std::uint8_t>(r, 24), 5);
  EXPECT_EQ(at<double>(r, 24 + 56), 2.5);
  EXPECT_EQ(at<std::uint64_t>(r, 24 + 48), 0u);
  // Offsets inside the method record are added to its start at 24. The last of them, 24 + 80 =
  // 104, holds eight bytes and so ends at 112, exactly where the next checked field begins.
  EXPECT_EQ(at<std::uint64_t>(r, 24 + 72), 3u);
  EXPECT_EQ(at<std::uint64_t>(r, 24 + 80), 5u);
  EXPECT_EQ(at<std::uint8_t>(r, 112), 1);
  EXPECT_EQ(at<std::int32_t>(r, 116), 1);
  // Three of the five event flags were set above. The two left alone must stay 0 in between, so a
  // flag written one byte too early or too late is noticed.
  const std::uint8_t events[5] = {1, 0, 1, 0, 1};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(at<std::uint8_t>(r, 120 + k), events[k]) << k;
  ASSERT_EQ(at<std::uint64_t>(r, 128), 3u);
  const auto* filter = at<const std::int32_t*>(r, 136);
  EXPECT_EQ(filter[0], 399);
  EXPECT_EQ(filter[1], 301);
  EXPECT_EQ(filter[2], 10);
  EXPECT_EQ(at<std::uint8_t>(r, 144), 1);
  EXPECT_EQ(at<double>(r, 152), 0.125);
  // Same idea for the diagnostics: nonlinearity, keyholes and bifurcations were set, and bytes 0
  // and 2 belong to switches that were not.
  const std::uint8_t diagnostics[5] = {0, 1, 0, 1, 1};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(at<std::uint8_t>(r, 160 + k), diagnostics[k]) << k;
  EXPECT_EQ(at<std::uint64_t>(r, 168), 7u);
  // This threshold was left unset while its neighbour at 184 was given 1e-3, so the NaN must be
  // chosen field by field. The pair at 224 and 232 repeats the check with a set and an unset step
  // size.
  EXPECT_EQ(at<std::uint64_t>(r, 176), 0x7FF8000000000000u);
  EXPECT_EQ(at<double>(r, 184), 1e-3);
  EXPECT_EQ(at<std::uint64_t>(r, 200), 3u);
  EXPECT_EQ(at<std::int32_t>(r, 208), 1);
  EXPECT_EQ(at<double>(r, 216), 1e-11);
  EXPECT_EQ(at<double>(r, 224), 0.5);
  EXPECT_EQ(at<std::uint64_t>(r, 232), 0x7FF8000000000000u);
  EXPECT_EQ(at<double>(r, 240), 500.0);
  EXPECT_EQ(at<std::uint64_t>(r, 248), 123456u);
  EXPECT_EQ(at<std::uint64_t>(r, 256), 654u);
  EXPECT_EQ(at<std::uint8_t>(r, 264), 1);
  EXPECT_EQ(at<std::uint8_t>(r, 272), 2);  // origin switching off
  EXPECT_EQ(at<double>(r, 280), 0.3);
  EXPECT_EQ(at<std::int32_t>(r, 288), 1);

  // The arrays move with the converted value.
  auto moved = std::move(c);
  // The record holds raw pointers to id arrays owned by the converted value. Read through moved,
  // because r still points at the source of the move.
  EXPECT_EQ(moved.record.events.body_filter_naif[1], 301);
}

// Converts one sample of each method kind, and Monte Carlo both with and without a seed, then
// compares whole records. A method that wrote into another's field, or left rubbish in one it does
// not use, would differ somewhere.
TEST(MethodSpec, EachMethodFillsItsOwnFields) {
  const std::vector<UncertaintyMethod> methods = {
      FirstOrder{},          SecondOrder{},          SigmaPoint{3.0, 64},       MonteCarlo{1000, std::nullopt},
      MonteCarlo{500, 42u}, Auto{0.1, 0.2, 0.3, 4, 5}, GaussianMixture{2.5, 6, 7},
  };
  const auto out = MethodSpec::list_to_c(methods);
  ASSERT_EQ(out.size(), methods.size());
  struct Expected {
    std::uint8_t tag;
    double n_sigma;
    std::uint64_t per_plane, n_samples;
    std::uint8_t has_seed;
    std::uint64_t seed;
    double first, mixture, ip_skip;
    std::uint64_t depth, per_split;
  };
  // One row per entry of methods, in the same order. An absent seed is has_seed 0 with seed 0,
  // while seed 42 sets has_seed to 1. GaussianMixture shares the mixture, depth and per_split
  // columns with Auto: {2.5, 6, 7} lands there and leaves first and ip_skip at 0.
  const Expected expected[] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},          {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {2, 3.0, 64, 0, 0, 0, 0, 0, 0, 0, 0},       {3, 0, 0, 1000, 0, 0, 0, 0, 0, 0, 0},
      {3, 0, 0, 500, 1, 42, 0, 0, 0, 0, 0},       {4, 0, 0, 0, 0, 0, 0.1, 0.2, 0.3, 4, 5},
      {5, 0, 0, 0, 0, 0, 0, 2.5, 0, 6, 7},
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    TarselUncertaintyMethod e;
    // Cleared with memset because the comparison below covers padding too, and brace
    // initialization need not clear padding.
    std::memset(&e, 0, sizeof e);
    e.tag = expected[i].tag;
    e.sigma_n_sigma = expected[i].n_sigma;
    e.sigma_samples_per_plane = expected[i].per_plane;
    e.mc_n_samples = expected[i].n_samples;
    e.has_mc_seed = expected[i].has_seed;
    e.mc_seed = expected[i].seed;
    e.auto_threshold_first = expected[i].first;
    e.auto_threshold_mixture = expected[i].mixture;
    e.auto_threshold_ip_skip = expected[i].ip_skip;
    e.auto_gmm_max_depth = expected[i].depth;
    e.auto_gmm_components_per_split = expected[i].per_split;
    // Byte for byte, padding included: unused fields are zero.
    EXPECT_EQ(std::memcmp(&e, &out[i], sizeof e), 0) << i;
  }
}

// A free function that only counts, for records the test fabricates.
int g_frees = 0;
// Releases nothing on purpose: the arrays in a fabricated record belong to vectors and locals of
// the test, which clean up after themselves.
void count_free(TarselPropagationResult*) { ++g_frees; }

// The smallest row that converts: origin 10 is the Sun, frame 0 and kind 0 are accepted codes, and
// the zeroed has_ flags mean that no optional matrix is present.
TarselPropagationRow plain_row() {
  TarselPropagationRow row;
  std::memset(&row, 0, sizeof row);
  row.origin_naif_id = 10;
  return row;
}

// An event without optional parts. Zero would not do for these three fields, since 0 periapses is
// a real count that must survive conversion; 255 for a kind and -1 for the count come back as
// empty optionals.
TarselEventRow plain_event() {
  TarselEventRow e;
  std::memset(&e, 0, sizeof e);
  e.previous_kind = 255;
  e.resolved_kind = 255;
  e.n_periapses = -1;
  return e;
}

// A zeroed component apart from its weight, origin and frame. Callers pass unknown origins or
// frames too, to provoke the errors.
TarselMixtureComponent component(std::int32_t origin, std::int32_t frame) {
  TarselMixtureComponent c;
  std::memset(&c, 0, sizeof c);
  c.weight = 0.25;
  c.origin_naif_id = origin;
  c.frame = frame;
  return c;
}

// What a fabricated result needs to stay alive.
struct Fabricated {
  std::vector<TarselPropagationRow> rows;
  std::vector<char*> object_ids;
  std::vector<TarselEventRow> events;
  std::vector<TarselMixtureChain> chains;
  // Builds a record that borrows the vectors' storage, with null standing for an empty vector.
  // Call it after the last edit: a push_back afterwards may reallocate and leave the record's
  // pointers dangling. object_ids has no count of its own in the record, so it needs one entry per
  // row.
  TarselPropagationResult record() {
    return TarselPropagationResult{rows.empty() ? nullptr : rows.data(), rows.size(),
                                   object_ids.empty() ? nullptr : object_ids.data(),
                                   events.empty() ? nullptr : events.data(), events.size(),
                                   chains.empty() ? nullptr : chains.data(), chains.size(), nullptr};
  }
};

// Converts through an owner with the counting free and checks the record is
// freed exactly once whatever the outcome: by the caller's owner after a
// failure, by the result after a success.
std::optional<CallError> convert(Fabricated& f, std::uint64_t n) {
  g_frees = 0;
  std::optional<CallError> error;
  // Declared outside the inner block so that a successful result outlives the owner. Otherwise
  // both would be gone before the count is read, and it would not show which of them held the
  // record.
  std::optional<PropagationResult> kept;
  {
    EngineRecord<TarselPropagationResult> owner(&count_free);
    *owner.get() = f.record();
    auto result = PropagationResult::from_c(owner, n);
    if (result) {
      kept.emplace(std::move(result.value()));
    } else {
      error = result.error();
    }
  }
  // The owner has been destroyed by now. After a failure it still held the record, so the count is
  // 1; after a success it had given the record up, so the count is 0. EXPECT is used because
  // ASSERT macros cannot be used in a function that returns a value.
  EXPECT_EQ(g_frees, error ? 1 : 0);
  kept.reset();
  // Dropping the result brings a success up to 1 as well, while a failure must stay at 1, which
  // rules out a second free.
  EXPECT_EQ(g_frees, 1);
  return error;
}

// Table of single faults, each applied to a record that would otherwise convert. n is the number
// of input orbits, which is checked against the chains and not against the rows: one row with n =
// 3 converts. The error texts are compared in full, so rewording a message means changing it here
// too.
TEST(PropagationResultFromC, FabricatedRecords) {
  char id_a[] = "a", bad_utf8[] = "b\xC3";
  struct Case {
    const char* what;
    std::function<void(Fabricated&)> edit;
    std::uint64_t n;
    std::string error;  // empty: converts
  };
  const auto chain = [](Fabricated& f, TarselMixtureChain c) { f.chains.push_back(c); };
  static double epochs[2] = {52001.0, 52002.0};
  // With 4 components in total, counts and offsets fail at epoch 1 because 3 + 2 = 5 is past the
  // end. big pairs offset 3 with the largest 64-bit count: the sum wraps round to 2, which a plain
  // comparison with 4 would let through, so overflow needs its own check.
  static std::uint64_t counts[2] = {3, 2}, offsets[2] = {0, 3}, big[2] = {1, std::numeric_limits<std::uint64_t>::max()};
  // Offset 5 is already past a total of 4, and it must be reported by itself, before the count is
  // added to it.
  static std::uint64_t five[2] = {0, 5};
  // Covers the accepted frame codes 0, 1 and 2, and origins given both as a plain id and as an
  // asteroid number. Faulty components sit in separate arrays so that this one can serve the good
  // case as well.
  static TarselMixtureComponent comps[4] = {component(10, 0), component(10, 1), component(399, 2),
                                            component(2000433, 0)};
  static TarselMixtureComponent bad_origin[1] = {component(3000000, 0)};
  static TarselMixtureComponent bad_frame[1] = {component(10, 3)};
  const Case cases[] = {
      {"asteroid origin 2000000 + 433", [](Fabricated& f) { f.rows[0].origin_naif_id = 2000433; }, 1, ""},
      {"origin 3000000", [](Fabricated& f) { f.rows[0].origin_naif_id = 3000000; }, 1,
       "C ABI returned unknown NAIF id for origin: 3000000"},
      {"frame 3", [](Fabricated& f) { f.rows[0].frame = 3; }, 1, "unknown frame code: 3"},
      {"origin checked before frame", [](Fabricated& f) { f.rows[0].frame = 3, f.rows[0].origin_naif_id = -7; }, 1,
       "C ABI returned unknown NAIF id for origin: -7"},
      {"covariance kind 9", [](Fabricated& f) { f.rows[0].resolved_kind = 9; }, 1,
       "C ABI returned unknown covariance kind tag: 9"},
      {"bad parameter column",
       [](Fabricated& f) {
         // Static because the row keeps only a pointer to it, and the conversion runs after this
         // lambda has returned.
         static TarselStateParamCross cross{{7, 0, 0, 0}, {}};
         f.rows[0].joint.state_param_cross = &cross;
         f.rows[0].joint.n_state_param_cross = 1;
       },
       1, "the engine returned an unknown parameter-column kind 7"},
      {"no chains for 3 orbits", [](Fabricated&) {}, 3, ""},
      {"2 chains for 3 orbits",
       [&](Fabricated& f) {
         // Two chains for three orbits must be refused because there would be no telling which
         // orbit lacks one. No chains at all is accepted, as the case before shows.
         chain(f, TarselMixtureChain{id_a, nullptr, 0, nullptr, nullptr, nullptr, 0});
         chain(f, TarselMixtureChain{nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0});
       },
       3,
       "C ABI returned 2 mixture chains for 3 input orbits; the contract is one chain per orbit, or none at all "
       "when the run produced no sensitivity data"},
      {"empty chain with null arrays",
       [&](Fabricated& f) { chain(f, TarselMixtureChain{bad_utf8, nullptr, 0, nullptr, nullptr, nullptr, 0}); }, 1,
       ""},
      {"null epochs",
       [&](Fabricated& f) { chain(f, TarselMixtureChain{nullptr, nullptr, 2, counts, offsets, comps, 4}); }, 1,
       "mixture chain 0: null ca_epochs_mjd_tdb with num_ca_epochs = 2"},
      {"null counts",
       [&](Fabricated& f) { chain(f, TarselMixtureChain{nullptr, epochs, 2, nullptr, offsets, comps, 4}); }, 1,
       "mixture chain 0: null components_per_epoch with num_ca_epochs = 2"},
      {"null offsets",
       [&](Fabricated& f) { chain(f, TarselMixtureChain{nullptr, epochs, 2, counts, nullptr, comps, 4}); }, 1,
       "mixture chain 0: null components_offset with num_ca_epochs = 2"},
      {"null components",
       [&](Fabricated& f) { chain(f, TarselMixtureChain{nullptr, epochs, 2, counts, offsets, nullptr, 4}); }, 1,
       "mixture chain 0: null components with num_components_total = 4"},
      {"offsets [0, 3], counts [3, 2], total 4",
       [&](Fabricated& f) { chain(f, TarselMixtureChain{nullptr, epochs, 2, counts, offsets, comps, 4}); }, 1,
       "mixture chain 0: components_offset[1] = 3 + components_per_epoch[1] = 2 exceeds num_components_total = 4"},
      {"offset past the total",
       [&](Fabricated& f) { chain(f, TarselMixtureChain{nullptr, epochs, 2, counts, five, comps, 4}); }, 1,
       "mixture chain 0: components_offset[1] = 5 exceeds num_components_total = 4"},
      {"overflow",
       [&](Fabricated& f) { chain(f, TarselMixtureChain{nullptr, epochs, 2, big, offsets, comps, 4}); }, 1,
       "mixture chain 0: components_offset[1] = 3 + components_per_epoch[1] = 18446744073709551615 overflows"},
      {"second chain named",
       [&](Fabricated& f) {
         // The first chain is empty and converts, so the failure has to come from the second. n is
         // 2 here to get past the check on the number of chains.
         chain(f, TarselMixtureChain{nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0});
         static std::uint64_t one[1] = {1}, zero[1] = {0};
         chain(f, TarselMixtureChain{nullptr, epochs, 1, one, zero, bad_origin, 1});
       },
       2, "C ABI returned unknown NAIF id for mixture component origin: 3000000"},
      {"component frame 3",
       [&](Fabricated& f) {
         static std::uint64_t one[1] = {1}, zero[1] = {0};
         chain(f, TarselMixtureChain{nullptr, epochs, 1, one, zero, bad_frame, 1});
       },
       1, "unknown frame code: 3"},
      {"a full chain",
       [&](Fabricated& f) {
         // The last epoch ends at 3 + 1 = 4, exactly the total, so this also shows that the upper
         // bound is inclusive.
         static std::uint64_t c2[2] = {3, 1};
         chain(f, TarselMixtureChain{id_a, epochs, 2, c2, offsets, comps, 4});
       },
       1, ""},
  };
  for (const Case& c : cases) {
    Fabricated f;
    // A fresh Fabricated for each case, so that one edit cannot leak into the next. The edit runs
    // after the row is in place because many of them write to rows[0].
    f.rows = {plain_row()};
    f.object_ids = {id_a};
    c.edit(f);
    const auto error = convert(f, c.n);
    if (!c.error.empty()) {
      ASSERT_TRUE(error.has_value()) << c.what;
      EXPECT_EQ(error->message, c.error) << c.what;
      // Errors found while converting carry the code -1, whichever check raised them.
      EXPECT_EQ(error->code, -1) << c.what;
      continue;
    }
    ASSERT_FALSE(error.has_value()) << c.what << ": " << error->message;
  }
}

// Follows individual values through a successful conversion. Presence flags must turn into filled
// or empty optionals, null strings into empty ones, and codes without a C++ counterpart into
// either a kept number or an empty optional, depending on the field.
TEST(PropagationResultFromC, ConvertedValues) {
  Fabricated f;
  f.rows = {plain_row(), plain_row()};
  f.rows[0].origin_naif_id = 2000433;
  f.rows[0].has_covariance = 1;
  f.rows[0].covariance[7] = 2.0;
  f.rows[0].has_stt = 1;
  f.rows[0].stt[215] = -1.0;
  f.rows[0].resolved_kind = 5;
  f.rows[1].has_stm = 1;
  f.rows[1].stm[0] = 1.0;
  f.rows[1].joint.has_non_grav_cross = 1;
  f.rows[1].joint.non_grav_cross[17] = 3.0;
  // The six numbers belong to one parameter column. The result files them under a key made from
  // the column's kind, so they are looked up below with ParamColumn::amrat() and not by position.
  TarselStateParamCross cross{{TARSEL_PARAM_KIND_AMRAT, 0, 0, 0}, {1, 2, 3, 4, 5, 6}};
  f.rows[1].joint.state_param_cross = &cross;
  f.rows[1].joint.n_state_param_cross = 1;
  char first[] = "first", bad[] = "x\xFF";
  // Two rows for three orbits (two stopped early): two identifiers, not three.
  f.object_ids = {first, nullptr};
  f.events = {plain_event(), plain_event(), plain_event()};
  f.events[0].event_type = first;
  // The byte 0xFF cannot occur in UTF-8. It must come back as the replacement character U+FFFD,
  // the bytes EF BF BD, and not fail the conversion.
  f.events[0].object_id = bad;
  f.events[0].body_naif_id = 399;
  f.events[0].n_periapses = 0;
  f.events[0].previous_kind = 5;
  // In an event, an unknown resolved kind 9 only leaves the optional empty. The same 9 in a row
  // makes the whole conversion fail, as the table above shows.
  f.events[0].resolved_kind = 9;
  f.events[0].ip_mc = 0.125;
  f.events[0].relative_vz = kNaN;
  // Neither -1 nor 12345 is known as a body. For an event that means no body, whereas an unknown
  // origin in a row is an error.
  f.events[1].body_naif_id = -1;
  f.events[2].body_naif_id = 12345;
  g_frees = 0;
  EngineRecord<TarselPropagationResult> owner(&count_free);
  *owner.get() = f.record();
  auto converted = PropagationResult::from_c(owner, 3);
  ASSERT_TRUE(converted.ok()) << converted.error().message;
  // Nothing has been freed yet because the converted result now keeps the record.
  EXPECT_EQ(g_frees, 0);
  const PropagationResult& r = *converted;
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].origin, Body::asteroid(433));
  ASSERT_TRUE(r.rows[0].covariance.has_value());
  EXPECT_EQ((*r.rows[0].covariance)[7], 2.0);
  EXPECT_FALSE(r.rows[0].stm.has_value());
  ASSERT_TRUE(r.rows[0].stt.has_value());
  EXPECT_EQ((*r.rows[0].stt)[215], -1.0);
  EXPECT_EQ(r.rows[0].covariance_kind, 5);
  EXPECT_FALSE(r.rows[0].wide_cross.has_value());
  EXPECT_FALSE(r.rows[1].covariance.has_value());
  ASSERT_TRUE(r.rows[1].stm.has_value());
  ASSERT_TRUE(r.rows[1].non_grav_cross.has_value());
  EXPECT_EQ((*r.rows[1].non_grav_cross)[17], 3.0);
  ASSERT_TRUE(r.rows[1].wide_cross.has_value());
  EXPECT_EQ(r.rows[1].wide_cross->state_param_cross.at(ParamColumn::amrat())[5], 6.0);
  EXPECT_EQ(r.object_ids, (std::vector<std::string>{"first", ""}));
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0].event_type, "first");
  EXPECT_EQ(r.events[0].orbit_id, "");
  EXPECT_EQ(r.events[0].object_id, "x\xEF\xBF\xBD");
  EXPECT_EQ(r.events[0].body, Body(Body::Kind::Earth));
  EXPECT_EQ(r.events[0].n_periapses, 0);
  EXPECT_EQ(r.events[0].previous_kind, 5);
  EXPECT_FALSE(r.events[0].resolved_kind.has_value());
  EXPECT_EQ(r.events[0].ip_mc, 0.125);
  EXPECT_TRUE(std::isnan(r.events[0].relative_vz));
  EXPECT_FALSE(r.events[1].body.has_value());
  EXPECT_FALSE(r.events[1].n_periapses.has_value());
  EXPECT_FALSE(r.events[1].previous_kind.has_value());
  EXPECT_FALSE(r.events[2].body.has_value());
  // The record held no chains, yet the result has one empty chain for each of the three orbits, so
  // callers can index chains by orbit without asking first.
  ASSERT_EQ(r.chains.size(), 3u);
  for (const MixtureChain& c : r.chains) {
    EXPECT_EQ(c.object_id, "");
    EXPECT_TRUE(c.ca_epochs.empty());
    EXPECT_TRUE(c.components.empty());
  }
  // The kept C record can still be read through the result after conversion.
  EXPECT_EQ(r.record()->n_rows, 2u);
}

// Rows handed to a visitor in order, each after its checks, with the same
// verdict as the keeping conversion: a bad row stops the visits there and
// leaves the record with the caller's owner.
TEST(PropagationResultFromC, VisitingRowsMatchesKeepingThem) {
  for (const bool bad_last : {false, true}) {
    Fabricated f;
    f.rows = {plain_row(), plain_row(), plain_row()};
    // Distinct epochs, 60000 to 60002, let the visited list show which rows arrived and in what
    // order.
    for (std::size_t i = 0; i < f.rows.size(); ++i) f.rows[i].epoch_mjd_tdb = 60000.0 + static_cast<double>(i);
    // The matrix goes on the middle row because that row is visited in both runs, so the final
    // check on stm_last holds with and without the bad last row.
    f.rows[1].has_stm = 1;
    f.rows[1].stm[35] = 4.0;
    if (bad_last) f.rows[2].origin_naif_id = 3;
    f.events = {plain_event()};
    // The keeping conversion runs first and supplies the verdict to match. It leaves f unchanged,
    // so the same data can be lent out again below.
    const std::optional<CallError> kept_error = convert(f, 3);

    // convert left the count at 1, so it has to be cleared before the second conversion.
    g_frees = 0;
    std::vector<std::pair<std::uint64_t, double>> visited;
    std::optional<double> stm_last;
    {
      EngineRecord<TarselPropagationResult> owner(&count_free);
      *owner.get() = f.record();
      auto result = PropagationResult::from_c_visiting_rows(owner, 3, [&](std::uint64_t k, PropagationRow& row) {
        visited.emplace_back(k, row.epoch_mjd_tdb);
        if (row.stm) stm_last = (*row.stm)[35];
      });
      ASSERT_EQ(result.ok(), !kept_error.has_value());
      if (result) {
        // The rows went to the visitor and are not stored a second time; events and chains are
        // still kept as usual.
        EXPECT_TRUE(result->rows.empty());
        EXPECT_EQ(result->events.size(), 1u);
        EXPECT_EQ(result->chains.size(), 3u);
        EXPECT_EQ(g_frees, 0);
      } else {
        EXPECT_EQ(result.error().message, kept_error->message);
        EXPECT_EQ(result.error().message, "C ABI returned unknown NAIF id for origin: 3");
      }
    }
    // Result and owner are both gone here, so the count must be 1 whichever of them held the
    // record.
    EXPECT_EQ(g_frees, 1);
    // With a bad row 2, rows 0 and 1 have already been handed over when the error appears. A
    // visitor therefore has to cope with a partial sequence followed by a failure.
    const std::vector<std::pair<std::uint64_t, double>> expected =
        bad_last ? std::vector<std::pair<std::uint64_t, double>>{{0, 60000.0}, {1, 60001.0}}
                 : std::vector<std::pair<std::uint64_t, double>>{{0, 60000.0}, {1, 60001.0}, {2, 60002.0}};
    EXPECT_EQ(visited, expected) << bad_last;
    EXPECT_EQ(stm_last, 4.0);
  }
}

TEST(MixtureChain, ComponentsGroupedByEpoch) {
  double epochs[2] = {52001.0, 52002.0};
  // Offsets need not ascend. Epoch 0 takes one component from index 2, and epoch 1 takes two from
  // index 0, so components[0][0] is comps[2] and components[1][1] is comps[1]. Code that merely
  // walked the array in order would mix them up.
  std::uint64_t counts[2] = {1, 2}, offsets[2] = {2, 0};
  TarselMixtureComponent comps[3] = {component(10, 0), component(399, 1), component(2000433, 2)};
  comps[2].mean[5] = 7.0;
  comps[2].covariance[35] = 8.0;
  char id[] = "chain";
  const auto c = MixtureChain::from_c(TarselMixtureChain{id, epochs, 2, counts, offsets, comps, 3}, 0);
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->object_id, "chain");
  EXPECT_EQ(c->ca_epochs, (std::vector<double>{52001.0, 52002.0}));
  ASSERT_EQ(c->components.size(), 2u);
  ASSERT_EQ(c->components[0].size(), 1u);
  EXPECT_EQ(c->components[0][0].origin, Body::asteroid(433));
  EXPECT_EQ(c->components[0][0].frame.value, Frame::Itrf93);
  EXPECT_EQ(c->components[0][0].mean[5], 7.0);
  EXPECT_EQ(c->components[0][0].covariance[35], 8.0);
  ASSERT_EQ(c->components[1].size(), 2u);
  EXPECT_EQ(c->components[1][1].origin, Body(Body::Kind::Earth));
  EXPECT_EQ(c->components[1][1].weight, 0.25);
}

// First checks the refusals one at a time, then the values. Two cases carry two faults each and
// fix the order in which they are reported: frame before quality, and quality before kind.
TEST(TaggedCovariance, FabricatedRecords) {
  TarselTaggedCovariance base;
  std::memset(&base, 0, sizeof base);
  base.origin_naif_id = 0;
  base.quality_min_eig = kNaN;
  base.quality_kappa_state = kNaN;
  struct Case {
    const char* what;
    std::function<void(TarselTaggedCovariance&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"plain", [](TarselTaggedCovariance&) {}, ""},
      {"origin 3000000", [](TarselTaggedCovariance& r) { r.origin_naif_id = 3000000; },
       "C ABI returned unknown NAIF id for tagged-covariance origin: 3000000"},
      {"frame 3", [](TarselTaggedCovariance& r) { r.frame = 3; }, "unknown frame code: 3"},
      {"quality 4", [](TarselTaggedCovariance& r) { r.quality = 4; },
       "C ABI returned unknown covariance quality tag: 4"},
      {"target functional 2", [](TarselTaggedCovariance& r) { r.target_functional = 2; },
       "C ABI returned unknown target functional tag: 2"},
      {"kind 9", [](TarselTaggedCovariance& r) { r.kind = 9; }, "C ABI returned unknown covariance kind tag: 9"},
      {"quality before kind", [](TarselTaggedCovariance& r) { r.kind = 9, r.quality = 200; },
       "C ABI returned unknown covariance quality tag: 200"},
      {"frame before quality", [](TarselTaggedCovariance& r) { r.frame = 7, r.quality = 200; },
       "unknown frame code: 7"},
  };
  for (const Case& c : cases) {
    // Edits a copy, so that base stays valid for the later cases and for the rows built after the
    // loop.
    TarselTaggedCovariance row = base;
    c.edit(row);
    const auto out = TaggedCovariance::from_c(row);
    if (c.error.empty()) {
      ASSERT_TRUE(out.ok()) << c.what;
    } else {
      ASSERT_FALSE(out.ok()) << c.what;
      EXPECT_EQ(out.error().message, c.error) << c.what;
    }
  }
  // Each quality takes its own value.
  std::vector<TarselTaggedCovariance> rows(4, base);
  // Both candidate numbers are set on each row and differ, so the result reveals which was picked:
  // none for quality 0, the smallest eigenvalue 1.5 for 1 and 2, and the state kappa 2.5 for 3.
  for (std::uint8_t q = 0; q < 4; ++q) {
    rows[q].quality = q;
    rows[q].quality_min_eig = 1.5;
    rows[q].quality_kappa_state = 2.5;
  }
  rows[3].has_mc_seed = 1;
  rows[3].mc_seed = 77;
  rows[3].has_mean_shift_input = 1;
  rows[3].mean_shift_input[2] = 4.0;
  // Any non-zero byte has to count as true, so 9 is used in place of 1.
  rows[3].solves_a2 = 9;
  rows[3].thrust_segments = 2;
  rows[3].solved_width = 14;
  rows[3].target_functional = 1;
  rows[3].kind = 4;
  rows[3].origin_naif_id = 2000004;
  const auto list =
      TaggedCovariance::list_from_c(TarselTaggedCovarianceSeries{rows.data(), static_cast<std::uint64_t>(rows.size())});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  EXPECT_FALSE((*list)[0].quality_value.has_value());
  EXPECT_EQ((*list)[1].quality_value, 1.5);
  EXPECT_EQ((*list)[2].quality_value, 1.5);
  EXPECT_EQ((*list)[3].quality_value, 2.5);
  const TaggedCovariance& t = (*list)[3];
  EXPECT_EQ(t.mc_seed, 77u);
  // Only the input mean shift was flagged as present, so the propagated one must stay empty
  // although its bytes exist in the record.
  EXPECT_FALSE(t.mean_shift_prop.has_value());
  ASSERT_TRUE(t.mean_shift_input.has_value());
  EXPECT_EQ((*t.mean_shift_input)[2], 4.0);
  EXPECT_EQ(t.non_grav, (std::array<bool, 3>{false, true, false}));
  EXPECT_EQ(t.thrust_segments, 2u);
  EXPECT_EQ(t.solved_width, 14u);
  EXPECT_EQ(t.target_functional, 1);
  EXPECT_EQ(t.kind, 4);
  EXPECT_EQ(t.origin, Body::asteroid(4));
}

// The engine-backed case: a geocentric flyby with a covariance, propagated
// with close-approach events through the wrapper's records and through
// records built by hand; the converted result is the engine's, bit for bit.
constexpr double kT0 = 52000.0;  // inside the fixture's kernels

Orbit flyby(std::optional<std::string> id, bool with_covariance) {
  Orbit o;
  o.state.epoch = Epoch{kT0, TimeScale::Tdb};
  // 0.02 au out, 8 km/s inward, missing the geocentre by about 75000 km.
  o.state.elements = {0.02, 0.0005, 0.0001, -0.00462, 0.0, 0.0};
  o.state.origin = Body(Body::Kind::Earth);
  if (with_covariance) {
    o.state.covariance.emplace();
    // Index 7 * k walks the diagonal of a 6 x 6 row-major matrix: 0, 7, 14 and so on up to 35. The
    // variances mean a sigma of 1e-6 au in position and 1e-8 au per day in velocity.
    for (std::size_t k = 0; k < 6; ++k) (*o.state.covariance)[7 * k] = k < 3 ? 1e-12 : 1e-16;
  }
  o.orbit_id = id;
  return o;
}

// The same orbit as flyby, written straight into the C record. The two are compared byte for byte
// later, so a change to one must be made in the other. The id is stored as a pointer and has to
// outlive the record.
TarselOrbit flyby_by_hand(const char* id, bool with_covariance) {
  TarselOrbit o;
  std::memset(&o, 0, sizeof o);
  o.state.epoch_mjd_tdb = kT0;
  const double elements[6] = {0.02, 0.0005, 0.0001, -0.00462, 0.0, 0.0};
  std::memcpy(o.state.elements, elements, sizeof elements);
  o.state.origin = 399;
  if (with_covariance) {
    for (int k = 0; k < 6; ++k) o.state.covariance[7 * k] = k < 3 ? 1e-12 : 1e-16;
    o.state.has_covariance = 1;
  }
  o.orbit_id = id;
  // Zero would be a real value for these fields, so absence is spelled out as NaN, or as -1 for
  // the photometric system, just as the wrapper must do it.
  o.non_grav_dt = kNaN;
  o.non_grav_dt_variance = kNaN;
  o.phot_system = -1;
  o.phot_h = kNaN;
  o.srp_amrat_variance = kNaN;
  return o;
}

TEST(Propagation, ResultIsTheExportCalledDirectly) {
  TarselContext* context = testing::wrapper_fixture_context();
  ASSERT_NE(context, nullptr) << tarsel_last_error();
  const std::vector<Orbit> orbits = {flyby("flyby", true), flyby(std::nullopt, true)};
  const double epochs[] = {kT0, kT0 + 2.0, kT0 + 4.0, kT0 + 6.0};
  PropagationConfig config;
  config.force_model = 1;
  config.compute_stm = true;
  config.close_approaches = true;
  // Holds the C orbits and has to stay alive across the engine call, which reads them through a
  // raw pointer.
  auto records = Orbit::list_to_c(orbits);
  ASSERT_TRUE(records.ok()) << records.error().fmt();
  const auto c = config.to_c();
  EngineRecord<TarselPropagationResult> owner(
      tarsel_sys::EngineApi::ensure_loaded().tarsel_propagation_result_free);
  ASSERT_EQ(tarsel_propagate(context, records->records.data(), 2, epochs, 4, &c.record, owner.get()), 0)
      << tarsel_last_error();
  auto result = PropagationResult::from_c(owner, 2);
  ASSERT_TRUE(result.ok()) << result.error().fmt();

  char id[] = "flyby";
  const TarselOrbit by_hand[] = {flyby_by_hand(id, true), flyby_by_hand(nullptr, true)};
  for (std::size_t i = 0; i < 2; ++i) {
    TarselOrbit converted = records->records[i];
    // The two ids are equal as text but live at different addresses. They are compared as strings
    // first, where two nulls also match, and then the pointer is overwritten so that the byte
    // comparison below sees only the remaining fields.
    EXPECT_STREQ(converted.orbit_id, by_hand[i].orbit_id);
    converted.orbit_id = by_hand[i].orbit_id;
    EXPECT_EQ(std::memcmp(&converted, &by_hand[i], sizeof converted), 0) << i;
  }
  TarselPropagationConfig direct_config;
  // Spells out by hand what the wrapper should have produced from the config above: zeros, the few
  // values set there, NaN for the five unset doubles and 1 for origin switching.
  std::memset(&direct_config, 0, sizeof direct_config);
  direct_config.force_model = 1;
  direct_config.compute_stm = 1;
  direct_config.events.close_approaches = 1;
  direct_config.diagnostics.sensitivity_threshold = kNaN;
  direct_config.diagnostics.lyapunov_threshold = kNaN;
  direct_config.diagnostics.nonlinearity_threshold = kNaN;
  direct_config.dt_initial = kNaN;
  direct_config.dt_min = kNaN;
  direct_config.origin_switching = 1;
  EXPECT_EQ(std::memcmp(&direct_config, &c.record, sizeof direct_config), 0);
  EngineRecord<TarselPropagationResult> direct(&tarsel_propagation_result_free);
  // Second run with the hand-built inputs. Bitwise equality below relies on the engine giving
  // identical output for identical input.
  ASSERT_EQ(tarsel_propagate(context, by_hand, 2, epochs, 4, &direct_config, direct.get()), 0);

  const PropagationResult& r = *result;
  ASSERT_EQ(r.rows.size(), direct->n_rows);
  // Two orbits at four epochs each.
  ASSERT_EQ(r.rows.size(), 8u);
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    const TarselPropagationRow& d = direct->rows[i];
    const PropagationRow& row = r.rows[i];
    EXPECT_EQ(bits(row.epoch_mjd_tdb), bits(d.epoch_mjd_tdb)) << i;
    EXPECT_TRUE(same_bits(row.state.data(), d.state, 6)) << i;
    EXPECT_EQ(row.origin.naif_id(), d.origin_naif_id) << i;
    EXPECT_EQ(row.frame.value, d.frame) << i;
    // The covariance comes from the orbits and the transition matrix from compute_stm. Both must
    // be present before they are dereferenced below.
    ASSERT_TRUE(row.covariance && row.stm) << i;
    EXPECT_TRUE(same_bits(row.covariance->data(), d.covariance, 36)) << i;
    EXPECT_TRUE(same_bits(row.stm->data(), d.stm, 36)) << i;
    EXPECT_EQ(row.stt.has_value(), d.has_stt != 0) << i;
    EXPECT_EQ(row.covariance_kind, d.resolved_kind) << i;
    EXPECT_EQ(r.object_ids[i], direct->object_ids[i] ? direct->object_ids[i] : "") << i;
  }
  EXPECT_EQ(r.object_ids[0], "flyby");
  ASSERT_EQ(r.events.size(), direct->n_events);
  // Without this, an empty event list on both sides would pass the loop below without checking
  // anything.
  ASSERT_FALSE(r.events.empty());
  // Collected over the whole list because events may name other bodies too; one with the Earth is
  // enough.
  bool earth = false;
  for (std::size_t i = 0; i < r.events.size(); ++i) {
    const TarselEventRow& d = direct->events[i];
    const PropagationEvent& e = r.events[i];
    EXPECT_EQ(e.event_type, d.event_type) << i;
    EXPECT_EQ(e.orbit_id, d.orbit_id ? d.orbit_id : "") << i;
    EXPECT_EQ(e.object_id, d.object_id ? d.object_id : "") << i;
    EXPECT_EQ(bits(e.epoch_mjd_tdb), bits(d.epoch_mjd_tdb)) << i;
    EXPECT_EQ(bits(e.distance_au), bits(d.distance_au)) << i;
    EXPECT_EQ(bits(e.relative_velocity_au_day), bits(d.relative_velocity_au_day)) << i;
    EXPECT_EQ(bits(e.ip_mc), bits(d.ip_mc)) << i;
    EXPECT_EQ(bits(e.sigma_distance_au), bits(d.sigma_distance_au)) << i;
    earth = earth || e.body == Body(Body::Kind::Earth);
  }
  EXPECT_TRUE(earth);
  // The orbit without an id is named by its index, so its events are told
  // apart from the first orbit's.
  bool second = false;
  for (const PropagationEvent& e : r.events) second = second || e.orbit_id == "orbit_1";
  EXPECT_TRUE(second);
  ASSERT_EQ(r.chains.size(), 2u);
  // The engine record moved into the result; the caller's owner is empty.
  EXPECT_EQ(owner->rows, nullptr);
  EXPECT_EQ(r.record()->n_rows, 8u);

  // The kept record answers the later covariance query; its rows convert
  // unchanged.
  TarselTaggedCovarianceSeries* series = nullptr;
  // Asks for one orbit's series, hence four rows below and not the eight of the full result. It
  // also shows that the record inside the result is still one the engine can work with.
  ASSERT_EQ(tarsel_propagation_covariance_series_cartesian(r.record(), 1, &series), 0) << tarsel_last_error();
  const auto tagged = TaggedCovariance::list_from_c(*series);
  ASSERT_TRUE(tagged.ok()) << tagged.error().fmt();
  ASSERT_EQ(tagged->size(), series->n_rows);
  ASSERT_EQ(tagged->size(), 4u);
  for (std::size_t i = 0; i < tagged->size(); ++i) {
    const TarselTaggedCovariance& d = series->rows[i];
    const TaggedCovariance& t = (*tagged)[i];
    EXPECT_EQ(bits(t.epoch_mjd_tdb), bits(d.epoch_mjd_tdb)) << i;
    EXPECT_TRUE(same_bits(t.state.data(), d.state, 6)) << i;
    EXPECT_TRUE(same_bits(t.matrix.data(), d.covariance, 36)) << i;
    EXPECT_EQ(t.kind, d.kind) << i;
    EXPECT_EQ(t.quality, d.quality) << i;
    EXPECT_EQ(t.origin.naif_id(), d.origin_naif_id) << i;
    EXPECT_EQ(t.solved_width, static_cast<std::uint32_t>(d.solved_width)) << i;
  }
  // The series was allocated by the engine and is released by hand, after the loop, because d
  // refers into its rows.
  tarsel_tagged_covariance_series_free(series);
}

}}  // namespace
}  // namespace tarsel
