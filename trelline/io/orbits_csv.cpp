/*
 * Converts batches of orbits to and from a CSV table with one header line and one row per orbit,
 * OrbitRow being the flat form between a CSV record and an Orbits batch. Reading infers the
 * representation from the header names, maps columns by name to fixed positions, decodes each
 * record into a reused row, validates its optional groups and finally builds the batch from
 * parallel vectors. Writing runs the other way, filling a row from the batch and streaming it
 * through a CsvWriter into an AtomicFile, whose commit must come after the writer's flush. Both
 * directions depend on one positional layout per representation, so the name tables, the
 * row_number constants and the order of cells in write_row have to change together.
 */
#include "trelline/io/orbits_csv.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "trelline/download.hpp"
#include "trelline/regular_file.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/number.hpp"

namespace trelline::io {

namespace {

namespace rn = row_number;

// The kind selects how fill_field parses a cell and where it stores it. Number covers the optional
// doubles, which share one array in the row and need only an index to tell them apart.
enum class FieldKind : std::uint8_t { OrbitId, ObjectId, T, TimeScale, Element, Frame, Origin, CovDim, CovRep,
                                      PhotSystem, Number };

// The index is used only for Element and Number slots; the other kinds leave it at 0. It is
// narrowed to eight bits in make_layout, so an index into the row's numbers must stay below 256.
struct FieldSlot {
  FieldKind kind;
  std::uint8_t index;  // element 0..5 or number index
};

constexpr const auto& kElementNames = kElementWireNames;
constexpr const auto& kCovNames = kCovarianceWireNames;

// The order is a contract: entry k is stored at kA1 + k by both the decoder and write_row. The
// five names from position 5, ng_alpha to ng_k, are also picked by offset when apply_row_extras
// reports a partial g(r) group.
constexpr std::array<std::string_view, 13> kParamNames = {
    "a1", "a2", "a3", "non_grav_dt", "non_grav_dt_variance", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k",
    "srp_amrat", "srp_cr", "srp_amrat_variance"};
// Entry k is stored at kHMag + k. The covariance names go row by row through the lower triangle
// (00, 10, 11, 20, 21, 22), the order in which apply_row_extras and fill_orbit_row unpack and pack
// the matrix.
constexpr std::array<std::string_view, 9> kPhotNames = {"h_mag",       "slope1",      "slope2",
                                                        "phot_cov_00", "phot_cov_10", "phot_cov_11",
                                                        "phot_cov_20", "phot_cov_21", "phot_cov_22"};
// Entry k is stored at kWideCross + k. These columns come last in the layout because write_row
// leaves out the unset ones, which would shift any column placed after them.
constexpr std::array<std::string_view, 19> kWideNames = {
    "wcs_dt_0",    "wcs_dt_1",    "wcs_dt_2",    "wcs_dt_3",    "wcs_dt_4",     "wcs_dt_5",     "wcs_amrat_0",
    "wcs_amrat_1", "wcs_amrat_2", "wcs_amrat_3", "wcs_amrat_4", "wcs_amrat_5",  "wcp_a1_dt",    "wcp_a2_dt",
    "wcp_a3_dt",   "wcp_a1_amrat", "wcp_a2_amrat", "wcp_a3_amrat", "wcp_dt_amrat"};

// Two parallel arrays: position p has its column name in names and its destination in slots.
struct Layout {
  std::array<std::string_view, kOrbitRowFields> names{};
  std::array<FieldSlot, kOrbitRowFields> slots{};
};

// Builds the layout by appending in column order, so the sequence of put calls is the column order
// of the file. The calls give 13 leading columns up to cov_dim, then 45 + 1 + 13 + 1 + 9 = 69
// more, and last the 19 wide ones: 101 positions, of which 82 precede the wide names.
Layout make_layout(Representation r) {
  Layout l;
  std::size_t p = 0;
  auto put = [&](std::string_view name, FieldKind k, std::size_t index = 0) {
    l.names[p] = name;
    l.slots[p] = FieldSlot{k, static_cast<std::uint8_t>(index)};
    ++p;
  };
  put("orbit_id", FieldKind::OrbitId);
  put("object_id", FieldKind::ObjectId);
  put("t", FieldKind::T);
  put("time_scale", FieldKind::TimeScale);
  // Only these six names depend on the representation; positions 4 to 9 hold the elements
  // whichever one is used.
  for (std::size_t k = 0; k < 6; ++k) put(kElementNames[static_cast<std::size_t>(r)][k], FieldKind::Element, k);
  put("frame", FieldKind::Frame);
  put("origin", FieldKind::Origin);
  put("cov_dim", FieldKind::CovDim);
  for (std::size_t k = 0; k < 45; ++k) put(kCovNames[k], FieldKind::Number, rn::kCov + k);
  put("covariance_representation", FieldKind::CovRep);
  for (std::size_t k = 0; k < kParamNames.size(); ++k) put(kParamNames[k], FieldKind::Number, rn::kA1 + k);
  put("phot_system", FieldKind::PhotSystem);
  for (std::size_t k = 0; k < kPhotNames.size(); ++k) put(kPhotNames[k], FieldKind::Number, rn::kHMag + k);
  for (std::size_t k = 0; k < kWideNames.size(); ++k) put(kWideNames[k], FieldKind::Number, rn::kWideCross + k);
  return l;
}

// The four layouts are built once, on first use, and live until the program ends, so references to
// them and views of their names can be kept. The array is indexed by the enum's value, hence its
// order must follow the enumerators.
const Layout& layout(Representation r) {
  static const std::array<Layout, 4> layouts = {make_layout(Representation::Cartesian),
                                                make_layout(Representation::Keplerian),
                                                make_layout(Representation::Cometary),
                                                make_layout(Representation::Spherical)};
  return layouts[static_cast<std::size_t>(r)];
}

// The position is left empty because the decoder sees only one record; read_orbits_csv adds it
// with at() when it passes the error on.
CsvError deserialize(std::optional<std::size_t> field, std::string message) {
  return CsvError(CsvError::Kind::Deserialize, std::nullopt, field, std::move(message));
}

// The slow path behind read_plain_number: it accepts spellings the fast reader leaves alone, such
// as a leading '+', and words the error for the rest. The index ends up in the error as the field
// that failed.
Result<double, CsvError> parse_number_cell(std::string_view cell, std::size_t index) {
  if (cell.empty()) return err(deserialize(index, "cannot parse float from empty string"));
  // A second sign or a NaN payload is no number of this format.
  if (cell.find('(') == std::string_view::npos) {
    // Refusing '(' beforehand keeps out forms like "nan(12)", and the test below refuses a sign
    // directly after a minus, as in "-+5" or "--5", even if parse_decimal accepts them.
    if (auto v = text::parse_decimal(cell)) {
      if (!(cell.front() == '-' && cell.size() > 1 && (cell[1] == '+' || cell[1] == '-'))) return *v;
    }
  }
  return err(deserialize(index, "invalid float literal"));
}

// The common cell without the cost of a possible error: a decimal that the
// standard reader takes whole (no leading '+', no NaN payload, within range).
// Anything else goes through parse_number_cell, which decides and explains.
bool read_plain_number(std::string_view cell, double& out) {
  const char* end = cell.data() + cell.size();
  double v;
  const auto r = std::from_chars(cell.data(), end, v);
  // An empty cell already fails with an error code here, so cell.back() is not reached for it.
  // Comparing the end pointer rejects a partial match: "12abc" stops after "12". The output is
  // written only on success, so a caller can fall back with its field untouched.
  if (r.ec != std::errc() || r.ptr != end || cell.back() == ')') return false;
  out = v;
  return true;
}

// cov_dim: decimal with one optional '+', or hexadecimal after a lower-case
// "0x" (which may be followed by one '+').
Result<std::uint8_t, CsvError> parse_u8_cell(std::string_view cell, std::size_t index) {
  // Only a lower-case prefix switches the base: "0x1F" gives 1 * 16 + 15 = 31, while "0X1F" stays
  // decimal and fails at the 'X'.
  int base = 10;
  if (cell.starts_with("0x")) {
    base = 16;
    cell.remove_prefix(2);
    if (cell.starts_with('+')) cell.remove_prefix(1);
    if (cell.empty()) return err(deserialize(index, "cannot parse integer from empty string"));
  } else if (cell.starts_with('+')) {
    cell.remove_prefix(1);
  }
  // Reached with nothing left when the cell was empty or a lone "+"; a bare "0x" or "0x+" has
  // already failed above with a different message.
  if (cell.empty()) return err(deserialize(index, "invalid digit found in string"));
  unsigned value = 0;
  for (char c : cell) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return err(deserialize(index, "invalid digit found in string"));
    }
    value = value * static_cast<unsigned>(base) + d;
    // Checked after each digit, so the value going into the next step is at most 255 and the
    // multiplication cannot wrap. "300" runs 3, 30, 300 and fails on its last digit, while leading
    // zeros as in "007" do no harm.
    if (value > 255) return err(deserialize(index, "number too large to fit in target type"));
  }
  return static_cast<std::uint8_t>(value);
}

