/*
 * Converts a batch of orbits to a fixed table of 101 Parquet columns and back. Writing first
 * refuses batches the layout cannot express, then one row filler serves two table types: owned
 * columns handed to a caller, or views into a single buffer that go straight to a file. Reading
 * finds the representation from the column names, fills coordinates and covariance one row group
 * at a time, builds the batch, and then attaches photometry, radiation pressure, wide cross terms
 * and non-gravitational parameters in separate passes. Those passes match cells to orbits by a
 * running row number, so they need the row groups in file order. Bad values come back as error
 * results, while a missing or mistyped column that the layout requires is thrown as a fault.
 */
#include "trelline/io/orbits_parquet.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <utility>

#include "trelline/io/orbits_csv.hpp"
#include "trelline/large_buffer.hpp"
#include "trelline/io/wide_cross_columns.hpp"
#include "trelline/io/wire_names.hpp"
#include "trelline/regular_file.hpp"
#include "trelline/text/format.hpp"

namespace trelline::io {

namespace {

using parquet::ColumnType;
using parquet::WriteColumn;
using parquet::WriteType;
using trelline::sized;

constexpr const auto& kElementNames = kElementWireNames;
constexpr const auto& kCovNames = kCovarianceWireNames;

// The order matches the array fill_row writes from kNg on and the GShape that read_nongrav_columns
// builds, so the three must change together.
constexpr std::array<std::string_view, 5> kGNames = {"ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"};
// Lower triangle of the symmetric 3x3, row by row; fill_row and read_photometry_columns both rely
// on this order.
constexpr std::array<std::string_view, 6> kPhotCovNames = {"phot_cov_00", "phot_cov_10", "phot_cov_11",
                                                           "phot_cov_20", "phot_cov_21", "phot_cov_22"};

// Column positions of the written file.
constexpr std::size_t kOrbitId = 0, kObjectId = 1, kT = 2, kTimeScale = 3, kElements = 4, kFrame = 10, kOrigin = 11;
// Blocks are addressed by their first column: kCov covers the 45 cells of a 9x9 lower triangle, so
// 13 + 45 = 58 is where kCovRep stands. These positions must agree with the order of the fields in
// orbits_parquet_schema, since cells are written by position and named from the schema.
constexpr std::size_t kCovDim = 12, kCov = 13, kCovRep = 58, kA1 = 59, kDt = 62, kDtVariance = 63, kNg = 64;
constexpr std::size_t kPhotSystem = 69, kHMag = 70, kSlope1 = 71, kSlope2 = 72, kPhotCov = 73;
// The 19 wide cross columns close the table: 82 + 19 = 101.
constexpr std::size_t kSrpAmrat = 79, kSrpCr = 80, kSrpAmratVariance = 81, kWide = 82, kColumns = 101;

// Position of cell (i, j) in a lower triangle stored row by row; it needs j <= i. For example (2,
// 1) gives 2*3/2 + 1 = 4. A 6x6 takes positions 0 to 20, and rows 6 to 8 of a 9x9 continue from 21
// to 44, so the smaller matrix is a prefix of the larger.
constexpr std::size_t cov_index(std::size_t i, std::size_t j) { return i * (i + 1) / 2 + j; }

// The readers pass a row counted from zero within its row group, not within the whole file.
std::string null_message(std::size_t row) { return text::format("row {}: null where the row needs a value", row); }

}  // namespace

// Position in the returned list is the column number behind the k constants, so a field added in
// the middle moves the constants after it. Only the six element names depend on r, whose numeric
// value must index kElementNames. Fields marked not nullable are the ones fill_row writes on every
// row without a condition.
std::vector<OrbitParquetField> orbits_parquet_schema(Representation r) {
  std::vector<OrbitParquetField> s;
  s.reserve(kColumns);
  auto put = [&](std::string_view name, WriteType t, bool nullable) { s.push_back({std::string(name), t, nullable}); };
  put("orbit_id", WriteType::Utf8, false);
  put("object_id", WriteType::Utf8, true);
  put("t", WriteType::Float64, false);
  put("time_scale", WriteType::Utf8, false);
  for (std::string_view e : kElementNames[static_cast<std::size_t>(r)]) put(e, WriteType::Float64, false);
  put("frame", WriteType::Utf8, false);
  put("origin", WriteType::Utf8, false);
  put("cov_dim", WriteType::UInt8, true);
  for (std::string_view c : kCovNames) put(c, WriteType::Float64, true);
  put("covariance_representation", WriteType::Utf8, true);
  for (std::string_view c : {"a1", "a2", "a3", "non_grav_dt", "non_grav_dt_variance"}) put(c, WriteType::Float64, true);
  for (std::string_view c : kGNames) put(c, WriteType::Float64, true);
  put("phot_system", WriteType::Utf8, true);
  for (std::string_view c : {"h_mag", "slope1", "slope2"}) put(c, WriteType::Float64, true);
  for (std::string_view c : kPhotCovNames) put(c, WriteType::Float64, true);
  for (std::string_view c : {"srp_amrat", "srp_cr", "srp_amrat_variance"}) put(c, WriteType::Float64, true);
  for (const auto& w : WIDE_CROSS_COLUMNS) put(w.name, WriteType::Float64, true);
  return s;
}

// --- writing --------------------------------------------------------------------

namespace {

// The column of a carrier's state term, or -1 for a parameter the file
// cannot hold.
int state_term_column(ParamColumn p) {
  // The index returned is that of the first of six adjacent columns for the parameter, counted
  // from kWide; fill_row adds 0 to 5 to it for the state elements.
  for (std::size_t k = 0; k < WIDE_CROSS_COLUMNS.size(); ++k) {
    const auto& w = WIDE_CROSS_COLUMNS[k];
    if (w.state && w.a == p) return static_cast<int>(k);
  }
  return -1;
}

// Matches a and b in the order given, so a pair passed the other way round is found only if the
// table lists it that way. Returns -1 when there is no such column.
int pair_term_column(ParamColumn a, ParamColumn b) {
  for (std::size_t k = 0; k < WIDE_CROSS_COLUMNS.size(); ++k) {
    const auto& w = WIDE_CROSS_COLUMNS[k];
    if (!w.state && w.a == a && w.b == b) return static_cast<int>(k);
  }
  return -1;
}

// An absent carrier and a present but empty one count alike, so neither raises cov_dim by 10.
bool holds_terms(const std::optional<WideCrossCovariance>& w) { return w && !w->empty(); }

// Has to run before fill_row, which casts the column lookups to unsigned without testing for -1.
// The checks are three full passes, so a thrust parameter on the last orbit is reported ahead of a
// cross term on the first.
std::optional<OrbitParquetError> refusal(const Orbits& orbits) {
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    if (orbits.thrust_params(i)) return OrbitParquetError::thrust_params_not_writable(orbits.orbit_id(i));
  }
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    const auto& w = orbits.wide_cross(i);
    if (!w) continue;
    for (const auto& s : w->state_param_cross()) {
      if (state_term_column(s.column) < 0) {
        return OrbitParquetError::wide_cross_term_not_writable(orbits.orbit_id(i), "state↔" + display(s.column));
      }
    }
    for (const auto& p : w->param_pair_cross()) {
      if (pair_term_column(p.a, p.b) < 0) {
        return OrbitParquetError::wide_cross_term_not_writable(orbits.orbit_id(i),
                                                               display(p.a) + "↔" + display(p.b));
      }
    }
  }
  // The presence of cross terms is announced through cov_dim, which fill_row writes only along
  // with a state covariance. Without this check the terms would land in a row with a null cov_dim,
  // which read_covariance_columns refuses.
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    if (holds_terms(orbits.wide_cross(i)) && !orbits.coordinates(i).covariance) {
      return OrbitParquetError::wide_cross_without_state_covariance(orbits.orbit_id(i));
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Fills row i of a table of the file's columns, whose optional cells start
// null. Table gives: real(c, i, v) (a value, present), text(c, i, s),
// origin(c, i, o) and code(c, i, u8).
template <class Table>
void fill_row(const Orbits& orbits, std::size_t i, std::string_view rep_name, Table& t) {
  // A missing value needs no action, because optional cells already start out null.
  auto set_opt = [&](std::size_t c, const std::optional<double>& v) {
    if (v) t.real(c, i, *v);
  };
  const Coordinates& c = orbits.coordinates(i);
  t.text(kOrbitId, i, orbits.orbit_id(i));
  if (const auto& o = orbits.object_id(i)) t.text(kObjectId, i, *o);
  t.real(kT, i, c.t.mjd);
  t.text(kTimeScale, i, c.t.scale == TimeScale::UTC ? "UTC" : "TDB");
  for (std::size_t e = 0; e < 6; ++e) t.real(kElements + e, i, c.elements[e]);
  t.text(kFrame, i, frame_wire_name(c.frame));
  t.origin(kOrigin, i, c.origin);
  const auto& ng = orbits.non_grav_params(i);
  // A row without a state covariance leaves cov_dim, the 45 cells and covariance_representation
  // null, and the reader takes a null cov_dim to mean no covariance.
  if (c.covariance) {
    const Matrix6& m = *c.covariance;
    for (std::size_t a = 0; a < 6; ++a) {
      // Only the lower triangle is stored; covariance_cells mirrors each value when reading.
      for (std::size_t b = 0; b <= a; ++b) t.real(kCov + cov_index(a, b), i, m[a][b]);
    }
    std::uint8_t dim = 6;
    // The extension of the state covariance is preferred; a Marsden
    // covariance alone extends it with zero cross terms.
    if (c.extended_covariance) {
      dim = 9;
      for (std::size_t a = 6; a < 9; ++a) {
        // The cross block is indexed state first, parameter second, while the file's cell has the
        // parameter as its row. Cell (7, 2), at position 7*8/2 + 2 = 30, therefore comes from
        // cross[2][1].
        for (std::size_t b = 0; b < 6; ++b) t.real(kCov + cov_index(a, b), i, c.extended_covariance->cross[b][a - 6]);
        for (std::size_t b = 6; b <= a; ++b) {
          t.real(kCov + cov_index(a, b), i, c.extended_covariance->params[a - 6][b - 6]);
        }
      }
    } else if (ng && ng->covariance) {
      dim = 9;
      for (std::size_t a = 6; a < 9; ++a) {
        // The zeros are written out rather than left null because a cov_dim of 9 makes the reader
        // demand all 45 cells. After a round trip this row has an extended covariance whose cross
        // block is zero.
        for (std::size_t b = 0; b < 6; ++b) t.real(kCov + cov_index(a, b), i, 0.0);
        for (std::size_t b = 6; b <= a; ++b) t.real(kCov + cov_index(a, b), i, (*ng->covariance)[a - 6][b - 6]);
      }
    }
    // Tells the reader to expect wide cross terms: 6 becomes 16 and 9 becomes 19, and the matrix
    // size can still be recovered from the code.
    if (holds_terms(orbits.wide_cross(i))) dim += 10;
    t.code(kCovDim, i, dim);
    t.text(kCovRep, i, rep_name);
  }
  if (ng) {
    t.real(kA1, i, ng->a1);
    t.real(kA1 + 1, i, ng->a2);
    t.real(kA1 + 2, i, ng->a3);
    set_opt(kDt, ng->dt);
    set_opt(kDtVariance, ng->dt_variance);
    // The plain inverse-square law is what a reader assumes without
    // constants; any other law, a NaN constant included, is written whole.
    const bool plain = ng->alpha == 1.0 && ng->r0 == 1.0 && ng->m == 2.0 && ng->n == 0.0 && ng->k == 0.0;
    // With the five cells left null the reader puts back 1, 1, 2, 0, 0, so this test and the
    // default in read_orbits_parquet must name the same constants. If only some of the five were
    // written, read_nongrav_columns would refuse the row.
    if (!plain) {
      const double g[5] = {ng->alpha, ng->r0, ng->m, ng->n, ng->k};
      for (std::size_t k = 0; k < 5; ++k) t.real(kNg + k, i, g[k]);
    }
  }
  if (const auto& p = orbits.photometry(i)) {
    const char* system = p->model == PhotometricParams::Model::HG      ? "hg"
                         : p->model == PhotometricParams::Model::HG1G2 ? "hg1g2"
                                                                        : "hg12";
    t.text(kPhotSystem, i, system);
    t.real(kHMag, i, p->h);
    t.real(kSlope1, i, p->g1);
    // slope2 goes with HG1G2 alone: the reader refuses it on the other two models and requires it
    // here, hence a 0.0 rather than a null when g2 is unset.
    if (p->model == PhotometricParams::Model::HG1G2) t.real(kSlope2, i, p->g2.value_or(0.0));
    if (p->covariance) {
      const Matrix3& m = *p->covariance;
      const double v[6] = {m[0][0], m[1][0], m[1][1], m[2][0], m[2][1], m[2][2]};
      for (std::size_t k = 0; k < 6; ++k) t.real(kPhotCov + k, i, v[k]);
    }
  }
  if (const auto& s = orbits.srp_params(i)) {
    // Both values are written together, since read_srp_columns refuses a row that has one without
    // the other.
    t.real(kSrpAmrat, i, s->area_to_mass);
    t.real(kSrpCr, i, s->reflectivity);
    set_opt(kSrpAmratVariance, s->amrat_variance);
  }
  if (const auto& w = orbits.wide_cross(i)) {
    for (const auto& s : w->state_param_cross()) {
      // The cast relies on refusal() having turned away any batch with a parameter that has no
      // column; a -1 here would become a huge index.
      const auto first = static_cast<std::size_t>(state_term_column(s.column));
      for (std::size_t k = 0; k < 6; ++k) t.real(kWide + first + k, i, s.cov[k]);
    }
    for (const auto& p : w->param_pair_cross()) {
      t.real(kWide + static_cast<std::size_t>(pair_term_column(p.a, p.b)), i, p.cov);
    }
  }
}

// The table as owned columns.
struct OwnedTable {
  // Refers to the caller's vector, which must outlive this object and already have its cells sized
  // to the row count, as the setters assign by index.
  std::vector<WriteColumn>& cols;
  void real(std::size_t c, std::size_t i, double v) {
    cols[c].f64[i] = v;
    // Required columns have no validity cells at all in orbits_parquet_columns, so marking one
    // would write outside an empty vector.
    if (cols[c].nullable) cols[c].valid[i] = 1;
  }
  void text(std::size_t c, std::size_t i, std::string_view s) {
    cols[c].text[i] = s;
    if (cols[c].nullable) cols[c].valid[i] = 1;
  }
  void origin(std::size_t c, std::size_t i, const Origin& o) { text(c, i, origin_wire_name(o)); }
  void code(std::size_t c, std::size_t i, std::uint8_t v) {
    cols[c].u8[i] = v;
    if (cols[c].nullable) cols[c].valid[i] = 1;
  }
};

// The table laid out in one buffer, advised as a large one: a batch of a few
// hundred thousand orbits costs a page fault per 2 MiB rather than one per
// 4 KiB of each of its hundred columns. Only the optional columns are
// cleared beforehand, each in one pass over its own cells (clearing them row
// by row stored into every column at every row); the rest are written cell
// by cell. Text cells view the batch's own strings and a few names held here.
class ViewTable {
 public:
  // Works in two passes over the columns. The first adds up sizes and records offsets, and the
  // second, once the block exists, turns the offsets into typed pointers and column views.
  ViewTable(Representation rep, std::size_t n) : schema_(orbits_parquet_schema(rep)) {
    std::array<std::size_t, kColumns> values{}, valid{};
    std::size_t total = 0;
    auto take = [&](std::size_t bytes) {
      const std::size_t at = total;
      // Rounds each piece up to a multiple of 8 so that doubles and string views placed after a
      // byte column stay aligned. With n = 13 a byte column takes (13 + 7) & ~7 = 16 bytes.
      total += (bytes + 7) & ~std::size_t{7};
      return at;
    };
    for (std::size_t c = 0; c < kColumns; ++c) {
      switch (schema_[c].type) {
        case WriteType::Utf8: values[c] = take(n * sizeof(std::string_view)); break;
        case WriteType::Float64: values[c] = take(n * sizeof(double)); break;
        default: values[c] = take(n); break;
      }
      if (schema_[c].nullable) valid[c] = take(n);
    }
    // The bytes are left uninitialized, so a required column holds defined values only after
    // fill_row has run for every row. The minimum of 1 gives an empty batch a real block to form
    // pointers from.
    storage_.reset(new std::uint8_t[std::max<std::size_t>(total, 1)]);
    advise_large_buffer(storage_.get(), total);
    std::uint8_t* const base = storage_.get();
    views_.resize(kColumns);
    for (std::size_t c = 0; c < kColumns; ++c) {
      parquet::ColumnView& v = views_[c];
      v.name = schema_[c].name;
      v.type = schema_[c].type;
      v.nullable = schema_[c].nullable;
      switch (v.type) {
        case WriteType::Utf8:
          text_[c] = reinterpret_cast<std::string_view*>(base + values[c]);
          v.text = {text_[c], n};
          break;
        case WriteType::Float64:
          f64_[c] = reinterpret_cast<double*>(base + values[c]);
          v.f64 = {f64_[c], n};
          break;
        default:
          u8_[c] = base + values[c];
          v.u8 = {u8_[c], n};
          break;
      }
      if (v.nullable) {
        valid_[c] = base + valid[c];
        v.valid = {valid_[c], n};
        // Null, with a zero value under it.
        std::memset(valid_[c], 0, n);
        // Exactly one of the three typed pointers was set for this column just above, so a
        // non-null pointer tells the cell type.
        if (f64_[c] != nullptr) {
          std::fill_n(f64_[c], n, 0.0);
        } else if (text_[c] != nullptr) {
          // Text cells are constructed as empty views rather than zeroed as raw bytes, because
          // they are objects that get read even where the row stays null.
          std::uninitialized_fill_n(text_[c], n, std::string_view());
        } else {
          std::memset(u8_[c], 0, n);
        }
      }
    }
  }

  // The views point into this table's buffer, and their text cells into the orbits and the name
  // list, so the table and the batch must both outlive any use of them.
  std::span<const parquet::ColumnView> columns() const { return views_; }

  void real(std::size_t c, std::size_t i, double v) {
    // The caller must pass a column of type Float64; for another type the pointer is null.
    f64_[c][i] = v;
    if (valid_[c] != nullptr) valid_[c][i] = 1;
  }
  // Constructs the cell in place instead of assigning to it, because cells of required text
  // columns have not been constructed before. Only the view is stored, so the characters of s must
  // live as long as the table.
  void text(std::size_t c, std::size_t i, std::string_view s) {
    ::new (text_[c] + i) std::string_view(s);
    if (valid_[c] != nullptr) valid_[c][i] = 1;
  }
  // Batches hold few distinct origins: each name is made once.
  void origin(std::size_t c, std::size_t i, const Origin& o) {
    // The empty test matters on the first call: last_origin_ is still default-made and might equal
    // o while last_name_ is an empty view. Later, a run of rows with the same origin skips the
    // search, and a change of origin scans the short list before making a new name.
    if (origins_.empty() || !(last_origin_ == o)) {
      last_origin_ = o;
      auto found = std::find_if(origins_.begin(), origins_.end(), [&](const auto& e) { return e.first == o; });
      if (found == origins_.end()) {
        origins_.emplace_back(o, origin_wire_name(o));
        found = std::prev(origins_.end());
      }
      last_name_ = found->second;
    }
    text(c, i, last_name_);
  }
  void code(std::size_t c, std::size_t i, std::uint8_t v) {
    u8_[c][i] = v;
    if (valid_[c] != nullptr) valid_[c][i] = 1;
  }

 private:
  std::vector<OrbitParquetField> schema_;
  // Owns the memory behind the four pointer arrays and the spans in views_.
  std::unique_ptr<std::uint8_t[]> storage_;
  std::vector<parquet::ColumnView> views_;
  // An entry is null when the column has another type, and the constructor uses that to pick how
  // to clear it.
  std::array<double*, kColumns> f64_{};
  std::array<std::string_view*, kColumns> text_{};
  std::array<std::uint8_t*, kColumns> u8_{};
  // Null for required columns; the setters test it before marking a cell present.
  std::array<std::uint8_t*, kColumns> valid_{};
  // A list, so that the names stay where the views point.
  std::list<std::pair<Origin, std::string>> origins_;
  Origin last_origin_;
  std::string_view last_name_;
};

}  // namespace

Result<std::vector<WriteColumn>, OrbitParquetError> orbits_parquet_columns(const Orbits& orbits) {
  // Must come before any filling, since fill_row does not check again whether a term has a column.
  if (auto refused = refusal(orbits)) return err(std::move(*refused));
  const Representation rep = orbits.representation();
  const std::size_t n = orbits.size();
  std::vector<WriteColumn> cols(kColumns);
  const auto schema = orbits_parquet_schema(rep);
  for (std::size_t c = 0; c < kColumns; ++c) {
    cols[c].name = schema[c].name;
    cols[c].type = schema[c].type;
    cols[c].nullable = schema[c].nullable;
    switch (schema[c].type) {
      case WriteType::Utf8: cols[c].text.resize(n); break;
      case WriteType::Float64: cols[c].f64.resize(n); break;
      default: cols[c].u8.resize(n); break;
    }
    // Starts each optional column as null on every row; fill_row then marks only the cells it
    // sets. Required columns keep an empty validity vector.
    if (schema[c].nullable) cols[c].valid.assign(n, 0);
  }
  OwnedTable table{cols};
  const std::string_view rep_name = representation_file_name(rep);
  for (std::size_t i = 0; i < n; ++i) fill_row(orbits, i, rep_name, table);
  return cols;
}

// Fills the whole table in memory, checks it, and only then creates the file, so a refused batch
// or a failed column check returns before anything is done at path. The commit is reached only
// once the Parquet writer has succeeded.
Result<Unit, OrbitParquetError> write_orbits_parquet(const std::string& path, const Orbits& orbits) {
  if (auto refused = refusal(orbits)) return err(std::move(*refused));
  const Representation rep = orbits.representation();
  const std::size_t n = orbits.size();
  // Holds views of the batch's strings, so orbits must not change until the write is done.
  ViewTable table(rep, n);
  const std::string_view rep_name = representation_file_name(rep);
  for (std::size_t i = 0; i < n; ++i) fill_row(orbits, i, rep_name, table);
  if (auto checked = parquet::check_columns(table.columns()); !checked.ok()) {
    return err(OrbitParquetError::arrow(std::move(checked).error()));
  }
  auto file = AtomicFile::create(path);
  if (!file.ok()) return err(OrbitParquetError::io(std::move(file).error()));
  if (auto w = parquet::write_parquet_fd(file.value().fd(), table.columns()); !w.ok()) {
    return err(OrbitParquetError::parquet(std::move(w).error()));
  }
  // A failed commit is reported as a Parquet error of kind Io carrying only the message text,
  // whereas a failed create above is reported as an io error. Callers that tell the kinds apart
  // see two different ones.
  if (auto c = file.value().commit(); !c.ok()) {
    return err(OrbitParquetError::parquet(parquet::ParquetError(parquet::ParquetError::Kind::Io, c.error().to_string())));
  }
  return Unit{};
}

// --- reading --------------------------------------------------------------------

OrbitRecordBatch::OrbitRecordBatch(const std::vector<std::string>* names, parquet::RecordBatch batch,
                                   std::vector<std::ptrdiff_t> column_of_field)
    : names_(names), batch_(std::move(batch)), column_of_field_(std::move(column_of_field)) {}

// Returns the first field of that name, or -1. Taking the first agrees with read_orbits_parquet,
// which marks only the first column of a repeated name for decoding. The names are reached through
// a pointer the batch does not own, so the list must outlive it.
std::ptrdiff_t OrbitRecordBatch::field(std::string_view name) const {
  for (std::size_t f = 0; f < names_->size(); ++f) {
    if ((*names_)[f] == name) return static_cast<std::ptrdiff_t>(f);
  }
  return -1;
}

// Goes from a field's place in the file to its place among the decoded columns. The map has -1 for
// a field that was not decoded, which gives null here just as an index past the end does.
const parquet::Column* OrbitRecordBatch::column(std::size_t field) const {
  if (field >= column_of_field_.size() || column_of_field_[field] < 0) return nullptr;
  return &batch_.columns[static_cast<std::size_t>(column_of_field_[field])];
}

// A column that is missing, was not decoded or has another type gives null in the same way, so
// callers that accept null treat a mistyped column as absent. The pointer refers into this batch
// and is good only while the batch lives.
const parquet::Column* OrbitRecordBatch::named(std::string_view name, ColumnType t) const {
  const std::ptrdiff_t f = field(name);
  if (f < 0) return nullptr;
  const parquet::Column* c = column(static_cast<std::size_t>(f));
  return c != nullptr && c->type == t ? c : nullptr;
}

namespace {

// Typed views of a column; an absent column reads null on every row.
struct F64 {
  const std::uint8_t* valid = nullptr;
  const double* v = nullptr;
  F64() = default;
  explicit F64(const parquet::Column* c) {
    if (c != nullptr) {
      valid = c->validity.data();
      v = c->as<double>().data();
    }
  }
  bool has(std::size_t r) const { return valid != nullptr && valid[r] != 0; }
  std::optional<double> get(std::size_t r) const { return has(r) ? std::optional<double>(v[r]) : std::nullopt; }
};

// get() follows the column pointer without a test, so has(r) must be checked first. The view
// returned points at the column's bytes and must be copied to outlast the batch.
struct Text {
  const parquet::Column* c = nullptr;
  explicit Text(const parquet::Column* col) : c(col) {}
  bool has(std::size_t r) const { return c != nullptr && c->validity[r] != 0; }
  std::string_view get(std::size_t r) const {
    const auto s = c->bytes()[r];
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }
};

const char* type_name(ColumnType t) { return parquet::column_type_name(t); }

// A column the layout cannot do without, found by name.
const parquet::Column& required(const OrbitRecordBatch& b, std::string_view name, ColumnType t) {
  const parquet::Column* c = b.named(name, t);
  if (c == nullptr) throw OrbitParquetFault(text::format("{} column must be {}", name, type_name(t)));
  return *c;
}

}  // namespace

// Looks for a pair of telling names per representation. The position of the pair in the table is
// cast to the enum, so the table must keep the enum's order. The first full pair wins: a file with
// x, vx, a and ma is read as representation 0.
Result<Representation, OrbitParquetError> detect_representation_columns(std::span<const std::string> names) {
  auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  const std::pair<std::string_view, std::string_view> tests[4] = {{"x", "vx"}, {"a", "ma"}, {"q", "tp"}, {"r", "lon"}};
  for (std::size_t k = 0; k < 4; ++k) {
    if (has(tests[k].first) && has(tests[k].second)) return static_cast<Representation>(k);
  }
  return err(OrbitParquetError::unknown_representation());
}

// Text that names no known frame is returned as an error that quotes it, rather than replaced by a
// default.
Result<Frame, OrbitParquetError> parse_frame_column(std::string_view text) {
  if (auto f = frame_from_wire_name(text)) return *f;
  return err(OrbitParquetError::invalid_enum_value("frame", std::string(text)));
}

Result<Origin, OrbitParquetError> parse_origin_column(std::string_view text) {
  if (auto o = origin_from_wire_name(text)) return *o;
  return err(OrbitParquetError::invalid_enum_value("origin", std::string(text)));
}

Result<Epoch, OrbitParquetError> read_parquet_epoch(double mjd, std::string_view time_scale) {
  // Any other text (lower case included) is refused rather than read as
  // TDB, which would shift a UTC epoch by about a minute.
  if (time_scale == "UTC") return Epoch{mjd, TimeScale::UTC};
  if (time_scale == "TDB") return Epoch{mjd, TimeScale::TDB};
  return err(OrbitParquetError::invalid_enum_value("time_scale", std::string(time_scale)));
}

namespace {

// A refusal of the covariance columns and the row it stands on.
struct CovRefusal {
  std::size_t row;
  OrbitParquetError error;
};

// Cells [first, last) of the 9x9's lower triangle (cov_00, cov_10, cov_11,
// ... order) of rows [0, limit) into `rows`; the cells from 0 create each
// row's covariance and, for a 9x9, its extension. The batch holds cov_dim
// and those cells' columns. The first refusal in row order, a row's code
// before its cells and its cells in order, if any.
std::optional<CovRefusal> covariance_cells(const OrbitRecordBatch& batch, std::span<Coordinates> rows,
                                           std::size_t first, std::size_t last, std::size_t limit) {
  const parquet::Column& dim_col = *batch.named("cov_dim", ColumnType::UInt8);
  std::array<F64, 45> cov{};
  // Cells outside the slice stay absent views and are not touched by the loops below.
  for (std::size_t k = first; k < last; ++k) cov[k] = F64(batch.named(kCovNames[k], ColumnType::Float64));
  // The inverse of cov_index, so that a flat position gives back its row and column; position 22,
  // for instance, is cell (6, 1).
  std::array<std::pair<std::uint8_t, std::uint8_t>, 45> cell{};
  for (std::size_t i = 0; i < 9; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      cell[cov_index(i, j)] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j)};
    }
  }
  const auto& dims = dim_col.as<std::uint8_t>();
  for (std::size_t r = 0; r < std::min(limit, batch.num_rows()); ++r) {
    // A null code means the row has no covariance, and any values in its cells are ignored.
    if (!dim_col.is_valid(r)) continue;
    const std::uint8_t d = dims[r];
    std::size_t size = 0;
    // Codes 16 and 19 add wide cross terms to a 6x6 or a 9x9. Those terms are handled by
    // read_covariance_columns, and only the matrix size matters here.
    if (d == 6 || d == 16) size = 6;
    if (d == 9 || d == 19) size = 9;
    if (size == 0) {
      const std::string code = text::format("{} (expected 6, 9, 16, 19 or null)", static_cast<unsigned>(d));
      return CovRefusal{r, OrbitParquetError::invalid_enum_value("cov_dim", code)};
    }
    // Bounds the slice by the row's own triangle: 21 cells for size 6 and 45 for size 9. For the
    // slice 15 to 30, a size 6 row reads cells 15 to 20; for the slice from 30 it reads none.
    const std::size_t cells = std::min(size * (size + 1) / 2, last);
    // The row's cells are all checked before its matrices are created or written, so a null found
    // here leaves the row as it was on entry.
    for (std::size_t k = first; k < cells; ++k) {
      if (!cov[k].has(r)) {
        return CovRefusal{r, OrbitParquetError::invalid_enum_value(std::string(kCovNames[k]), null_message(r))};
      }
    }
    Coordinates& c = rows[r];
    if (first == 0) {
      c.covariance = Matrix6{};
      if (size == 9) c.extended_covariance = ExtendedCovariance{};
    }
    Matrix6& s = *c.covariance;
    for (std::size_t k = first; k < cells; ++k) {
      const auto [i, j] = cell[k];
      const double v = cov[k].v[r];
      // Splits the 9x9 by cell position. Both indices below 6 belong to the state matrix and are
      // mirrored; row 6 or above with a column below 6 is a cross term, stored state first, so
      // cell (6, 1) goes to cross[1][0]; the rest is the symmetric 3x3 of the parameters.
      if (i < 6) {
        s[i][j] = v;
        s[j][i] = v;
      } else if (j < 6) {
        c.extended_covariance->cross[j][i - 6] = v;
      } else {
        c.extended_covariance->params[i - 6][j - 6] = v;
        c.extended_covariance->params[j - 6][i - 6] = v;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Checks that all 46 columns are there with their types before reading a value, then takes the
// whole triangle in one call, so no slice order has to be kept. The span needs at least as many
// entries as the batch has rows.
Result<Unit, OrbitParquetError> read_cov_dim_column(const OrbitRecordBatch& batch, std::span<Coordinates> rows) {
  if (batch.named("cov_dim", ColumnType::UInt8) == nullptr) throw OrbitParquetFault("cov_dim column must be UInt8");
  for (std::size_t k = 0; k < 45; ++k) required(batch, kCovNames[k], ColumnType::Float64);
  if (auto refused = covariance_cells(batch, rows, 0, 45, batch.num_rows())) return err(std::move(refused->error));
  return Unit{};
}

// Requires the batches to be all the row groups in file order, because the running row number is
// what picks the orbit. A row is either wholly without photometry or complete for its model;
// anything between is an error naming the orbit.
Result<Unit, OrbitParquetError> read_photometry_columns(Orbits& orbits, std::span<const OrbitRecordBatch> batches) {
  std::size_t global = 0;
  for (const auto& b : batches) {
    const Text system(b.named("phot_system", ColumnType::Utf8));
    const F64 h(b.named("h_mag", ColumnType::Float64)), g1(b.named("slope1", ColumnType::Float64)),
        g2(b.named("slope2", ColumnType::Float64));
    std::array<F64, 6> cov{};
    for (std::size_t k = 0; k < 6; ++k) cov[k] = F64(b.named(kPhotCovNames[k], ColumnType::Float64));
    for (std::size_t r = 0; r < b.num_rows(); ++r, ++global) {
      const std::string& label = orbits.orbit_id(global);
      std::size_t covs = 0;
      // Counts the covariance cells set on the row; below, only 0 or 6 are accepted.
      for (const auto& c : cov) covs += c.has(r) ? 1 : 0;
      auto invalid = [&](const char* field, std::string message) {
        return err(OrbitParquetError::invalid_enum_value(field, std::move(message)));
      };
      // Without a system the other values cannot be interpreted, so any of them being set is
      // refused instead of dropped. A fully empty row leaves the orbit without photometry.
      if (!system.has(r)) {
        if (h.has(r) || g1.has(r) || g2.has(r)) {
          return invalid("phot_system", text::format("orbit {}: h_mag/slope1/slope2 set but phot_system missing", label));
        }
        if (covs > 0) {
          return invalid("phot_cov", text::format("orbit {}: photometric covariance columns set without phot_system", label));
        }
        continue;
      }
      if (!h.has(r)) return invalid("h_mag", text::format("orbit {}: phot_system set but h_mag missing", label));
      if (!g1.has(r)) return invalid("slope1", text::format("orbit {}: phot_system set but slope1 missing", label));
      const std::string_view s = system.get(r);
      PhotometricParams p;
      if (s == "hg") {
        if (g2.has(r)) return invalid("slope2", text::format("orbit {}: slope2 must be absent for HG (uses only G)", label));
        p.model = PhotometricParams::Model::HG;
      } else if (s == "hg12") {
        if (g2.has(r)) {
          return invalid("slope2", text::format("orbit {}: slope2 must be absent for HG12 (uses only G₁₂)", label));
        }
        p.model = PhotometricParams::Model::HG12;
      } else if (s == "hg1g2") {
        if (!g2.has(r)) return invalid("slope2", text::format("orbit {}: slope2 (G₂) required for HG1G2", label));
        p.model = PhotometricParams::Model::HG1G2;
        // Reading the value directly is allowed because the presence test two lines up has passed;
        // h and g1 below rest on the same kind of test.
        p.g2 = g2.v[r];
      } else {
        return invalid("phot_system",
                       text::format("orbit {}: unknown phot_system '{}' (expected hg, hg1g2, hg12)", label, s));
      }
      if (covs != 0 && covs != 6) {
        return invalid("phot_cov", text::format("orbit {}: partial photometric covariance ({}/6 columns)", label, covs));
      }
      p.h = h.v[r];
      p.g1 = g1.v[r];
      if (covs == 6) {
        const double c00 = cov[0].v[r], c10 = cov[1].v[r], c11 = cov[2].v[r];
        const double c20 = cov[3].v[r], c21 = cov[4].v[r], c22 = cov[5].v[r];
        Matrix3 m{};
        // The six stored cells are the lower triangle, so each value off the diagonal is put on
        // both sides.
        m[0][0] = c00, m[0][1] = c10, m[0][2] = c20;
        m[1][0] = c10, m[1][1] = c11, m[1][2] = c21;
        m[2][0] = c20, m[2][1] = c21, m[2][2] = c22;
        p.covariance = m;
      }
      orbits.set_photometry(global, std::move(p));
    }
  }
  return Unit{};
}

// The two main values must be present or absent together, and the variance is optional but only
// beside them. With srp_amrat set and srp_cr null, the error is filed under srp_cr, the missing
// one. A column absent from the file reads as null on each row.
Result<Unit, OrbitParquetError> read_srp_columns(Orbits& orbits, std::span<const OrbitRecordBatch> batches) {
  std::size_t global = 0;
  for (const auto& b : batches) {
    const F64 amrat(b.named("srp_amrat", ColumnType::Float64)), cr(b.named("srp_cr", ColumnType::Float64)),
        var(b.named("srp_amrat_variance", ColumnType::Float64));
    for (std::size_t r = 0; r < b.num_rows(); ++r, ++global) {
      const bool a = amrat.has(r), c = cr.has(r);
      if (a != c) {
        const char* present = a ? "srp_amrat" : "srp_cr";
        const char* missing = a ? "srp_cr" : "srp_amrat";
        return err(OrbitParquetError::invalid_enum_value(
            missing, text::format("orbit {}: partial SRP block — {} set but {} missing", orbits.orbit_id(global),
                                  present, missing)));
      }
      if (!a) {
        if (var.has(r)) {
          return err(OrbitParquetError::invalid_enum_value(
              "srp_amrat_variance",
              text::format("orbit {}: srp_amrat_variance set but srp_amrat/srp_cr missing", orbits.orbit_id(global))));
        }
        continue;
      }
      SRPForceParams s;
      s.area_to_mass = amrat.v[r];
      s.reflectivity = cr.v[r];
      s.amrat_variance = var.get(r);
      orbits.set_srp_params(global, s);
    }
  }
  return Unit{};
}

// Attaches only the wide cross terms; the state matrix and its extension were stored earlier by
// covariance_cells. The code in cov_dim and the terms found on the row must agree: both present
// attaches them, neither does nothing, and one without the other is an error.
Result<Unit, OrbitParquetError> read_covariance_columns(Orbits& orbits, std::span<const OrbitRecordBatch> batches) {
  std::size_t global = 0;
  for (const auto& b : batches) {
    const parquet::Column* dim = b.named("cov_dim", ColumnType::UInt8);
    std::array<F64, 19> wide{};
    bool any_column = false;
    for (std::size_t k = 0; k < 19; ++k) {
      wide[k] = F64(b.named(WIDE_CROSS_COLUMNS[k].name, ColumnType::Float64));
      // The validity pointer is null only for an absent column, so this records whether the batch
      // has any wide column at all.
      any_column = any_column || wide[k].valid != nullptr;
    }
    for (std::size_t r = 0; r < b.num_rows(); ++r, ++global) {
      std::optional<std::uint8_t> code;
      if (dim != nullptr && dim->is_valid(r)) code = dim->as<std::uint8_t>()[r];
      const bool claim = code && (*code == 16 || *code == 19);
      // Rows of a file without wide columns end here at once, unless the code claims terms, which
      // must then be reported as absent.
      if (!any_column && !claim) continue;
      WideCrossCovariance carrier;
      bool terms = false;
      // Columns 0 to 5 and 6 to 11 hold the six state elements against one parameter each, so a
      // block must be complete or empty. The parameter is taken from the block's first column,
      // which means all six entries of the table must name the same one.
      for (std::size_t first : {std::size_t{0}, std::size_t{6}}) {
        std::size_t count = 0;
        for (std::size_t k = first; k < first + 6; ++k) count += wide[k].has(r) ? 1 : 0;
        if (count == 0) continue;
        if (count != 6) {
          std::vector<std::string> present, absent;
          for (std::size_t k = first; k < first + 6; ++k) {
            (wide[k].has(r) ? present : absent).emplace_back(WIDE_CROSS_COLUMNS[k].name);
          }
          return err(OrbitParquetError::partial_wide_cross_columns(orbits.orbit_id(global), first == 0 ? "DT" : "AMRAT",
                                                                   std::move(present), std::move(absent)));
        }
        Vector6 v{};
        for (std::size_t k = 0; k < 6; ++k) v[k] = wide[first + k].v[r];
        carrier.set_state_param(WIDE_CROSS_COLUMNS[first].a, v);
        // Presence alone counts as a term, so a block of six zeros still needs a code of 16 or 19.
        terms = true;
      }
      // The remaining seven columns are single covariances between two parameters, and each may be
      // set or null on its own.
      for (std::size_t k = 12; k < 19; ++k) {
        if (!wide[k].has(r)) continue;
        carrier.set_param_pair(WIDE_CROSS_COLUMNS[k].a, WIDE_CROSS_COLUMNS[k].b, wide[k].v[r]);
        terms = true;
      }
      if (claim && terms) {
        orbits.set_wide_cross(global, std::move(carrier));
      } else if (claim) {
        return err(OrbitParquetError::cov_dim_claims_absent_carrier(orbits.orbit_id(global), *code));
      } else if (terms) {
        // The code is passed on as an optional, since the row may have had a null cov_dim as well
        // as a 6 or a 9.
        return err(OrbitParquetError::carrier_without_cov_dim(orbits.orbit_id(global), code));
      }
    }
  }
  return Unit{};
}

// Returns one entry per row over all batches, with an empty entry where the constants are not
// given, so that the caller can index it by the row number in the file. The constants come as five
// or none, because a partial set does not define a law.
Result<std::vector<std::optional<GShape>>, OrbitParquetError> read_nongrav_columns(
    std::span<const OrbitRecordBatch> batches) {
  std::vector<std::optional<GShape>> out;
  std::size_t rows = 0;
  for (const auto& b : batches) rows += b.num_rows();
  // Reserving first fixes the block that the advice is given for, and the appends below then never
  // move to another one.
  out.reserve(rows);
  advise_large_buffer(out.data(), rows * sizeof(out[0]));
  for (const auto& b : batches) {
    std::array<F64, 5> g{};
    for (std::size_t k = 0; k < 5; ++k) g[k] = F64(b.named(kGNames[k], ColumnType::Float64));
    for (std::size_t r = 0; r < b.num_rows(); ++r) {
      std::size_t count = 0;
      for (const auto& c : g) count += c.has(r) ? 1 : 0;
      if (count == 0) {
        // The empty entry keeps the list in step with the rows; skipping it would give later
        // orbits the constants of another row.
        out.emplace_back();
        continue;
      }
      if (count != 5) {
        std::vector<std::string> present, absent;
        for (std::size_t k = 0; k < 5; ++k) (g[k].has(r) ? present : absent).push_back(text::quote(kGNames[k]));
        return err(OrbitParquetError::invalid_enum_value(
            "ng_alpha..ng_k",
            text::format("row {}: partial Marsden g(r) shape on disk; present={} absent={}; the wire schema requires "
                         "all five (ng_alpha, ng_r0, ng_m, ng_n, ng_k) or none",
                         r, text::debug_list(present), text::debug_list(absent))));
      }
      out.push_back(GShape{g[0].v[r], g[1].v[r], g[2].v[r], g[3].v[r], g[4].v[r]});
    }
  }
  return out;
}

namespace {

// The file's top-level columns: names in file order and, for each, its leaf
// when it is a flat column (a nested or repeated field has none).
struct Fields {
  std::vector<std::string> names;
  std::vector<std::ptrdiff_t> leaf;
};

// Reduces the leaf columns to one entry per top-level field. Leaves s.a, s.b and x give the names
// s and x with leaves -1 and 2. A nested or repeated field keeps its name in the list but can
// never be decoded.
Fields top_level_fields(const parquet::ParquetReader& reader) {
  Fields f;
  const auto& cols = reader.columns();
  for (std::size_t c = 0; c < cols.size(); ++c) {
    const auto& d = cols[c];
    if (d.path.empty()) continue;
    const bool flat = d.path.size() == 1 && !d.repeated;
    // Leaves of one nested field follow each other.
    if (!flat && !f.names.empty() && f.leaf.back() < 0 && f.names.back() == d.path[0]) continue;
    f.names.push_back(d.path[0]);
    f.leaf.push_back(flat ? static_cast<std::ptrdiff_t>(c) : -1);
  }
  return f;
}

}  // namespace

Result<Orbits, OrbitParquetError> read_orbits_parquet(const std::string& path) {
  auto file = open_regular_file(path);
  if (!file.ok()) return err(OrbitParquetError::io(std::move(file).error()));
  // Chunk by chunk from the descriptor: the file is never held whole.
  auto opened = parquet::ParquetReader::open_fd(file.value().fd, file.value().size);
  if (!opened.ok()) return err(OrbitParquetError::parquet(std::move(opened).error()));
  const parquet::ParquetReader& reader = opened.value();
  // A file with no row groups gives an empty batch before its columns are looked at. Row groups
  // that hold no rows at all are instead refused further down.
  if (reader.num_row_groups() == 0) return Orbits::from_coordinates({}, {}).value();

  const Fields fields = top_level_fields(reader);
  auto detected = detect_representation_columns(fields.names);
  if (!detected.ok()) return err(std::move(detected).error());
  const Representation rep = detected.value();
  const bool has_orbit_id = std::find(fields.names.begin(), fields.names.end(), "orbit_id") != fields.names.end();

  // The flat columns to decode: the first of each name the format knows, and
  // the first column of a file without identifiers. A column of another
  // type than the format's is never decoded: it counts as absent, or faults
  // below when the layout needs it.
  const auto schema = orbits_parquet_schema(rep);
  std::vector<bool> wanted(fields.names.size(), false);
  auto want = [&](std::size_t f) {
    // A field without a leaf stays unwanted, so the later casts of leaf to an unsigned index never
    // see -1.
    if (fields.leaf[f] >= 0) wanted[f] = true;
  };
  auto expected_type = [](WriteType t) {
    switch (t) {
      case WriteType::Utf8: return ColumnType::Utf8;
      case WriteType::UInt8: return ColumnType::UInt8;
      default: return ColumnType::Float64;
    }
  };
  for (const auto& s : schema) {
    const auto it = std::find(fields.names.begin(), fields.names.end(), s.name);
    if (it == fields.names.end()) continue;
    const auto f = static_cast<std::size_t>(it - fields.names.begin());
    if (fields.leaf[f] >= 0 &&
        parquet::column_type_of(reader.columns()[static_cast<std::size_t>(fields.leaf[f])]) == expected_type(s.type)) {
      want(f);
    }
  }
  // The first column stands in for the identifier whatever its name. Its type is checked only
  // after decoding, where anything but Utf8 is a fault.
  if (!has_orbit_id && !fields.names.empty()) want(0);

  // Each step below decodes only the columns it reads and frees them before
  // the next, so that the steps refill the same memory: a read then touches
  // a fraction of the fresh pages that every column at once would take.
  LargeBlockReuse reuse;
  using Names = std::vector<std::string_view>;
  // Row group g with the wanted columns among `names` (and the first field
  // of a file without identifiers, when `first`); the others read as absent.
  auto decode = [&](std::size_t g, const Names& names, bool first) -> Result<OrbitRecordBatch, OrbitParquetError> {
    std::vector<std::size_t> leaves;
    std::vector<std::ptrdiff_t> column_of_field(fields.names.size(), -1);
    for (std::size_t f = 0; f < fields.names.size(); ++f) {
      if (!wanted[f]) continue;
      // (Only the first column of each name is wanted.)
      if (!(first && f == 0) && std::find(names.begin(), names.end(), fields.names[f]) == names.end()) continue;
      // The decoded columns are expected in the order of the leaves requested, so the position is
      // the count so far: if fields 2 and 7 are chosen, they map to columns 0 and 1.
      column_of_field[f] = static_cast<std::ptrdiff_t>(leaves.size());
      leaves.push_back(static_cast<std::size_t>(fields.leaf[f]));
    }
    auto rg = reader.read_row_group(g, leaves);
    if (!rg.ok()) return err(OrbitParquetError::arrow(std::move(rg).error()));
    // The batch keeps a pointer to the field names, so fields must outlive every batch made here.
    return OrbitRecordBatch(&fields.names, std::move(rg).value(), std::move(column_of_field));
  };
  // Every row group with those columns.
  auto decode_all = [&](const Names& names) -> Result<std::vector<OrbitRecordBatch>, OrbitParquetError> {
    std::vector<OrbitRecordBatch> out;
    out.reserve(reader.num_row_groups());
    for (std::size_t g = 0; g < reader.num_row_groups(); ++g) {
      auto b = decode(g, names, false);
      if (!b.ok()) return err(std::move(b).error());
      out.push_back(std::move(b).value());
    }
    return out;
  };

  std::size_t total = 0;
  for (std::size_t g = 0; g < reader.num_row_groups(); ++g) {
    // Decodes no columns and uses only the row count, so that the storage below can be sized for
    // the whole file.
    auto b = decode(g, {}, false);
    if (!b.ok()) return err(std::move(b).error());
    total += b.value().num_rows();
  }
  if (total == 0) return err(OrbitParquetError::unknown_representation());
  std::vector<std::string> ids;
  std::vector<std::pair<std::size_t, std::string>> object_ids;
  std::vector<Coordinates> coords;
  // The list of ids is only reserved and grows by one at the end of each row, so during a row its
  // size is that row's number in the file. The coordinates get their full length now, because the
  // covariance is stored into them before the row loop.
  ids.reserve(total);
  advise_large_buffer(ids.data(), total * sizeof(ids[0]));
  sized(coords, total);
  std::size_t next = 0;
  const auto& element_names = kElementNames[static_cast<std::size_t>(rep)];
  Names row_names = {"orbit_id", "object_id", "t", "time_scale", "frame", "origin"};
  row_names.insert(row_names.end(), element_names.begin(), element_names.end());
  // The layout's columns first: a missing or mistyped one is a fault before
  // any value is looked at.
  auto present = [&](std::string_view name, ColumnType t) {
    const auto it = std::find(fields.names.begin(), fields.names.end(), name);
    if (it == fields.names.end()) return false;
    const auto f = static_cast<std::size_t>(it - fields.names.begin());
    // A wanted field has a leaf, so testing wanted first keeps the index valid.
    return wanted[f] && parquet::column_type_of(reader.columns()[static_cast<std::size_t>(fields.leaf[f])]) == t;
  };
  if (!present("cov_dim", ColumnType::UInt8)) throw OrbitParquetFault("cov_dim column must be UInt8");
  for (const std::string_view name : kCovNames) {
    if (!present(name, ColumnType::Float64)) throw OrbitParquetFault(text::format("{} column must be Float64", name));
  }
  for (std::size_t g = 0; g < reader.num_row_groups(); ++g) {
    // The covariance columns a third at a time, each third with cov_dim: a
    // refusal found in a later third counts when it stands on an earlier row.
    std::span<Coordinates> rows;
    std::optional<CovRefusal> refused;
    // Three passes cover cells 0 to 14, 15 to 29 and 30 to 44. The order is fixed, since the first
    // pass creates the matrices that the other two fill.
    for (std::size_t first = 0; first < 45; first += 15) {
      Names names = {"cov_dim"};
      names.insert(names.end(), kCovNames.begin() + static_cast<std::ptrdiff_t>(first),
                   kCovNames.begin() + static_cast<std::ptrdiff_t>(first + 15));
      auto cov = decode(g, names, false);
      if (!cov.ok()) return err(std::move(cov).error());
      rows = std::span<Coordinates>(coords.data() + next, cov.value().num_rows());
      // Later passes look only at rows before the refusal in hand, so whatever they find replaces
      // it. If the first pass stops at row 40 and the second finds a null at row 12, row 12 is
      // reported. The limit also keeps them off rows whose matrix was never created.
      const std::size_t limit = refused ? refused->row : rows.size();
      if (auto r = covariance_cells(cov.value(), rows, first, first + 15, limit)) refused = std::move(r);
    }
    if (refused) return err(std::move(refused->error));
    // Moves to the next group's part of coords; the local span still covers this group's rows for
    // the loop below.
    next += rows.size();
    auto decoded = decode(g, row_names, !has_orbit_id);
    if (!decoded.ok()) return err(std::move(decoded).error());
    const OrbitRecordBatch& b = decoded.value();
    std::string id_name = "orbit_id";
    const parquet::Column* id_col = nullptr;
    const parquet::Column* object_col = nullptr;
    if (has_orbit_id) {
      id_col = &required(b, "orbit_id", ColumnType::Utf8);
      object_col = &required(b, "object_id", ColumnType::Utf8);
    } else {
      // Here object_col stays null, so a file without orbit_id yields no object ids.
      id_name = b.names().empty() ? std::string() : b.names()[0];
      id_col = b.names().empty() ? nullptr : b.column(0);
      if (id_col == nullptr || id_col->type != ColumnType::Utf8) {
        throw OrbitParquetFault(text::format("{} column must be Utf8", id_name));
      }
    }
    const Text id(id_col), object(object_col);
    const F64 t(&required(b, "t", ColumnType::Float64));
    const Text scale(&required(b, "time_scale", ColumnType::Utf8));
    std::array<F64, 6> el{};
    for (std::size_t k = 0; k < 6; ++k) el[k] = F64(&required(b, element_names[k], ColumnType::Float64));
    const Text frame(&required(b, "frame", ColumnType::Utf8)), origin(&required(b, "origin", ColumnType::Utf8));
    auto null_at = [&](std::string_view column, std::size_t r) {
      return err(OrbitParquetError::invalid_enum_value(std::string(column), null_message(r)));
    };
    for (std::size_t r = 0; r < b.num_rows(); ++r) {
      if (!id.has(r)) return null_at(id_name, r);
      // The id of this row has not been added yet, so the size of ids is its index. Object ids are
      // kept aside because the batch they are set on is built only after all rows are read.
      if (object.has(r)) object_ids.emplace_back(ids.size(), std::string(object.get(r)));
      if (!frame.has(r)) return null_at("frame", r);
      auto f = parse_frame_column(frame.get(r));
      if (!f.ok()) return err(std::move(f).error());
      if (!origin.has(r)) return null_at("origin", r);
      auto o = parse_origin_column(origin.get(r));
      if (!o.ok()) return err(std::move(o).error());
      if (!t.has(r)) return null_at("t", r);
      if (!scale.has(r)) return null_at("time_scale", r);
      auto epoch = read_parquet_epoch(t.v[r], scale.get(r));
      if (!epoch.ok()) return err(std::move(epoch).error());
      // The fields are set one by one because this entry already holds its covariance; replacing
      // the whole object would lose it.
      Coordinates& c = rows[r];
      c.representation = rep;
      c.t = epoch.value();
      c.frame = f.value();
      c.origin = o.value();
      for (std::size_t k = 0; k < 6; ++k) {
        if (!el[k].has(r)) return null_at(element_names[k], r);
        c.elements[k] = el[k].v[r];
      }
      // NOTE: the file's angles are radians; one written in degrees reads as
      // a valid-looking number and would be propagated as a wildly wrong orbit.
      if (auto fault = element_domain_fault(rep, c.elements, AngleUnit::Radians)) {
        // The number reported here counts from 1 over the whole file, unlike the row in null_at,
        // which counts from 0 within the group.
        return err(OrbitParquetError::element_out_of_domain(ids.size() + 1, std::string(id.get(r)),
                                                            std::string(fault->column), std::move(fault->reason)));
      }
      ids.emplace_back(id.get(r));
    }
  }
  auto built = Orbits::from_coordinates(std::move(ids), std::move(coords));
  if (!built.ok()) return err(OrbitParquetError::orbits_error(std::move(built).error()));
  Orbits orbits = std::move(built).value();
  // The indices were taken from the order of ids, which is also the order the batch was built in.
  for (auto& [i, id] : object_ids) orbits.set_object_id(i, std::move(id));

  // Each group's columns, decoded for its step alone.
  auto step = [&](Names names, auto read) -> std::optional<OrbitParquetError> {
    auto batches = decode_all(names);
    if (!batches.ok()) return std::move(batches).error();
    auto r = read(std::span<const OrbitRecordBatch>(batches.value()));
    if (!r.ok()) return std::move(r).error();
    return std::nullopt;
  };
  Names phot_names = {"phot_system", "h_mag", "slope1", "slope2"};
  phot_names.insert(phot_names.end(), kPhotCovNames.begin(), kPhotCovNames.end());
  if (auto e = step(phot_names, [&](auto b) { return read_photometry_columns(orbits, b); })) return err(std::move(*e));
  if (auto e = step({"srp_amrat", "srp_cr", "srp_amrat_variance"},
                    [&](auto b) { return read_srp_columns(orbits, b); })) {
    return err(std::move(*e));
  }
  Names wide_names = {"cov_dim"};
  for (const auto& w : WIDE_CROSS_COLUMNS) wide_names.push_back(w.name);
  if (auto e = step(wide_names, [&](auto b) { return read_covariance_columns(orbits, b); })) return err(std::move(*e));
  std::vector<std::optional<GShape>> shapes;
  if (auto e = step(Names(kGNames.begin(), kGNames.end()), [&](auto b) {
        auto read = read_nongrav_columns(b);
        // Moves the list out before the result is returned; step then looks only at whether it
        // succeeded.
        if (read.ok()) shapes = std::move(read).value();
        return read;
      })) {
    return err(std::move(*e));
  }

  // This pass comes last because it needs both the g(r) constants in shapes and the extended
  // covariance already held by the orbits.
  auto last = decode_all({"covariance_representation", "a1", "a2", "a3", "non_grav_dt", "non_grav_dt_variance"});
  if (!last.ok()) return err(std::move(last).error());
  const std::string_view rep_name = representation_file_name(rep);
  std::size_t global = 0;
  for (const auto& b : last.value()) {
    const Text tag(b.named("covariance_representation", ColumnType::Utf8));
    // The tags of a whole group are checked before any of its parameters are set. A null tag is
    // accepted, as the writer leaves it null on rows without a covariance.
    for (std::size_t r = 0; r < b.num_rows(); ++r) {
      if (tag.has(r) && tag.get(r) != rep_name) {
        return err(OrbitParquetError::invalid_enum_value(
            "covariance_representation",
            text::format("row {} has '{}' but state representation is '{}'", r, tag.get(r), rep_name)));
      }
    }
    const F64 a1(b.named("a1", ColumnType::Float64)), a2(b.named("a2", ColumnType::Float64)),
        a3(b.named("a3", ColumnType::Float64)), dt(b.named("non_grav_dt", ColumnType::Float64)),
        dt_var(b.named("non_grav_dt_variance", ColumnType::Float64));
    for (std::size_t r = 0; r < b.num_rows(); ++r, ++global) {
      // Checked ahead of the test on a1 to a3, so a variance without its value is refused even on
      // a row that has no accelerations.
      if (dt_var.has(r) && !dt.has(r)) {
        return err(OrbitParquetError::invalid_enum_value(
            "non_grav_dt_variance",
            text::format("row {}: non_grav_dt_variance set but non_grav_dt missing — a DT uncertainty with no DT value",
                         r)));
      }
      // One of the three is enough to give the orbit parameters, and the ones that are null then
      // read as 0. The writer sets all three whenever an orbit has parameters.
      if (!a1.has(r) && !a2.has(r) && !a3.has(r)) continue;
      NonGravParams ng;
      ng.a1 = a1.get(r).value_or(0.0);
      ng.a2 = a2.get(r).value_or(0.0);
      ng.a3 = a3.get(r).value_or(0.0);
      ng.dt = dt.get(r);
      ng.dt_variance = dt_var.get(r);
      // Without constants on the row, the plain inverse-square law.
      const GShape g = shapes[global].value_or(GShape{1.0, 1.0, 2.0, 0.0, 0.0});
      ng.alpha = g[0], ng.r0 = g[1], ng.m = g[2], ng.n = g[3], ng.k = g[4];
      // The 3x3 parameter block of the extended covariance is also given to the parameters
      // themselves, so both places hold the same values after a read.
      if (const auto& e = orbits.coordinates(global).extended_covariance) ng.covariance = e->params;
      orbits.set_non_grav_params(global, std::move(ng));
    }
  }
  return orbits;
}

}  // namespace trelline::io
