/*
 * Builds and prints a tagged error value. A factory sets the kind and fills only the members that
 * kind uses, and debug_string later picks the same members by kind. The text slots a_, b_ and c_
 * change meaning from kind to kind, so a factory and its case in debug_string must agree on them.
 * A new kind therefore needs a factory, a name in kind_name and a case in debug_string.
 */
#include "trelline/io/orbit_parquet_error.hpp"

#include <utility>

#include "trelline/text/format.hpp"

namespace trelline::io {

namespace {

// The names are quoted here and joined into one finished text, which is why callers pass the
// result through raw() and not field().
std::string names_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& n : names) quoted.push_back(text::quote(n));
  return text::debug_list(quoted);
}

}  // namespace

// Shares parquet_ with the parquet() factory, so only kind_ tells the two apart. Equality compares
// kind_ too, and the same inner error under both kinds is unequal.
OrbitParquetError OrbitParquetError::arrow(parquet::ParquetError e) {
  OrbitParquetError r(Kind::Arrow);
  r.parquet_ = std::move(e);
  return r;
}

OrbitParquetError OrbitParquetError::parquet(parquet::ParquetError e) {
  OrbitParquetError r(Kind::Parquet);
  r.parquet_ = std::move(e);
  return r;
}

OrbitParquetError OrbitParquetError::io(IoError e) {
  OrbitParquetError r(Kind::Io);
  r.io_ = std::move(e);
  return r;
}

// Here a_ holds the field name, not an orbit id, so a caller must look at kind() before reading
// text1() as an id.
OrbitParquetError OrbitParquetError::invalid_enum_value(std::string field, std::string value) {
  OrbitParquetError r(Kind::InvalidEnumValue);
  r.a_ = std::move(field);
  r.b_ = std::move(value);
  return r;
}

// Carries no payload; the kind name alone is the whole diagnostic form.
OrbitParquetError OrbitParquetError::unknown_representation() { return OrbitParquetError(Kind::UnknownRepresentation); }

OrbitParquetError OrbitParquetError::orbits_error(trelline::OrbitsError e) {
  OrbitParquetError r(Kind::OrbitsError);
  r.orbits_ = std::move(e);
  return r;
}

// The entry goes in b_, the slot other kinds use for a value or a column.
OrbitParquetError OrbitParquetError::wide_cross_term_not_writable(std::string orbit_id, std::string entry) {
  OrbitParquetError r(Kind::WideCrossTermNotWritable);
  r.a_ = std::move(orbit_id);
  r.b_ = std::move(entry);
  return r;
}

OrbitParquetError OrbitParquetError::wide_cross_without_state_covariance(std::string orbit_id) {
  OrbitParquetError r(Kind::WideCrossWithoutStateCovariance);
  r.a_ = std::move(orbit_id);
  return r;
}

OrbitParquetError OrbitParquetError::thrust_params_not_writable(std::string orbit_id) {
  OrbitParquetError r(Kind::ThrustParamsNotWritable);
  r.a_ = std::move(orbit_id);
  return r;
}

// Takes a plain number, not an optional, so cov_dim_ is always set for this kind and debug_string
// can dereference it.
OrbitParquetError OrbitParquetError::cov_dim_claims_absent_carrier(std::string orbit_id, std::uint8_t cov_dim) {
  OrbitParquetError r(Kind::CovDimClaimsAbsentCarrier);
  r.a_ = std::move(orbit_id);
  r.cov_dim_ = cov_dim;
  return r;
}

// An empty cov_dim is kept as empty and printed as None, which keeps a missing dimension distinct
// from a stated 0.
OrbitParquetError OrbitParquetError::carrier_without_cov_dim(std::string orbit_id,
                                                             std::optional<std::uint8_t> cov_dim) {
  OrbitParquetError r(Kind::CarrierWithoutCovDim);
  r.a_ = std::move(orbit_id);
  r.cov_dim_ = cov_dim;
  return r;
}

// Both lists keep the caller's order, and that order takes part in equality and in the printed
// form.
OrbitParquetError OrbitParquetError::partial_wide_cross_columns(std::string orbit_id, std::string column,
                                                                std::vector<std::string> present,
                                                                std::vector<std::string> absent) {
  OrbitParquetError r(Kind::PartialWideCrossColumns);
  r.a_ = std::move(orbit_id);
  r.b_ = std::move(column);
  r.present_ = std::move(present);
  r.absent_ = std::move(absent);
  return r;
}