// Fills one field from its cell; `seen` guards against duplicates.
Result<Unit, CsvError> fill_field(OrbitRow& row, const FieldSlot& slot, std::string_view cell, std::size_t index) {
  // Text fields are copied out of the cell, since the row outlives the record's current contents.
  // For the optional fields an empty cell means absent; for t and the elements it is an error
  // raised by parse_number_cell, while an empty required text is stored as it is.
  switch (slot.kind) {
    case FieldKind::OrbitId: row.orbit_id.assign(cell); break;
    case FieldKind::ObjectId:
      if (cell.empty()) {
        row.object_id.reset();
      } else {
        row.object_id.emplace(cell);
      }
      break;
    case FieldKind::T: {
      // The fast reader writes straight into the row; only a cell it refuses pays for a Result.
      if (read_plain_number(cell, row.t)) break;
      auto v = parse_number_cell(cell, index);
      if (!v.ok()) return err(std::move(v).error());
      row.t = v.value();
      break;
    }
    case FieldKind::TimeScale: row.time_scale.assign(cell); break;
    case FieldKind::Element: {
      if (read_plain_number(cell, row.elements[slot.index])) break;
      auto v = parse_number_cell(cell, index);
      if (!v.ok()) return err(std::move(v).error());
      row.elements[slot.index] = v.value();
      break;
    }
    case FieldKind::Frame: row.frame.assign(cell); break;
    case FieldKind::Origin: row.origin.assign(cell); break;
    case FieldKind::CovDim: {
      if (cell.empty()) {
        row.cov_dim.reset();
        break;
      }
      auto v = parse_u8_cell(cell, index);
      if (!v.ok()) return err(std::move(v).error());
      row.cov_dim = v.value();
      break;
    }
    case FieldKind::CovRep:
      if (cell.empty()) {
        row.covariance_representation.reset();
      } else {
        row.covariance_representation.emplace(cell);
      }
      break;
    case FieldKind::PhotSystem:
      if (cell.empty()) {
        row.phot_system.reset();
      } else {
        row.phot_system.emplace(cell);
      }
      break;
    case FieldKind::Number: {
      if (cell.empty()) {
        row.numbers[slot.index].reset();
        break;
      }
      if (double v; read_plain_number(cell, v)) {
        row.numbers[slot.index] = v;
        break;
      }
      auto v = parse_number_cell(cell, index);
      if (!v.ok()) return err(std::move(v).error());
      row.numbers[slot.index] = v.value();
      break;
    }
  }
  return Unit{};
}

// Required fields in the order a missing one is named.
constexpr std::array<std::size_t, 11> kRequiredPositions = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

}  // namespace

// Returns a reference into the static layout, so the names stay valid for the rest of the program.
const std::array<std::string_view, kOrbitRowFields>& orbit_row_field_names(Representation r) {
  return layout(r).names;
}

// The word is more than a file name: fill_orbit_row writes it as the covariance_representation tag
// and read_orbits_csv compares that tag with it. Changing a spelling would make covariance rows
// already written unreadable.
std::string_view representation_file_name(Representation r) {
  switch (r) {
    case Representation::Cartesian: return "cartesian";
    case Representation::Keplerian: return "keplerian";
    case Representation::Cometary: return "cometary";
    case Representation::Spherical: return "spherical";
  }
  // Reached only for a value that is none of the enumerators.
  return "cartesian";
}

// Appears in the length error of decode_orbit_row_by_position, so it is part of a message and not
// of the file format.
std::string_view orbit_row_type_name(Representation r) {
  switch (r) {
    case Representation::Cartesian: return "CartesianOrbitRow";
    case Representation::Keplerian: return "KeplerianOrbitRow";
    case Representation::Cometary: return "CometaryOrbitRow";
    case Representation::Spherical: return "SphericalOrbitRow";
  }
  return "CartesianOrbitRow";
}

