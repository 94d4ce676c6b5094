/*
 * Builds binary DAF images in memory, fills them with Chebyshev or Hermite segment arrays, and
 * saves them in temporary directories. A caller takes options, adds arrays to a writer and asks it
 * for bytes; the writer first assigns word addresses to the arrays, then writes the file record,
 * the summary and name records and the data from that one layout. Multi-byte numbers go through
 * the put functions, which check bounds and apply the chosen byte order. Segment builders return
 * plain vectors of doubles, so a test can alter an array before adding it, or the image
 * afterwards.
 */
#include "testsupport/kernel_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>

namespace tarsel::testing {

namespace {

constexpr std::size_t kRecord = 1024;
constexpr std::size_t kWordsPerRecord = 128;

// Compared with the requested order before each swap, so bytes are reversed just when file and
// host disagree.
bool host_little() { return std::endian::native == std::endian::little; }

void need(const Bytes& bytes, std::size_t offset, std::size_t n) {
  if (offset + n > bytes.size()) throw std::out_of_range("kernel_writer: byte range outside the image");
}

// Copies text into an n-byte field, padded with `pad`.
void put_text(Bytes& bytes, std::size_t offset, const std::string& text, std::size_t n, char pad) {
  // The whole field must fit, even when the text is shorter; text longer than n is cut without an
  // error.
  need(bytes, offset, n);
  for (std::size_t i = 0; i < n; ++i) {
    bytes[offset + i] = static_cast<unsigned char>(i < text.size() ? text[i] : pad);
  }
}

// Doubles per summary: two epochs and the integers packed two to a double.
std::size_t summary_doubles(const DafOptions& o) {
  // With NI = 6 the integers take 7 / 2 = 3 doubles, with NI = 5 they take 6 / 2 = 3, so both give
  // summaries of 5 doubles.
  const std::int32_t ni = (o.ni >= 2 && o.ni <= 250) ? o.ni : 6;
  return 2 + static_cast<std::size_t>(ni + 1) / 2;
}

// Shared by the full writer and file_record_only. It expects out to start with a zeroed record,
// because bytes it does not write, such as the FTP string when that is switched off, keep their
// earlier value.
void write_file_record(Bytes& out, const DafOptions& o, std::int32_t fward, std::int32_t bward, std::int32_t free) {
  using namespace file_record;
  put_text(out, kLocidw, o.locidw, 8, '\0');
  put_i32(out, kNd, o.nd, o.order);
  put_i32(out, kNi, o.ni, o.order);
  put_text(out, kLocifn, o.locifn, 60, ' ');
  put_i32(out, kFward, fward, o.order);
  put_i32(out, kBward, bward, o.order);
  put_i32(out, kFree, free, o.order);
  // An explicit locfmt replaces just the label: the numbers still follow o.order, so a test can
  // make the two disagree.
  const std::string fmt = o.locfmt ? *o.locfmt : (o.order == ByteOrder::Little ? "LTL-IEEE" : "BIG-IEEE");
  put_text(out, kLocfmt, fmt, 8, '\0');
  // PRENUL and PSTNUL stay zero.
  if (o.ftp_string) put_text(out, kFtpstr, ftp_validation_string(), 28, '\0');
}

}  // namespace

// --- byte-level controls --------------------------------------------------------

void put_f64(Bytes& bytes, std::size_t offset, double value, ByteOrder order) {
  need(bytes, offset, 8);
  auto bits = std::bit_cast<std::uint64_t>(value);
  // The swap is done on the integer pattern, since a reversed pattern held in a double could be a
  // NaN whose bits need not survive a copy.
  if ((order == ByteOrder::Little) != host_little()) bits = __builtin_bswap64(bits);
  std::memcpy(bytes.data() + offset, &bits, 8);
}

void put_i32(Bytes& bytes, std::size_t offset, std::int32_t value, ByteOrder order) {
  need(bytes, offset, 4);
  auto bits = std::bit_cast<std::uint32_t>(value);
  if ((order == ByteOrder::Little) != host_little()) bits = __builtin_bswap32(bits);
  std::memcpy(bytes.data() + offset, &bits, 4);
}

double get_f64(const Bytes& bytes, std::size_t offset, ByteOrder order) {
  need(bytes, offset, 8);
  std::uint64_t bits;
  std::memcpy(&bits, bytes.data() + offset, 8);
  if ((order == ByteOrder::Little) != host_little()) bits = __builtin_bswap64(bits);
  return std::bit_cast<double>(bits);
}

std::int32_t get_i32(const Bytes& bytes, std::size_t offset, ByteOrder order) {
  need(bytes, offset, 4);
  std::uint32_t bits;
  std::memcpy(&bits, bytes.data() + offset, 4);
  if ((order == ByteOrder::Little) != host_little()) bits = __builtin_bswap32(bits);
  return std::bit_cast<std::int32_t>(bits);
}

const std::string& ftp_validation_string() {
  // The explicit length is needed because the text holds a NUL after its third carriage return,
  // where a constructor taking a plain C string would stop.
  static const std::string s("FTPSTR:\r:\n:\r\n:\r\0:\x81:\x10\xce:ENDFTP", 28);
  return s;
}

// --- the DAF writer -------------------------------------------------------------

DafWriter::DafWriter(DafOptions options) : options_(std::move(options)) {
  // Zero would make the record count in bytes() a division by zero.
  if (options_.summaries_per_record == 0) throw std::invalid_argument("kernel_writer: zero summaries per record");
}

DafWriter& DafWriter::add(DafArray array) {
  arrays_.push_back(std::move(array));
  return *this;
}

// Builds the image afresh from the stored arrays on each call and leaves the writer unchanged, so
// arrays can be added later and the image built again.
Bytes DafWriter::bytes(DafLayout* layout_out) const {
  const DafOptions& o = options_;
  const std::size_t ss = summary_doubles(o);
  // Three words of each summary record go to NEXT, PREV and NSUM. With 5-double summaries (128 -
  // 3) / 5 = 25 fit, and a larger request is lowered to that.
  const std::size_t per = std::min(o.summaries_per_record, (kWordsPerRecord - 3) / ss);
  const std::size_t n_arrays = arrays_.size();
  // Rounds up: 26 arrays at 25 per record need 2 records. A writer without arrays still gets one
  // summary record and its name record.
  const std::size_t n_summary_records = std::max<std::size_t>(1, (n_arrays + per - 1) / per);

  DafLayout layout;
  layout.summary_doubles = ss;
  // Summary records take the even numbers 2, 4, 6, and the name record of each follows it
  // directly.
  for (std::size_t j = 0; j < n_summary_records; ++j) layout.summary_records.push_back(2 + 2 * j);

  // Arrays start right after the last name record.
  const std::size_t first_data_record = 2 + 2 * n_summary_records;
  // With one summary and name pair the data begin in record 4, at word 3 * 128 + 1 = 385.
  std::size_t next_address = (first_data_record - 1) * kWordsPerRecord + 1;
  for (const DafArray& a : arrays_) {
    layout.array_start.push_back(static_cast<std::int32_t>(next_address));
    // End addresses are inclusive, so an array of 9 words starting at 385 ends at 393, and an
    // empty array ends one before its start.
    layout.array_end.push_back(static_cast<std::int32_t>(next_address + a.data.size() - 1));
    next_address += a.data.size();
  }
  layout.free = static_cast<std::int32_t>(next_address);

  const std::size_t data_words = next_address - ((first_data_record - 1) * kWordsPerRecord + 1);
  // The last data record is filled up with zeros: 129 words take 2 records, and no words take
  // none.
  const std::size_t data_records = (data_words + kWordsPerRecord - 1) / kWordsPerRecord;
  Bytes out((first_data_record - 1 + data_records) * kRecord, 0);

  write_file_record(out, o, static_cast<std::int32_t>(layout.summary_records.front()),
                    static_cast<std::int32_t>(layout.summary_records.back()), layout.free);

  // A name slot has as many bytes as a summary, 40 for 5 doubles, so longer names are cut there.
  const std::size_t nc = 8 * ss;
  for (std::size_t j = 0; j < n_summary_records; ++j) {
    const std::size_t rec = layout.summary_records[j];
    const std::size_t base = record_offset(rec);
    const std::size_t first = j * per;
    // The last record holds the remainder: for 26 arrays at 25 per record, j = 1 gives first = 25
    // and count = 1.
    const std::size_t count = std::min(per, n_arrays - std::min(n_arrays, first));
    // The chain pointers and the count are stored as doubles, and 0 marks either end of the chain.
    put_f64(out, base, j + 1 < n_summary_records ? static_cast<double>(layout.summary_records[j + 1]) : 0.0, o.order);
    put_f64(out, base + 8, j > 0 ? static_cast<double>(layout.summary_records[j - 1]) : 0.0, o.order);
    put_f64(out, base + 16, static_cast<double>(count), o.order);
    const std::size_t name_base = record_offset(rec + 1);
    for (std::size_t i = 0; i < count; ++i) {
      const DafArray& a = arrays_[first + i];
      const std::size_t s = base + 24 + i * ss * 8;
      layout.summary_offsets.push_back(s);
      put_f64(out, s, a.start, o.order);
      put_f64(out, s + 8, a.end, o.order);
      std::vector<std::int32_t> ints = a.ints;
      ints.push_back(layout.array_start[first + i]);
      ints.push_back(layout.array_end[first + i]);
      // Integers beyond the summary's room are dropped so they cannot run into the next one. In 40
      // bytes, 24 remain after the epochs, enough for 6 integers; with 5 the last four bytes stay
      // zero.
      for (std::size_t k = 0; k < ints.size() && 16 + 4 * k + 4 <= ss * 8; ++k) {
        put_i32(out, s + 16 + 4 * k, ints[k], o.order);
      }
      put_text(out, name_base + i * nc, a.name, nc, ' ');
    }
  }

  for (std::size_t k = 0; k < n_arrays; ++k) {
    // Word address 385 becomes byte offset 384 * 8 = 3072, the start of record 4.
    const std::size_t off = word_offset(static_cast<std::size_t>(layout.array_start[k]));
    for (std::size_t i = 0; i < arrays_[k].data.size(); ++i) put_f64(out, off + 8 * i, arrays_[k].data[i], o.order);
  }
  // The layout is moved out last because the loops above still read its addresses.
  if (layout_out != nullptr) *layout_out = std::move(layout);
  return out;
}

Bytes file_record_only(const DafOptions& options, std::int32_t fward, std::int32_t bward, std::int32_t free) {
  Bytes out(kRecord, 0);
  write_file_record(out, options, fward, bward, free);
  return out;
}

// --- segment builders -----------------------------------------------------------

std::vector<double> chebyshev_fit(const std::function<double(double)>& f, double mid, double radius,
                                  std::size_t ncoef) {
  const double n = static_cast<double>(ncoef);
  std::vector<double> values(ncoef);
  for (std::size_t j = 0; j < ncoef; ++j) {
    // The nodes lie strictly inside -1..1, so f is not sampled at the interval's ends. Two
    // coefficients give x of about 0.707 and -0.707.
    const double x = std::cos(std::numbers::pi * (static_cast<double>(j) + 0.5) / n);
    values[j] = f(mid + radius * x);
  }
  std::vector<double> c(ncoef, 0.0);
  for (std::size_t k = 0; k < ncoef; ++k) {
    double sum = 0.0;
    for (std::size_t j = 0; j < ncoef; ++j) {
      sum += values[j] * std::cos(std::numbers::pi * static_cast<double>(k) * (static_cast<double>(j) + 0.5) / n);
    }
    c[k] = 2.0 * sum / n;
  }
  // The degree-zero cosine is 1 at each node, so its sum needs the factor 1 / n, not 2 / n. A
  // constant 3 with one coefficient gives 6 above and 3 here.
  c[0] *= 0.5;
  return c;
}

std::vector<double> chebyshev_type2_array(const ChebyshevLayout& layout, const Vec3Fn& f) {
  const std::size_t rsize = 2 + 3 * layout.ncoef;
  std::vector<double> a;
  a.reserve(layout.records * rsize + 4);
  const double radius = layout.intlen / 2.0;
  for (std::size_t i = 0; i < layout.records; ++i) {
    const double mid = layout.init + (static_cast<double>(i) + 0.5) * layout.intlen;
    a.push_back(mid);
    a.push_back(radius);
    for (int comp = 0; comp < 3; ++comp) {
      // Each component is fitted by itself, so f is called 3 * ncoef times per record and should
      // give the same result for the same time.
      const auto c = chebyshev_fit([&](double t) { return f(t)[static_cast<std::size_t>(comp)]; }, mid, radius,
                                   layout.ncoef);
      a.insert(a.end(), c.begin(), c.end());
    }
  }
  a.push_back(layout.init);
  a.push_back(layout.intlen);
  a.push_back(static_cast<double>(rsize));
  a.push_back(static_cast<double>(layout.records));
  return a;
}

std::vector<double> hermite_type13_array(const std::vector<double>& epochs,
                                         const std::vector<std::array<double, 6>>& states, double degree) {
  const std::size_t n = epochs.size();
  if (states.size() != n) throw std::invalid_argument("kernel_writer: one state per epoch");
  std::vector<double> a;
  a.reserve(7 * n + n / 100 + 2);
  for (const auto& s : states) a.insert(a.end(), s.begin(), s.end());
  a.insert(a.end(), epochs.begin(), epochs.end());
  // Every hundredth epoch; the last block needs no entry.
  for (std::size_t k = 1; n > 0 && k <= (n - 1) / 100; ++k) a.push_back(epochs[100 * k - 1]);
  a.push_back(degree);
  a.push_back(static_cast<double>(n));
  return a;
}

std::vector<std::int32_t> spk_ints(std::int32_t target, std::int32_t center, std::int32_t type, std::int32_t frame) {
  // The stored order puts frame before type, the reverse of the parameters.
  return {target, center, frame, type};
}

std::vector<std::int32_t> pck_ints(std::int32_t body_frame, std::int32_t reference_frame, std::int32_t type) {
  return {body_frame, reference_frame, type};
}

Bytes inner_planets_at_barycentres_spk() {
  DafWriter w(spk_options());
  ChebyshevLayout layout;
  // (36900 - 51544.5) * 86400 = -1265284800 seconds.
  layout.init = (kInnerPlanetsStart - 51544.5) * 86400.0;  // seconds past J2000
  layout.intlen = (kInnerPlanetsEnd - kInnerPlanetsStart) * 86400.0;
  // One coefficient represents the constant zero exactly, so a single record can cover the whole
  // span.
  layout.ncoef = 1;
  const auto zero = [](double) { return std::array<double, 3>{0.0, 0.0, 0.0}; };
  // Integer division turns 199 into centre 1 and 299 into centre 2.
  for (std::int32_t planet : {199, 299}) {
    w.add(DafArray{layout.init, layout.init + layout.intlen, spk_ints(planet, planet / 100, 2),
                   chebyshev_type2_array(layout, zero), "planet at its barycentre"});
  }
  return w.bytes();
}

DafOptions spk_options(ByteOrder order) {
  DafOptions o;
  o.order = order;
  o.locidw = "DAF/SPK ";
  o.nd = 2;
  o.ni = 6;
  return o;
}

DafOptions pck_options(ByteOrder order) {
  DafOptions o;
  o.order = order;
  o.locidw = "DAF/PCK ";
  o.nd = 2;
  // Three integers from pck_ints and the two addresses make 5; an SPK summary has four and two.
  o.ni = 5;
  return o;
}

// --- files ----------------------------------------------------------------------

ScratchDir::ScratchDir(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // The counter separates directories within one process and the process id separates concurrent
  // ones; the random number guards against leftovers under a reused id.
  const std::string name = "tarsel-" + tag + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rd());
  path_ = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error-code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  // A test may have taken the write permission away to make a write fail.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::write(const std::string& name, const Bytes& bytes) const {
  const std::filesystem::path p = path_ / name;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one test reports it too.
  if (!f) throw std::runtime_error("kernel_writer: cannot write " + p.string());
  return p.string();
}

std::string ScratchDir::write_text(const std::string& name, const std::string& text) const {
  // Converting to Bytes picks the binary overload; passing the string on would call this method
  // again.
  return write(name, Bytes(text.begin(), text.end()));
}

}  // namespace tarsel::testing
