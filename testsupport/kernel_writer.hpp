// Test-only writer of NAIF DAF kernels (SPK and binary PCK) built from the
// published layout of the container and of its segment types:
//
//   record 1        file record: LOCIDW, ND, NI, LOCIFN, FWARD, BWARD, FREE,
//                   LOCFMT, PRENUL (603 NULs), FTPSTR (28 bytes), PSTNUL
//   records 2, 3    first summary record (NEXT, PREV, NSUM, summaries) and its
//                   name record; further pairs follow when a record is full
//   then            the arrays, back to back, addressed by 1-based words
//
// The writer produces an in-memory image so that a test can damage it
// (flip, patch or cut bytes) before writing it to disk. Segment builders
// produce the arrays of SPK type 2 (Chebyshev fits of an analytic position
// function), SPK type 13 (Hermite states), PCK type 2 (Chebyshev fits of
// three angles) and any raw array.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarsel::testing {

enum class ByteOrder { Little, Big };

using Bytes = std::vector<unsigned char>;

// --- byte-level controls --------------------------------------------------------

void put_f64(Bytes& bytes, std::size_t offset, double value, ByteOrder order);
void put_i32(Bytes& bytes, std::size_t offset, std::int32_t value, ByteOrder order);
double get_f64(const Bytes& bytes, std::size_t offset, ByteOrder order);
std::int32_t get_i32(const Bytes& bytes, std::size_t offset, ByteOrder order);

// Byte offset of a 1-based record number and of a 1-based word address.
constexpr std::size_t record_offset(std::size_t record) { return (record - 1) * 1024; }
constexpr std::size_t word_offset(std::size_t address) { return (address - 1) * 8; }

// Offsets inside the file record.
namespace file_record {
inline constexpr std::size_t kLocidw = 0;
inline constexpr std::size_t kNd = 8;
inline constexpr std::size_t kNi = 12;
inline constexpr std::size_t kLocifn = 16;
inline constexpr std::size_t kFward = 76;
inline constexpr std::size_t kBward = 80;
inline constexpr std::size_t kFree = 84;
inline constexpr std::size_t kLocfmt = 88;
inline constexpr std::size_t kPrenul = 96;   // 603 bytes
inline constexpr std::size_t kFtpstr = 699;  // 28 bytes
inline constexpr std::size_t kPstnul = 727;  // 297 bytes
}  // namespace file_record

// The 28-byte FTP validation string of the file record: it holds the
// line-end and high-bit characters a text-mode transfer would damage.
const std::string& ftp_validation_string();

// --- the DAF writer -------------------------------------------------------------

struct DafOptions {
  ByteOrder order = ByteOrder::Little;
  std::string locidw = "DAF/SPK ";  // written as 8 bytes, NUL padded
  // Written as 8 bytes, NUL padded; absent: the word naming `order`.
  std::optional<std::string> locfmt;
  // Written as given; summaries always hold two epochs and are packed for
  // NI when it lies in 2..250 (else for 6), so a test may write odd counts.
  std::int32_t nd = 2;
  std::int32_t ni = 6;
  std::string locifn = "tarsel synthetic test kernel";
  bool ftp_string = true;
  // At most 25 with ND = 2 and NI = 5 or 6 (summaries of 5 doubles).
  std::size_t summaries_per_record = 25;
};

// One array and its summary. `ints` are the leading NI - 2 integers; the
// writer appends the array's initial and final addresses.
struct DafArray {
  double start = 0.0;
  double end = 0.0;
  std::vector<std::int32_t> ints;
  std::vector<double> data;
  std::string name;
};

// Where the writer put things, for tests that patch the image.
struct DafLayout {
  std::vector<std::size_t> summary_records;  // 1-based record numbers, chain order
  // For array k: the byte offset of its summary and its word addresses.
  std::vector<std::size_t> summary_offsets;
  std::vector<std::int32_t> array_start;
  std::vector<std::int32_t> array_end;
  std::int32_t free = 0;
  std::size_t summary_doubles = 0;
};

class DafWriter {
 public:
  explicit DafWriter(DafOptions options = {});
  DafWriter& add(DafArray array);
  // The file image; `layout` (optional) receives where everything went.
  Bytes bytes(DafLayout* layout = nullptr) const;
  const DafOptions& options() const { return options_; }

 private:
  DafOptions options_;
  std::vector<DafArray> arrays_;
};

// A file record alone (1024 bytes) with the given pointers.
Bytes file_record_only(const DafOptions& options, std::int32_t fward, std::int32_t bward, std::int32_t free);

// --- segment builders -----------------------------------------------------------

// A function of TDB seconds past J2000 returning three components (a position
// in km, or three angles in radians).
using Vec3Fn = std::function<std::array<double, 3>(double)>;

// Fixed-length Chebyshev records: record i covers [init + i*intlen,
// init + (i+1)*intlen] with ncoef coefficients per component.
struct ChebyshevLayout {
  double init = 0.0;
  double intlen = 0.0;
  std::size_t records = 1;
  std::size_t ncoef = 1;
};

// Coefficients interpolating f at the ncoef Chebyshev nodes of one interval
// (the discrete cosine sums), lowest degree first.
std::vector<double> chebyshev_fit(const std::function<double(double)>& f, double mid, double radius,
                                  std::size_t ncoef);

// The array of a type 2 segment (SPK positions or PCK angles): records of
// MID, RADIUS, then the coefficients of the three components, followed by
// the trailer INIT, INTLEN, RSIZE, N.
std::vector<double> chebyshev_type2_array(const ChebyshevLayout& layout, const Vec3Fn& f);

// The array of an SPK type 13 segment: the states, their epochs, every
// hundredth epoch as a directory, then the degree and the state count.
std::vector<double> hermite_type13_array(const std::vector<double>& epochs,
                                         const std::vector<std::array<double, 6>>& states, double degree);

// Summary integers (without addresses) of an SPK and a PCK segment.
std::vector<std::int32_t> spk_ints(std::int32_t target, std::int32_t center, std::int32_t type,
                                   std::int32_t frame = 1);
std::vector<std::int32_t> pck_ints(std::int32_t body_frame, std::int32_t reference_frame, std::int32_t type);

// Options of an SPK (NI = 6, "DAF/SPK ") and a binary PCK (NI = 5, "DAF/PCK ").
DafOptions spk_options(ByteOrder order = ByteOrder::Little);
DafOptions pck_options(ByteOrder order = ByteOrder::Little);

// The span (MJD TDB) of the zero-offset inner planets: 1959-11-28 to
// 2060-04-20, around all of DE405's 1959-12-10 to 2060-01-30.
inline constexpr double kInnerPlanetsStart = 36900.0, kInnerPlanetsEnd = 73500.0;

// An SPK holding Mercury (199) and Venus (299) at zero offset from their
// barycentres (1, 2) over kInnerPlanetsStart..kInnerPlanetsEnd: what DE405
// itself holds for these moonless planets, for kernels converted without the
// two pairs.
Bytes inner_planets_at_barycentres_spk();

// --- files ----------------------------------------------------------------------

// A directory of its own under the system temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag = "kernels");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes bytes (or text) to name inside the directory; returns the path.
  std::string write(const std::string& name, const Bytes& bytes) const;
  std::string write(const std::string& name, const std::string& text) const { return write_text(name, text); }
  std::string write_text(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tarsel::testing