// Resolves the header once, so that decoding a record needs no name lookups. Each column gets its
// layout position, or -1 for an unknown name. Repeated or missing names are not reported here but
// when a record is decoded, so a header without rows raises no such error.
OrbitRowDecoder::OrbitRowDecoder(Representation r, const CsvRecord& header) : representation_(r) {
  const Layout& l = layout(r);
  // One name map per representation and thread, filled on first use and then shared by later
  // decoders without locking. Its keys are views into the static layout, which outlives them.
  static thread_local std::unordered_map<std::string_view, int> by_name[4];
  auto& map = by_name[static_cast<std::size_t>(r)];
  if (map.empty()) {
    for (std::size_t p = 0; p < kOrbitRowFields; ++p) map.emplace(l.names[p], static_cast<int>(p));
  }
  columns_.reserve(header.size());
  for (std::size_t c = 0; c < header.size(); ++c) {
    const auto it = map.find(header[c]);
    columns_.push_back(it == map.end() ? -1 : it->second);
  }
}

// Convenience form that makes a new row for each call; a loop over many records should reuse one
// row with decode_into.
Result<OrbitRow, CsvError> OrbitRowDecoder::decode(const CsvRecord& record) const {
  OrbitRow row;
  if (auto d = decode_into(record, row); !d.ok()) return err(std::move(d).error());
  return row;
}

// Clears the whole row before filling it, because a reused row would otherwise carry optional
// values over from the record before. Clearing the strings usually keeps their storage, which is
// the gain from reusing the row. After an error the row is partly filled and must not be used.
Result<Unit, CsvError> OrbitRowDecoder::decode_into(const CsvRecord& record, OrbitRow& row) const {
  const Layout& l = layout(representation_);
  row.representation = representation_;
  row.orbit_id.clear();
  row.object_id.reset();
  row.t = 0.0;
  row.time_scale.clear();
  row.elements = {};
  row.frame.clear();
  row.origin.clear();
  row.cov_dim.reset();
  row.covariance_representation.reset();
  row.phot_system.reset();
  for (auto& v : row.numbers) v.reset();
  std::array<bool, kOrbitRowFields> seen{};
  // The loop follows the header's columns, so cells beyond the header's width are ignored. For a
  // record that is too short, the outcome depends on the column that lacks its cell.
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const int p = columns_[c];
    if (p < 0) {
      // An unknown column is skipped, but its cell still has to exist.
      if (c >= record.size()) return err(deserialize(std::nullopt, "end of row"));
      continue;
    }
    const auto pos = static_cast<std::size_t>(p);
    // Two header columns with the same known name map to the same position. With columns_ = {0, 0}
    // the first sets seen[0] and the second fails here, so neither value silently wins.
    if (seen[pos]) return err(deserialize(std::nullopt, text::format("duplicate field `{}`", l.names[pos])));
    seen[pos] = true;
    const FieldSlot& slot = l.slots[pos];
    if (c >= record.size()) {
      // A missing cell is an absent optional value; a required one cannot be.
      const bool required = slot.kind == FieldKind::OrbitId || slot.kind == FieldKind::T ||
                            slot.kind == FieldKind::TimeScale || slot.kind == FieldKind::Element ||
                            slot.kind == FieldKind::Frame || slot.kind == FieldKind::Origin;
      if (required) return err(deserialize(std::nullopt, "end of row"));
      continue;
    }
    const std::string_view cell = record[c];
    // Most cells are optional numbers, given or empty (already reset above).
    if (slot.kind == FieldKind::Number) {
      if (cell.empty()) continue;
      if (double v; read_plain_number(cell, v)) {
        row.numbers[slot.index] = v;
        continue;
      }
    }
    // The error carries c, the column in the record, and not the layout position, since the file
    // may order its columns differently.
    if (auto f = fill_field(row, slot, cell, c); !f.ok()) return err(std::move(f).error());
  }
  // Positions 0 and 2 to 11 are orbit_id, t, time_scale, the six elements, frame and origin. A
  // column counts as seen once the header has it and the loop has passed it; the others, object_id
  // included, may be missing from the header.
  for (std::size_t pos : kRequiredPositions) {
    if (!seen[pos]) return err(deserialize(std::nullopt, text::format("missing field `{}`", l.names[pos])));
  }
  return Unit{};
}

// Builds a decoder for a single record; for a whole file, keep one OrbitRowDecoder and spare the
// header lookup per row.
Result<OrbitRow, CsvError> decode_orbit_row(Representation r, const CsvRecord& header, const CsvRecord& record) {
  return OrbitRowDecoder(r, header).decode(record);
}

// For records without a header: cell p is taken as layout position p, so the columns must be in
// the exact layout order, wide columns included. A shorter record is refused before any cell is
// read, and cells beyond the layout are ignored.
Result<OrbitRow, CsvError> decode_orbit_row_by_position(Representation r, const CsvRecord& record) {
  if (record.size() < kOrbitRowFields) {
    return err(deserialize(std::nullopt, text::format("invalid length {}, expected struct {} with {} elements",
                                                      record.size(), orbit_row_type_name(r), kOrbitRowFields)));
  }
  const Layout& l = layout(r);
  OrbitRow row;
  row.representation = r;
  for (std::size_t p = 0; p < kOrbitRowFields; ++p) {
    if (auto f = fill_field(row, l.slots[p], record[p], p); !f.ok()) return err(std::move(f).error());
  }
  return row;
}

// --- writing ------------------------------------------------------------------

