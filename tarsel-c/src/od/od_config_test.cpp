/*
 * Checks od_config_from_c, which turns the C settings record into the engine's ODConfig or the
 * message of the first bad field. Each record starts as all zero bytes, has a few fields set, is
 * converted, and is then compared by value on success or by error text on refusal. A table of rows
 * covers the single fields, with layer and id arrays at namespace scope because the record holds
 * only pointers to them. The fixture tests write small debiasing tables into a scratch directory
 * and tell by the NSIDE of the loaded table which file was read. Those that depend on the default
 * data directory change TARSEL_DATA_DIR for the whole process, so they run their conversions
 * first, restore the variable, and only then assert.
 */
#include "od/od_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/scratch_dir.hpp"

namespace tarsel::capi {
namespace { namespace TARSEL_UNITY_ID {

namespace fs = std::filesystem;
using morvek::Disposition;
using morvek::ODConfig;

// NaN marks an epoch as unset in the weighting layers, but for the default sigma, the opposition
// gap and the nightly sigmas it is an input of its own, with its outcome tested below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The bytes are cleared with memset, so pointers come out null and counts zero, and a field added
// to the record later is zero here without an edit. A test then sets only the fields it is about.
TarselOdConfig zeroed() {
  TarselOdConfig c;
  std::memset(&c, 0, sizeof c);
  return c;
}

// An observatory rule that converts without error when the code and scale are good. The parameter
// is a reference to exactly four chars, so the caller spells out the terminator, as in {'I', '4',
// '1', '\0'}, and can also place stray bytes after a NUL. The start epoch is unset by NaN while
// the end is a real date, so one layer exercises both readings.
TarselWeightingLayer rule(const char (&code)[4], double scale = 1.0) {
  TarselWeightingLayer l;
  std::memset(&l, 0, sizeof l);
  l.kind = 0;
  std::memcpy(l.obs_code, code, 4);
  l.sigma_ra_arcsec = 0.4;
  l.sigma_dec_arcsec = 0.5;
  l.start_epoch_mjd_tdb = kNaN;
  l.end_epoch_mjd_tdb = 60000.0;
  l.scale = scale;
  return l;
}

// A nightly layer that passes as built. Sigmas, scale and code must stay zero for this kind, and
// the range is unset in both permitted ways, NaN at the start and 0.0 at the end. The refusal rows
// below each spoil one of these fields.
TarselWeightingLayer nightly(double max_gap_days = 0.5) {
  TarselWeightingLayer l;
  std::memset(&l, 0, sizeof l);
  l.kind = 1;
  l.start_epoch_mjd_tdb = kNaN;
  l.max_gap_days = max_gap_days;
  return l;
}

// Pins what a caller gets who clears the record and sets nothing. Most numeric zeros stand for
// "use the default", so a changed default shows up here as a changed literal.
TEST(OdConfigFromC, AZeroRecordGivesTheDocumentedDefaults) {
  const TarselOdConfig c = zeroed();
  auto r = od_config_from_c(c);
  ASSERT_TRUE(r.ok()) << r.error();
  const ODConfig& o = *r;
  // A default-constructed configuration gives the expected value where the test wants "whatever
  // the engine uses" rather than a fixed number, so those checks follow a change in the engine.
  const ODConfig engine;
  EXPECT_EQ(o.force_model, trelline::ForceModelTier::Approximate);
  EXPECT_EQ(o.epsilon, 1e-9);
  EXPECT_EQ(o.max_light_time_iterations, 3u);
  EXPECT_EQ(o.num_threads, 0u);
  EXPECT_FALSE(o.weighting.has_value());
  EXPECT_EQ(o.debiasing_table, nullptr);
  EXPECT_TRUE(o.excluded_perturbers.empty());
  EXPECT_FALSE(o.iod.origin.has_value());
  EXPECT_EQ(o.iod.max_triplet_attempts, 10u);
  EXPECT_EQ(o.iod.max_triplet_span_days, 30.0);
  // Zero leaves the gap at 90 days and does not switch it off; disabling takes a negative value,
  // as the row with -1 shows.
  EXPECT_EQ(o.iod.opposition_gap_days, std::optional<double>(90.0));
  EXPECT_EQ(o.iod.max_iod_arc_days, 30.0);
  EXPECT_EQ(o.iod.curvature_snr_threshold, 3.0);
  EXPECT_EQ(o.iod.max_iod_fractional_sigma_a, 1.0);
  EXPECT_EQ(o.output_epoch, morvek::OutputEpoch{});
  EXPECT_EQ(o.max_iterations, 100u);
  EXPECT_EQ(o.convergence_tol, 1e-5);
  // Zero means false for the two three-state fields.
  EXPECT_FALSE(o.allow_arc_truncation);
  EXPECT_FALSE(o.iod.coorbital_enabled);
  EXPECT_EQ(o.solve_for, morvek::SolveForParams::state_only());
  EXPECT_FALSE(o.allow_unbracketed_maneuvers);
  EXPECT_FALSE(o.photometry.has_value());
  EXPECT_EQ(o.auto_escalation, engine.auto_escalation);
  EXPECT_EQ(o.acceptability, engine.acceptability);
  EXPECT_TRUE(o.fit_station_biases.empty());
  EXPECT_FALSE(o.use_span_grouping);
  EXPECT_EQ(o.rejection.kind, morvek::RejectionConfig::Kind::None);
  // The pass limit is filled in even though rejection is off, because it is read independently of
  // the enabled flag.
  EXPECT_EQ(o.rejection.max_passes, 4u);
  EXPECT_FALSE(o.auto_force_model);
  EXPECT_EQ(o.output_representation, trelline::Representation::Cartesian);
  EXPECT_EQ(o.prebuilt_system, nullptr);
  // Settings no field reaches keep the engine's values.
  EXPECT_EQ(o.tau, engine.tau);
  EXPECT_EQ(o.structural_escalation, engine.structural_escalation);
}

// One case of the table: what to change in a zeroed record, and either the exact message or the
// checks on the result.
struct Row {
  const char* name;
  std::function<void(TarselOdConfig&)> set;
  std::string error;                          // empty: the conversion succeeds
  // Refusal rows leave this as nullptr, since it is called only when the error is empty. A row
  // that expects success must supply a function, even an empty one as the frame row does, because
  // calling an empty std::function throws.
  std::function<void(const ODConfig&)> check;  // run on success
};

// Layer rows live here so the record's pointers stay valid through the table.
TarselWeightingLayer g_layers[3];
// Kept at namespace scope for the same reason as the layers. Neither array is cleared between
// rows, so a row has to write every slot that its count covers.
int32_t g_ids[4];

// Every row runs through the same loop at the end of the test. Messages are compared in full, so
// rewording one in the conversion means changing its row here.
TEST(OdConfigFromC, FieldsEdgeCasesAndRefusals) {
  const std::vector<Row> rows = {
      {"tier 2", [](auto& c) { c.force_model = 2; }, "",
       [](const ODConfig& o) { EXPECT_EQ(o.force_model, trelline::ForceModelTier::Standard); }},
      {"tier 3 has its own text", [](auto& c) { c.force_model = 3; },
       "ForceModelTier::Full is reserved for a future release pending its catalog-scale validation campaign — pass 2 "
       "for Standard tier",
       nullptr},
      {"tier -1", [](auto& c) { c.force_model = -1; }, "unknown force model tier: -1", nullptr},
      {"epsilon, light time, threads",
       [](auto& c) {
         c.epsilon = 1e-11;
         c.max_light_time_iterations = 5;
         c.num_threads = 4;
       },
       "",
       [](const ODConfig& o) {
         EXPECT_EQ(o.epsilon, 1e-11);
         EXPECT_EQ(o.max_light_time_iterations, 5u);
         EXPECT_EQ(o.num_threads, 4u);
       }},
      {"negative epsilon keeps the default", [](auto& c) { c.epsilon = -1.0; }, "",
       [](const ODConfig& o) { EXPECT_EQ(o.epsilon, 1e-9); }},
      {"weighting sigma -0.5",
       [](auto& c) {
         c.weighting.enabled = 1;
         // A negative sigma is refused rather than read as unset, unlike a negative epsilon, which
         // quietly keeps the default.
         c.weighting.default_sigma_arcsec = -0.5;
       },
       "weighting default_sigma_arcsec must be finite and >= 0 (0.0 means \"unset\", resolving to 1.0 arcsec); got -0.5",
       nullptr},
      {"weighting sigma NaN",
       [](auto& c) {
         c.weighting.enabled = 1;
         // NaN gets the same wording as a negative value and is printed as "NaN". Infinity, in the
         // next row, has a message of its own without the ">= 0" part.
         c.weighting.default_sigma_arcsec = kNaN;
       },
       "weighting default_sigma_arcsec must be finite and >= 0 (0.0 means \"unset\", resolving to 1.0 arcsec); got NaN",
       nullptr},
      {"weighting sigma inf",
       [](auto& c) {
         c.weighting.enabled = 1;
         c.weighting.default_sigma_arcsec = kInf;
       },
       "weighting default_sigma_arcsec must be finite (0.0 means \"unset\", resolving to 1.0 arcsec); got inf", nullptr},
      {"weighting NONE with 0 resolves to 1", [](auto& c) { c.weighting.enabled = 1; }, "",
       [](const ODConfig& o) {
         // ASSERT leaves the lambda here if the optional is empty, so the dereferences below are
         // not reached.
         ASSERT_TRUE(o.weighting.has_value());
         EXPECT_EQ(o.weighting->default_sigma_arcsec, 1.0);
         EXPECT_EQ(o.weighting->sigma_policy, morvek::SigmaPolicy::DefaultOnly);
         EXPECT_TRUE(o.weighting->layers.empty());
       }},
      {"weighting disabled ignores a bad sigma", [](auto& c) { c.weighting.default_sigma_arcsec = kNaN; }, "",
       [](const ODConfig& o) { EXPECT_FALSE(o.weighting.has_value()); }},
      {"VFCC2017 ignores sigma 2.0; floor policy, rules after the extra layer",
       [](auto& c) {
         c.weighting.enabled = 1;
         c.weighting.preset = 1;
         // The 2.0 must have no effect: with this preset the result below is 1.0. With preset 0
         // the same field would be validated and used.
         c.weighting.default_sigma_arcsec = 2.0;
         // With this preset, -1 yields the Floor policy. The zero record with weighting enabled
         // gives DefaultOnly instead, so 0 and -1 are different requests.
         c.weighting.sigma_policy = -1;
         g_layers[0] = rule({'I', '4', '1', '\0'});
         c.weighting.additional_layers = g_layers;
         c.weighting.n_additional_layers = 1;
       },
       "",
       [](const ODConfig& o) {
         ASSERT_TRUE(o.weighting.has_value());
         // The preset is taken from the engine and not written out as a count, so the check holds
         // if the number of station rules changes.
         const auto vfcc = morvek::vfcc2017_station_rules();
         EXPECT_EQ(o.weighting->default_sigma_arcsec, 1.0);
         EXPECT_EQ(o.weighting->sigma_policy, morvek::SigmaPolicy::Floor);
         // The caller's single layer comes first and the preset's rules follow it: index 0 is I41
         // and index 1 is the preset's own first rule. The size is asserted before either is
         // indexed.
         ASSERT_EQ(o.weighting->layers.size(), vfcc.layers.size() + 1);
         const auto& first = std::get<morvek::ObservatoryRule>(o.weighting->layers[0]);
         EXPECT_EQ(first.obs_code, "I41");
         EXPECT_EQ(first.sigma_ra_arcsec, 0.4);
         EXPECT_EQ(first.sigma_dec_arcsec, 0.5);
         // The NaN start becomes an absent bound, while 60000.0 becomes a present one, so the rule
         // is open at the start only.
         EXPECT_FALSE(first.start_epoch.has_value());
         ASSERT_TRUE(first.end_epoch.has_value());
         EXPECT_EQ(first.end_epoch->mjd_tdb(), 60000.0);
         EXPECT_EQ(std::get<morvek::ObservatoryRule>(o.weighting->layers[1]).obs_code,
                   std::get<morvek::ObservatoryRule>(vfcc.layers[0]).obs_code);
       }},
      {"sigma policy 1 sets floor",
       [](auto& c) {
         c.weighting.enabled = 1;
         c.weighting.sigma_policy = 1;
       },
       "", [](const ODConfig& o) { EXPECT_EQ(o.weighting->sigma_policy, morvek::SigmaPolicy::Floor); }},
      {"sigma policy 2",
       [](auto& c) {
         c.weighting.enabled = 1;
         c.weighting.sigma_policy = 2;
       },
       "unsupported weighting.sigma_policy = 2", nullptr},
      {"preset 3",
       [](auto& c) {
         c.weighting.enabled = 1;
         c.weighting.preset = 3;
       },
       "unsupported weighting.preset = 3 (expected NONE = 0 / VFCC2017 = 1 / NEODYS = 2)", nullptr},
      {"code I,4,0,1 fails the NUL rule",
       [](auto& c) {
         c.weighting.enabled = 1;
         // The bytes are 73, 52, 0, 49 in decimal, as the message prints them. The '1' after the
         // NUL would be lost if the code were simply cut at the terminator, so the layer is
         // refused.
         g_layers[0] = rule({'I', '4', '\0', '1'});
         c.weighting.additional_layers = g_layers;
         c.weighting.n_additional_layers = 1;
       },
       "weighting.additional_layers[0]: obs_code has non-zero bytes after the NUL terminator ([73, 52, 0, 49]); pack "
       "the code left-aligned and NUL-pad",
       nullptr},
      {"code with a space",
       [](auto& c) {
         c.weighting.enabled = 1;
         // A good layer goes first so that the message has to name index 1, which shows that the
         // index is that of the failing layer.
         g_layers[0] = rule({'I', '4', '1', '\0'});
         g_layers[1] = rule({'I', ' ', '1', '\0'});
         c.weighting.additional_layers = g_layers;
         c.weighting.n_additional_layers = 2;
       },
       "weighting.additional_layers[1]: obs_code \"I 1\" must be printable ASCII with no whitespace — MPC station "
       "matching is exact and case-sensitive",
       nullptr},
      {"code not UTF-8",
       [](auto& c) {
         c.weighting.enabled = 1;
         // The byte 0xff cannot occur in UTF-8. The message lists only the bytes before the first
         // NUL, 255 and 52, whereas the stray-byte message above lists all four.
         g_layers[0] = rule({'\xff', '4', '\0', '\0'});
         c.weighting.additional_layers = g_layers;
         c.weighting.n_additional_layers = 1;
       },
       "weighting.additional_layers[0]: obs_code bytes [255, 52] are not valid UTF-8", nullptr},
      {"empty code",
       [](auto& c) {
         c.weighting.enabled = 1;
         g_layers[0] = rule({'\0', '\0', '\0', '\0'});
         c.weighting.additional_layers = g_layers;
         c.weighting.n_additional_layers = 1;
       },
       "weighting.additional_layers[0]: ObservatoryRule has empty obs_code", nullptr},
      {"rule scale 0",
       [](auto& c) {
         c.weighting.enabled = 1;
         // Zero is not a request for the default here: a rule must state 1.0 for no scaling. The
         // nightly layer has the opposite need and must keep scale at 0.0.
         g_layers[0] = rule({'F', '5', '1', '\0'}, 0.0);
         c.weighting.additional_layers = g_layers;
         c.weighting.n_additional_layers = 1;
       },
       "weighting.additional_layers[0]: ObservatoryRule scale must be finite and > 0, got 0; use 1.0 for no scaling",
       nullptr},
      {"layer kind 2",
       [](auto& c) {
         c.weighting.enabled = 1;
         g_layers[0] = nightly();
         // The layer is otherwise a valid nightly one, so the kind alone causes the refusal.
         g_layers[0].kind = 2;
         c.weighting.additional_layers = g_layers;
         c.weighting.n_additional_layers = 1;
       },
       "weighting.additional_layers[0]: unsupported weighting layer kind = 2 (expected OBSERVATORY_RULE = 0 / "
       "NIGHTLY_DEWEIGHTING = 1)",
       nullptr},
      {"one nightly layer passes",
       [](auto& c) {
         c.weighting.enabled = 1;
         g_layers[0] = nightly(0.25);
         c.weighting.additional_layers = g_layers;
         c.weighting.n_additional_layers = 1;
       },
       "",
       [](const ODConfig& o) {
         ASSERT_EQ(o.weighting->layers.size(), 1u);
         EXPECT_EQ(std::get<morvek::NightlyDeweighting>(o.weighting->layers[0]).max_gap_days, 0.25);
       }},
      {"two nightly layers",
       [](auto& c) {
         c.weighting.enabled = 1;
         // Each of the two layers is valid by itself. The refusal concerns the chain as a whole,
         // which is why its message carries a count and no layer index.
         g_layers[0] = nightly();
         g_layers[1] = nightly();
         c.weighting.additional_layers = g_layers;
         c.weighting.n_additional_layers = 2;
       },
       "weighting layer chain contains 2 NIGHTLY_DEWEIGHTING layers; each additional pass compounds the per-night "
       "1/sqrt(N) de-weighting multiplicatively — include exactly one",
       nullptr},
      {"nightly with a code",
       [](auto& c) {
         c.weighting.enabled = 1;
         g_layers[0] = nightly();
         // One non-zero byte is enough. The rest of the code stays NUL, so this is a well-formed
         // one-letter code that is refused only because the kind takes none.
         g_layers[0].obs_code[0] = 'F';
         c.weighting.additional_layers = g_layers;
         c.weighting.n_additional_layers = 1;
       },
       "weighting.additional_layers[0]: NIGHTLY_DEWEIGHTING does not support obs_code scoping (nightly de-weighting "
       "groups per station internally and always applies to every station); leave obs_code zeroed, or use an "
       "OBSERVATORY_RULE layer for per-station sigmas",
       nullptr},
      {"nightly with a NaN sigma",
       [](auto& c) {
         c.weighting.enabled = 1;
         g_layers[0] = nightly();
         // For the sigmas only 0.0 counts as unset. NaN, which would pass in the epoch fields of
         // this same layer, is refused here.
         g_layers[0].sigma_dec_arcsec = kNaN;
         c.weighting.additional_layers = g_layers;
         c.weighting.n_additional_layers = 1;
       },
       "weighting.additional_layers[0]: NIGHTLY_DEWEIGHTING does not read sigma_ra_arcsec/sigma_dec_arcsec; set them "
       "to 0.0, or use an OBSERVATORY_RULE layer to assign sigmas",
       nullptr},
      {"nightly with a time range",
       [](auto& c) {
         c.weighting.enabled = 1;
         g_layers[0] = nightly();
         // Setting one end of the range is enough to be refused; the start is still NaN from the
         // helper.
         g_layers[0].end_epoch_mjd_tdb = 59000.0;
         c.weighting.additional_layers = g_layers;
         c.weighting.n_additional_layers = 1;
       },
       "weighting.additional_layers[0]: NIGHTLY_DEWEIGHTING does not support a time range (start/end_epoch_mjd_tdb "
       "are not read); set them to NaN or 0.0",
       nullptr},
      {"nightly with a scale",
       [](auto& c) {
         c.weighting.enabled = 1;
         g_layers[0] = nightly();
         // Even 1.0, which would change nothing in an observatory rule, is refused, because this
         // kind does not read the field and says so.
         g_layers[0].scale = 1.0;
         c.weighting.additional_layers = g_layers;
         c.weighting.n_additional_layers = 1;
       },
       "weighting.additional_layers[0]: NIGHTLY_DEWEIGHTING does not read scale; set it to 0.0", nullptr},
      {"nightly gap inf",
       [](auto& c) {
         c.weighting.enabled = 1;
         g_layers[0] = nightly(kInf);
         c.weighting.additional_layers = g_layers;
         c.weighting.n_additional_layers = 1;
       },
       "weighting.additional_layers[0]: NIGHTLY_DEWEIGHTING max_gap_days must be finite and > 0 (days), got inf; the "
       "production default is 0.5",
       nullptr},
      {"debiasing table 1",
       [](auto& c) {
         c.debiasing.enabled = 1;
         c.debiasing.table_id = 1;
       },
       "unsupported debiasing.table_id = 1 (expected EFCC2020 = 0)", nullptr},
      {"debiasing resolution 2",
       [](auto& c) {
         c.debiasing.enabled = 1;
         c.debiasing.resolution = 2;
       },
       "unsupported debiasing.resolution = 2 (expected STANDARD = 0 / HIRES = 1)", nullptr},
      {"debiasing off reads nothing, whatever its fields",
       [](auto& c) {
         // With enabled left at 0, neither the unknown table id nor the missing file may cause an
         // error, so a caller can switch debiasing off without clearing the rest of the block.
         c.debiasing.table_id = 9;
         c.debiasing.bias_dat_path = "/nonexistent/bias.dat";
       },
       "", [](const ODConfig& o) { EXPECT_EQ(o.debiasing_table, nullptr); }},
      {"excluded perturbers keep order and duplicates",
       [](auto& c) {
         // The Sun (10) is listed twice around asteroid 433 (2000433). The result must have three
         // entries in this order, so the list is neither sorted nor reduced to distinct bodies.
         g_ids[0] = 10;
         g_ids[1] = 2000433;
         g_ids[2] = 10;
         c.excluded_perturbers = g_ids;
         c.n_excluded_perturbers = 3;
       },
       "",
       [](const ODConfig& o) {
         ASSERT_EQ(o.excluded_perturbers.size(), 3u);
         EXPECT_EQ(o.excluded_perturbers[0], trelline::Origin::sun());
         EXPECT_EQ(o.excluded_perturbers[1].naif_id(), 2000433);
         EXPECT_EQ(o.excluded_perturbers[2], trelline::Origin::sun());
       }},
      {"excluded perturber 3",
       [](auto& c) {
         // The Earth (399) comes first and is accepted, so the message names 3, the Earth-Moon
         // barycentre. Barycentre ids are not valid perturbers to exclude, nor a valid explicit
         // origin in the rows below.
         g_ids[0] = 399;
         g_ids[1] = 3;
         c.excluded_perturbers = g_ids;
         c.n_excluded_perturbers = 2;
       },
       "unknown NAIF id in excluded_perturbers: 3", nullptr},
      {"explicit origin 2000000",
       [](auto& c) {
         c.origin.policy = 1;
         // This is the bare offset of the asteroid ids, with number 0, and names no body. Adding
         // 433 to it, as a later row does, gives an id that is accepted.
         c.origin.explicit_naif = 2000000;
       },
       "unknown NAIF body id for origin.explicit_naif: 2000000", nullptr},
      {"explicit origin 3",
       [](auto& c) {
         c.origin.policy = 1;
         c.origin.explicit_naif = 3;
       },
       "unknown NAIF body id for origin.explicit_naif: 3", nullptr},
      {"explicit origin asteroid 433",
       [](auto& c) {
         c.origin.policy = 1;
         c.origin.explicit_naif = 2000000 + 433;
       },
       "",
       [](const ODConfig& o) {
         ASSERT_TRUE(o.iod.origin.has_value());
         EXPECT_EQ(o.iod.origin->naif_id(), 2000433);
       }},
      {"origin policy 2", [](auto& c) { c.origin.policy = 2; }, "unknown origin.policy: 2", nullptr},
      {"opposition gap 45", [](auto& c) { c.iod.opposition_gap_days = 45.0; }, "",
       [](const ODConfig& o) { EXPECT_EQ(o.iod.opposition_gap_days, std::optional<double>(45.0)); }},
      {"opposition gap NaN keeps 90", [](auto& c) { c.iod.opposition_gap_days = kNaN; }, "",
       [](const ODConfig& o) { EXPECT_EQ(o.iod.opposition_gap_days, std::optional<double>(90.0)); }},
      {"opposition gap -1 disables", [](auto& c) { c.iod.opposition_gap_days = -1.0; }, "",
       [](const ODConfig& o) { EXPECT_FALSE(o.iod.opposition_gap_days.has_value()); }},
      {"iod limits",
       [](auto& c) {
         c.iod.max_triplet_attempts = 3;
         c.iod.max_triplet_span_days = 12.0;
         c.iod.max_iod_arc_days = 20.0;
         c.iod.curvature_snr_threshold = 4.0;
         c.iod.max_iod_fractional_sigma_a = 0.5;
       },
       "",
       [](const ODConfig& o) {
         EXPECT_EQ(o.iod.max_triplet_attempts, 3u);
         EXPECT_EQ(o.iod.max_triplet_span_days, 12.0);
         EXPECT_EQ(o.iod.max_iod_arc_days, 20.0);
         EXPECT_EQ(o.iod.curvature_snr_threshold, 4.0);
         EXPECT_EQ(o.iod.max_iod_fractional_sigma_a, 0.5);
       }},
      {"output epoch last observation", [](auto& c) { c.output_epoch.mode = 1; }, "",
       [](const ODConfig& o) { EXPECT_EQ(o.output_epoch.kind, morvek::OutputEpoch::Kind::LastObservation); }},
      {"output epoch explicit",
       [](auto& c) {
         c.output_epoch.mode = 2;
         // The epoch travels with mode 2. The other modes are checked by kind alone.
         c.output_epoch.mjd_tdb = 60123.5;
       },
       "", [](const ODConfig& o) { EXPECT_EQ(o.output_epoch, morvek::OutputEpoch::explicit_epoch(60123.5)); }},
      {"output epoch of the initial orbit", [](auto& c) { c.output_epoch.mode = 3; }, "",
       [](const ODConfig& o) { EXPECT_EQ(o.output_epoch.kind, morvek::OutputEpoch::Kind::IodEpoch); }},
      {"output epoch 4", [](auto& c) { c.output_epoch.mode = 4; }, "unknown output_epoch.mode: 4", nullptr},
      {"three-state negative keeps true",
       [](auto& c) {
         // Any negative value leaves the engine's setting, which is true for both fields; -1 and
         // -5 are used to show that the exact number does not matter. Zero would turn them off, as
         // the zero record test checks.
         c.allow_arc_truncation = -1;
         c.coorbital_enabled = -5;
         c.max_iterations = 7;
         c.convergence_tol = 1e-7;
       },
       "",
       [](const ODConfig& o) {
         EXPECT_TRUE(o.allow_arc_truncation);
         EXPECT_TRUE(o.iod.coorbital_enabled);
         EXPECT_EQ(o.max_iterations, 7u);
         EXPECT_EQ(o.convergence_tol, 1e-7);
       }},
      {"solve_for 1 solves the Marsden parameters", [](auto& c) { c.solve_for = 1; }, "",
       [](const ODConfig& o) {
         EXPECT_EQ(o.solve_for,
                   morvek::SolveForParams::explicit_request(Disposition::Solved, Disposition::Fixed,
                                                            Disposition::Fixed, {}));
       }},
      {"solve_for 2 ignores bad dispositions",
       [](auto& c) {
         c.solve_for = 2;
         // The value 3 is no legal disposition, yet the conversion succeeds, because the flags are
         // read only when solve_for is 3.
         c.solve_for_flags.thrust_dispositions[1] = 3;
       },
       "", [](const ODConfig& o) { EXPECT_TRUE(o.solve_for.is_auto()); }},
      {"solve_for 3 names thrust_dispositions[1]",
       [](auto& c) {
         c.solve_for = 3;
         // The marsden flag is out of the listed range too, but the expected message names the
         // thrust entry, so the thrust dispositions are checked ahead of it. Reordering those
         // checks would change which fault the caller sees.
         c.solve_for_flags.marsden = 7;
         c.solve_for_flags.thrust_dispositions[1] = 3;
       },
       "solve_for_flags.thrust_dispositions[1] = 3 is not a parameter disposition; the legal values are 0 (fixed), 1 "
       "(solved) and 2 (considered)",
       nullptr},
      {"solve_for 3 dispositions",
       [](auto& c) {
         c.solve_for = 3;
         c.solve_for_flags.marsden = 1;
         c.solve_for_flags.dt = 2;
         c.solve_for_flags.amrat = 0;
         // Only the third thrust entry is set, so the expected list is fixed, fixed, solved.
         // Together with marsden 1, dt 2 and amrat 0, this covers all three codes and would expose
         // swapped arguments.
         c.solve_for_flags.thrust_dispositions[2] = 1;
       },
       "",
       [](const ODConfig& o) {
         EXPECT_EQ(o.solve_for, morvek::SolveForParams::explicit_request(
                                    Disposition::Solved, Disposition::Considered, Disposition::Fixed,
                                    {Disposition::Fixed, Disposition::Fixed, Disposition::Solved}));
       }},
      {"solve_for 4", [](auto& c) { c.solve_for = 4; }, "unknown solve_for code: 4", nullptr},
      {"photometry defaults",
       [](auto& c) {
         c.photometry_enabled = 1;
         // Only the model and the flag are set. The sigma, iteration limit and Huber constant stay
         // zero and must come out as 0.2, 30 and 1.5.
         c.photometry.model = 4;
         c.photometry.include_rejected = 1;
       },
       "",
       [](const ODConfig& o) {
         ASSERT_TRUE(o.photometry.has_value());
         EXPECT_EQ(o.photometry->model, morvek::PhotometryModelChoice::HG1G2);
         EXPECT_EQ(o.photometry->sigma_lightcurve, 0.2);
         EXPECT_EQ(o.photometry->max_irls_iterations, 30u);
         EXPECT_EQ(o.photometry->huber_k, 1.5);
         EXPECT_TRUE(o.photometry->include_astrometric_rejects);
       }},
      {"photometry model 5",
       [](auto& c) {
         c.photometry_enabled = 1;
         c.photometry.model = 5;
       },
       "unknown photometry model code: 5", nullptr},
      {"thresholds and station biases",
       [](auto& c) {
         // The thresholds are overridden one at a time: 20.0 and 9 are taken, while the ratio left
         // at zero keeps 3.0. The acceptability block behaves alike, with its RMS set and its
         // reduced chi-square still 3.0.
         c.auto_escalation.reduced_chi2 = 20.0;
         c.auto_escalation.min_n_obs = 9;
         c.acceptability.rms_arcsec = 2.0;
         // The C field is a switch, but the engine takes a list, so a non-zero value becomes a
         // single station entry with the fixed arguments 0.3 and 5.
         c.fit_station_biases = 1;
         c.use_span_grouping = 1;
         c.allow_unbracketed_maneuvers = 1;
         c.auto_force_model = 1;
       },
       "",
       [](const ODConfig& o) {
         EXPECT_EQ(o.auto_escalation.reduced_chi2, 20.0);
         EXPECT_EQ(o.auto_escalation.at_ct_ratio, 3.0);
         EXPECT_EQ(o.auto_escalation.min_n_obs, 9u);
         EXPECT_EQ(o.acceptability.rms_arcsec, 2.0);
         EXPECT_EQ(o.acceptability.reduced_chi2, 3.0);
         ASSERT_EQ(o.fit_station_biases.size(), 1u);
         EXPECT_EQ(o.fit_station_biases[0], morvek::NuisanceSpec::station_radec(0.3, 5));
         EXPECT_TRUE(o.use_span_grouping);
         EXPECT_TRUE(o.allow_unbracketed_maneuvers);
         EXPECT_TRUE(o.auto_force_model);
       }},
      {"adaptive lambda 0 kept",
       [](auto& c) {
         // Lambda is left at zero on purpose. Unlike most fields of the record, zero is a real
         // value for it and is kept; the default of 1 needs a negative value, as in the next row.
         c.rejection.enabled = 1;
         c.rejection.kind = 0;
         c.rejection.max_passes = 6;
       },
       "",
       [](const ODConfig& o) {
         // The whole record is compared, so the thresholds left out of this initializer must also
         // have the engine's defaults after the conversion.
         const morvek::RejectionConfig expected{
             .kind = morvek::RejectionConfig::Kind::Adaptive, .lambda = 0.0, .max_passes = 6};
         EXPECT_EQ(o.rejection, expected);
       }},
      {"adaptive lambda -1 takes 1",
       [](auto& c) {
         c.rejection.enabled = 1;
         c.rejection.lambda = -1.0;
         c.rejection.chi2_base = 4.0;
       },
       "",
       [](const ODConfig& o) {
         EXPECT_EQ(o.rejection.lambda, 1.0);
         EXPECT_EQ(o.rejection.chi2_base, 4.0);
         EXPECT_EQ(o.rejection.max_threshold, 100.0);
       }},
      {"cmc2003 hysteresis with 7 and 5",
       [](auto& c) {
         c.rejection.enabled = 1;
         c.rejection.kind = 1;
         // Only the rejection threshold is given. The recovery threshold is zero and becomes its
         // default of 7 before the two are compared, so 7 against 5 fails although the caller
         // never wrote a 7.
         c.rejection.chi2_rej = 5.0;
       },
       "CMC2003 config: chi2_rec (7) must be strictly less than chi2_rej (5) for hysteresis", nullptr},
      {"cmc2003 infinite rej",
       [](auto& c) {
         c.rejection.enabled = 1;
         c.rejection.kind = 1;
         // The default 7 is less than infinity, so the hysteresis comparison alone would let this
         // through; the separate finiteness check is what refuses it.
         c.rejection.chi2_rej = kInf;
       },
       "CMC2003 config: chi2_rej must be finite and positive (got inf)", nullptr},
      {"cmc2003 defaults",
       [](auto& c) {
         c.rejection.enabled = 1;
         c.rejection.kind = 1;
       },
       "",
       [](const ODConfig& o) {
         EXPECT_EQ(o.rejection.kind, morvek::RejectionConfig::Kind::Cmc2003);
         EXPECT_EQ(o.rejection.chi2_rej, 8.0);
         EXPECT_EQ(o.rejection.chi2_rec, 7.0);
       }},
      {"rejection kind 2",
       [](auto& c) {
         c.rejection.enabled = 1;
         c.rejection.kind = 2;
       },
       "unsupported rejection.kind = 2 (expected TARSEL_REJECTION_KIND_ADAPTIVE = 0 or TARSEL_REJECTION_KIND_CMC2003 = "
       "1)",
       nullptr},
      {"passes read while disabled", [](auto& c) { c.rejection.max_passes = 9; }, "",
       [](const ODConfig& o) {
         // The kind remains None, but the 9 is carried over, so a caller can set the pass limit
         // without enabling a rejection rule in the record.
         EXPECT_EQ(o.rejection.kind, morvek::RejectionConfig::Kind::None);
         EXPECT_EQ(o.rejection.max_passes, 9u);
       }},
      {"output representation 1", [](auto& c) { c.output_representation = 1; }, "",
       [](const ODConfig& o) { EXPECT_EQ(o.output_representation, trelline::Representation::Keplerian); }},
      {"output representation 4", [](auto& c) { c.output_representation = 4; },
       "unknown output_representation code: 4", nullptr},
      {"frame is ignored", [](auto& c) { c.frame = 77; }, "", [](const ODConfig&) {}},
      {"the earliest fault wins",
       [](auto& c) {
         // Both fields are bad. The origin is checked before the output representation, so its
         // message is the one returned, whatever order the assignments here are in.
         c.output_representation = 9;
         c.origin.policy = 5;
       },
       "unknown origin.policy: 5", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh record for each row keeps a setting from leaking into the next. Only the shared
    // arrays carry over, and they matter only when a row points the record at them.
    TarselOdConfig c = zeroed();
    row.set(c);
    auto r = od_config_from_c(c);
    if (row.error.empty()) {
      // ASSERT returns from the whole test, so an unexpected outcome here stops the remaining
      // rows, whereas a failed EXPECT on a message lets them run. The trace above names the row.
      ASSERT_TRUE(r.ok()) << r.error();
      row.check(*r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), row.error);
    }
  }
}

// A small valid table of six catalogue columns; its NSIDE tells the files apart.
std::string table_text(int nside) {
  // The layout is a line with NSIDE, a line with the six catalogue codes, and one data row of four
  // numbers per code, 24 in all. Header lines start with '!', and the codes must come before any
  // data row.
  std::string text = "! NSIDE=" + std::to_string(nside) + "\n! a b c d e f\n";
  for (int column = 0; column < 6; ++column) text += "0.1 0.2 0 0 ";
  return text + "\n";
}

// Gives each test its own directory for table files. It is held in an optional so that it is
// created in SetUp and goes away with the fixture object.
class DebiasingFiles : public ::testing::Test {
 protected:
  void SetUp() override { scratch_.emplace("tarsel-od-debias"); }
  // Returns the full path of the file written. The stream is a temporary, closed at the end of its
  // statement, so the contents are on disk before a conversion reads them. A name with a
  // subdirectory needs that directory to exist already, as the stream does not create it.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path p = scratch_->path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::optional<tarsel::testing::PerTestScratchDir> scratch_;
};

TEST_F(DebiasingFiles, ThePathNamesTheFileAndADirectoryReadsTheResolutionsFile) {
  write("my.dat", table_text(1));
  write("bias.dat", table_text(2));
  write("bias_hires.dat", table_text(4));
  TarselOdConfig c = zeroed();
  c.debiasing.enabled = 1;
  // The record stores a bare pointer, so the string must be a named variable that outlives the
  // conversion; c_str() of a temporary would dangle.
  const std::string file = (scratch_->path() / "my.dat").string();
  c.debiasing.bias_dat_path = file.c_str();
  auto named = od_config_from_c(c);
  ASSERT_TRUE(named.ok()) << named.error();
  ASSERT_NE(named->debiasing_table, nullptr);
  EXPECT_EQ(named->debiasing_table->nside(), 1u);  // my.dat, not bias.dat

  const std::string dir = scratch_->path().string();
  c.debiasing.bias_dat_path = dir.c_str();
  // With a directory as the path, the resolution picks the file: 1 selects bias_hires.dat,
  // recognised by its NSIDE of 4, where bias.dat would give 2.
  c.debiasing.resolution = 1;
  auto hires = od_config_from_c(c);
  ASSERT_TRUE(hires.ok()) << hires.error();
  EXPECT_EQ(hires->debiasing_table->nside(), 4u);
  // Each conversion reads its own table.
  auto again = od_config_from_c(c);
  // The pointers differ although the same file was read twice, so a table named by path is not
  // shared between conversions as the unnamed one is.
  EXPECT_NE(again->debiasing_table, hires->debiasing_table);
}

TEST_F(DebiasingFiles, AFailedLoadFailsTheConversionNamingTheFile) {
  TarselOdConfig c = zeroed();
  c.debiasing.enabled = 1;
  const std::string missing = (scratch_->path() / "absent.dat").string();
  c.debiasing.bias_dat_path = missing.c_str();
  auto r = od_config_from_c(c);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 matches only at the start of the string, so this is a prefix test. The
  // text after it comes from the failed read and is left open.
  EXPECT_EQ(r.error().rfind("failed to load debiasing table from " + missing + ": debiasing I/O error: ", 0), 0u)
      << r.error();

  // The two header lines are correct and only the data row is absent, so the file opens and the
  // parser reports the lack of tiles instead of an I/O error.
  write("bad.dat", "! NSIDE=1\n! a b c d e f\n");
  const std::string bad = (scratch_->path() / "bad.dat").string();
  c.debiasing.bias_dat_path = bad.c_str();
  auto malformed = od_config_from_c(c);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error(),
            "failed to load debiasing table from " + bad + ": invalid debiasing table: no data tiles found");

