/*
 * Pins the exact message text of the uncertainty methods and the independence of a cloned
 * configuration. Printing is compared as whole strings, so a changed field name, field order or
 * number format fails. Cloning is tested by filling a source, editing the copy and then reading
 * the source again.
 */
#include "trelline/propagation/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using M = UncertaintyMethod;

TEST(UncertaintyMethod, PrintedForms) {
  struct Case {
    M method;
    const char* text;
  };
  // The later rows probe number limits: 18446744073709551615 is the largest 64-bit unsigned value,
  // which a detour through a signed integer or a double would alter, and 0.0001 must keep its
  // decimal form.
  const std::vector<Case> cases = {
      {M{M::FirstOrder{}}, "FirstOrder"},
      {M{M::SecondOrder{}}, "SecondOrder"},
      {M{M::ThirdOrder{}}, "ThirdOrder"},
      {M{M::GaussianMixture{1.0, 3, 3}}, "GaussianMixture { threshold: 1.0, max_depth: 3, components_per_split: 3 }"},
      {M{M::SigmaPoint{1.0, 8}}, "SigmaPoint { n_sigma: 1.0, samples_per_plane: 8 }"},
      {M{M::MonteCarlo{1000, std::nullopt}}, "MonteCarlo { n_samples: 1000, seed: None }"},
      {M{M::MonteCarlo{50, 42}}, "MonteCarlo { n_samples: 50, seed: Some(42) }"},
      // The defaults of the Python surface: 0.1, 10.0 and 1e-12 show the
      // decimal and the exponent forms.
      {M{M::Auto{}},
       "Auto { threshold_first: 0.1, threshold_mixture: 10.0, threshold_ip_skip: 1e-12, gmm_max_depth: 3, "
       "gmm_components_per_split: 3, sigma_point_n_sigma: 1.0, sigma_point_samples_per_plane: 8 }"},
      {M{M::GaussianMixture{2.5e16, 0, 18446744073709551615ull}},
       "GaussianMixture { threshold: 2.5e16, max_depth: 0, components_per_split: 18446744073709551615 }"},
      {M{M::SigmaPoint{0.0001, 1}}, "SigmaPoint { n_sigma: 0.0001, samples_per_plane: 1 }"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.method.to_string(), c.text);
  // A default-constructed variant holds its first alternative, so reordering the variant's list
  // could change this default.
  EXPECT_EQ(M{}.to_string(), "FirstOrder");  // the default method
}

TEST(PropagationConfig, CloneIsIndependent) {
  PropagationConfig c;
  c.uncertainty_method = M{M::Auto{}};
  c.bodies = {Origin::earth(), Origin::moon()};
  c.excluded_perturbers = {*Origin::from_naif_id(5)};
  c.events.body_filter_naif = std::vector<Origin>{Origin::earth()};
  c.sample_retention = SampleRetention{5, 2};
  c.diagnostics.lyapunov_threshold = 0.5;
  StopCondition stop;
  stop.kind = StopEventKind::CloseApproachEnd;
  stop.body = Origin::earth();
  c.stop_condition = stop;

  // Equality has to be checked before the edits below make the two differ.
  PropagationConfig copy = c.clone();
  EXPECT_EQ(copy.uncertainty_method, c.uncertainty_method);
  EXPECT_EQ(copy.stop_condition, c.stop_condition);
  // Replaces, grows and empties members of the copy, including the list inside an optional. With
  // shared storage the source's sizes would read 3, 0 and 2 instead of 2, 1 and 1.
  copy.uncertainty_method = M{M::FirstOrder{}};
  copy.bodies.push_back(Origin::sun());
  copy.excluded_perturbers.clear();
  copy.events.body_filter_naif->push_back(Origin::moon());
  EXPECT_EQ(c.bodies.size(), 2u);
  EXPECT_EQ(c.excluded_perturbers.size(), 1u);
  EXPECT_EQ(c.events.body_filter_naif->size(), 1u);
  EXPECT_TRUE(c.uncertainty_method.is<M::Auto>());

  // An absent list stays absent.
  PropagationConfig bare;
  // Absent means every body is reported, so a clone that produced an empty list instead would
  // change the request's meaning.
  EXPECT_FALSE(bare.clone().events.body_filter_naif);
}

}}  // namespace
}  // namespace trelline