Result<AtomicFile, IoError> AtomicFile::create(const std::string& path) {
  namespace fs = std::filesystem;
  // Prepares the output in one of two modes. Normally it opens a temporary file that commit
  // renames over the target; for an existing device or FIFO it opens the target itself and leaves
  // temporary_ empty, which is how commit and the destructor tell the modes apart.
  AtomicFile f;
  std::string target = path;
  struct stat link_st {};
  if (::lstat(path.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
    // Written through: the file the link names is replaced, the link stays.
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
    if (!ec) target = resolved.string();
  }
  // Zeroed so that, when the target does not exist and stat fails, the mode matches no file type:
  // the in-place branch is skipped and so is the fchmod further down.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A device or FIFO cannot be replaced by renaming; it is written in place.
    // A FIFO that no process reads would hold the open for good: opened
    // without waiting, it fails at once with ENXIO, and is refused.
    const bool fifo = S_ISFIFO(st.st_mode);
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | (fifo ? O_NONBLOCK : 0));
    if (fd < 0) {
      if (fifo && errno == ENXIO) return err(IoError::other("a FIFO that no process has open for reading"));
      return err(IoError::from_errno(errno));
    }
    // The writes themselves wait for the reader as usual.
    if (fifo && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      // close may overwrite errno, so the reason fcntl failed is kept first.
      const int saved = errno;
      ::close(fd);
      return err(IoError::from_errno(saved));
    }
    f.fd_ = fd;
    f.target_ = target;
    return f;
  }
  // The temporary name is derived from the resolved target and not from the link, so the later
  // rename replaces the file the link points to.
  auto created = create_unique_file(fs::path(target), ".tmp");
  if (!created.ok()) return err(std::move(created).error());
  f.temporary_ = created.value().path.string();
  f.fd_ = created.value().fd;
  f.lock_ = std::move(created.value().lock);
  f.target_ = target;
  // The replacement keeps the permission bits of the file it replaces.
  if (S_ISREG(st.st_mode) && ::fchmod(f.fd_, st.st_mode & 07777) != 0) return err(IoError::from_errno(errno));
  return f;
}

// Ownership moves as a whole: the source is left with fd -1 and no temporary, so its destructor
// does nothing to the file.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      temporary_(std::move(o.temporary_)),
      target_(std::move(o.target_)),
      lock_(std::move(o.lock_)) {
  // A moved-from string has an unspecified value. If the name were still there, destroying the
  // source would delete the temporary that the new object is writing.
  o.temporary_.clear();
}

// Without a successful commit this discards the output: the temporary is removed and the target
// keeps its old content. The lock member is destroyed after this body, so the name is unlinked
// while the lock is still held. Output written in place to a device or FIFO cannot be taken back.
AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

// Finishes the output and is meant to be called once, after all writes. In temporary mode the
// target changes only at the rename, so an error before it leaves the old file as it was.
Result<Unit, IoError> AtomicFile::commit() {
  // The descriptor is given up before closing, so the destructor does not close it again even when
  // close reports an error.
  const int fd = std::exchange(fd_, -1);
  // A write error can surface as late as close. Checking it before the rename keeps an incomplete
  // file from replacing the target.
  if (::close(fd) != 0) return err(IoError::from_errno(errno));
  if (temporary_.empty()) return Unit{};
  // The twin stays locked until it is renamed, however long this took.
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return err(IoError::from_errno(errno));
  // After the rename the temporary name no longer belongs to this object; clearing it keeps the
  // destructor from unlinking whatever may have that name by then. If the rename fails, the name
  // stays set and the temporary is removed.
  temporary_.clear();
  lock_.release();
  return Unit{};
}

namespace {

// The cell is begun even when there is no value: an empty cell holds the column's place and reads
// back as absent.
void put_number(CsvWriter& w, const std::optional<double>& v) {
  std::string& out = w.begin_cell();
  if (v) text::append_file_number(out, *v);
}

// Tests presence and not value, so a stored 0.0 counts as held.
bool holds_wide_cross(const OrbitRow& row) {
  for (std::size_t k = 0; k < kWideNames.size(); ++k) {
    if (row.numbers[rn::kWideCross + k]) return true;
  }
  return false;
}

// Writes the cells in layout order. The first 82 are written for every row, set or not, so they
// always line up with the header; only the wide cells depend on what the row holds.
Result<Unit, CsvError> write_row(CsvWriter& w, const OrbitRow& row) {
  w.text(row.orbit_id);
  w.text(row.object_id ? std::string_view(*row.object_id) : std::string_view());
  text::append_file_number(w.begin_cell(), row.t);
  w.text(row.time_scale);
  for (double e : row.elements) text::append_file_number(w.begin_cell(), e);
  w.text(row.frame);
  w.text(row.origin);
  {
    std::string& out = w.begin_cell();
    if (row.cov_dim) {
      // An eight-bit value has at most three digits, so the buffer cannot be too small.
      char buf[4];
      const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(*row.cov_dim));
      out.append(buf, r.ptr);
    }
  }
  for (std::size_t k = 0; k < 45; ++k) put_number(w, row.numbers[rn::kCov + k]);
  w.text(row.covariance_representation ? std::string_view(*row.covariance_representation) : std::string_view());
  for (std::size_t k = 0; k < kParamNames.size(); ++k) put_number(w, row.numbers[rn::kA1 + k]);
  w.text(row.phot_system ? std::string_view(*row.phot_system) : std::string_view());
  for (std::size_t k = 0; k < kPhotNames.size(); ++k) put_number(w, row.numbers[rn::kHMag + k]);
  for (std::size_t k = 0; k < kWideNames.size(); ++k) {
    if (row.numbers[rn::kWideCross + k]) put_number(w, row.numbers[rn::kWideCross + k]);
  }
  return w.end_record();
}

// Writes `count` rows, the k-th made by next(k), streamed one at a time.
template <class NextRow>
Result<Unit, OrbitTextError> write_rows_streamed(const std::string& path, Representation r, std::size_t count,
                                                 NextRow&& next) {
  // On any early return below, the AtomicFile's destructor drops the temporary, so a failed write
  // does not replace an existing regular file.
  auto file = AtomicFile::create(path);
  if (!file.ok()) return err(OrbitTextError::io(std::move(file).error()));
  CsvWriter w(file.value().fd());
  for (std::size_t k = 0; k < count; ++k) {
    // The row is used only until the next call of next, so a caller may return a reference to one
    // row that it refills each time. With a count of 0 not even a header is written, and
    // read_orbits_csv takes the empty file back as an empty batch.
    const OrbitRow& row = next(k);
    if (k == 0) {
      // The header names what the first row writes.
      const Layout& l = layout(r);
      for (std::size_t p = 0; p < kOrbitRowFixedFields; ++p) w.raw(l.names[p]);
      for (std::size_t c = 0; c < kWideNames.size(); ++c) {
        if (row.numbers[rn::kWideCross + c]) w.raw(kWideNames[c]);
      }
      if (auto e = w.end_record(); !e.ok()) return err(OrbitTextError::csv(std::move(e).error()));
    }
    if (auto e = write_row(w, row); !e.ok()) return err(OrbitTextError::csv(std::move(e).error()));
  }
  // Must come before commit, which closes the descriptor: records still buffered in the writer
  // would otherwise miss the file.
  if (auto f = w.flush(); !f.ok()) {
    return err(OrbitTextError::io(IoError::other(f.error().message())));
  }
  if (auto c = file.value().commit(); !c.ok()) return err(OrbitTextError::io(std::move(c).error()));
  return Unit{};
}

}  // namespace

