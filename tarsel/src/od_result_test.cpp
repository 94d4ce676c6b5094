/*
 * Checks that engine records become owned results with the right values, absences and refusals.
 * Most tests start from plain_record, change a few fields, convert, and compare; converted is the
 * shortcut where success is expected, while refusals call from_c directly. Arrays and texts are
 * locals that the record points at, so they must stay alive until the conversion returns. Residual
 * rows and evaluation statistics are also converted on their own. The last test instead runs real
 * fits through the engine, using measured_context and ImpactorConfig, and compares whole results
 * with expect_same.
 */
#include "tarsel/od_result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tarsel.h"
#include "tarsel/src/fixture_context.hpp"
#include "tarsel/src/od_result_checks.hpp"
#include "testsupport/test_data.hpp"

namespace tarsel {
namespace { namespace TARSEL_UNITY_ID {

// NaN compares unequal even to itself, so tests that expect one compare bits or look for an absent
// optional.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using tarsel::testing::bits;

// A record as the engine leaves a plain fit: heliocentric ICRF, nothing
// optional set, the "not reported" markers in place. Boxed: 8 KiB.
std::unique_ptr<TarselOdResult> plain_record() {
  auto r = std::make_unique<TarselOdResult>();
  // Clears the padding as well as the fields, which matters because the refusal test compares
  // whole records with memcmp.
  std::memset(r.get(), 0, sizeof *r);
  r->orbit.epoch_mjd_tdb = 54746.0;
  // Six different values, 0.1 to 0.6, so that two swapped elements would show. Tests repeat the
  // same expression to get exactly the same doubles.
  for (int k = 0; k < 6; ++k) r->orbit.state[k] = 0.1 * (k + 1);
  r->orbit.origin_naif_id = 10;
  // Zero would be a real slot, so the cleared record has to be given the engine's marker for no
  // slot.
  r->marsden_slot = r->dt_slot = r->amrat_slot = -1;
  r->final_solve_iterations = -1;
  // A cleared 0.0 would count as a reported value; NaN is what makes both fields absent.
  r->gn_step_qnorm = r->mu_final = kNaN;
  // Zero would read as a failed radar fit, whereas 255 means the check does not apply.
  r->radar_fit_ok = 255;
  r->termination = TARSEL_OD_TERMINATION_GRADIENT_TOLERANCE;
  return r;
}

// For records that should convert. A refusal fails the test with its message, and a default result
// comes back so the caller can go on without opening an error. The test on ok() inside the message
// keeps error() from being called on a success.
OdResult converted(const TarselOdResult& r) {
  auto out = OdResult::from_c(r);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
  return out.ok() ? std::move(out).value() : OdResult{};
}

// Every refusal with its text: code -1, no missing files, and the record
// left as it was.
TEST(OdResultFromC, RefusalsNameTheFieldAndValue) {
  // Declared outside the table because the record keeps a pointer to it; it has to live until the
  // loop below has converted that case.
  TarselStateParamCross bad_column{};
  bad_column.column.kind = 9;
  const struct {
    const char* name;
    std::function<void(TarselOdResult&)> mutate;
    std::string message;  // exact; empty: checked by pieces below
  } cases[] = {
      {"origin 2000000", [](TarselOdResult& r) { r.orbit.origin_naif_id = 2000000; },
       "C ABI returned unknown NAIF id for origin: 2000000"},
      {"origin 3000000", [](TarselOdResult& r) { r.orbit.origin_naif_id = 3000000; },
       "C ABI returned unknown NAIF id for origin: 3000000"},
      {"frame 3", [](TarselOdResult& r) { r.orbit.frame = 3; }, "unknown frame code: 3"},
      {"frame -1", [](TarselOdResult& r) { r.orbit.frame = -1; }, "unknown frame code: -1"},
      {"wide-cross column kind 9",
       [&](TarselOdResult& r) {
         // Both fields are needed: with a count of 0 the column would not be looked at and its
         // kind 9 would go unnoticed.
         r.orbit.joint.state_param_cross = &bad_column;
         r.orbit.joint.n_state_param_cross = 1;
       },
       "the engine returned an unknown parameter-column kind 9"},
      {"layout width 21",
       [](TarselOdResult& r) {
         // The flag makes the width count. 21 is the first value past the limit of 20, and without
         // the flag the same width converts, as UnreadFieldsAreNotTested shows.
         r.has_solved_covariance = 1;
         r.solved_width = 21;
       },
       "the engine returned layout_width 21, above the 20 its record holds"},
      {"thrust slots 4",
       [](TarselOdResult& r) {
         r.has_solved_covariance = 1;
         // A width of 6 is within the limit, so the slot count is the one bad value left to
         // report.
         r.solved_width = 6;
         r.n_thrust_slots = 4;
       },
       "the engine returned n_thrust_slots 4, above the 3 its record holds"},
      {"thrust segments 4", [](TarselOdResult& r) { r.n_thrust_correction_covariances = 4; },
       "the engine returned n_thrust_segments 4, above the 3 its record holds"},
      {"dv frame 3 with a segment",
       [](TarselOdResult& r) {
         // dv_frame is read only when there is a segment, so the count of 1 is what exposes the
         // bad frame.
         r.n_thrust_correction_covariances = 1;
         r.dv_frame = 3;
       },
       "unknown frame code: 3"},
      {"thrust[1] 3 before a bad marsden",
       [](TarselOdResult& r) {
         // Two bad dispositions in one record pin the order of the checks: the thrust one is
         // reported, although marsden is bad too.
         r.thrust_dispositions[1] = 3;
         r.marsden_disposition = 9;
       },
       "the engine returned 3 for the thrust[1] disposition, which is not fixed (0), solved (1) or considered (2)"},
      {"thrust[2] 255 with no segment", [](TarselOdResult& r) { r.thrust_dispositions[2] = 255; },
       "the engine returned 255 for the thrust[2] disposition, which is not fixed (0), solved (1) or considered "
       "(2)"},
      {"marsden before dt",
       [](TarselOdResult& r) {
         r.marsden_disposition = 4;
         r.dt_disposition = 5;
       },
       "the engine returned 4 for the marsden disposition, which is not fixed (0), solved (1) or considered (2)"},
      {"dt", [](TarselOdResult& r) { r.dt_disposition = 3; },
       "the engine returned 3 for the dt disposition, which is not fixed (0), solved (1) or considered (2)"},
      {"amrat", [](TarselOdResult& r) { r.amrat_disposition = 3; },
       "the engine returned 3 for the amrat disposition, which is not fixed (0), solved (1) or considered (2)"},
      {"solve-for code 4", [](TarselOdResult& r) { r.solve_for_used = 4; },
       "the engine returned 4 for solve_for_used, which is not state_only (0), state_and_nongrav (1), auto (2) or "
       "explicit (3)"},
      {"null residuals with a count", [](TarselOdResult& r) { r.n_residuals = 2; },
       "the engine returned a null residuals array with count 2"},
      {"null station biases with a count", [](TarselOdResult& r) { r.n_station_biases = 1; },
       "the engine returned a null station_biases array with count 1"},
      {"null warnings with a count", [](TarselOdResult& r) { r.n_warnings = 3; },
       "the engine returned a null warnings array with count 3"},
      {"null bands with photometry",
       [](TarselOdResult& r) {
         // The band list is examined only under the photometry flag; the pointer stays null from
         // plain_record.
         r.has_photometry = 1;
         r.n_bands = 1;
       },
       "the engine returned a null bands array with count 1"},
      // The first check wins: the origin comes before the frame.
      {"origin before frame",
       [](TarselOdResult& r) {
         r.orbit.origin_naif_id = 1234567;
         r.orbit.frame = 3;
       },
       "C ABI returned unknown NAIF id for origin: 1234567"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh record, so one case's bad value cannot cause the next case's refusal.
    auto r = plain_record();
    c.mutate(*r);
    // The copy is taken after the mutation, so any difference found later was made by the
    // conversion itself.
    auto before = std::make_unique<TarselOdResult>(*r);
    const auto out = OdResult::from_c(*r);
    // Asserted, because the lines below open the error, which a successful result does not have.
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().code, -1) << c.name;
    EXPECT_TRUE(out.error().missing_files.empty()) << c.name;
    EXPECT_EQ(out.error().message, c.message) << c.name;
    EXPECT_EQ(std::memcmp(before.get(), r.get(), sizeof *r), 0) << c.name;
  }
}

// The same values where they are not read convert.
TEST(OdResultFromC, UnreadFieldsAreNotTested) {
  auto r = plain_record();
  // Unlike the fields below, this code is read without any flag, so it must come through as
  // Keplerian.
  r->covariance_representation = 1;
  r->solved_width = 21;              // no layout
  r->n_thrust_slots = 9;
  r->dv_frame = 3;  // no thrust segment
  r->n_bands = 4;   // no photometry
  // A count of 7 would be out of range for three segments, but the segment count comes from
  // n_thrust_correction_covariances, which is 0 here.
  r->n_thrust_delta = 7;
  const OdResult out = converted(*r);
  EXPECT_EQ(out.covariance_representation.value, Representation::Keplerian);
  EXPECT_FALSE(out.solved_covariance);
  EXPECT_FALSE(out.dv_frame);
  EXPECT_FALSE(out.photometry);
  EXPECT_TRUE(out.thrust_delta_m_per_s.empty());
}

// Fills the orbit part of the record and follows each block to its place in the result. Two
// optional values are set without their flags on purpose, to show that the flag decides and not
// the value.
TEST(OdResultFromC, OriginsFramesAndTheFittedOrbit) {
  auto r = plain_record();
  // Asteroid ids are 2000000 plus the number, so this is asteroid 433. The bare 2000000 is refused
  // in the test above.
  r->orbit.origin_naif_id = 2000433;
  r->orbit.frame = 1;
  r->orbit.has_covariance = 1;
  for (int k = 0; k < 36; ++k) r->orbit.covariance[k] = 1e-10 * (k + 1);
  r->orbit.stm[0] = 5.0;  // engine data this conversion does not read
  r->orbit.joint.has_non_grav_cross = 1;
  // The first value is -0.0, since a negative factor times zero keeps the sign. The memcmp below
  // would notice a conversion that lost it.
  for (int k = 0; k < 18; ++k) r->orbit.joint.non_grav_cross[k] = -1e-12 * k;
  // The column and the pair are locals that the record only points at; they must outlive the call
  // to converted.
  TarselStateParamCross column{};
  column.column.kind = TARSEL_PARAM_KIND_DT;
  column.values[2] = 0.25;
  TarselParamPairCross pair{};
  // The pair is stored here with thrust first and dt second. The lookup below uses dt first, so
  // the result must hold it under that order.
  pair.a.kind = TARSEL_PARAM_KIND_THRUST;
  pair.a.segment = 1;
  pair.a.component = 2;
  pair.b.kind = TARSEL_PARAM_KIND_DT;
  pair.value = 3.5;
  r->orbit.joint.state_param_cross = &column;
  r->orbit.joint.n_state_param_cross = 1;
  r->orbit.joint.param_pair_cross = &pair;
  r->orbit.joint.n_param_pair_cross = 1;
  r->orbit_has_non_grav = 1;
  r->orbit_a1 = 1e-9;
  r->orbit_a2 = -2e-10;
  r->orbit_a3 = 3e-11;
  r->orbit_ng_alpha = 0.1111;
  r->orbit_ng_r0 = 2.808;
  r->orbit_ng_m = 2.15;
  r->orbit_ng_n = 5.093;
  r->orbit_ng_k = 4.6142;
  r->orbit_non_grav_dt = 12.0;  // flag unset: absent
  r->orbit_has_non_grav_cov = 1;
  for (int k = 0; k < 9; ++k) r->orbit_non_grav_cov[k] = 1e-20 * (k + 1);
  r->orbit_has_non_grav_dt_variance = 1;
  r->orbit_non_grav_dt_variance = 0.5;
  r->orbit_has_srp = 1;
  r->orbit_srp_amrat = 0.01;
  r->orbit_srp_cr = 1.3;
  r->orbit_srp_amrat_variance = 4e-6;  // flag unset: absent
  const OdResult out = converted(*r);
  const StateRecord& s = out.orbit.state;
  EXPECT_EQ(s.origin, Body::asteroid(433));
  EXPECT_EQ(s.frame.value, Frame::EclipticJ2000);
  EXPECT_EQ(s.representation.value, Representation::Cartesian);
  EXPECT_EQ(s.epoch.scale, TimeScale::Tdb);
  EXPECT_EQ(s.epoch.mjd, 54746.0);
  // Exact equality is meant: the values are copied, and both sides evaluate the same expression.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(s.elements[k], 0.1 * (k + 1));
  ASSERT_TRUE(s.covariance);
  EXPECT_EQ(std::memcmp(s.covariance->data(), r->orbit.covariance, sizeof r->orbit.covariance), 0);
  ASSERT_TRUE(s.non_grav_cross);
  EXPECT_EQ(std::memcmp(s.non_grav_cross->data(), r->orbit.joint.non_grav_cross, 18 * sizeof(double)), 0);
  EXPECT_FALSE(out.orbit.orbit_id);
  EXPECT_FALSE(out.orbit.object_id);
  const NonGravParams& ng = out.orbit.non_grav;
  EXPECT_EQ(ng.a1, 1e-9);
  EXPECT_EQ(ng.a2, -2e-10);
  EXPECT_EQ(ng.a3, 3e-11);
  EXPECT_EQ(ng.ng_k, 4.6142);
  EXPECT_FALSE(ng.non_grav_dt);
  ASSERT_TRUE(ng.covariance);
  // The last of the nine entries, which a copy that stopped short would miss.
  EXPECT_EQ((*ng.covariance)[8], r->orbit_non_grav_cov[8]);
  EXPECT_EQ(ng.non_grav_dt_variance, 0.5);
  ASSERT_TRUE(out.orbit.srp);
  EXPECT_EQ(out.orbit.srp->srp_amrat, 0.01);
  EXPECT_EQ(out.orbit.srp->srp_cr, 1.3);
  EXPECT_FALSE(out.orbit.srp->srp_amrat_variance);
  ASSERT_TRUE(out.orbit.wide_cross);
  EXPECT_EQ(out.orbit.wide_cross->state_param_cross.at(ParamColumn::dt())[2], 0.25);
  EXPECT_EQ(out.orbit.wide_cross->param_pair_cross.at({ParamColumn::dt(), ParamColumn::thrust(1, 2)}), 3.5);

  // Without the flags nothing optional is there.
  const OdResult bare = converted(*plain_record());
  EXPECT_FALSE(bare.orbit.state.covariance);
  EXPECT_FALSE(bare.orbit.state.non_grav_cross);
  EXPECT_FALSE(bare.orbit.srp);
  EXPECT_FALSE(bare.orbit.wide_cross);
  // The coefficients are plain numbers rather than optionals, so without the flag they read as
  // zero.
  EXPECT_EQ(bare.orbit.non_grav.a1, 0.0);
  EXPECT_FALSE(bare.orbit.non_grav.covariance);
}

// The covariance keeps the output representation; only a Cartesian one is
// also the covariance of the (always Cartesian) fitted state.
TEST(OdResultFromC, OutputRepresentationCodes) {
  // Codes outside 0 to 3 are not refused, unlike unknown frame codes: both 7 and -2 come out as
  // Spherical.
  const struct {
    std::int32_t code;
    Representation::Value expected;
  } cases[] = {{0, Representation::Cartesian}, {1, Representation::Keplerian}, {2, Representation::Cometary},
               {3, Representation::Spherical}, {7, Representation::Spherical}, {-2, Representation::Spherical}};
  for (const auto& c : cases) {
    auto r = plain_record();
    r->covariance_representation = c.code;
    r->covariance[35] = 2.0;
    // The engine's flag and the cross block are set in every case, so the code is the one thing
    // that can decide whether the state keeps them.
    r->orbit.has_covariance = 1;
    r->orbit.covariance[35] = 2.0;
    r->orbit.joint.has_non_grav_cross = 1;
    const OdResult out = converted(*r);
    EXPECT_EQ(out.covariance_representation.value, c.expected) << c.code;
    EXPECT_EQ(out.covariance[35], 2.0);
    // For code 1, out.covariance still holds the 2.0 while the state has no covariance at all.
    EXPECT_EQ(out.orbit.state.covariance.has_value(), c.code == 0) << c.code;
    EXPECT_EQ(out.orbit.state.non_grav_cross.has_value(), c.code == 0) << c.code;
  }
}

// Layout width 7: the 7x7 block of the 20-wide matrix, its slots, and the
// explicit flags rebuilt from it.
TEST(OdResultFromC, LayoutBlockSlotsAndExplicitFlags) {
  auto r = plain_record();
  r->has_solved_covariance = 1;
  r->solved_width = 7;
  // Each entry holds its own index, so a value tells where it was read from. Row 2, column 3 is 20
  // * 2 + 3 = 43 and must land at 7 * 2 + 3 = 17 in the packed block.
  for (int k = 0; k < 400; ++k) r->solved_covariance[k] = k;
  // The slots are given out of order, and dt keeps the -1 from plain_record, so each slot has to
  // be matched by its own field and not by position.
  r->marsden_slot = 6;
  r->amrat_slot = 2;
  r->n_thrust_slots = 1;
  r->thrust_slots[0][0] = 3;
  r->thrust_slots[0][1] = 4;
  r->thrust_slots[0][2] = 5;
  r->thrust_slots[1][0] = 99;  // past n_thrust_slots
  r->solve_for_used = 3;
  const OdResult out = converted(*r);
  ASSERT_TRUE(out.solved_covariance);
  const SolveForLayout& layout = *out.solved_covariance;
  EXPECT_EQ(layout.width, 7u);
  // Asserted because the loop below indexes up to entry 48.
  ASSERT_EQ(layout.matrix.size(), 49u);
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 7; ++j) EXPECT_EQ(layout.matrix[7 * i + j], 20 * i + j) << i << "," << j;
  }
  EXPECT_EQ(layout.marsden_slot, 6u);
  EXPECT_FALSE(layout.dt_slot);
  EXPECT_EQ(layout.amrat_slot, 2u);
  ASSERT_EQ(layout.thrust_slots.size(), 1u);
  EXPECT_EQ(layout.thrust_slots[0], (std::array<std::uint32_t, 3>{3, 4, 5}));
  ASSERT_TRUE(std::holds_alternative<SolveForFlags>(out.solve_for_used));
  const auto& flags = std::get<SolveForFlags>(out.solve_for_used);
  // The record's own dispositions are all still 0 here, so Solved can only come from the slots:
  // marsden and amrat have one, dt has none.
  EXPECT_EQ(flags.marsden, Disposition::Solved);
  EXPECT_EQ(flags.dt, Disposition::Fixed);
  EXPECT_EQ(flags.amrat, Disposition::Solved);
  EXPECT_EQ(flags.thrust_dispositions,
            (std::array<Disposition, 3>{Disposition::Solved, Disposition::Fixed, Disposition::Fixed}));

