// Observation weights against matrices built independently from the
// uncertainties, the correlation and the night structure of each case.
#include "morvek/weighting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "trelline/fatal.hpp"

namespace morvek {

// Readable failures of the provenance comparisons (found by argument-dependent
// lookup, so outside the unnamed namespace).
void PrintTo(const WeightProvenance& p, std::ostream* os) {
  // Each part prints only when it is present, so an empty record prints nothing at all. The source
  // goes through int because the enum is stored in a std::uint8_t; a plain number is wanted here,
  // not a character.
  if (p.sigma_assignment) {
    *os << "sigma{source " << static_cast<int>(p.sigma_assignment->source) << ", '" << p.sigma_assignment->obs_code
        << "', " << p.sigma_assignment->sigma_ra_arcsec << ", " << p.sigma_assignment->sigma_dec_arcsec << ", "
        << p.sigma_assignment->raised_ra << ", " << p.sigma_assignment->raised_dec << "} ";
  }
  // The codes appear as a count only. When two records print alike here and still compare unequal,
  // look at the codes themselves.
  if (p.rule_scaling) {
    *os << "scaling{" << p.rule_scaling->obs_codes.size() << " codes, " << p.rule_scaling->weight_scale << ", "
        << p.rule_scaling->sigma_factor << "} ";
  }
  if (p.nightly_factor) {
    *os << "nightly{" << p.nightly_factor->night_size << ", " << p.nightly_factor->sigma_factor << ", "
        << p.nightly_factor->weight_factor << ", " << p.nightly_factor->max_gap_days << ", " << p.nightly_factor->passes
        << "}";
  }
}

namespace { namespace TARSEL_UNITY_ID {

using trelline::Epoch;

// A separate literal, not kArcsecToRad, so the expected matrices do not follow a change to the
// header's constant. Weights go as 1/rad^2, so an error in it would enter them squared.
constexpr double kArcsec = 4.84813681109536e-06;  // rad
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An absent `sigmas` means that nothing was reported, which sends stage 1 to a rule or the
// default. The epoch is taken as given, so a case can pass one built from UTC where the time scale
// matters.
FitObservation optical(std::string station, Epoch epoch, std::optional<std::pair<double, double>> sigmas,
                       std::optional<double> corr = std::nullopt, std::string id = {}) {
  OpticalPayload p;
  p.station = std::move(station);
  p.reported_sigmas = sigmas;
  p.rms_corr = corr;
  FitObservation o;
  o.kind = std::move(p);
  o.epoch = epoch;
  o.obs_id = std::move(id);
  return o;
}

// The unit default pairs with the defaults of Want: under DefaultOnly a reported 1.0 stays 1.0 and
// leaves no sigma record, so the night cases have only the nightly part to state.
FitObservation at_tdb(std::string station, double mjd, std::optional<std::pair<double, double>> sigmas = {{1.0, 1.0}}) {
  return optical(std::move(station), Epoch::from_mjd_tdb(mjd), sigmas);
}

// An omitted bound leaves that side of the window open, and the default scale of 1 leaves the
// weight alone and records no scaling.
ObservatoryRule rule(std::string code, double sigma_ra, double sigma_dec, double scale = 1.0,
                     std::optional<double> start = std::nullopt, std::optional<double> end = std::nullopt) {
  ObservatoryRule r;
  r.obs_code = std::move(code);
  r.sigma_ra_arcsec = sigma_ra;
  r.sigma_dec_arcsec = sigma_dec;
  r.scale = scale;
  // The test is for presence, not for value: a NaN start is still handed to the epoch, which the
  // NaN-bound case needs.
  if (start) r.start_epoch = Epoch::from_mjd_tdb(*start);
  if (end) r.end_epoch = Epoch::from_mjd_tdb(*end);
  return r;
}

// Layer order is part of the input: the first matching rule supplies the uncertainties, and the
// scales and nights are applied in sequence.
WeightingConfig config_of(std::vector<WeightingLayer> layers, SigmaPolicy policy, double default_sigma = 1.0) {
  WeightingConfig c;
  c.layers = std::move(layers);
  c.sigma_policy = policy;
  c.default_sigma_arcsec = default_sigma;
  return c;
}

// What one observation should come out with.
struct Want {
  double sigma_ra = 1.0, sigma_dec = 1.0;  // arcseconds settled by stage 1
  // Multiplies all four entries of the expected matrix. It must agree with the factors stated in
  // `provenance`, but nothing derives one from the other except in member().
  double factor = 1.0;                     // product of the rule scales and night factors
  WeightProvenance provenance{};
  // Set by hand in the case, since the expected matrix is not meant to repeat the code's own
  // singularity test.
  bool corr_dropped = false;  // the correlation makes C singular: a diagonal W
};

// `obs` and `want` are parallel lists: want[i] describes obs[i].
struct Case {
  std::string name;
  WeightingConfig config;
  std::vector<FitObservation> obs;
  std::vector<Want> want;
};

Case one(std::string name, WeightingConfig config, FitObservation obs, Want want) {
  return Case{std::move(name), std::move(config), {std::move(obs)}, {std::move(want)}};
}

// One nightly pass per gap, in the order given. DefaultOnly keeps the unit uncertainties
// untouched, so that any difference from 1/sigma^2 comes from the nights.
WeightingConfig with_nights(std::vector<double> gaps) {
  WeightingConfig c = config_of({}, SigmaPolicy::DefaultOnly);
  for (const double g : gaps) c.layers.emplace_back(NightlyDeweighting{g});
  return c;
}

// The provenance of a member of a night of `size` in each of `passes` passes
// with the same gap.
NightlyFactor nf(std::uint64_t size, double gap, std::uint64_t passes = 1) {
  const double n = static_cast<double>(size);
  double s = 1.0, w = 1.0;
  for (std::uint64_t k = 0; k < passes; ++k) {
    // A night of up to four contributes exactly 1. The product is built pass by pass because the
    // provenance is compared with ==: for eight members in two passes the sigma factor is sqrt(2)
    // * sqrt(2), which in doubles is a little above 2, while the weight factor is exactly 0.25.
    s *= size > 4 ? std::sqrt(n / 4.0) : 1.0;
    w *= size > 4 ? 4.0 / n : 1.0;
  }
  return NightlyFactor{size, s, w, gap, passes};
}

// The weight factor is taken from the record itself, so a night's matrix and provenance cannot
// disagree. With no record the factor stays 1.
Want member(std::optional<NightlyFactor> f) {
  Want w;
  if (f) w.factor = f->weight_factor;
  w.provenance.nightly_factor = f;
  return w;
}

// `count` observations of `station` from `start`, `step` days apart, with
// unit reported uncertainties, all expected in one night.
void add_night(Case& c, const char* station, std::size_t count, double start, double step, double gap,
               std::uint64_t passes = 1) {
  // Nothing here checks that the members form one night: the caller must keep `step` below the gap
  // and (count - 1) * step within one day. Eight members at 0.1 span 0.7 days. Repeated calls
  // append, which is how several stations get into one case.
  for (std::size_t k = 0; k < count; ++k) {
    c.obs.push_back(at_tdb(station, start + step * static_cast<double>(k)));
    // A lone observation gets no record, whereas a pair already gets one, with both factors at 1.
    c.want.push_back(member(count >= 2 ? std::optional(nf(count, gap, passes)) : std::nullopt));
  }
}

// factors[i] belongs to members[i] and is read without a size check, so the two lists must be
// equally long. Unlike add_night, this takes the expected grouping member by member, for cases
// where nights split.
Case night_case(std::string name, std::vector<double> gaps, std::vector<std::pair<const char*, double>> members,
                std::vector<std::optional<NightlyFactor>> factors) {
  Case c{std::move(name), with_nights(std::move(gaps)), {}, {}};
  for (std::size_t i = 0; i < members.size(); ++i) {
    c.obs.push_back(at_tdb(members[i].first, members[i].second));
    c.want.push_back(member(factors[i]));
  }
  return c;
}

std::vector<Case> weighting_cases() {
  using SA = SigmaAssignment;
  using SS = SigmaSource;
  // The cases below count on these rules using the Floor policy with a default of 1.0, on F51 at
  // 0.2, W84 at 0.25 and G96 at 0.5 arcseconds, and on Q99 having no rule. A change to the rule
  // table has to be carried into them.
  const WeightingConfig vfcc = vfcc2017_station_rules();
  // Same rules, other policy: pairs of cases on these two configurations show what the policy
  // alone decides.
  const WeightingConfig vfcc_default_only = config_of(vfcc.layers, SigmaPolicy::DefaultOnly);
  // Two windows of one station: the first up to MJD 58000 (TDB) inclusive,
  // the second from 58000.5.
  const WeightingConfig windows = config_of(
      {rule("XYZ", 0.3, 0.35, 1.0, std::nullopt, 58000.0), rule("XYZ", 0.6, 0.65, 1.0, 58000.5, std::nullopt)},
      SigmaPolicy::Floor);
  // The record holds the settled pair, so the same two numbers go into the expected uncertainties
  // and into the provenance, including a component that was not raised.
  const auto assigned = [](SS source, std::string code, double ra, double dec, bool rr, bool rd) {
    return Want{ra, dec, 1.0, WeightProvenance{SA{source, std::move(code), ra, dec, rr, rd}, {}, {}}};
  };
  // With nothing reported, both components count as raised, whichever source supplied them.
  const auto by_rule = [&](const char* code, double ra, double dec) {
    return assigned(SS::StationRule, code, ra, dec, true, true);
  };
  const auto by_default = [&](double sigma) { return assigned(SS::DefaultSigma, "", sigma, sigma, true, true); };
  const std::optional<std::pair<double, double>> none;
  // The smallest double above 1. A rule with this scale is expected to behave as an unscaled one,
  // so the test for a scale of 1 has to allow for rounding.
  const double just_above_one = std::nextafter(1.0, 2.0);  // 1 + 2^-52
  // 60 s before 0h UTC of MJD 58000 is 9.184 s after 0h TDB (TDB - UTC was
  // 69.184 s): past the first window's end on the TDB scale.
  const Epoch utc_before_midnight = Epoch::try_from_mjd_utc(58000.0 - 60.0 / 86400.0).value();

  std::vector<Case> cases;
  // --- stage 1: uncertainties --------------------------------------------------------
  {
    // Rules, a nightly pass and a scaled rule are all present, so each stage has to cope with an
    // empty list.
    WeightingConfig c = vfcc;
    c.layers.emplace_back(NightlyDeweighting{0.5});
    c.layers.emplace_back(rule("F51", 0.2, 0.2, 4.0));
    cases.push_back(Case{"an empty list gives two empty lists", c, {}, {}});
  }
  // A default-constructed configuration raises neither value. The correlation cases and the
  // inverse test below depend on that to get their reported uncertainties into the matrix
  // unchanged.
  cases.push_back(one("no layers: reported values as they are", WeightingConfig{}, at_tdb("F51", 59000, {{0.5, 0.7}}),
                      Want{0.5, 0.7}));
  // Nothing was assigned or raised, so no sigma record is expected although F51 has a rule.
  cases.push_back(one("DefaultOnly keeps reported values below the rule's", vfcc_default_only,
                      at_tdb("F51", 59000, {{0.1, 0.05}}), Want{0.1, 0.05}));
  // The components are floored separately: 0.1 rises to 0.2 while 0.3 stays, and only the first
  // flag is set.
  cases.push_back(one("Floor raises RA to F51's 0.2", vfcc, at_tdb("F51", 59000, {{0.1, 0.3}}),
                      assigned(SS::FloorByStationRule, "F51", 0.2, 0.3, true, false)));
  cases.push_back(one("Floor leaves values above F51's", vfcc, at_tdb("F51", 59000, {{0.3, 0.4}}), Want{0.3, 0.4}));
  cases.push_back(one("Floor raises Dec only", vfcc, at_tdb("W84", 59000, {{0.3, 0.1}}),
                      assigned(SS::FloorByStationRule, "W84", 0.3, 0.25, false, true)));
  // 0.4 rises to the default of 1.0 and 2.0 stays. The code in the record is empty because no rule
  // was involved.
  cases.push_back(one("Floor by the default without a rule", vfcc, at_tdb("Q99", 59000, {{0.4, 2.0}}),
                      assigned(SS::FloorByDefault, "", 1.0, 2.0, true, false)));
  // A NaN is not below the floor in any comparison, so no raise is recorded, yet the uncertainty
  // used is 0.2. The 0.5 is already above the floor.
  cases.push_back(one("Floor: a NaN reported value yields the rule's, unflagged", vfcc,
                      at_tdb("F51", 59000, {{kNaN, 0.5}}), Want{0.2, 0.5}));
  cases.push_back(one("nothing reported, a rule, Floor", vfcc, at_tdb("G96", 59000, none), by_rule("G96", 0.5, 0.5)));
  // The policy governs reported values only; an observation without any still takes its station's
  // rule under DefaultOnly.
  cases.push_back(one("nothing reported, a rule, DefaultOnly", vfcc_default_only, at_tdb("W84", 59000, none),
                      by_rule("W84", 0.25, 0.25)));
  // 1.5 differs from the 1.0 used elsewhere, which shows that the configured default is what
  // reaches both components.
  cases.push_back(one("nothing reported, no rule", config_of(vfcc.layers, SigmaPolicy::DefaultOnly, 1.5),
                      at_tdb("Q99", 59000, none), by_default(1.5)));
  cases.push_back(one("codes compare byte for byte", vfcc, at_tdb("f51", 59000, none), by_default(1.0)));
  cases.push_back(one("a code's prefix is another code", vfcc, at_tdb("F5", 59000, none), by_default(1.0)));
  // The two codes differ only in their ninth byte, so a comparison that stopped after eight would
  // wrongly give 0.7 and 0.8.
  cases.push_back(one("long codes compare in full", config_of({rule("STATION-1", 0.7, 0.8)}, SigmaPolicy::Floor),
                      at_tdb("STATION-2", 59000, none), by_default(1.0)));
  cases.push_back(one("a long code matches itself", config_of({rule("STATION-1", 0.7, 0.8)}, SigmaPolicy::Floor),
                      at_tdb("STATION-1", 59000, none), by_rule("STATION-1", 0.7, 0.8)));
  cases.push_back(one("an empty station is a code like any other", config_of({rule("", 0.7, 0.8)}, SigmaPolicy::Floor),
                      at_tdb("", 59000, none), by_rule("", 0.7, 0.8)));
  cases.push_back(one("the second window at 59000", windows, at_tdb("XYZ", 59000, none), by_rule("XYZ", 0.6, 0.65)));
  // Both ends of a window belong to it, as this case and the next show. The quarter-day case after
  // them falls in neither window and gets the default.
  cases.push_back(
      one("the first window's end is inclusive", windows, at_tdb("XYZ", 58000, none), by_rule("XYZ", 0.3, 0.35)));
  cases.push_back(
      one("the second window's start is inclusive", windows, at_tdb("XYZ", 58000.5, none), by_rule("XYZ", 0.6, 0.65)));
  cases.push_back(one("between the windows", windows, at_tdb("XYZ", 58000.25, none), by_default(1.0)));
  // Compared as a bare UTC number, about 57999.9993 would lie inside the first window; on the TDB
  // scale it lies between the two, so no rule matches.
  cases.push_back(one("UTC epochs meet the bounds on the TDB scale", windows, optical("XYZ", utc_before_midnight, none),
                      by_default(1.0)));
  // Comparisons with NaN are false, so a bound that excludes only when a comparison holds excludes
  // nothing, even at MJD 1. Writing the window test as "inside if start <= t and t <= end" would
  // break this.
  cases.push_back(one("a NaN bound excludes nothing",
                      config_of({rule("XYZ", 0.4, 0.4, 1.0, kNaN, kNaN)}, SigmaPolicy::Floor), at_tdb("XYZ", 1.0, none),
                      by_rule("XYZ", 0.4, 0.4)));
  // --- stage 2: correlations -----------------------------------------------------------
  {
    // For rho = 1 - 1e-15, 1 - rho^2 is about 2e-15, below the limit of 1e-14. The cut therefore
    // lies where 1 - |rho| is about 5e-15.
    Case c{"a correlation of +-1 or within 1e-14 of it is dropped", WeightingConfig{}, {}, {}};
    for (const double rho : {1.0, -1.0, 1.0 - 1e-15, -(1.0 - 1e-15)}) {
      c.obs.push_back(optical("F51", Epoch::from_mjd_tdb(59000), {{0.4, 0.9}}, rho));
      // The provenance is empty: dropping a correlation leaves no record.
      c.want.push_back(Want{0.4, 0.9, 1.0, {}, true});
    }
    cases.push_back(std::move(c));
  }
  {
    // 1 - 1e-13 is the near miss: 1 - rho^2 is about 2e-13, twenty times the limit, so the full
    // inverse is expected however large its entries.
    Case c{"other correlations are kept", WeightingConfig{}, {}, {}};
    for (const double rho : {0.5, -0.5, 1.0 - 1e-13, 0.0}) {
      c.obs.push_back(optical("F51", Epoch::from_mjd_tdb(59000), {{0.4, 0.9}}, rho));
      c.want.push_back(Want{0.4, 0.9});
    }
    cases.push_back(std::move(c));
  }
  // --- stage 3: rule scales -------------------------------------------------------------
  cases.push_back(one("scale 4", config_of({rule("ABC", 0.5, 0.5, 4.0)}, SigmaPolicy::Floor),
                      at_tdb("ABC", 59000, {{0.8, 0.9}}),
                      Want{0.8, 0.9, 4.0, WeightProvenance{{}, RuleScaling{{"ABC"}, 4.0, 0.5}, {}}}));
  cases.push_back(one("scale 1 + 2^-52 changes nothing",
                      config_of({rule("ABC", 0.5, 0.5, just_above_one)}, SigmaPolicy::Floor),
                      at_tdb("ABC", 59000, {{0.8, 0.9}}), Want{0.8, 0.9}));
  {
    // The second rule's 3.0 arcseconds are not used, but its scale is: each matching rule scales,
    // so the factor is 2 * 3 = 6.
    Want w = by_rule("ABC", 0.5, 0.5);
    w.factor = 6.0;
    // The code is listed once per application, hence twice. The sigma factor is taken from the
    // finished product; multiplying 1/sqrt(2) by 1/sqrt(3) might differ in the last bit and fail
    // the exact comparison.
    w.provenance.rule_scaling = RuleScaling{{"ABC", "ABC"}, 6.0, 1.0 / std::sqrt(6.0)};
    cases.push_back(one("scales 2 and 3 compound; only the first rule gives uncertainties",
                        config_of({rule("ABC", 0.5, 0.5, 2.0), rule("ABC", 3.0, 3.0, 3.0)}, SigmaPolicy::Floor),
                        at_tdb("ABC", 59000, none), w));
  }
  // A rule outside its window gives neither its floor nor its scale: 0.8 and 0.9 are raised to the
  // default of 1.0, not left above the rule's 0.5, and the weight is not quadrupled.
  cases.push_back(one("a scaling rule outside its window",
                      config_of({rule("ABC", 0.5, 0.5, 4.0, 60000.0, 61000.0)}, SigmaPolicy::Floor),
                      at_tdb("ABC", 59000, {{0.8, 0.9}}), assigned(SS::FloorByDefault, "", 1.0, 1.0, true, true)));
  cases.push_back(one("a scaling rule of another station",
                      config_of({rule("ABD", 0.5, 0.5, 4.0)}, SigmaPolicy::DefaultOnly),
                      at_tdb("ABC", 59000, {{0.8, 0.9}}), Want{0.8, 0.9}));
  // --- stage 3: nights ---------------------------------------------------------------------
  for (const std::size_t size : {3u, 4u, 5u, 8u}) {
    // The sizes straddle the threshold: 3 and 4 are recorded with factor 1, 5 gives 4/5 = 0.8 and
    // 8 gives 0.5.
    Case c{"a night of " + std::to_string(size), with_nights({0.5}), {}, {}};
    add_night(c, "F51", size, 58000.0, 0.1, 0.5);
    cases.push_back(std::move(c));
  }
  // The steps are 0.2, which joins, and 0.4, which splits. The last observation is left alone and
  // so has no record.
  cases.push_back(night_case("gap 0.3 splits t+0.6 off", {0.3}, {{"F51", 58000.0}, {"F51", 58000.2}, {"F51", 58000.6}},
                             {nf(2, 0.3), nf(2, 0.3), std::nullopt}));
  // Joining needs a gap strictly below the limit. The epochs and 0.25 are exact in binary, so this
  // is a true tie and not a rounding accident.
  cases.push_back(night_case("a gap equal to max_gap_days splits", {0.25}, {{"F51", 58000.0}, {"F51", 58000.25}},
                             {std::nullopt, std::nullopt}));
  // Doubles near 58000 are about 7e-12 days apart, so this is the closest epoch that can still
  // join.
  cases.push_back(night_case("a gap just below max_gap_days joins", {0.25},
                             {{"F51", 58000.0}, {"F51", std::nextafter(58000.25, 0.0)}}, {nf(2, 0.25), nf(2, 0.25)}));
  // Each step of 0.4 is below the gap, so the gap alone would chain all five. 58001.2 is 1.2 days
  // after the first member and starts a new night, from which the one-day limit is measured again.
  cases.push_back(night_case("every 0.4 days: a night ends after one day", {0.5},
                             {{"F51", 58000.0}, {"F51", 58000.4}, {"F51", 58000.8}, {"F51", 58001.2}, {"F51", 58001.6}},
                             {nf(3, 0.5), nf(3, 0.5), nf(3, 0.5), nf(2, 0.5), nf(2, 0.5)}));
  // The one-day limit is inclusive, while the gap limit is exclusive.
  cases.push_back(night_case("a member exactly one day after the first joins", {0.5},
                             {{"F51", 58000.0}, {"F51", 58000.4}, {"F51", 58000.8}, {"F51", 58001.0}},
                             {nf(4, 0.5), nf(4, 0.5), nf(4, 0.5), nf(4, 0.5)}));
  {
    // The stations observe at the same times, so grouping by time alone would make one night of
    // fifteen. The long codes differ only in their last byte; merging them would turn the nights
    // of 3 and 5 into one of 8. Only the five are down-weighted.
    Case c{"stations never share a night", with_nights({0.5}), {}, {}};
    add_night(c, "F51", 3, 58000.0, 0.1, 0.5);
    add_night(c, "G96", 3, 58000.0, 0.1, 0.5);
    add_night(c, "STATION-LONG-1", 3, 58000.0, 0.1, 0.5);
    add_night(c, "STATION-LONG-2", 5, 58000.0, 0.1, 0.5);
    add_night(c, "703", 1, 58000.0, 0.1, 0.5);
    cases.push_back(std::move(c));
  }
  {
    // Both nights exceed four members and interleave in time, so each needs its own N: 0.8 for G96
    // and 0.5 for F51.
    Case c{"two crowded stations at once", with_nights({0.5}), {}, {}};
    add_night(c, "G96", 5, 58000.0, 0.1, 0.5);
    add_night(c, "F51", 8, 58000.0, 0.05, 0.5);
    cases.push_back(std::move(c));
  }
  // Nights are found in time order, but the results have to return to input positions. The G96
  // entry in the middle would expose a shifted or sorted result.
  cases.push_back(night_case(
      "input order does not matter", {0.5},
      {{"F51", 58000.4}, {"F51", 58000.3}, {"G96", 58000.0}, {"F51", 58000.0}, {"F51", 58000.2}, {"F51", 58000.1}},
      {nf(5, 0.5), nf(5, 0.5), std::nullopt, nf(5, 0.5), nf(5, 0.5), nf(5, 0.5)}));
  {
    // The passes compound: the second finds the same eight and halves the weights again, to 0.25.
    Case c{"two passes on eight", with_nights({0.5, 0.5}), {}, {}};
    add_night(c, "F51", 8, 58000.0, 0.1, 0.5, 2);
    cases.push_back(std::move(c));
  }
  {
    // Passes are counted even when the night is too small to change the weight.
    Case c{"two passes on three", with_nights({0.5, 0.5}), {}, {}};
    add_night(c, "F51", 3, 58000.0, 0.1, 0.5, 2);
    cases.push_back(std::move(c));
  }
  {
    // The second pass (gap 0.05) leaves every member alone.
    Case c{"a later pass of single members records nothing", with_nights({0.5, 0.05}), {}, {}};
    // The steps of 0.1 exceed 0.05, so the second pass sees five single members. The record must
    // keep size 5, gap 0.5 and one pass from the first.
    add_night(c, "F51", 5, 58000.0, 0.1, 0.5);
    cases.push_back(std::move(c));
  }
  {
    // Pass 1: one night of six; pass 2 (gap 0.15): two nights of three.
    const NightlyFactor f{3, std::sqrt(1.5), 4.0 / 6.0, 0.15, 2};
    // The factors sqrt(6/4) and 4/6 come from the first pass alone, since nights of three add a
    // factor of 1. Size and gap are overwritten by the second pass, so size 3 stands beside a
    // factor earned by six.
    cases.push_back(night_case(
        "the last pass sets night_size and max_gap_days", {0.5, 0.15},
        {{"F51", 58000.0}, {"F51", 58000.1}, {"F51", 58000.2}, {"F51", 58000.5}, {"F51", 58000.6}, {"F51", 58000.7}},
        {f, f, f, f, f, f}));
  }
  {
    // 58000.2995 UTC is 58000.3003 TDB: past a 0.3-day gap after the first
    // member, though its UTC date is not; a member 0.2 days later (TDB) joins.
    Case c{"UTC epochs are compared on the TDB scale", with_nights({0.3}), {}, {}};
    // The G96 pair is the counterpart: its UTC epoch is set back by 69.184 s so that it lands 0.2
    // days after the first member in TDB.
    c.obs = {at_tdb("F51", 58000.0), optical("F51", Epoch::try_from_mjd_utc(58000.2995).value(), {{1.0, 1.0}}),
             at_tdb("G96", 58000.0),
             optical("G96", Epoch::try_from_mjd_utc(58000.2 - 69.184 / 86400.0).value(), {{1.0, 1.0}})};
    c.want = {member(std::nullopt), member(std::nullopt), member(nf(2, 0.3)), member(nf(2, 0.3))};
    cases.push_back(std::move(c));
  }
  {
    // The nightly layer first: stage 1 passes over it to the rules. F51's 0.2
    // floors RA; the night of eight halves the weight and the rule
    // quadruples it.
    Case c{"rule scales and nights compound", vfcc, {}, {}};
    // Placing the nightly layer first checks that the search for a station's rule does not stop at
    // a layer of another kind.
    c.config.layers.insert(c.config.layers.begin(), NightlyDeweighting{0.5});
    // A second F51 rule behind the table's own: its 9.0 must not become the floor, only its scale
    // of 4 counts.
    c.config.layers.emplace_back(rule("F51", 9.0, 9.0, 4.0));
    for (int k = 0; k < 8; ++k) {
      c.obs.push_back(at_tdb("F51", 58000.0 + 0.05 * k, {{0.1, 0.4}}));
      Want w = assigned(SS::FloorByStationRule, "F51", 0.2, 0.4, true, false);
      // 4/8 from the night times 4 from the rule.
      w.factor = 2.0;
      w.provenance.rule_scaling = RuleScaling{{"F51"}, 4.0, 0.5};
      w.provenance.nightly_factor = nf(8, 0.5);
      c.want.push_back(w);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(ComputeWeights, CasesTable) {
  for (const Case& c : weighting_cases()) {
    SCOPED_TRACE(c.name);
    // Stops the test on a miscounted case before the two lists are indexed together.
    ASSERT_EQ(c.obs.size(), c.want.size());
    const ObservationWeights w = compute_weights(c.config, c.obs);
    ASSERT_EQ(w.weights.size(), c.obs.size());
    ASSERT_EQ(w.provenance.size(), c.obs.size());
    for (std::size_t i = 0; i < c.obs.size(); ++i) {
      SCOPED_TRACE(i);
      const Want& want = c.want[i];
      const double a = want.sigma_ra * kArcsec, d = want.sigma_dec * kArcsec;
      // An observation without a correlation counts as rho = 0.
      const double rho = c.obs[i].sigma_corr().value_or(0.0);
      WeightMatrix m;
      if (rho == 0.0 || want.corr_dropped) {
        // Written out separately because with rho = +-1 the determinant below would be zero and
        // the general form would divide by it.
        m = {1.0 / (a * a), 0.0, 0.0, 1.0 / (d * d)};
      } else {
        // C^-1 of [[a^2, rho a d], [rho a d, d^2]].
        const double det = (1.0 - rho * rho) * (a * a) * (d * d);
        // For rho = 1 - 1e-13, 1 - rho * rho is about 2e-13 and carries a rounding error near
        // 1e-16. An algebraically equal form such as (1 - rho) * (1 + rho), here or in the code
        // under test, could therefore differ by far more than the tolerance below.
        m = {d * d / det, -rho * a * d / det, -rho * a * d / det, a * a / det};
      }
      // The scales and night factors multiply the whole matrix, off-diagonal entries included, so
      // the correlation it implies is unchanged.
      for (double& x : m) x *= want.factor;
      // Each entry is a few products and one quotient from its exact value,
      // here and in the code alike: 1e-15 relative covers both.
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(w.weights[i][k], m[k], 1e-15 * std::abs(m[k])) << "entry " << k;
      // Symmetry has to be exact, not merely within tolerance.
      EXPECT_EQ(w.weights[i][1], w.weights[i][2]);
      // A negative zero passes too, since it compares equal to 0.0.
      if (m[1] == 0.0) {
        EXPECT_EQ(w.weights[i][1], 0.0);
      }
      // Exact equality, floating-point fields included: the expected factors must be formed by the
      // same operations as the code's.
      EXPECT_EQ(w.provenance[i], want.provenance);
    }
  }
}

TEST(ComputeWeights, WeightTimesCovarianceIsIdentity) {
  // A fixed seed repeats the generator's sequence, but the standard leaves the distributions'
  // algorithms to the library, so the values may differ between platforms. The checks must hold
  // for any draw in range.
  std::mt19937_64 rng(20260415);
  // Uncertainties within a factor 5 and |rho| <= 0.9 keep the condition
  // number of C below 1e3 (checked below).
  std::uniform_real_distribution<double> sigma(0.2, 1.0);
  std::uniform_real_distribution<double> corr(-0.9, 0.9);
  std::vector<FitObservation> obs;
  for (int i = 0; i < 2000; ++i) {
    // The order in which the uncertainties and the correlation are drawn is unspecified, as they
    // sit in different function arguments. That is harmless because the limits hold for every
    // combination.
    obs.push_back(
        optical("X" + std::to_string(i % 7), Epoch::from_mjd_tdb(59000 + i), {{sigma(rng), sigma(rng)}}, corr(rng)));
  }
  const ObservationWeights w = compute_weights(WeightingConfig{}, obs);
  for (std::size_t i = 0; i < obs.size(); ++i) {
    // The reported pair can stand for the uncertainties used because this configuration has no
    // layers and raises nothing.
    const auto [sa, sd] = *obs[i].sigma();
    const double rho = *obs[i].sigma_corr();
    const double a = sa * kArcsec, d = sd * kArcsec;
    const double c[4] = {a * a, rho * a * d, rho * a * d, d * d};  // rad^2
    // Eigenvalues of the symmetric 2x2 give the condition number.
    const double half_trace = 0.5 * (c[0] + c[3]);
    // The eigenvalues are half_trace + root and half_trace - root.
    const double root = std::hypot(0.5 * (c[0] - c[3]), c[1]);
    // The ratio is below trace^2 / det. At worst, with uncertainties 5 to 1 and |rho| = 0.9, that
    // is 26^2 / (25 * 0.19), about 142. Widening either range above needs this limit and the 1e-12
    // below reconsidered.
    ASSERT_LT((half_trace + root) / (half_trace - root), 1e3);
    const WeightMatrix& m = w.weights[i];
    // Row-major product W C. All four entries are checked, so swapped diagonal entries or a wrong
    // off-diagonal sign would show.
    const double prod[4] = {m[0] * c[0] + m[1] * c[2], m[0] * c[1] + m[1] * c[3], m[2] * c[0] + m[3] * c[2],
                            m[2] * c[1] + m[3] * c[3]};
    // The inverse of a 2x2 in doubles is good to a few ulps times the
    // condition number (< 1e3): 1e-12 covers it.
    EXPECT_NEAR(prod[0], 1.0, 1e-12) << i;
    EXPECT_NEAR(prod[1], 0.0, 1e-12) << i;
    EXPECT_NEAR(prod[2], 0.0, 1e-12) << i;
    EXPECT_NEAR(prod[3], 1.0, 1e-12) << i;
  }
}

TEST(ComputeWeights, NonFiniteAndZeroUncertaintiesPassThrough) {
  // No layers here, so the odd values reach the matrix as reported; under Floor with a matching
  // rule the NaN would be replaced by the rule's value.
  const std::vector<FitObservation> obs = {at_tdb("A", 59000, {{0.0, 1.0}}), at_tdb("A", 59001, {{kInf, 1.0}}),
                                           at_tdb("A", 59002, {{kNaN, 1.0}})};
  const ObservationWeights w = compute_weights(WeightingConfig{}, obs);
  // Zero RA: P = D = 0, so |D| < 1e-14 |P| fails and the general branch
  // divides by zero: d^2/0, then 0/0.
  EXPECT_EQ(w.weights[0][0], kInf);
  EXPECT_TRUE(std::isnan(w.weights[0][1]) && std::isnan(w.weights[0][3]));
  // Infinite RA: P = D = inf; d^2/inf = 0 and inf/inf is NaN.
  EXPECT_EQ(w.weights[1][0], 0.0);
  EXPECT_TRUE(std::isnan(w.weights[1][3]));
  // Each entry has the NaN uncertainty in its numerator or in D, so none stays finite.
  for (const double x : w.weights[2]) EXPECT_TRUE(std::isnan(x));
}

TEST(ComputeWeights, RadarObservationIsACallerFault) {
  FitObservation radar;
  radar.kind = RadarDelayPayload{};
  radar.epoch = Epoch::from_mjd_tdb(59000);
  // The radar record comes second: a valid observation before it does not save the call, which
  // throws instead of returning partial results.
  const std::vector<FitObservation> obs = {at_tdb("F51", 59000), radar};
  try {
    (void)compute_weights(vfcc2017_station_rules(), obs);
    FAIL() << "no FatalError";
  } catch (const trelline::FatalError& e) {
    // The message is compared in full, including the kind of radar record it names.
    EXPECT_STREQ(e.what(), "sigma() is optical-only; called on a radar delay observation");
  }
}

TEST(ComputeWeights, AllocatesNothingPerObservation) {
  // The same work on 100 and on 2000 observations makes the same number of
  // allocations: the result lists and a few per-call scratch lists.
  WeightingConfig config = vfcc2017_station_rules();
  // No rule with a scale other than 1 is added: RuleScaling keeps a list of codes, and a non-empty
  // vector needs an allocation of its own in each record.
  config.layers.emplace_back(NightlyDeweighting{0.5});
  const char* stations[] = {"F51", "G96", "703", "Q99", "W84"};
  // Every third observation reports nothing, so both branches of stage 1 run. With five stations
  // in rotation, one station's observations are 0.35 days apart, below the 0.5 gap, so they form
  // nights of up to three and the nightly pass has real groups to handle.
  auto make = [&](int n) {
    std::vector<FitObservation> obs;
    for (int i = 0; i < n; ++i) {
      const bool reported = i % 3 != 0;
      obs.push_back(at_tdb(stations[i % 5], 58000.0 + 0.07 * i,
                           reported ? std::optional<std::pair<double, double>>({0.1, 0.9}) : std::nullopt));
    }
    return obs;
  };
  // Built before any counter exists, so that making the inputs is not counted.
  const std::vector<FitObservation> small = make(100), large = make(2000);
  std::size_t counts[2] = {};
  for (int k = 0; k < 2; ++k) {
    tarsel::testing::AllocationCounter counter;
    const ObservationWeights w = compute_weights(config, k == 0 ? small : large);
    // Read while the weights are still alive, before their destruction at the end of the
    // iteration.
    counts[k] = counter.count();
  }
  // Equality is stricter than it looks: a list grown by push_back without reserving would
  // reallocate more often for 2000 observations than for 100 and fail here.
  EXPECT_EQ(counts[0], counts[1]);
}

// --- refused reported uncertainties ---------------------------------------------------

TEST(ReportedSigmaError, DisplayAndDebugForms) {
  // The two forms write numbers differently: the display gives 0 and -0.0000001 where the debug
  // form gives 0.0 and -1e-7, so both texts are spelled out for each error.
  struct Case {
    ReportedSigmaError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {ReportedSigmaError::non_finite(4, std::nullopt, 1, kNaN),
       "observation row 4: reported rmsDec is non-finite (NaN)",
       "NonFiniteReportedSigma { row: 4, obs_id: None, component: 1, value: NaN }"},
      {ReportedSigmaError::non_finite(0, std::string("K24A00B"), 0, kInf),
       "observation row 0 (K24A00B): reported rmsRA is non-finite (inf)",
       "NonFiniteReportedSigma { row: 0, obs_id: Some(\"K24A00B\"), component: 0, value: inf }"},
      {ReportedSigmaError::non_finite(12, std::nullopt, 0, -kInf),
       "observation row 12: reported rmsRA is non-finite (-inf)",
       "NonFiniteReportedSigma { row: 12, obs_id: None, component: 0, value: -inf }"},
      {ReportedSigmaError::non_positive(2, std::string("obs7"), 0, -0.5),
       "observation row 2 (obs7): reported rmsRA must be > 0, got -0.5 (a negative sigma would silently weight as "
       "|sigma| because sigma enters the weights squared; a zero sigma is an infinite weight)",
       "NonPositiveReportedSigma { row: 2, obs_id: Some(\"obs7\"), component: 0, value: -0.5 }"},
      {ReportedSigmaError::non_positive(7, std::nullopt, 1, 0.0),
       "observation row 7: reported rmsDec must be > 0, got 0 (a negative sigma would silently weight as |sigma| "
       "because sigma enters the weights squared; a zero sigma is an infinite weight)",
       "NonPositiveReportedSigma { row: 7, obs_id: None, component: 1, value: 0.0 }"},
      {ReportedSigmaError::non_positive(3, std::nullopt, 1, -0.0000001),
       "observation row 3: reported rmsDec must be > 0, got -0.0000001 (a negative sigma would silently weight as "
       "|sigma| because sigma enters the weights squared; a zero sigma is an infinite weight)",
       "NonPositiveReportedSigma { row: 3, obs_id: None, component: 1, value: -1e-7 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(ReportedSigmaError, FirstRefusalInInputOrder) {
  FitObservation radar;
  radar.kind = RadarDopplerPayload{};
  // Station and epoch are fixed, as the check is about the reported pair and the identifier only.
  auto obs = [](std::optional<std::pair<double, double>> s, std::string id = {}) {
    return optical("F51", Epoch::from_mjd_tdb(59000), s, std::nullopt, std::move(id));
  };
  // `display` is absent where no refusal is expected. The rows in the texts are positions in the
  // whole list: two passed-over records still make the third one row 2. A zero right ascension
  // uncertainty is reported ahead of a NaN declination, because the component order outranks the
  // kind of fault.
  struct Case {
    const char* name;
    std::vector<FitObservation> list;
    std::optional<std::string> display;
  } cases[] = {
      {"all good", {obs({{0.1, 0.2}}), obs(std::nullopt), radar}, std::nullopt},
      {"unreported and radar rows are passed over but counted",
       {obs(std::nullopt), radar, obs({{0.3, -1.0}}, "b")},
       "observation row 2 (b): reported rmsDec must be > 0, got -1 (a negative sigma would silently weight as |sigma| "
       "because sigma enters the weights squared; a zero sigma is an infinite weight)"},
      {"RA before Dec",
       {obs({{0.0, kNaN}})},
       "observation row 0: reported rmsRA must be > 0, got 0 (a negative sigma would silently weight as |sigma| "
       "because sigma enters the weights squared; a zero sigma is an infinite weight)"},
      {"non-finite before non-positive",
       {obs({{-kInf, 1.0}})},
       "observation row 0: reported rmsRA is non-finite (-inf)"},
      {"the first row wins",
       {obs({{1.0, kNaN}}), obs({{-1.0, 1.0}})},
       "observation row 0: reported rmsDec is non-finite (NaN)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = check_reported_sigmas(c.list);
    // Ends the test on a mismatch, so that below a present error implies a present expected text
    // and the dereference is valid.
    ASSERT_EQ(e.has_value(), c.display.has_value());
    if (e) {
      EXPECT_EQ(e->to_string(), *c.display);
    }
  }
}

}}  // namespace
}  // namespace morvek