// Writes rows as given, without the checks of apply_row_extras. The representation argument
// decides the element names in the header; the one stored in each row is not consulted.
Result<Unit, OrbitTextError> write_orbit_rows(const std::string& path, Representation r,
                                              std::span<const OrbitRow> rows) {
  return write_rows_streamed(path, r, rows.size(), [&](std::size_t k) -> const OrbitRow& { return rows[k]; });
}

Result<Unit, OrbitTextError> write_cartesian_rows(const std::string& path, std::span<const OrbitRow> rows) {
  return write_orbit_rows(path, Representation::Cartesian, rows);
}
Result<Unit, OrbitTextError> write_keplerian_rows(const std::string& path, std::span<const OrbitRow> rows) {
  return write_orbit_rows(path, Representation::Keplerian, rows);
}
Result<Unit, OrbitTextError> write_cometary_rows(const std::string& path, std::span<const OrbitRow> rows) {
  return write_orbit_rows(path, Representation::Cometary, rows);
}
Result<Unit, OrbitTextError> write_spherical_rows(const std::string& path, std::span<const OrbitRow> rows) {
  return write_orbit_rows(path, Representation::Spherical, rows);
}

// --- optional groups ------------------------------------------------------------

Result<Unit, OrbitTextError> check_covariance_representation(std::string_view expected,
                                                             const std::optional<std::string>& tag) {
  // A missing tag passes, and the decoder turns an empty cell into a missing tag, so only a tag
  // that names another representation is refused.
  if (!tag || *tag == expected) return Unit{};
  return err(OrbitTextError::unsupported_observer_frame(
      text::format("covariance_representation '{}' does not match state '{}'", *tag, expected), ""));
}

// Turns the optional columns into typed parameter groups and refuses incomplete ones instead of
// filling gaps. The checks run in a fixed order and the first failure is returned, so reordering
// them changes which error a row with several faults reports.
Result<RowExtras, OrbitTextError> apply_row_extras(const OrbitRow& row) {
  const auto& n = row.numbers;
  RowExtras out;
  // 1. A DT variance needs its DT.
  if (n[rn::kNonGravDtVariance] && !n[rn::kNonGravDt]) return err(OrbitTextError::dt_variance_without_dt(row.orbit_id));
  // 2. The g(r) constants all or none.
  std::size_t g_constants = 0;
  // Counts how many of the five are set. With only ng_alpha and ng_m the count is 2, and the error
  // lists those as present and ng_r0, ng_n and ng_k as absent.
  for (std::size_t k = 0; k < 5; ++k) g_constants += n[rn::kNgAlpha + k] ? 1 : 0;
  if (g_constants != 0 && g_constants != 5) {
    std::vector<std::string> present, absent;
    for (std::size_t k = 0; k < 5; ++k) {
      (n[rn::kNgAlpha + k] ? present : absent).emplace_back(kParamNames[5 + k]);
    }
    return err(OrbitTextError::partial_g_function(row.orbit_id, std::move(present), std::move(absent)));
  }
  const bool g_function = g_constants == 5;
  // Tests whether a column is given, not whether it is nonzero: a1 = 0.0 is enough to form the
  // group.
  const bool any_coefficient = n[rn::kA1] || n[rn::kA2] || n[rn::kA3];
  // 3. g(r) constants belong to Marsden coefficients.
  if (g_function && !any_coefficient) {
    return err(OrbitTextError::g_function_without_marsden_coefficients(row.orbit_id));
  }
  // 4. Photometry.
  std::size_t phot_cov = 0;
  for (std::size_t k = 0; k < 6; ++k) phot_cov += n[rn::kPhotCov + k] ? 1 : 0;
  // Without a system name the magnitudes have no model to belong to, so any photometric value is
  // an error. The covariance is tested first and decides the message when both kinds are set.
  if (!row.phot_system) {
    if (phot_cov > 0) {
      return err(OrbitTextError::invalid_photometric_row(row.orbit_id, "<unset>",
                                                         "photometric covariance columns set without phot_system"));
    }
    if (n[rn::kHMag] || n[rn::kSlope1] || n[rn::kSlope2]) {
      return err(OrbitTextError::invalid_photometric_row(row.orbit_id, "<unset>",
                                                         "h_mag/slope1/slope2 set without phot_system"));
    }
  } else {
    const std::string& system = *row.phot_system;
    auto invalid = [&](std::string reason) {
      return err(OrbitTextError::invalid_photometric_row(row.orbit_id, system, std::move(reason)));
    };
    // h_mag and slope1 are needed by every model; slope2 is decided per model below. These tests
    // also make the later dereferences valid.
    if (!n[rn::kHMag]) return invalid("phot_system is set but h_mag is missing");
    if (!n[rn::kSlope1]) return invalid("phot_system is set but slope1 is missing");
    if (phot_cov > 0 && phot_cov < 6) {
      return invalid(text::format(
          "partial photometric covariance on disk ({}/6 columns) — all six lower-triangle entries or none", phot_cov));
    }
    PhotometricParams p;
    if (system == "hg") {
      if (n[rn::kSlope2]) return invalid("slope2 must be absent for the HG model (uses only G)");
      p.model = PhotometricParams::Model::HG;
    } else if (system == "hg12") {
      if (n[rn::kSlope2]) return invalid("slope2 must be absent for the HG12 model (uses only G₁₂)");
      p.model = PhotometricParams::Model::HG12;
    } else if (system == "hg1g2") {
      if (!n[rn::kSlope2]) return invalid("slope2 (G₂) is required for the HG1G2 model");
      p.model = PhotometricParams::Model::HG1G2;
      p.g2 = *n[rn::kSlope2];
    } else {
      return err(OrbitTextError::unknown_phase_function(row.orbit_id, system));
    }
    p.h = *n[rn::kHMag];
    p.g1 = *n[rn::kSlope1];
    if (phot_cov == 6) {
      const double c00 = *n[rn::kPhotCov], c10 = *n[rn::kPhotCov + 1], c11 = *n[rn::kPhotCov + 2];
      const double c20 = *n[rn::kPhotCov + 3], c21 = *n[rn::kPhotCov + 4], c22 = *n[rn::kPhotCov + 5];
      Matrix3 m{};
      // The six stored values are the lower triangle; each off-diagonal one is copied to its
      // mirror place to give a full symmetric matrix.
      m[0][0] = c00, m[0][1] = c10, m[0][2] = c20;
      m[1][0] = c10, m[1][1] = c11, m[1][2] = c21;
      m[2][0] = c20, m[2][1] = c21, m[2][2] = c22;
      p.covariance = m;
    }
    out.photometry = p;
  }
  // 5. Radiation pressure.
  const bool amrat = n[rn::kSrpAmrat].has_value(), cr = n[rn::kSrpCr].has_value();
  const bool srp_var = n[rn::kSrpAmratVariance].has_value();
  // Exactly one of the pair is set. The one that is there goes into the present list, joined by
  // the variance if given, and the other is named as absent.
  if (amrat != cr) {
    std::vector<std::string> p{amrat ? "srp_amrat" : "srp_cr"};
    if (srp_var) p.emplace_back("srp_amrat_variance");
    return err(OrbitTextError::partial_srp(row.orbit_id, std::move(p), {amrat ? "srp_cr" : "srp_amrat"}));
  }
  if (!amrat && srp_var) {
    return err(OrbitTextError::partial_srp(row.orbit_id, {"srp_amrat_variance"}, {"srp_amrat", "srp_cr"}));
  }
  if (amrat) {
    SRPForceParams s;
    s.area_to_mass = *n[rn::kSrpAmrat];
    s.reflectivity = *n[rn::kSrpCr];
    // Copied as an optional, so a missing variance stays missing and does not become zero.
    s.amrat_variance = n[rn::kSrpAmratVariance];
    out.srp = s;
  }
  // 6. The format carries no wide cross covariance.
  if (row.cov_dim && (*row.cov_dim == 16 || *row.cov_dim == 19)) {
    return err(OrbitTextError::wide_cross_not_readable(row.orbit_id, "CSV"));
  }
  if (holds_wide_cross(row)) return err(OrbitTextError::wide_cross_not_readable(row.orbit_id, "CSV"));
  // 7. Marsden parameters; without g(r) constants the law of a plain 1/r^2
  // fall-off (1, 1, 2, 0, 0), never the comet constants of a default record.
  if (any_coefficient) {
    NonGravParams ng;
    // One coefficient is enough to form the group; the ones not given count as zero. With only a2
    // set, a1 and a3 become 0.0.
    ng.a1 = n[rn::kA1].value_or(0.0);
    ng.a2 = n[rn::kA2].value_or(0.0);
    ng.a3 = n[rn::kA3].value_or(0.0);
    ng.dt = n[rn::kNonGravDt];
    ng.dt_variance = n[rn::kNonGravDtVariance];
    if (g_function) {
      ng.alpha = *n[rn::kNgAlpha];
      ng.r0 = *n[rn::kNgR0];
      ng.m = *n[rn::kNgM];
      ng.n = *n[rn::kNgN];
      ng.k = *n[rn::kNgK];
    } else {
      ng.alpha = 1.0, ng.r0 = 1.0, ng.m = 2.0, ng.n = 0.0, ng.k = 0.0;
    }
    out.non_grav = ng;
  }
  return out;
}