  // Width 20 reads the whole matrix; width 0 none.
  r->solved_width = 20;
  // The last entry of the full matrix is 20 * 19 + 19 = 399, so nothing past the record's 400
  // doubles is needed.
  EXPECT_EQ(converted(*r).solved_covariance->matrix[399], 399.0);
  r->solved_width = 0;
  EXPECT_TRUE(converted(*r).solved_covariance->matrix.empty());

  // Without a layout the explicit flags are all fixed; codes 0 to 2 map.
  r->has_solved_covariance = 0;
  // The slots set above are still in the record, yet they no longer count once the layout flag is
  // cleared.
  EXPECT_EQ(converted(*r).solve_for_used, SolveFor(SolveForFlags{}));
  r->solve_for_used = 0;
  EXPECT_EQ(converted(*r).solve_for_used, SolveFor(SolveForStateOnly{}));
  r->solve_for_used = 1;
  EXPECT_EQ(converted(*r).solve_for_used, SolveFor(SolveForStateAndNonGrav{}));
  r->solve_for_used = 2;
  EXPECT_EQ(converted(*r).solve_for_used, SolveFor(SolveForAuto{}));
}

// Each segment keeps its delta and covariance only when wholly finite.
TEST(OdResultFromC, ThrustSegmentsAndDispositions) {
  auto r = plain_record();
  r->n_thrust_correction_covariances = 3;
  r->n_thrust_delta = 0;  // not read
  for (int s = 0; s < 3; ++s) {
    // Values continue across segments: segment 2, component 2 is 0.1 * 8. Reading the wrong
    // segment would give another number.
    for (int k = 0; k < 3; ++k) r->thrust_delta_m_per_s[s][k] = 0.1 * (3 * s + k);
    // Covariance entries run on in the same way, so segment 1 starts at 1e-6 * 10.
    for (int k = 0; k < 9; ++k) r->thrust_correction_covariances[s][k] = 1e-6 * (9 * s + k + 1);
  }
  // Segment 1 gets a bad delta and segment 2 a bad covariance. One must not cost the other:
  // segment 1 keeps its covariance and segment 2 its delta.
  r->thrust_delta_m_per_s[1][2] = kNaN;
  r->thrust_correction_covariances[2][4] = kInf;
  r->dv_frame = 2;
  r->marsden_disposition = 1;
  r->dt_disposition = 2;
  r->thrust_dispositions[0] = 1;
  r->thrust_dispositions[2] = 2;
  const OdResult out = converted(*r);
  // A segment with a bad value keeps its place as an empty entry, so the positions still match the
  // engine's segment numbers.
  ASSERT_EQ(out.thrust_delta_m_per_s.size(), 3u);
  ASSERT_EQ(out.thrust_correction_covariances.size(), 3u);
  EXPECT_EQ(out.thrust_delta_m_per_s[0], (std::array<double, 3>{0.0, 0.1, 0.2}));
  EXPECT_FALSE(out.thrust_delta_m_per_s[1]);
  ASSERT_TRUE(out.thrust_delta_m_per_s[2]);
  EXPECT_EQ((*out.thrust_delta_m_per_s[2])[2], 0.1 * 8);
  EXPECT_TRUE(out.thrust_correction_covariances[0]);
  EXPECT_EQ((*out.thrust_correction_covariances[1])[0], 1e-6 * 10);
  EXPECT_FALSE(out.thrust_correction_covariances[2]);
  EXPECT_EQ(out.dv_frame->value, Frame::Itrf93);
  EXPECT_EQ(out.dispositions.marsden, Disposition::Solved);
  EXPECT_EQ(out.dispositions.dt, Disposition::Considered);
  EXPECT_EQ(out.dispositions.amrat, Disposition::Fixed);
  // skip
  EXPECT_EQ(out.dispositions.thrust_dispositions,
            (std::array<Disposition, 3>{Disposition::Solved, Disposition::Fixed, Disposition::Considered}));
}

TEST(OdResultFromC, MappedCodes) {
  // Code 0 is the one that gives no stop reason. Code 8 is the last known one; 9 and 42 still
  // report a stop, as Unrecognized, so a newer code does not pass for no reason at all.
  const struct {
    std::uint32_t code;
    std::optional<StopReason> expected;
  } terminations[] = {{0, std::nullopt},
                      {1, StopReason::GradientTolerance},
                      {4, StopReason::MaxIterations},
                      {7, StopReason::StalledDelivered},
                      {8, StopReason::SchurStepTolerance},
                      {9, StopReason::Unrecognized},
                      {42, StopReason::Unrecognized}};
  for (const auto& c : terminations) {
    auto r = plain_record();
    r->termination = c.code;
    EXPECT_EQ(converted(*r).termination, c.expected) << c.code;
  }
  // Two rules differ from the termination above: the flag must be exactly 1, so 2 and -1 count as
  // absent, and a stop code of 0 becomes Unrecognized instead of no value.
  const struct {
    std::int32_t has;
    std::uint32_t stop;
    std::optional<StopReason> expected;
  } stalls[] = {{1, 0, StopReason::Unrecognized}, {1, 3, StopReason::CostTolerance},
                {1, 9, StopReason::Unrecognized}, {0, 3, std::nullopt},
                {2, 3, std::nullopt},             {-1, 3, std::nullopt}};
  for (const auto& c : stalls) {
    auto r = plain_record();
    r->has_stall_delivery = c.has;
    r->underlying_stop = c.stop;
    r->gn_qnorm = 1.5;
    r->convergence_tol = 1e-8;
    r->optical_reduced_chi2 = 0.9;
    const OdResult out = converted(*r);
    ASSERT_EQ(out.stall_delivery.has_value(), c.expected.has_value()) << c.has << " " << c.stop;
    // There is nothing to open when no delivery is expected; the assertion above has already
    // confirmed its absence.
    if (!c.expected) continue;
    EXPECT_EQ(out.stall_delivery->underlying_stop, *c.expected);
    EXPECT_EQ(out.stall_delivery->gn_qnorm, 1.5);
    EXPECT_EQ(out.stall_delivery->convergence_tol, 1e-8);
    EXPECT_EQ(out.stall_delivery->optical_reduced_chi2, 0.9);
  }
  // Codes 0 to 2 pass through and anything higher is capped at 2, so 3 and 99 both give 2.
  for (const auto& [code, expected] : {std::pair<std::uint32_t, std::int32_t>{0, 0}, {1, 1}, {2, 2}, {3, 2}, {99, 2}}) {
    auto r = plain_record();
    r->force_model_used = code;
    EXPECT_EQ(converted(*r).force_model_used, expected) << code;
  }
  auto r = plain_record();
  EXPECT_FALSE(converted(*r).final_solve_iterations);
  EXPECT_FALSE(converted(*r).gn_step_qnorm);
  EXPECT_FALSE(converted(*r).mu_final);
  // Any negative count means not reported, not just the usual -1, while the 0 set below is a real
  // value.
  r->final_solve_iterations = -7;
  EXPECT_FALSE(converted(*r).final_solve_iterations);
  r->final_solve_iterations = 0;
  r->gn_step_qnorm = kInf;  // only NaN means not reported
  r->mu_final = 0.0;
  // accepted_steps has no marker for a missing value, so even a negative number must come through
  // unchanged.
  r->accepted_steps = -3;
  const OdResult out = converted(*r);
  EXPECT_EQ(out.final_solve_iterations, 0);
  EXPECT_EQ(out.gn_step_qnorm, kInf);
  EXPECT_EQ(out.mu_final, 0.0);
  EXPECT_EQ(out.accepted_steps, -3);
}

// The payload fields are filled once and stay put. The verdict, and for verdict 2 the event kind,
// choose which of them reach the result.
TEST(OdResultFromC, CovarianceTrustVerdicts) {
  auto r = plain_record();
  r->trust_solved_width = 8;
  r->trust_second_order_recoverable = 1;
  r->trust_event_epoch = 61234.5;
  r->trust_distance_au = 0.0025;
  r->trust_nonlinearity = 0.3;
  r->trust_threshold = 0.1;
  char earth[] = "Earth";
  r->trust_body = earth;
  // Unknown verdicts leave the trust absent and do not make the conversion fail.
  for (std::uint32_t v : {0u, 4u, 77u}) {
    r->trust_verdict = v;
    EXPECT_FALSE(converted(*r).covariance_trust) << v;
  }
  r->trust_verdict = 1;
  EXPECT_TRUE(std::holds_alternative<CovarianceTrust::Trusted>(converted(*r).covariance_trust->verdict));
  r->trust_verdict = 3;
  // Copied by value, because the result it comes from is a temporary that is gone at the end of
  // this statement.
  const auto weak = converted(*r).covariance_trust->verdict;
  ASSERT_TRUE(std::holds_alternative<CovarianceTrust::WeaklyDeterminedHighN>(weak));
  EXPECT_EQ(std::get<CovarianceTrust::WeaklyDeterminedHighN>(weak).solved_width, 8u);
  r->trust_verdict = 2;
  // Kind 2 is the only one tested that means high nonlinearity; 0 and the unknown 5 are treated as
  // a close approach, like 1.
  for (std::uint32_t kind : {0u, 1u, 5u}) {
    r->trust_event_kind = kind;
    const auto v = converted(*r).covariance_trust->verdict;
    ASSERT_TRUE(std::holds_alternative<CovarianceTrust::EncounterIntervenes>(v));
    const auto& e = std::get<CovarianceTrust::EncounterIntervenes>(v);
    EXPECT_EQ(e.solved_width, 8u);
    EXPECT_TRUE(e.second_order_recoverable);
    EXPECT_EQ(e.epoch_mjd_tdb, 61234.5);
    ASSERT_TRUE(std::holds_alternative<CovarianceTrust::CloseApproach>(e.kind)) << kind;
    EXPECT_EQ(std::get<CovarianceTrust::CloseApproach>(e.kind).event, "Earth");
    EXPECT_EQ(std::get<CovarianceTrust::CloseApproach>(e.kind).distance_au, 0.0025);
  }
  // A close approach without a body name is kept, with an empty event text.
  r->trust_body = nullptr;
  r->trust_event_kind = 1;
  const auto nameless = std::get<CovarianceTrust::EncounterIntervenes>(converted(*r).covariance_trust->verdict);
  EXPECT_EQ(std::get<CovarianceTrust::CloseApproach>(nameless.kind).event, "");
  // The distance is still set in the record, but for this kind the nonlinearity and its threshold
  // are what the result carries.
  r->trust_event_kind = 2;
  r->trust_second_order_recoverable = 0;
  const auto high = std::get<CovarianceTrust::EncounterIntervenes>(converted(*r).covariance_trust->verdict);
  EXPECT_FALSE(high.second_order_recoverable);
  ASSERT_TRUE(std::holds_alternative<CovarianceTrust::HighNonlinearity>(high.kind));
  EXPECT_EQ(std::get<CovarianceTrust::HighNonlinearity>(high.kind).nonlinearity, 0.3);
  EXPECT_EQ(std::get<CovarianceTrust::HighNonlinearity>(high.kind).threshold, 0.1);
}

TEST(OdResultFromC, PhotometryWarningsAndStationBiases) {
  auto r = plain_record();
  r->has_photometry = 1;
  r->h = 18.2;
  r->slope1 = 0.15;
  // A NaN slope is data and has to be kept, which is why the check below compares bits.
  r->slope2 = kNaN;
  r->photometry_has_covariance = 1;
  for (int k = 0; k < 9; ++k) r->photometry_covariance[k] = 0.01 * (k + 1);
  r->photometry_reduced_chi2 = 1.2;
  // Any nonzero value counts as active, so 2 must read as true.
  r->constraint_active = 2;
  r->n_mags_used = 40;
  r->n_mags_rejected_photometric = 3;
  r->n_obs_without_mags = 5;
  r->n_mags_from_astrometric_selected = 38;
  r->n_mags_from_astrometric_rejected = 2;
  r->n_mags_dropped_unconvertible = 1;
  r->alpha_min_deg = 10.0;
  r->alpha_max_deg = 35.0;
  r->alpha_span_deg = 25.0;
  char g_band[] = "G", bad_utf8[] = "o\xFF";
  // The second band has no name. It must stay in the list with an empty one, so that its
  // statistics are not lost.
  TarselPhotometryBand bands[2] = {{g_band, 30, 0.1, -0.02, 0.3}, {nullptr, 10, 0.0, 0.05, 0.4}};
  r->bands = bands;
  r->n_bands = 2;
  char reason[] = "too few phase angles";
  // Model 3 is known, while 9 and -1 fall outside the range and become Auto. The reasons cover a
  // null, plain text and a byte that cannot occur in UTF-8.
  TarselPhotometryGate gates[3] = {{3, 1, nullptr}, {9, 0, reason}, {-1, 1, bad_utf8}};
  r->gates = gates;
  r->n_gates = 3;
  // A null among the dropped bands stays as an empty string, whereas a null among the warnings
  // below is left out: two entries give two, three warnings give two.
  char* dropped[2] = {g_band, nullptr};
  r->dropped_bands = dropped;
  r->n_dropped_bands = 2;
  char w0[] = "first", w2[] = "third";
  char* warnings[3] = {w0, nullptr, w2};
  r->warnings = warnings;
  r->n_warnings = 3;
  char i41[] = "I41";
  // The first station has a timing bias, the second has the flag unset with NaN in its timing
  // fields and no station code.
  TarselStationBias biases[2] = {{i41, 12, 0.1, 0.02, -0.2, 0.03, 1, 0.5, 0.1, 3.2},
                                 {nullptr, 4, 0.0, 0.1, 0.0, 0.1, 0, kNaN, kNaN, 0.4}};
  r->station_biases = biases;
  r->n_station_biases = 2;
  // Codes 0 to 4 stand for themselves, and one value past each end, 5 and -1, must fall back to
  // Auto.
  for (std::int32_t model : {0, 1, 2, 3, 4, 5, -1}) {
    r->model_used = model;
    EXPECT_EQ(converted(*r).photometry->model_used,
              model >= 0 && model <= 4 ? static_cast<PhotometryModel>(model) : PhotometryModel::Auto);
  }
  const OdResult out = converted(*r);
  ASSERT_TRUE(out.photometry);
  const PhotometryFit& p = *out.photometry;
  EXPECT_EQ(p.h, 18.2);
  EXPECT_EQ(p.slope1, 0.15);
  EXPECT_EQ(bits(p.slope2), bits(kNaN));
  EXPECT_EQ((*p.covariance)[8], 0.09);
  EXPECT_EQ(p.reduced_chi2, 1.2);
  EXPECT_TRUE(p.constraint_active);
  EXPECT_EQ(p.n_mags_used, 40u);
  EXPECT_EQ(p.n_mags_rejected_photometric, 3u);
  EXPECT_EQ(p.n_obs_without_mags, 5u);
  EXPECT_EQ(p.n_mags_from_astrometric_selected, 38u);
  EXPECT_EQ(p.n_mags_from_astrometric_rejected, 2u);
  EXPECT_EQ(p.n_mags_dropped_unconvertible, 1u);
  EXPECT_EQ(p.alpha_span_deg, 25.0);
  // The size stays 2, with the null entry in its original position.
  EXPECT_EQ(p.dropped_bands, (std::vector<std::string>{"G", ""}));
  ASSERT_EQ(p.bands.size(), 2u);
  EXPECT_EQ(p.bands[0].band, "G");
  EXPECT_EQ(p.bands[0].band_n, 30u);
  EXPECT_EQ(p.bands[0].band_mean_residual, -0.02);
  EXPECT_EQ(p.bands[1].band, "");
  EXPECT_EQ(p.bands[1].band_rms, 0.4);
  ASSERT_EQ(p.gates.size(), 3u);
  EXPECT_EQ(p.gates[0].gate_model, PhotometryModel::Hg12);
  EXPECT_TRUE(p.gates[0].gate_passed);
  EXPECT_EQ(p.gates[0].gate_reason, "");
  EXPECT_EQ(p.gates[1].gate_model, PhotometryModel::Auto);
  EXPECT_FALSE(p.gates[1].gate_passed);
  EXPECT_EQ(p.gates[1].gate_reason, "too few phase angles");
  EXPECT_EQ(p.gates[2].gate_model, PhotometryModel::Auto);
  EXPECT_EQ(p.gates[2].gate_reason, "o\xEF\xBF\xBD");  // invalid UTF-8 becomes U+FFFD
  EXPECT_EQ(out.warnings, (std::vector<std::string>{"first", "third"}));
  ASSERT_EQ(out.station_biases.size(), 2u);
  const StationBias& b = out.station_biases[0];
  EXPECT_EQ(b.station, "I41");
  EXPECT_EQ(b.n_obs, 12u);
  EXPECT_EQ(b.ra_arcsec, 0.1);
  EXPECT_EQ(b.sigma_ra_arcsec, 0.02);
  EXPECT_EQ(b.dec_arcsec, -0.2);
  EXPECT_EQ(b.sigma_dec_arcsec, 0.03);
  ASSERT_TRUE(b.timing);
  EXPECT_EQ(b.timing->timing_sec, 0.5);
  EXPECT_EQ(b.timing->sigma_timing_sec, 0.1);
  EXPECT_EQ(b.significance, 3.2);
  EXPECT_EQ(out.station_biases[1].station, "");
  EXPECT_FALSE(out.station_biases[1].timing);

  // Without the flag there is no photometry, whatever the arrays hold.
  r->has_photometry = 0;
  EXPECT_FALSE(converted(*r).photometry);
}

TEST(OdResultFromC, FlaggedBlocksAndAcceptability) {
  auto r = plain_record();
  // Data goes into each block while its flag is still 0, so the first conversion shows that the
  // contents alone bring nothing in.
  for (int k = 0; k < 81; ++k) r->covariance_9x9[k] = k;
  r->non_grav_delta[1] = 1e-10;
  r->dt_delta = 2.0;
  r->amrat_delta = 3.0;
  const OdResult bare = converted(*r);
  EXPECT_FALSE(bare.covariance_9x9);
  EXPECT_FALSE(bare.non_grav_delta);
  EXPECT_FALSE(bare.dt_delta);
  EXPECT_FALSE(bare.amrat_delta);
  EXPECT_EQ(bare.acceptability.radar_fit_ok, std::nullopt);  // 255: not applicable
  r->has_covariance_9x9 = r->has_non_grav_delta = r->has_dt_delta = r->has_amrat_delta = 1;
  r->radar_fit_ok = 0;
  const OdResult full = converted(*r);
  // Entry 80 is the last of the 9x9 block and holds its own index.
  EXPECT_EQ((*full.covariance_9x9)[80], 80.0);
  EXPECT_EQ((*full.non_grav_delta)[1], 1e-10);
  EXPECT_EQ(full.dt_delta, 2.0);
  EXPECT_EQ(full.amrat_delta, 3.0);
  EXPECT_EQ(full.acceptability.radar_fit_ok, false);
  r->radar_fit_ok = 1;
  EXPECT_EQ(converted(*r).acceptability.radar_fit_ok, true);
  // The values above 1 mean not applicable, so 2 behaves like the 255 tested first and is not read
  // as true.
  r->radar_fit_ok = 2;
  EXPECT_EQ(converted(*r).acceptability.radar_fit_ok, std::nullopt);
}

// The statistics block of an evaluation lands field by field: each field
// holds its own index, so a shifted or swapped field shows.
TEST(FitSummaryFromC, EvaluationRecordFieldByField) {
  TarselEvaluateResult e;
  // The record is declared without an initialiser, so it is cleared before the fields are set.
  std::memset(&e, 0, sizeof e);
  e.num_obs = 1;
  e.num_selected = 2;
  e.num_rejected = 3;
  e.chi2 = 4.0;
  e.dof = 5;
  // Pointers to the record's fields, numbered on from the five set above: reduced_chi2 gets 6 and
  // rms_cross_track, at index 12, gets 18.
  double* doubles[] = {&e.reduced_chi2,    &e.rms_ra,           &e.rms_dec,          &e.rms_combined,
                       &e.weighted_rms_ra, &e.weighted_rms_dec, &e.weighted_rms_combined,
                       &e.mean_ra,         &e.mean_dec,         &e.std_ra,           &e.std_dec,
                       &e.rms_along_track, &e.rms_cross_track};
  for (std::size_t k = 0; k < std::size(doubles); ++k) *doubles[k] = 6.0 + static_cast<double>(k);
  const FitSummary f = FitSummary::from_c(e);
  EXPECT_EQ(f.num_obs, 1u);
  EXPECT_EQ(f.num_selected, 2u);
  EXPECT_EQ(f.num_rejected, 3u);
  EXPECT_EQ(f.chi2, 4.0);
  EXPECT_EQ(f.dof, 5u);
  // Must list the fields in the same order as the pointer table above, because the expected value
  // follows from the position alone.
  const double got[] = {f.reduced_chi2,   f.rms_ra,   f.rms_dec,  f.rms_combined, f.weighted_rms_ra,
                        f.weighted_rms_dec, f.weighted_rms_combined, f.mean_ra, f.mean_dec, f.std_ra,
                        f.std_dec,        f.rms_along_track, f.rms_cross_track};
  for (std::size_t k = 0; k < std::size(got); ++k) EXPECT_EQ(got[k], 6.0 + static_cast<double>(k)) << k;
}

// The residual status: the sixteen codes stay themselves, anything else is
// no status.
TEST(ResidualRowListFromC, StatusCodesTextsAndRadarBlock) {
  // Codes 0 to 15 are kept. 16 is the first one past the range, and it, -1 and -9 all become
  // NotEvaluated.
  const struct {
    std::int32_t code;
    ResidualStatus expected;
  } codes[] = {{0, ResidualStatus::Accepted},
               {3, ResidualStatus::CooksDistance},
               {11, ResidualStatus::MissingJacobian},
               {12, ResidualStatus::SpacecraftKernelMissing},
               {14, ResidualStatus::NeverAbsorbed},
               {15, ResidualStatus::PerObservationSiteRequired},
               {16, ResidualStatus::NotEvaluated},
               {-1, ResidualStatus::NotEvaluated},
               {-9, ResidualStatus::NotEvaluated}};
  std::vector<TarselResidualRow> rows(std::size(codes));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::memset(&rows[i], 0, sizeof rows[i]);
    rows[i].rejection_reason = codes[i].code;
  }
  // Rows can be converted without a surrounding result: the function takes a pointer and a count
  // and returns one entry for each row.
  auto out = ResidualRow::list_from_c(rows.data(), rows.size());
  ASSERT_EQ(out.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(out[i].rejection_reason, codes[i].expected) << codes[i].code;
  // Pins the numeric value, because expect_same_row casts the status back and compares it with the
  // engine's code.
  EXPECT_EQ(static_cast<std::int32_t>(ResidualStatus::NotEvaluated), -1);

  // Texts: a null obs_id is empty; a null or empty object_id or catalogue
  // is absent; the code stops at its first NUL, or takes all four bytes.
  char obs[] = "obs-1", object[] = "2008 TC3", empty[] = "", cat[] = "Gaia2";
  TarselResidualRow a{}, b{};
  a.obs_id = obs;
  a.object_id = object;
  // Four bytes take in the literal's closing NUL, so this code ends after three characters.
  std::memcpy(a.obs_code, "F51", 4);
  a.ast_cat = cat;
  b.object_id = empty;
  b.ast_cat = empty;
  // Here the four bytes are all letters and digits and no NUL is stored, so the reader has to stop
  // at the field's end by itself.
  std::memcpy(b.obs_code, "I41X", 4);
  TarselResidualRow texts[2] = {a, b};
  out = ResidualRow::list_from_c(texts, 2);
  EXPECT_EQ(out[0].obs_id, "obs-1");
  EXPECT_EQ(out[0].object_id, "2008 TC3");
  EXPECT_EQ(out[0].obs_code, "F51");
  EXPECT_EQ(out[0].ast_cat, "Gaia2");
  EXPECT_EQ(out[1].obs_id, "");
  EXPECT_FALSE(out[1].object_id);
  EXPECT_FALSE(out[1].ast_cat);
  EXPECT_EQ(out[1].obs_code, "I41X");

  // Radar: only with has_radar, the variance only when finite, doppler only
  // for kind 1.
  TarselResidualRow radar[4];
  // All four rows carry the same radar values. Row 0 keeps its flag at 0, so the values by
  // themselves must not produce a radar block.
  for (auto& row : radar) {
    std::memset(&row, 0, sizeof row);
    row.radar_residual = 1.5;
    row.radar_chi2 = 2.25;
    row.radar_probability = 0.13;
    row.radar_variance = 0.04;
    row.radar_dof = 1;
    row.radar_kind = 1;
  }
  radar[1].has_radar = 1;
  // Any nonzero flag counts, so 7 has to give a block too. Its infinite variance is dropped while
  // the rest of the block stays.
  radar[2].has_radar = 7;
  radar[2].radar_variance = kInf;
  radar[2].radar_kind = 0;
  radar[3].has_radar = 1;
  radar[3].radar_variance = kNaN;
  // An unknown kind falls back to Delay, the same as kind 0.
  radar[3].radar_kind = 5;
  out = ResidualRow::list_from_c(radar, 4);
  EXPECT_FALSE(out[0].radar);
  ASSERT_TRUE(out[1].radar);
  EXPECT_EQ(out[1].radar->radar_residual, 1.5);
  EXPECT_EQ(out[1].radar->radar_chi2, 2.25);
  EXPECT_EQ(out[1].radar->radar_probability, 0.13);
  EXPECT_EQ(out[1].radar->radar_variance, 0.04);
  EXPECT_EQ(out[1].radar->radar_dof, 1);
  EXPECT_EQ(out[1].radar->radar_kind, RadarResidual::Kind::Doppler);
  ASSERT_TRUE(out[2].radar);
  EXPECT_FALSE(out[2].radar->radar_variance);
  EXPECT_EQ(out[2].radar->radar_kind, RadarResidual::Kind::Delay);
  ASSERT_TRUE(out[3].radar);
  EXPECT_FALSE(out[3].radar->radar_variance);
  EXPECT_EQ(out[3].radar->radar_kind, RadarResidual::Kind::Delay);

  // A null pointer gives an empty list whatever the count. The full conversion is stricter: it
  // refuses a null residuals array with a nonzero count.
  EXPECT_TRUE(ResidualRow::list_from_c(nullptr, 5).empty());
}

}}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace { namespace TARSEL_UNITY_ID {

using tarsel::testing::bits;
using tarsel::testing::expect_same;
using tarsel::testing::measured_context;

// The engine's determination settings for 2008 TC3: nightly de-weighting
// ahead of the station preset, adaptive rejection, the Standard tier
// without the sixteen asteroid perturbers (the fixture's asteroid kernel is
// synthetic), output at MJD 54746.0 TDB. The record points into this
// object, so it is neither copied nor moved.
struct ImpactorConfig {
  TarselWeightingLayer nightly{};
  std::vector<std::int32_t> excluded;
  TarselOdConfig config{};

  ImpactorConfig() {
    // Clearing first gives every field not named below a zero value, and the same is done for the
    // config.
    std::memset(&nightly, 0, sizeof nightly);
    nightly.kind = 1;
    nightly.start_epoch_mjd_tdb = nightly.end_epoch_mjd_tdb = std::numeric_limits<double>::quiet_NaN();
    nightly.max_gap_days = 0.5;
    for (const std::int32_t a : {1, 2, 3, 4, 7, 10, 15, 16, 31, 52, 65, 87, 88, 107, 511, 704}) {
      // Perturbers are named by NAIF id, 2000000 plus the asteroid number, so 4 becomes 2000004.
      excluded.push_back(2000000 + a);
    }
    std::memset(&config, 0, sizeof config);
    config.force_model = 2;
    config.weighting.enabled = 1;
    config.weighting.preset = 1;
    config.weighting.sigma_policy = -1;
    config.weighting.additional_layers = &nightly;
    config.weighting.n_additional_layers = 1;
    // Taken after the loop has filled the vector, because a push_back may move its storage and
    // leave an earlier pointer dangling.
    config.excluded_perturbers = excluded.data();
    config.n_excluded_perturbers = excluded.size();
    config.output_epoch.mode = 2;
    config.output_epoch.mjd_tdb = 54746.0;
    config.allow_arc_truncation = -1;
    config.coorbital_enabled = -1;
    config.solve_for = 2;
    config.rejection.enabled = 1;
    config.rejection.kind = TARSEL_REJECTION_KIND_ADAPTIVE;
    config.rejection.lambda = 1.0;  // a zero lambda is kept as zero
  }
  // Declaring the copy operations also stops the compiler from supplying move operations, so one
  // pair of lines rules out both.
  ImpactorConfig(const ImpactorConfig&) = delete;
  ImpactorConfig& operator=(const ImpactorConfig&) = delete;
};


// 2008 TC3's 883 observations of the day before it struck, determined by
// the engine and refined from the converted determination: both engine
// records convert field for field, bit for bit, and a Keplerian refine is
// refused. About two seconds: three real fits, the smallest real case in the
// tree with a full result.
TEST(OdResultFromC, RealImpactorFitsConvertBitForBit) {
  TarselContext* context = measured_context();
  // A context that could not be built stays null for the rest of the program, so the test stops
  // here with the engine's message.
  ASSERT_NE(context, nullptr) << tarsel_last_error();
  std::ifstream file(tarsel::testing::source_root() + "/tests/data/astrometry/2008TC3.txt", std::ios::binary);
  // The extra parentheses around the first iterator matter: without them the line would declare a
  // function and not a string.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  TarselObservation* rows = nullptr;
  TarselRadarObservation* radar = nullptr;
  std::size_t n = 0, n_radar = 0;
  ASSERT_EQ(tarsel_read_ades(text.c_str(), &rows, &n, &radar, &n_radar), 0) << tarsel_last_error();
  // Starts out null and zero because the release below also runs when the test stops before the
  // determination has filled it.
  TarselDetermineResults determined{nullptr, 0, nullptr, 0};
  // Released however the test ends.
  const std::unique_ptr<void, std::function<void(void*)>> release(&determined, [&](void*) {
    // The deleter runs because the guard holds a non-null address. It captures by reference, so it
    // sees the values the variables have at that time, and the guard is destroyed before them,
    // being declared later.
    tarsel_determine_results_free(&determined);
    tarsel_observations_free(rows, n);
    tarsel_radar_observations_free(radar, n_radar);
  });
  // The count is fixed by the data file; the residual checks further down compare against this
  // same n.
  ASSERT_EQ(n, 883u);
  const ImpactorConfig settings;

  // Only the optical rows go in. The radar rows the reader returned are not passed, just released
  // at the end.
  ASSERT_EQ(tarsel_determine(context, rows, n, nullptr, 0, nullptr, 0, &settings.config, &determined), 0)
      << tarsel_last_error();
  // One outcome is expected, and it must be marked as delivered before its result is read.
  ASSERT_EQ(determined.n_outcomes, 1u);
  ASSERT_EQ(determined.outcomes[0].delivered, 1);
  // A reference into the engine's memory, valid until the guard releases the results.
  const TarselOdResult& d = determined.outcomes[0].result;
  auto fit = OdResult::from_c(d);
  ASSERT_TRUE(fit.ok()) << fit.error().message;
  {
    SCOPED_TRACE("determination");
    expect_same(*fit, d);
  }
  EXPECT_EQ(fit->residuals.size(), n);
  EXPECT_TRUE(fit->orbit.state.covariance);

  // The converted orbit goes back in as the refine's start, as the module
  // refines from a result.
  auto start = fit->orbit.to_c();
  // The start stays in scope through both refine calls, since each takes the address of its
  // record.
  ASSERT_TRUE(start.ok()) << start.error().message;
  // Given the matching release function on construction, so this test has no free call of its own
  // for the refined record.
  EngineRecord<TarselOdResult> refined(tarsel_od_result_free);
  ASSERT_EQ(tarsel_refine(context, &start->record, rows, n, &settings.config, refined.get()), 0)
      << tarsel_last_error();
  auto out = OdResult::from_c(*refined.get());
  ASSERT_TRUE(out.ok()) << out.error().message;
  {
    SCOPED_TRACE("refine");
    expect_same(*out, *refined.get());
  }
  EXPECT_EQ(out->residuals.size(), n);
  // The bound leaves room for rejection: of 883 observations, at most 82 may be left out.
  EXPECT_GT(out->summary.num_selected, 800u);  // nearly all of the day's observations fit
  EXPECT_EQ(out->orbit.state.epoch.mjd, fit->orbit.state.epoch.mjd);  // a refine keeps the epoch

  // The same refine reporting Keplerian elements: the engine pairs the
  // Cartesian state with the Keplerian covariance. The result keeps that
  // covariance under its representation and attaches none to the
  // Cartesian state, which it does not describe.
  TarselOdConfig keplerian = settings.config;
  // The copy shares its pointers with settings: the weighting layer and the excluded ids still
  // belong to that object, which outlives this call.
  keplerian.output_representation = 1;
  EngineRecord<TarselOdResult> mixed(tarsel_od_result_free);
  ASSERT_EQ(tarsel_refine(context, &start->record, rows, n, &keplerian, mixed.get()), 0) << tarsel_last_error();
  // Without a covariance from the engine, the absence checked at the end would prove nothing.
  ASSERT_EQ(mixed->orbit.has_covariance, 1);
  ASSERT_EQ(mixed->covariance_representation, 1);
  const auto in_elements = OdResult::from_c(*mixed.get());
  ASSERT_TRUE(in_elements.ok()) << in_elements.error().message;
  EXPECT_EQ(in_elements->covariance_representation.value, Representation::Keplerian);
  // Compares the bytes of the whole array, so the covariance must arrive unconverted.
  EXPECT_EQ(std::memcmp(in_elements->covariance.data(), mixed->covariance, sizeof mixed->covariance), 0);
  EXPECT_EQ(in_elements->orbit.state.representation.value, Representation::Cartesian);
  EXPECT_EQ(std::memcmp(in_elements->orbit.state.elements.data(), mixed->orbit.state, sizeof mixed->orbit.state), 0);
  // This is why expect_same is not used on this record: it would demand a state covariance, as the
  // engine's flag is 1.
  EXPECT_FALSE(in_elements->orbit.state.covariance.has_value());
  EXPECT_FALSE(in_elements->orbit.state.non_grav_cross.has_value());
}

}}  // namespace
}  // namespace tarsel
