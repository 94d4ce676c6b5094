/*
 * Turns an UncertaintyMethod into the text that messages show, and copies whole configurations.
 * Printing goes through std::visit, which picks the MethodPrinter overload for the alternative
 * held. Methods without settings give a fixed name, while the others pass their fields to
 * text::DebugStruct in the order the header declares them.
 */
#include "trelline/propagation/config.hpp"

#include "trelline/text/format.hpp"

namespace trelline {

namespace {

// There is no catch-all overload, so an alternative added to the variant does not compile until it
// gets its own here.
struct MethodPrinter {
  std::string operator()(const UncertaintyMethod::FirstOrder&) const { return "FirstOrder"; }
  std::string operator()(const UncertaintyMethod::SecondOrder&) const { return "SecondOrder"; }
  std::string operator()(const UncertaintyMethod::ThirdOrder&) const { return "ThirdOrder"; }
  std::string operator()(const UncertaintyMethod::GaussianMixture& m) const {
    return text::DebugStruct("GaussianMixture")
        .field("threshold", m.threshold)
        .field("max_depth", m.max_depth)
        .field("components_per_split", m.components_per_split)
        .finish();
  }
  std::string operator()(const UncertaintyMethod::SigmaPoint& m) const {
    return text::DebugStruct("SigmaPoint")
        .field("n_sigma", m.n_sigma)
        .field("samples_per_plane", m.samples_per_plane)
        .finish();
  }
  // An absent seed prints None and a zero seed Some(0), so the two stay distinguishable; the
  // optional is read only when set.
  std::string operator()(const UncertaintyMethod::MonteCarlo& m) const {
    return text::DebugStruct("MonteCarlo")
        .field("n_samples", m.n_samples)
        .raw("seed", m.seed ? "Some(" + std::to_string(*m.seed) + ")" : std::string("None"))
        .finish();
  }
  std::string operator()(const UncertaintyMethod::Auto& m) const {
    return text::DebugStruct("Auto")
        .field("threshold_first", m.threshold_first)
        .field("threshold_mixture", m.threshold_mixture)
        .field("threshold_ip_skip", m.threshold_ip_skip)
        .field("gmm_max_depth", m.gmm_max_depth)
        .field("gmm_components_per_split", m.gmm_components_per_split)
        .field("sigma_point_n_sigma", m.sigma_point_n_sigma)
        .field("sigma_point_samples_per_plane", m.sigma_point_samples_per_plane)
        .finish();
  }
};

}  // namespace

std::string UncertaintyMethod::to_string() const { return std::visit(MethodPrinter{}, value); }

// New value members are carried along without a change here, but a pointer or shared handle would
// leave both configurations using one object.
PropagationConfig PropagationConfig::clone() const {
  // Every member is a value type (vectors and optionals of values), so a
  // copy shares no storage with its source.
  return *this;
}

}  // namespace trelline