// --- reading a batch ------------------------------------------------------------

std::optional<Matrix6> state_covariance_from_row(const OrbitRow& row) {
  Matrix6 m{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      const auto& c = row.numbers[rn::cov(i, j)];
      if (!c) return std::nullopt;
      m[i][j] = *c;
      m[j][i] = *c;
    }
  }
  return m;
}

// Splits off what a 9 by 9 covariance holds beyond the state block. The 45 lower-triangle cells
// are 21 for the state, 18 for state against parameters and 6 for the parameters alone; unless all
// are set, nothing is returned.
std::optional<ExtendedCovariance> extended_covariance_from_row(const std::optional<CovDim>& dim,
                                                               const OrbitRow& row) {
  if (!dim || dim->dimension != 9) return std::nullopt;
  for (std::size_t k = 0; k < 45; ++k) {
    if (!row.numbers[k]) return std::nullopt;
  }
  ExtendedCovariance e;
  for (std::size_t i = 6; i < 9; ++i) {
    // The file stores parameter rows against state columns, while cross is indexed state first:
    // the entry (7, 2) goes to cross[2][1]. The params block is mirrored, so (8, 6) fills both
    // [2][0] and [0][2].
    for (std::size_t j = 0; j < 6; ++j) e.cross[j][i - 6] = *row.numbers[rn::cov(i, j)];
    for (std::size_t j = 6; j <= i; ++j) {
      e.params[i - 6][j - 6] = *row.numbers[rn::cov(i, j)];
      e.params[j - 6][i - 6] = *row.numbers[rn::cov(i, j)];
    }
  }
  return e;
}

// Entry i of extras belongs to orbit i. The loop stops at the shorter of the two, and orbits whose
// entry has no wide cross are left alone.
void attach_wide_cross_from_extras(Orbits& orbits, const std::vector<RowExtras>& extras) {
  for (std::size_t i = 0; i < extras.size() && i < orbits.size(); ++i) {
    if (extras[i].wide_cross) orbits.set_wide_cross(i, extras[i].wide_cross);
  }
}

namespace {

// Closes the descriptor on every way out of read_orbits_csv. It is declared before the reader that
// uses the descriptor and is therefore destroyed after it.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Two names per representation are enough to decide; column order and other columns do not matter.
// The pairs are tried in turn and the first match wins, so a header with x, vx, a and ma is
// Cartesian. The index is cast to the enum, so the pairs must follow the enumerators' order.
std::optional<Representation> detect_representation(const CsvRecord& header) {
  std::unordered_set<std::string_view> names;
  for (std::size_t c = 0; c < header.size(); ++c) names.insert(header[c]);
  const std::pair<std::string_view, std::string_view> tests[4] = {{"x", "vx"}, {"a", "ma"}, {"q", "tp"}, {"r", "lon"}};
  for (std::size_t k = 0; k < 4; ++k) {
    if (names.contains(tests[k].first) && names.contains(tests[k].second)) return static_cast<Representation>(k);
  }
  return std::nullopt;
}

// A large column is backed by huge pages where the system allows it: filling
// it then costs one page fault per 2 MiB instead of one per 4 KiB, which on
// batches of many orbits is much of the reading time. Only whole huge pages
// inside the column's own storage are marked; a refusal changes nothing.
template <class T>
void prefer_huge_pages(const std::vector<T>& column) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(column.data());
  const auto end = begin + column.capacity() * sizeof(T);
  // The start is rounded up and the end down to 2 MiB. Storage from 3 MiB to 9 MiB gives 4 to 8
  // MiB, two whole pages; storage that contains no whole page gives last <= first and is skipped.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = end & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)column;
#endif
}

