/*
 * Prints two levels of CSV diagnostics and builds the outer one. CsvError describes a fault at a
 * place in the input, and OrbitTextError either wraps it, wraps an I/O error, or holds the details
 * of a check on orbit data. The factories move their arguments into shared slots whose meaning
 * depends on the kind, and debug_string reads them back by that kind. Changing what a factory
 * stores means changing its case in debug_string as well.
 */
#include "trelline/io/orbit_text_error.hpp"

#include <utility>

#include "trelline/text/format.hpp"

namespace trelline::io {

namespace {

// Quoting happens per name, before the list is joined, so a comma or quote inside a name cannot be
// mistaken for a separator.
std::string names_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& n : names) quoted.push_back(text::quote(n));
  return text::debug_list(quoted);
}

}  // namespace

// Writes pos, field and message in that fixed order, with None for an absent position or field, so
// the shape of the text does not depend on what is known.
std::string CsvError::debug_string() const {
  // The starting value only matters for a kind outside the enumerators, as the four cases below
  // set the name again.
  std::string_view name = "Deserialize";
  switch (kind_) {
    case Kind::Io: name = "Io"; break;
    case Kind::Utf8: name = "Utf8"; break;
    case Kind::UnequalLengths: name = "UnequalLengths"; break;
    case Kind::Deserialize: name = "Deserialize"; break;
  }
  text::DebugStruct d(name);
  if (position_) {
    // The position is built as a complete inner struct and wrapped in Some(...), so it must go in
    // raw; as an ordinary text field it would be quoted and escaped.
    d.raw("pos", text::debug_some(text::DebugStruct("Position")
                                      .field("byte", position_->byte)
                                      .field("line", position_->line)
                                      .field("record", position_->record)
                                      .finish()));
  } else {
    d.raw("pos", "None");
  }
  // An index of 2 is printed as Some(2). Index 0 is printed as Some(0), because the test asks
  // whether the optional is set and not whether the number is nonzero.
  d.raw("field", field_ ? text::debug_some(std::to_string(*field_)) : std::string("None"));
  d.field("message", message_);
  return d.finish();
}

OrbitTextError OrbitTextError::io(IoError e) {
  OrbitTextError r(Kind::Io);
  r.io_ = std::move(e);
  return r;
}

// The inner error keeps its own kind and position, so the diagnostic form nests, as in
// Csv(UnequalLengths { ... }).
OrbitTextError OrbitTextError::csv(CsvError e) {
  OrbitTextError r(Kind::Csv);
  r.csv_ = std::move(e);
  return r;
}

// The frame takes the slot that holds the orbit id in other kinds. Both texts are printed even
// when one is empty.
OrbitTextError OrbitTextError::unsupported_observer_frame(std::string frame, std::string origin) {
  OrbitTextError r(Kind::UnsupportedObserverFrame);
  r.a_ = std::move(frame);
  r.b_ = std::move(origin);
  return r;
}

// Stores the same members as partial_srp, which lets debug_string handle both in one case; only
// the kind name differs in the output.
OrbitTextError OrbitTextError::partial_g_function(std::string orbit_id, std::vector<std::string> present,
                                                  std::vector<std::string> absent) {
  OrbitTextError r(Kind::PartialGFunction);
  r.a_ = std::move(orbit_id);
  r.present_ = std::move(present);
  r.absent_ = std::move(absent);
  return r;
}

OrbitTextError OrbitTextError::g_function_without_marsden_coefficients(std::string orbit_id) {
  OrbitTextError r(Kind::GFunctionWithoutMarsdenCoefficients);
  r.a_ = std::move(orbit_id);
  return r;
}

OrbitTextError OrbitTextError::dt_variance_without_dt(std::string orbit_id) {
  OrbitTextError r(Kind::DTVarianceWithoutDT);
  r.a_ = std::move(orbit_id);
  return r;
}

OrbitTextError OrbitTextError::partial_srp(std::string orbit_id, std::vector<std::string> present,
                                           std::vector<std::string> absent) {
  OrbitTextError r(Kind::PartialSRP);
  r.a_ = std::move(orbit_id);
  r.present_ = std::move(present);
  r.absent_ = std::move(absent);
  return r;
}

// One of the two kinds that use c_; the other is ElementOutOfDomain. For the rest reason() returns
// an empty text.
OrbitTextError OrbitTextError::invalid_photometric_row(std::string orbit_id, std::string phot_system,
                                                       std::string reason) {
  OrbitTextError r(Kind::InvalidPhotometricRow);
  r.a_ = std::move(orbit_id);
  r.b_ = std::move(phot_system);
  r.c_ = std::move(reason);
  return r;
}

OrbitTextError OrbitTextError::unknown_phase_function(std::string orbit_id, std::string phot_system) {
  OrbitTextError r(Kind::UnknownPhaseFunction);
  r.a_ = std::move(orbit_id);
  r.b_ = std::move(phot_system);
  return r;
}

OrbitTextError OrbitTextError::wide_cross_not_writable(std::string orbit_id) {
  OrbitTextError r(Kind::WideCrossNotWritable);
  r.a_ = std::move(orbit_id);
  return r;
}