// The row is stored as given, so the caller does the counting from 1. For the other kinds row()
// stays at its default 0.
OrbitParquetError OrbitParquetError::element_out_of_domain(std::uint64_t row, std::string orbit_id,
                                                           std::string column, std::string reason) {
  OrbitParquetError e(Kind::ElementOutOfDomain);
  e.row_ = row;
  e.a_ = std::move(orbit_id);
  e.b_ = std::move(column);
  e.c_ = std::move(reason);
  return e;
}

// The views point at string literals and so outlive the error. The switch has no default, which
// lets a compiler warn about a kind without a name; the last return covers a value outside the
// enumerators.
std::string_view OrbitParquetError::kind_name() const {
  switch (kind_) {
    case Kind::Arrow: return "Arrow";
    case Kind::Parquet: return "Parquet";
    case Kind::Io: return "Io";
    case Kind::InvalidEnumValue: return "InvalidEnumValue";
    case Kind::UnknownRepresentation: return "UnknownRepresentation";
    case Kind::OrbitsError: return "OrbitsError";
    case Kind::WideCrossTermNotWritable: return "WideCrossTermNotWritable";
    case Kind::WideCrossWithoutStateCovariance: return "WideCrossWithoutStateCovariance";
    case Kind::ThrustParamsNotWritable: return "ThrustParamsNotWritable";
    case Kind::CovDimClaimsAbsentCarrier: return "CovDimClaimsAbsentCarrier";
    case Kind::CarrierWithoutCovDim: return "CarrierWithoutCovDim";
    case Kind::PartialWideCrossColumns: return "PartialWideCrossColumns";
    case Kind::ElementOutOfDomain: return "ElementOutOfDomain";
  }
  return "Unknown";
}

std::string OrbitParquetError::debug_string() const {
  const std::string_view name = kind_name();
  switch (kind_) {
    case Kind::Arrow:
    // The wrapped errors are dereferenced without a test. This holds because the constructor is
    // private and the factories for these kinds fill the matching optional.
    case Kind::Parquet: return text::debug_tuple(name, {parquet_->debug_string()});
    case Kind::Io: return text::debug_tuple(name, {io_->debug_string()});
    case Kind::OrbitsError: return text::debug_tuple(name, {orbits_->debug_string()});
    case Kind::UnknownRepresentation: return std::string(name);
    case Kind::InvalidEnumValue: return text::DebugStruct(name).field("field", a_).field("value", b_).finish();
    case Kind::WideCrossTermNotWritable:
      return text::DebugStruct(name).field("orbit_id", a_).field("entry", b_).finish();
    case Kind::WideCrossWithoutStateCovariance:
    case Kind::ThrustParamsNotWritable: return text::DebugStruct(name).field("orbit_id", a_).finish();
    case Kind::CovDimClaimsAbsentCarrier:
      // std::uint8_t is normally a character type, so the cast makes sure a dimension of 9 is
      // passed as the number 9 and not as a character.
      return text::DebugStruct(name).field("orbit_id", a_).field("cov_dim", static_cast<unsigned>(*cov_dim_)).finish();
    case Kind::CarrierWithoutCovDim:
      // The optional is turned into text first and added raw, so 9 appears as Some(9) without
      // quotes. std::to_string promotes the byte to int, so no cast is needed.
      return text::DebugStruct(name)
          .field("orbit_id", a_)
          .raw("cov_dim", cov_dim_ ? text::debug_some(std::to_string(*cov_dim_)) : std::string("None"))
          .finish();
    case Kind::PartialWideCrossColumns:
      return text::DebugStruct(name)
          .field("orbit_id", a_)
          .field("column", b_)
          .raw("present", names_list(present_))
          .raw("absent", names_list(absent_))
          .finish();
    case Kind::ElementOutOfDomain:
      return text::DebugStruct(name)
          .field("row", row_)
          .field("orbit_id", a_)
          .field("column", b_)
          .field("reason", c_)
          .finish();
  }
  return std::string(name);
}

}  // namespace trelline::io