// The object ids a file names, by row: most files name few or none.
using ObjectIds = std::vector<std::pair<std::size_t, std::string>>;

// Takes the columns over and joins them into the batch; ids, coords and extras must be parallel,
// with entry i of each describing the same orbit. A refusal by from_coordinates is turned into
// this module's error type.
Result<OrbitsFromCsv, OrbitTextError> build_batch(std::vector<std::string> ids, ObjectIds object_ids,
                                                  std::vector<Coordinates> coords, std::vector<RowExtras> extras) {
  auto batch = Orbits::from_coordinates(std::move(ids), std::move(coords));
  if (!batch.ok()) {
    return err(OrbitTextError::unsupported_observer_frame(
        text::format("orbits validation: {}", batch.error().to_string()), ""));
  }
  Orbits orbits = std::move(batch).value();
  // Each pair carries its row number, so orbits without an object id need no entry.
  for (auto& [i, id] : object_ids) orbits.set_object_id(i, std::move(id));
  // Has to run before the extras are moved into the result on the next line.
  attach_wide_cross_from_extras(orbits, extras);
  return OrbitsFromCsv{std::move(orbits), std::move(extras)};
}

}  // namespace

Result<OrbitsFromCsv, OrbitTextError> read_orbits_csv(const std::string& path) {
  auto opened = open_regular_file(path);
  if (!opened.ok()) return err(OrbitTextError::io(std::move(opened).error()));
  FdCloser closer{opened.value().fd};
  // An empty file has no header to infer a representation from, so it is answered here with an
  // empty batch instead of the header error below.
  if (opened.value().size == 0) return build_batch({}, {}, {}, {});
  CsvReader reader(closer.fd);
  CsvRecord header;
  auto h = reader.next(header);
  if (!h.ok()) return err(OrbitTextError::csv(std::move(h).error()));
  // A file of line breaks alone has an empty header.
  const auto representation = detect_representation(header);
  if (!representation) {
    return err(OrbitTextError::unsupported_observer_frame("cannot infer orbit representation from CSV header", ""));
  }
  const Representation r = *representation;
  const std::string_view rep_name = representation_file_name(r);
  const OrbitRowDecoder decoder(r, header);
  std::vector<std::string> ids;
  ObjectIds object_ids;
  std::vector<Coordinates> coords;
  std::vector<RowExtras> extras;
  CsvRecord record;
  OrbitRow row;
  std::uint64_t first_row_byte = 0;
  // All or nothing: the first bad record ends the read with its error and the rows gathered so far
  // are dropped.
  for (;;) {
    auto got = reader.next(record);
    if (!got.ok()) return err(OrbitTextError::csv(std::move(got).error()));
    if (!got.value()) break;
    // True while the second record is handled, when the distance between two record starts first
    // gives a row length.
    if (ids.size() == 1) {
      // Room for as many rows as the rest of the file holds were they as long
      // as the first data row: the batch's columns are then never moved while
      // growing. Measured on a data row, not the header, so that a short
      // header over long rows reserves no more than the rows need.
      const std::uint64_t row_bytes = std::max<std::uint64_t>(record.position().byte - first_row_byte, 1);
      // For example, with a first row at byte 1000, a second at 1400 and a size of 41000, a row
      // has 400 bytes and 39600 remain: 99 + 2 = 101 places for the 100 rows. The cap of 2^24
      // bounds the reservation for a huge file; beyond it the vectors grow as usual.
      const std::uint64_t rest = opened.value().size - std::min(opened.value().size, record.position().byte);
      const std::size_t guess = static_cast<std::size_t>(std::min<std::uint64_t>(rest / row_bytes + 2, 1u << 24));
      ids.reserve(guess);
      coords.reserve(guess);
      extras.reserve(guess);
      // Marked right after reserving, while most of the new storage is still untouched, since the
      // advice helps chiefly with pages not yet faulted in.
      prefer_huge_pages(ids);
      prefer_huge_pages(coords);
      prefer_huge_pages(extras);
    } else if (ids.empty()) {
      first_row_byte = record.position().byte;
    }
    if (auto d = decoder.decode_into(record, row); !d.ok()) {
      return err(OrbitTextError::csv(d.error().at(record.position())));
    }
    // Checked before the matrix is read, because the same 21 numbers mean something else in
    // another element set.
    if (auto c = check_covariance_representation(rep_name, row.covariance_representation); !c.ok()) {
      return err(std::move(c).error());
    }
    auto ex = apply_row_extras(row);
    if (!ex.ok()) return err(std::move(ex).error());
    auto epoch = epoch_from_wire(row.t, row.time_scale);
    if (!epoch.ok()) return err(std::move(epoch).error());
    auto frame = parse_frame_field(row.frame);
    if (!frame.ok()) return err(std::move(frame).error());
    auto origin = parse_origin_field(row.origin);
    if (!origin.ok()) return err(std::move(origin).error());
    // NOTE: the file's angles are radians; one written in degrees reads as a
    // valid-looking number and would be propagated as a wildly wrong orbit.
    if (auto fault = element_domain_fault(r, row.elements, AngleUnit::Radians)) {
      // The row number in the error counts data rows from 1: ids holds the rows already accepted,
      // so the current one is its size plus one.
      return err(OrbitTextError::element_out_of_domain(ids.size() + 1, row.orbit_id, std::string(fault->column),
                                                       std::move(fault->reason)));
    }
    Coordinates c;
    c.representation = r;
    c.t = epoch.value();
    c.frame = frame.value();
    c.origin = origin.value();
    for (std::size_t k = 0; k < 6; ++k) c.elements[k] = row.elements[k];
    c.covariance = state_covariance_from_row(row);
    auto dim = parse_cov_dim(row.orbit_id, row.cov_dim);
    if (!dim.ok()) return err(std::move(dim).error());
    c.extended_covariance = extended_covariance_from_row(dim.value(), row);
    extras.push_back(std::move(ex).value());
    // Must come before the id is pushed, because ids.size() is the current row's index only until
    // then.
    if (row.object_id) object_ids.emplace_back(ids.size(), *row.object_id);
    ids.push_back(row.orbit_id);
    coords.push_back(c);
  }
  return build_batch(std::move(ids), std::move(object_ids), std::move(coords), std::move(extras));
}