// The format goes in b_, as it does for wide_cross_not_readable, and the two kinds share a
// printing case. wide_cross_not_writable carries no format and is printed with the id-only kinds.
OrbitTextError OrbitTextError::thrust_params_not_writable(std::string orbit_id, std::string format) {
  OrbitTextError r(Kind::ThrustParamsNotWritable);
  r.a_ = std::move(orbit_id);
  r.b_ = std::move(format);
  return r;
}

OrbitTextError OrbitTextError::wide_cross_not_readable(std::string orbit_id, std::string format) {
  OrbitTextError r(Kind::WideCrossNotReadable);
  r.a_ = std::move(orbit_id);
  r.b_ = std::move(format);
  return r;
}

// value_ is not optional and defaults to 0, so value() has a meaning only once kind() is known to
// be UnknownCovDim.
OrbitTextError OrbitTextError::unknown_cov_dim(std::string orbit_id, std::uint8_t value) {
  OrbitTextError r(Kind::UnknownCovDim);
  r.a_ = std::move(orbit_id);
  r.value_ = value;
  return r;
}

// Uses all three text slots plus the row. The row is taken as given, without a check that it
// starts at 1.
OrbitTextError OrbitTextError::element_out_of_domain(std::uint64_t row, std::string orbit_id, std::string column,
                                                     std::string reason) {
  OrbitTextError r(Kind::ElementOutOfDomain);
  r.row_ = row;
  r.a_ = std::move(orbit_id);
  r.b_ = std::move(column);
  r.c_ = std::move(reason);
  return r;
}

// These spellings are part of the diagnostic text, including the capitals in DTVarianceWithoutDT
// and PartialSRP, so renaming one changes what callers show.
std::string_view OrbitTextError::kind_name() const {
  switch (kind_) {
    case Kind::Io: return "Io";
    case Kind::Csv: return "Csv";
    case Kind::UnsupportedObserverFrame: return "UnsupportedObserverFrame";
    case Kind::PartialGFunction: return "PartialGFunction";
    case Kind::GFunctionWithoutMarsdenCoefficients: return "GFunctionWithoutMarsdenCoefficients";
    case Kind::DTVarianceWithoutDT: return "DTVarianceWithoutDT";
    case Kind::PartialSRP: return "PartialSRP";
    case Kind::InvalidPhotometricRow: return "InvalidPhotometricRow";
    case Kind::UnknownPhaseFunction: return "UnknownPhaseFunction";
    case Kind::WideCrossNotWritable: return "WideCrossNotWritable";
    case Kind::ThrustParamsNotWritable: return "ThrustParamsNotWritable";
    case Kind::WideCrossNotReadable: return "WideCrossNotReadable";
    case Kind::UnknownCovDim: return "UnknownCovDim";
    case Kind::ElementOutOfDomain: return "ElementOutOfDomain";
  }
  return "Unknown";
}

// Which members are read depends on kind_ alone; a member that a kind does not use is left out
// rather than printed empty.
std::string OrbitTextError::debug_string() const {
  const std::string_view name = kind_name();
  switch (kind_) {
    // Dereferencing io_ here and csv_ below relies on io() and csv() having set them; the private
    // constructor leaves both empty.
    case Kind::Io: return text::debug_tuple(name, {io_->debug_string()});
    case Kind::Csv: return text::debug_tuple(name, {csv_->debug_string()});
    case Kind::UnsupportedObserverFrame:
      return text::DebugStruct(name).field("frame", a_).field("origin", b_).finish();
    case Kind::PartialGFunction:
    case Kind::PartialSRP:
      return text::DebugStruct(name)
          .field("orbit_id", a_)
          .raw("present", names_list(present_))
          .raw("absent", names_list(absent_))
          .finish();
    case Kind::GFunctionWithoutMarsdenCoefficients:
    case Kind::DTVarianceWithoutDT:
    case Kind::WideCrossNotWritable: return text::DebugStruct(name).field("orbit_id", a_).finish();
    case Kind::InvalidPhotometricRow:
      return text::DebugStruct(name).field("orbit_id", a_).field("phot_system", b_).field("reason", c_).finish();
    case Kind::UnknownPhaseFunction:
      return text::DebugStruct(name).field("orbit_id", a_).field("phot_system", b_).finish();
    case Kind::ThrustParamsNotWritable:
    case Kind::WideCrossNotReadable:
      return text::DebugStruct(name).field("orbit_id", a_).field("format", b_).finish();
    case Kind::UnknownCovDim:
      // Widened so that the byte is formatted as a number; a value of 65 must not come out as the
      // letter A.
      return text::DebugStruct(name).field("orbit_id", a_).field("value", static_cast<unsigned>(value_)).finish();
    case Kind::ElementOutOfDomain:
      return text::DebugStruct(name)
          .field("row", row_)
          .field("orbit_id", a_)
          .field("column", b_)
          .field("reason", c_)
          .finish();
  }
  // Not reached for the listed kinds, since each case returns. For a value outside the enumerators
  // kind_name gives "Unknown", and that becomes the whole text.
  return std::string(name);
}

}  // namespace trelline::io
