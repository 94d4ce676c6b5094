#include "morvek/iod/outcome.hpp"

#include "trelline/text/format.hpp"

namespace morvek {

namespace {

using trelline::text::DebugStruct;
using trelline::text::general_number;

// "[a, b, c]" with each item rendered by `item`.
template <class Range, class Item>
std::string list(const Range& items, Item item) {
  std::string out = "[";
  bool first = true;
  for (const auto& v : items) {
    if (!first) out += ", ";
    out += item(v);
    first = false;
  }
  out += ']';
  return out;
}

std::string index_text(std::size_t i) { return std::to_string(i); }

std::string index_list(const IndexList& l) { return list(l, index_text); }

template <class T, class Render>
std::string optional_form(const std::optional<T>& v, Render render) {
  return v ? "Some(" + render(*v) + ")" : std::string("None");
}

}  // namespace

std::string debug_string(const CoorbitalDiagnostics& d) {
  return DebugStruct("CoorbitalDiagnostics")
      .field("apparition_count", static_cast<std::uint64_t>(d.apparition_count))
      .field("offset_spread_deg", d.offset_spread_deg)
      .field("mean_offset_deg", d.mean_offset_deg)
      .field("longitude_coverage_deg", d.longitude_coverage_deg)
      .field("median_rate_deg_per_day", d.median_rate_deg_per_day)
      .finish();
}

std::string debug_string(const IodOutcome& o) {
  const auto matrix = [](const trelline::Matrix6& m) {
    return list(m, [](const auto& row) { return list(row, general_number); });
  };
  const auto triplet = [](const std::array<std::size_t, 3>& t) { return list(t, index_text); };
  const auto coorbital = [](const CoorbitalDiagnostics& d) { return debug_string(d); };
  const auto groups = [](const std::vector<IndexList>& g) { return list(g, index_list); };
  return DebugStruct("IodOutcome")
      .raw("covariance", optional_form(o.covariance, matrix))
      .raw("triplet", optional_form(o.triplet, triplet))
      .raw("coorbital", optional_form(o.coorbital, coorbital))
      .raw("apparitions", optional_form(o.apparitions, groups))
      .raw("window", optional_form(o.window, index_list))
      .raw("state", trelline::debug_string(o.state))
      .raw("candidate", trelline::debug_string(o.candidate))
      .field("iterations", static_cast<std::uint64_t>(o.iterations))
      .field("converged", o.converged)
      .raw("refinement", refinement_status_name(o.refinement))
      .raw("method", iod_method_name(o.method))
      .finish();
}

}  // namespace morvek