// --- writing a batch ------------------------------------------------------------

OrbitRow orbit_row(const Orbits& orbits, std::size_t i) {
  OrbitRow row;
  fill_orbit_row(orbits, i, row);
  return row;
}

// Overwrites or resets every field, so one row can be reused for a whole batch. It is the inverse
// of the reading steps: optional groups are set so that apply_row_extras accepts them again. The
// index must be below orbits.size().
void fill_orbit_row(const Orbits& orbits, std::size_t i, OrbitRow& row) {
  const Coordinates& c = orbits.coordinates(i);
  row.representation = orbits.representation();
  row.cov_dim.reset();
  row.covariance_representation.reset();
  row.phot_system.reset();
  for (auto& v : row.numbers) v.reset();
  row.orbit_id = orbits.orbit_id(i);
  row.object_id = orbits.object_id(i);
  row.t = c.t.mjd;
  row.time_scale = std::string(time_scale_wire_name(c.t.scale));
  for (std::size_t k = 0; k < 6; ++k) row.elements[k] = c.elements[k];
  row.frame = std::string(frame_wire_name(c.frame));
  row.origin = origin_wire_name(c.origin);
  auto& n = row.numbers;
  const auto& ng = orbits.non_grav_params(i);
  if (c.covariance) {
    const Matrix6& m = *c.covariance;
    for (std::size_t a = 0; a < 6; ++a) {
      for (std::size_t b = 0; b <= a; ++b) n[rn::cov(a, b)] = m[a][b];
    }
    row.covariance_representation = std::string(representation_file_name(row.representation));
    // The state block alone is declared as dimension 6. An extended covariance adds the parameter
    // rows 6 to 8 and makes it 9, which fills all 45 cells, as extended_covariance_from_row
    // demands.
    if (c.extended_covariance) {
      row.cov_dim = 9;
      for (std::size_t a = 6; a < 9; ++a) {
        for (std::size_t b = 0; b < 6; ++b) n[rn::cov(a, b)] = c.extended_covariance->cross[b][a - 6];
        for (std::size_t b = 6; b <= a; ++b) n[rn::cov(a, b)] = c.extended_covariance->params[a - 6][b - 6];
      }
    } else if (ng && ng->covariance) {
      row.cov_dim = 9;
      for (std::size_t a = 6; a < 9; ++a) {
        for (std::size_t b = 0; b < 6; ++b) n[rn::cov(a, b)] = 0.0;
        for (std::size_t b = 6; b <= a; ++b) n[rn::cov(a, b)] = (*ng->covariance)[a - 6][b - 6];
      }
    } else {
      row.cov_dim = 6;
    }
  }
  if (ng) {
    n[rn::kA1] = ng->a1;
    n[rn::kA2] = ng->a2;
    n[rn::kA3] = ng->a3;
    n[rn::kNonGravDt] = ng->dt;
    n[rn::kNonGravDtVariance] = ng->dt_variance;
    // The plain 1/r^2 law is the reader's default; any other law, a NaN
    // constant included, is written whole.
    const bool plain = ng->alpha == 1.0 && ng->r0 == 1.0 && ng->m == 2.0 && ng->n == 0.0 && ng->k == 0.0;
    if (!plain) {
      n[rn::kNgAlpha] = ng->alpha;
      n[rn::kNgR0] = ng->r0;
      n[rn::kNgM] = ng->m;
      n[rn::kNgN] = ng->n;
      n[rn::kNgK] = ng->k;
    }
  }
  if (const auto& srp = orbits.srp_params(i)) {
    n[rn::kSrpAmrat] = srp->area_to_mass;
    n[rn::kSrpCr] = srp->reflectivity;
    n[rn::kSrpAmratVariance] = srp->amrat_variance;
  }
  if (const auto& p = orbits.photometry(i)) {
    switch (p->model) {
      case PhotometricParams::Model::HG: row.phot_system = "hg"; break;
      case PhotometricParams::Model::HG1G2: row.phot_system = "hg1g2"; break;
      case PhotometricParams::Model::HG12: row.phot_system = "hg12"; break;
    }
    n[rn::kHMag] = p->h;
    n[rn::kSlope1] = p->g1;
    // The reader demands slope2 for this model and refuses it for the other two, so a missing
    // value is written as 0.0 here and no slope2 is written for those.
    if (p->model == PhotometricParams::Model::HG1G2) n[rn::kSlope2] = p->g2.value_or(0.0);
    if (p->covariance) {
      const Matrix3& m = *p->covariance;
      n[rn::kPhotCov + 0] = m[0][0];
      n[rn::kPhotCov + 1] = m[1][0];
      n[rn::kPhotCov + 2] = m[1][1];
      n[rn::kPhotCov + 3] = m[2][0];
      n[rn::kPhotCov + 4] = m[2][1];
      n[rn::kPhotCov + 5] = m[2][2];
    }
  }
}

// Checks the whole batch before the file is created, so a refusal leaves an existing target
// untouched. The thrust check finishes for all orbits first: if orbit 0 has a wide cross and orbit
// 3 has thrust, the error names orbit 3.
Result<Unit, OrbitTextError> write_orbits_csv(const std::string& path, const Orbits& orbits) {
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    if (orbits.thrust_params(i)) return err(OrbitTextError::thrust_params_not_writable(orbits.orbit_id(i), "CSV"));
  }
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    const auto& w = orbits.wide_cross(i);
    // A wide cross that is present but empty holds nothing that could be lost, so it does not
    // block the write.
    if (w && !w->empty()) return err(OrbitTextError::wide_cross_not_writable(orbits.orbit_id(i)));
  }
  // Nothing can fail between the refusals above and the file, so rows are
  // made one at a time instead of all at once: the same file, without a
  // second copy of the batch in memory.
  OrbitRow row;
  return write_rows_streamed(path, orbits.representation(), orbits.size(), [&](std::size_t i) -> const OrbitRow& {
    fill_orbit_row(orbits, i, row);
    return row;
  });
}

}  // namespace trelline::io