  // The path is refused for its encoding before any attempt to load it, so the message names the
  // field and not a table file.
  const char not_utf8[] = "/tmp/\xff.dat";
  c.debiasing.bias_dat_path = not_utf8;
  auto refused = od_config_from_c(c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("debiasing.bias_dat_path is not valid UTF-8: ", 0), 0u) << refused.error();
}

// A context made from a named directory reads the unnamed table from that
// directory, never the default one; a directory whose bias.dat is no table
// fails with one message that names the file and the way out.
TEST_F(DebiasingFiles, WithoutAPathTheContextsDirectoryGivesTheTable) {
  // The subdirectories must exist before the writes below. The default one holds a valid table of
  // NSIDE 2, so a wrong fallback would succeed and show as 2 instead of 4.
  fs::create_directories(scratch_->path() / "default");
  fs::create_directories(scratch_->path() / "given");
  fs::create_directories(scratch_->path() / "placeholder");
  write("default/bias.dat", table_text(2));
  write("given/bias.dat", table_text(4));
  write("placeholder/bias.dat", "placeholder debiasing table\n");
  const char* old = std::getenv("TARSEL_DATA_DIR");
  // The value is copied because setenv may invalidate the pointer that getenv returned. The null
  // test is repeated on restoring, so that a variable which was unset becomes unset again and not
  // empty.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TARSEL_DATA_DIR", (scratch_->path() / "default").c_str(), 1);
  TarselOdConfig c = zeroed();
  c.debiasing.enabled = 1;
  auto given = od_config_from_c(c, scratch_->path() / "given");
  auto placeholder = od_config_from_c(c, scratch_->path() / "placeholder");
  // Changed only after the two standard conversions. The given directory has no bias_hires.dat, so
  // this one must fail even though a bias.dat lies beside it.
  c.debiasing.resolution = 1;
  auto hires = od_config_from_c(c, scratch_->path() / "given");
  // Restored before the first ASSERT, since a failing one returns from the test and would leave
  // the changed directory to the tests that follow.
  if (old != nullptr) {
    ::setenv("TARSEL_DATA_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TARSEL_DATA_DIR");
  }
  ASSERT_TRUE(given.ok()) << given.error();
  EXPECT_EQ(given->debiasing_table->nside(), 4u);
  ASSERT_FALSE(placeholder.ok());
  // The placeholder text has no leading '!', so it is taken as a data line that precedes the
  // codes. The full text is compared here, including the advice that is added only for an unnamed
  // table; the named table's message earlier ends at the reason.
  EXPECT_EQ(placeholder.error(), "failed to load debiasing table from " +
                                     (scratch_->path() / "placeholder" / "bias.dat").string() +
                                     ": invalid debiasing table: data line before catalog codes header; "
                                     "provide a debiasing table "
                                     "there, name one in debiasing.bias_dat_path, or turn debiasing off "
                                     "(debiasing.enabled = false) to determine without it");
  ASSERT_FALSE(hires.ok());
  EXPECT_EQ(hires.error().rfind("failed to load debiasing table from " +
                                    (scratch_->path() / "given" / "bias_hires.dat").string() + ": debiasing I/O error: ",
                                0),
            0u)
      << hires.error();
}

// The default data directory's HIRES table is its own: with only bias.dat
// present a HIRES request fails naming bias_hires.dat, and never falls back.
TEST_F(DebiasingFiles, WithoutAPathHiresReadsItsOwnDefaultFile) {
  const char* old = std::getenv("TARSEL_DATA_DIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TARSEL_DATA_DIR", scratch_->path().c_str(), 1);
  // A valid standard table is put in place so that a fallback to it would make the conversion
  // succeed and fail the assertion below.
  write("bias.dat", table_text(2));
  TarselOdConfig c = zeroed();
  c.debiasing.enabled = 1;
  c.debiasing.resolution = 1;
  auto r = od_config_from_c(c);
  if (old != nullptr) {
    ::setenv("TARSEL_DATA_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TARSEL_DATA_DIR");
  }
  ASSERT_FALSE(r.ok());
  const std::string expected = (scratch_->path() / "bias_hires.dat").string();
  EXPECT_EQ(r.error().rfind("failed to load debiasing table from " + expected + ": ", 0), 0u) << r.error();
}

// A conversion that leaves the unnamed table to its caller reads no table
// (the default directory here has none) and hands back the resolution; the
// fields are still checked in their order, and a named table is read as
// before.
TEST_F(DebiasingFiles, TheUnnamedTableCanBeLeftForLater) {
  write("mine.dat", table_text(4));
  const std::string mine = (scratch_->path() / "mine.dat").string();
  const char* old = std::getenv("TARSEL_DATA_DIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TARSEL_DATA_DIR", (scratch_->path() / "nothing-here").c_str(), 1);
  // One request and its expected outcome. A null error means the conversion succeeds, and an empty
  // left means no resolution is handed back, as when the table is named by path.
  struct Case {
    const char* name;
    std::uint8_t resolution;
    const char* path;
    int bad_table_id;
    std::optional<morvek::DebiasResolution> left;
    std::size_t nside;  // of the table read, 0 for none
    const char* error;
  };
  const Case cases[] = {
      {"standard", 0, nullptr, 0, morvek::DebiasResolution::STANDARD, 0, nullptr},
      {"hires", 1, nullptr, 0, morvek::DebiasResolution::HIRES, 0, nullptr},
      {"named", 0, mine.c_str(), 0, std::nullopt, 4, nullptr},
      {"bad resolution", 3, nullptr, 0, std::nullopt, 0,
       "unsupported debiasing.resolution = 3 (expected STANDARD = 0 / HIRES = 1)"},
      {"bad table", 0, nullptr, 2, std::nullopt, 0, "unsupported debiasing.table_id = 2 (expected EFCC2020 = 0)"},
  };
  // Results are stored with the resolution each call handed back and are checked in a second loop,
  // after the environment is restored, because an ASSERT may leave the test early.
  std::vector<std::pair<trelline::Result<morvek::ODConfig, std::string>, std::optional<morvek::DebiasResolution>>>
      got;
  for (const Case& k : cases) {
    TarselOdConfig c = zeroed();
    c.debiasing.enabled = 1;
    c.debiasing.resolution = k.resolution;
    c.debiasing.table_id = k.bad_table_id;
    c.debiasing.bias_dat_path = k.path;
    // Declared inside the loop so that it starts empty for each case and cannot show the
    // resolution handed back by the one before.
    std::optional<morvek::DebiasResolution> left;
    // No directory is passed, so an attempt to read the unnamed table would go to the default
    // directory, which does not exist here, and would fail the conversion. Success in the first
    // two cases therefore shows that nothing was read.
    auto r = od_config_from_c(c, std::nullopt, &left);
    got.emplace_back(std::move(r), left);
  }
  if (old != nullptr) {
    ::setenv("TARSEL_DATA_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TARSEL_DATA_DIR");
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    const auto& [r, left] = got[i];
    if (k.error != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), k.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(left, k.left);
    // An NSIDE of 0 stands for no table: the pointer must be null, with the resolution in left
    // telling the caller what to read later. Only the named case has a table, with NSIDE 4.
    if (k.nside == 0) {
      EXPECT_EQ(r->debiasing_table, nullptr);
    } else {
      ASSERT_NE(r->debiasing_table, nullptr);
      EXPECT_EQ(r->debiasing_table->nside(), k.nside);
    }
  }
}

}}  // namespace
}  // namespace tarsel::capi
