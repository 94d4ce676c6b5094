#include "tarsel/observations.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <limits>
#include <span>
#include <tuple>
#include <utility>

#include "tarsel_sys/utf8.hpp"

namespace tarsel {

// The records' layout is the engine's interface: a field that moved would be
// read as another.
static_assert(sizeof(TarselObservation) == 264);
static_assert(offsetof(TarselObservation, perm_id) == 0);
static_assert(offsetof(TarselObservation, prov_id) == 8);
static_assert(offsetof(TarselObservation, trk_sub) == 16);
static_assert(offsetof(TarselObservation, obs_id) == 24);
static_assert(offsetof(TarselObservation, obs_sub_id) == 32);
static_assert(offsetof(TarselObservation, trk_id) == 40);
static_assert(offsetof(TarselObservation, stn) == 48);
static_assert(offsetof(TarselObservation, mode) == 56);
static_assert(offsetof(TarselObservation, prog) == 64);
static_assert(offsetof(TarselObservation, sys) == 72);
static_assert(offsetof(TarselObservation, ctr) == 80);
static_assert(offsetof(TarselObservation, pos1) == 88);
static_assert(offsetof(TarselObservation, pos2) == 96);
static_assert(offsetof(TarselObservation, pos3) == 104);
static_assert(offsetof(TarselObservation, obs_time) == 112);
static_assert(offsetof(TarselObservation, ra) == 120);
static_assert(offsetof(TarselObservation, dec) == 128);
static_assert(offsetof(TarselObservation, rms_ra) == 136);
static_assert(offsetof(TarselObservation, rms_dec) == 144);
static_assert(offsetof(TarselObservation, rms_corr) == 152);
static_assert(offsetof(TarselObservation, ast_cat) == 160);
static_assert(offsetof(TarselObservation, mag) == 168);
static_assert(offsetof(TarselObservation, rms_mag) == 176);
static_assert(offsetof(TarselObservation, band) == 184);
static_assert(offsetof(TarselObservation, phot_cat) == 192);
static_assert(offsetof(TarselObservation, phot_ap) == 200);
static_assert(offsetof(TarselObservation, log_snr) == 208);
static_assert(offsetof(TarselObservation, seeing) == 216);
static_assert(offsetof(TarselObservation, exp) == 224);
static_assert(offsetof(TarselObservation, rms_fit) == 232);
static_assert(offsetof(TarselObservation, n_stars) == 240);
static_assert(offsetof(TarselObservation, notes) == 248);
static_assert(offsetof(TarselObservation, remarks) == 256);
static_assert(sizeof(TarselRadarObservation) == 112);
static_assert(offsetof(TarselRadarObservation, perm_id) == 0);
static_assert(offsetof(TarselRadarObservation, prov_id) == 8);
static_assert(offsetof(TarselRadarObservation, trk_sub) == 16);
static_assert(offsetof(TarselRadarObservation, trx) == 24);
static_assert(offsetof(TarselRadarObservation, rcv) == 28);
static_assert(offsetof(TarselRadarObservation, obs_time) == 32);
static_assert(offsetof(TarselRadarObservation, kind) == 40);
static_assert(offsetof(TarselRadarObservation, delay) == 48);
static_assert(offsetof(TarselRadarObservation, rms_delay) == 56);
static_assert(offsetof(TarselRadarObservation, doppler) == 64);
static_assert(offsetof(TarselRadarObservation, rms_doppler) == 72);
static_assert(offsetof(TarselRadarObservation, frq) == 80);
static_assert(offsetof(TarselRadarObservation, com) == 88);
static_assert(offsetof(TarselRadarObservation, log_snr) == 96);
static_assert(offsetof(TarselRadarObservation, remarks) == 104);
static_assert(TARSEL_RADAR_KIND_DELAY == 0 && TARSEL_RADAR_KIND_DOPPLER == 1);

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The byte of an absent `com`: 255 read unsigned, -1 as the header types it.
constexpr std::int8_t kComAbsent = -1;

using TextCopy = std::optional<std::vector<char>>;

std::vector<char> nul_terminated(std::string_view text) {
  std::vector<char> out;
  out.reserve(text.size() + 1);
  out.assign(text.begin(), text.end());
  out.push_back('\0');
  return out;
}

// The text copies the rows point into; each buffer keeps its address when
// the list grows.
class TextStore {
 public:
  char* keep(TextCopy copy) {
    if (!copy) return nullptr;
    texts_.push_back(std::move(*copy));
    return texts_.back().data();
  }

 private:
  std::vector<std::vector<char>> texts_;
};

std::optional<double> present(double v) { return std::isnan(v) ? std::nullopt : std::optional<double>(v); }

std::optional<std::string> engine_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return tarsel_sys::utf8_lossy(text);
}

// A 4-byte code field up to its first NUL.
std::string code_text(const char (&field)[4]) {
  return tarsel_sys::utf8_lossy(std::string_view(field, ::strnlen(field, sizeof field)));
}

// At most the first three bytes, NUL-padded: the fourth byte is always NUL.
void put_code(char (&field)[4], std::string_view code) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, code.data(), code.size() < 3 ? code.size() : 3);
}

CallError nul_in(std::string_view field) { return CallError::local(std::string(field) + " contains a NUL byte"); }

// An optional text of a row with the name a refusal gives and the record's
// slot for its copy.
struct TextField {
  const std::optional<std::string>& text;
  const char* name;
  char*& slot;
};

// The optional texts in their conversion order; the first refused one ends
// the row.
std::optional<CallError> keep_texts(std::span<const TextField> fields, TextStore& store) {
  for (const TextField& f : fields) {
    auto copy = ObservationSet::string_field(f.text, f.name);
    if (!copy) return std::move(copy).error();
    f.slot = store.keep(std::move(copy.value()));
  }
  return std::nullopt;
}

std::optional<CallError> optical_to_c(const ObservationRow& row, TarselObservation& out, TextStore& store) {
  std::memset(&out, 0, sizeof out);
  const TextField fields[] = {
      {row.perm_id, "perm_id", out.perm_id},
      {row.prov_id, "prov_id", out.prov_id},
      {row.trk_sub, "trk_sub", out.trk_sub},
      {row.obs_id, "obs_id", out.obs_id},
      {row.obs_sub_id, "obs_sub_id", out.obs_sub_id},
      {row.trk_id, "trk_id", out.trk_id},
      {row.mode, "mode", out.mode},
      {row.prog, "prog", out.prog},
      {row.sys, "sys", out.sys},
      {row.ast_cat, "ast_cat", out.ast_cat},
      {row.band, "band", out.band},
      {row.phot_cat, "phot_cat", out.phot_cat},
      {row.notes, "notes", out.notes},
      {row.remarks, "remarks", out.remarks},
  };
  if (auto error = keep_texts(fields, store)) return error;
  if (row.obs_time.find('\0') != std::string::npos) return nul_in("obs_time");
  out.obs_time = store.keep(nul_terminated(row.obs_time));
  if (row.stn.size() > 3) {
    return CallError::local("observatory code \"" + row.stn +
                            "\" is longer than 3 bytes; 4-character MPC codes are not yet supported by the "
                            "engine's observatory registry");
  }
  // A NUL inside the code would make the engine read a shorter, other code.
  if (row.stn.find('\0') != std::string::npos) return nul_in("stn");
  put_code(out.stn, row.stn);
  out.ctr = row.ctr.value_or(kNaN);
  out.pos1 = row.pos1.value_or(kNaN);
  out.pos2 = row.pos2.value_or(kNaN);
  out.pos3 = row.pos3.value_or(kNaN);
  out.ra = row.ra;
  out.dec = row.dec;
  out.rms_ra = row.rms_ra;
  out.rms_dec = row.rms_dec;
  out.rms_corr = row.rms_corr.value_or(kNaN);
  out.mag = row.mag.value_or(kNaN);
  out.rms_mag = row.rms_mag.value_or(kNaN);
  out.phot_ap = row.phot_ap.value_or(kNaN);
  out.log_snr = row.log_snr.value_or(kNaN);
  out.seeing = row.seeing.value_or(kNaN);
  out.exp = row.exp.value_or(kNaN);
  out.rms_fit = row.rms_fit.value_or(kNaN);
  out.n_stars = row.n_stars.value_or(-1);
  return std::nullopt;
}

std::optional<CallError> radar_to_c(const RadarObservationRow& row, TarselRadarObservation& out, TextStore& store) {
  std::memset(&out, 0, sizeof out);
  const TextField fields[] = {
      {row.perm_id, "perm_id", out.perm_id},
      {row.prov_id, "prov_id", out.prov_id},
      {row.trk_sub, "trk_sub", out.trk_sub},
      {row.remarks, "remarks", out.remarks},
  };
  if (auto error = keep_texts(fields, store)) return error;
  if (row.obs_time.find('\0') != std::string::npos) return nul_in("obs_time");
  out.obs_time = store.keep(nul_terminated(row.obs_time));
  // The codes are cut to three bytes; a NUL among those would name another
  // station.
  if (row.trx.substr(0, 3).find('\0') != std::string::npos) return nul_in("trx");
  if (row.rcv.substr(0, 3).find('\0') != std::string::npos) return nul_in("rcv");
  put_code(out.trx, row.trx);
  put_code(out.rcv, row.rcv);
  const bool doppler = row.observable == RadarObservable::Doppler;
  out.kind = doppler ? TARSEL_RADAR_KIND_DOPPLER : TARSEL_RADAR_KIND_DELAY;
  out.delay = doppler ? kNaN : row.value;
  out.rms_delay = doppler ? kNaN : row.sigma;
  out.doppler = doppler ? row.value : kNaN;
  out.rms_doppler = doppler ? row.sigma : kNaN;
  out.frq = row.frq;
  out.com = row.com ? static_cast<std::int8_t>(*row.com ? 1 : 0) : kComAbsent;
  out.log_snr = row.log_snr.value_or(kNaN);
  return std::nullopt;
}

// The engine's own array of the converted rows and its count (0 beside a
// null array). The engine is bound only once every row converted; on its
// refusal whatever it wrote is released here.
template <auto FromArray, auto Free, class Row, class Record>
CallResult<std::pair<Record*, std::size_t>> engine_copy(
    std::span<const Row> rows, std::optional<CallError> (*to_c)(const Row&, Record&, TextStore&)) {
  TextStore store;
  std::vector<Record> records(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto error = to_c(rows[i], records[i], store)) return Err{std::move(*error)};
  }
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  Record* out = nullptr;
  std::size_t n = 0;
  const std::int32_t status = (api.*FromArray)(records.data(), records.size(), &out, &n);
  if (status != 0) {
    CallError error = CallError::from_last_error(status);
    if (out != nullptr) (api.*Free)(out, n);
    return Err{std::move(error)};
  }
  return std::pair<Record*, std::size_t>{out, out ? n : 0};
}

// The whole file, or "{system error} (os error {n})" / the UTF-8 refusal.
CallResult<std::string> read_text_file(const std::string& path) {
  const auto os_error = [&](int err) {
    return CallError::local("failed to read " + path + ": " + std::strerror(err) + " (os error " + std::to_string(err) +
                            ")");
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{os_error(errno)};
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Err{os_error(err)};
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!tarsel_sys::is_valid_utf8(out)) {
    return Err{CallError::local("failed to read " + path + ": stream did not contain valid UTF-8")};
  }
  return out;
}

}  // namespace

ObservationSet::ObservationSet(TarselObservation* optical, std::size_t n_optical, TarselRadarObservation* radar,
                               std::size_t n_radar) noexcept
    : optical_(optical), n_optical_(optical ? n_optical : 0), radar_(radar), n_radar_(radar ? n_radar : 0) {}

ObservationSet::ObservationSet(ObservationSet&& other) noexcept
    : optical_(std::exchange(other.optical_, nullptr)),
      n_optical_(std::exchange(other.n_optical_, 0)),
      radar_(std::exchange(other.radar_, nullptr)),
      n_radar_(std::exchange(other.n_radar_, 0)) {}

ObservationSet& ObservationSet::operator=(ObservationSet&& other) noexcept {
  if (this != &other) {
    release();
    optical_ = std::exchange(other.optical_, nullptr);
    n_optical_ = std::exchange(other.n_optical_, 0);
    radar_ = std::exchange(other.radar_, nullptr);
    n_radar_ = std::exchange(other.n_radar_, 0);
  }
  return *this;
}

void ObservationSet::release() noexcept {
  if (optical_ == nullptr && radar_ == nullptr) return;
  // A set holds engine arrays only once the engine was bound, so this finds
  // the table loaded.
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  if (optical_ != nullptr) api.tarsel_observations_free(std::exchange(optical_, nullptr), std::exchange(n_optical_, 0));
  if (radar_ != nullptr) api.tarsel_radar_observations_free(std::exchange(radar_, nullptr), std::exchange(n_radar_, 0));
}

CallResult<std::optional<std::vector<char>>> ObservationSet::string_field(const std::optional<std::string>& text,
                                                                          std::string_view field) {
  if (!text) return TextCopy{};
  if (text->find('\0') != std::string::npos) return Err{nul_in(field)};
  return TextCopy{nul_terminated(*text)};
}

CallResult<std::optional<std::vector<char>>> ObservationSet::radar_string_field(const std::optional<std::string>& text,
                                                                                std::string_view field) {
  return string_field(text, field);
}

CallResult<ObservationSet> ObservationSet::from_rows(std::span<const ObservationRow> optical,
                                                     std::span<const RadarObservationRow> radar) {
  ObservationSet set;
  if (!optical.empty()) {
    auto copied = engine_copy<&tarsel_sys::EngineApi::tarsel_observations_from_array,
                              &tarsel_sys::EngineApi::tarsel_observations_free>(optical, optical_to_c);
    if (!copied) return Err{std::move(copied).error()};
    std::tie(set.optical_, set.n_optical_) = copied.value();
  }
  if (!radar.empty()) {
    // The set's destructor releases the optical array made above.
    auto copied = engine_copy<&tarsel_sys::EngineApi::tarsel_radar_observations_from_array,
                              &tarsel_sys::EngineApi::tarsel_radar_observations_free>(radar, radar_to_c);
    if (!copied) return Err{std::move(copied).error()};
    std::tie(set.radar_, set.n_radar_) = copied.value();
  }
  return set;
}

ObservationRow ObservationSet::to_rows(const TarselObservation& row) {
  ObservationRow out;
  out.perm_id = engine_text(row.perm_id);
  out.prov_id = engine_text(row.prov_id);
  out.trk_sub = engine_text(row.trk_sub);
  out.obs_id = engine_text(row.obs_id);
  out.obs_sub_id = engine_text(row.obs_sub_id);
  out.trk_id = engine_text(row.trk_id);
  out.stn = code_text(row.stn);
  out.mode = engine_text(row.mode);
  out.prog = engine_text(row.prog);
  out.sys = engine_text(row.sys);
  out.ctr = present(row.ctr);
  out.pos1 = present(row.pos1);
  out.pos2 = present(row.pos2);
  out.pos3 = present(row.pos3);
  out.obs_time = engine_text(row.obs_time).value_or(std::string());
  out.ra = row.ra;
  out.dec = row.dec;
  out.rms_ra = row.rms_ra;
  out.rms_dec = row.rms_dec;
  out.rms_corr = present(row.rms_corr);
  out.ast_cat = engine_text(row.ast_cat);
  out.mag = present(row.mag);
  out.rms_mag = present(row.rms_mag);
  out.band = engine_text(row.band);
  out.phot_cat = engine_text(row.phot_cat);
  out.phot_ap = present(row.phot_ap);
  out.log_snr = present(row.log_snr);
  out.seeing = present(row.seeing);
  out.exp = present(row.exp);
  out.rms_fit = present(row.rms_fit);
  if (row.n_stars >= 0) out.n_stars = row.n_stars;
  out.notes = engine_text(row.notes);
  out.remarks = engine_text(row.remarks);
  return out;
}

std::vector<RadarObservationRow> RadarObservation::from_c(const TarselRadarObservation* records, std::size_t count) {
  std::vector<RadarObservationRow> out;
  if (records == nullptr) return out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const TarselRadarObservation& r = records[i];
    RadarObservationRow row;
    const bool doppler = r.kind == TARSEL_RADAR_KIND_DOPPLER;
    row.observable = doppler ? RadarObservable::Doppler : RadarObservable::Delay;
    row.value = doppler ? r.doppler : r.delay;
    row.sigma = doppler ? r.rms_doppler : r.rms_delay;
    row.log_snr = present(r.log_snr);
    row.trx = code_text(r.trx);
    row.rcv = code_text(r.rcv);
    row.obs_time = engine_text(r.obs_time).value_or(std::string());
    row.perm_id = engine_text(r.perm_id);
    row.prov_id = engine_text(r.prov_id);
    row.trk_sub = engine_text(r.trk_sub);
    row.remarks = engine_text(r.remarks);
    row.frq = r.frq;
    if (r.com == 1) row.com = true;
    if (r.com == 0) row.com = false;
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

// A one-line text of 80 columns or more with blanks in it has the shape of an
// 80-column record: read as one, whatever the engine says of it stands.
bool record_shaped(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.size() >= 80 && line.find(' ') != std::string_view::npos;
}

CallError no_such_file(std::string_view path) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  return CallError::local("no such file: " + std::string(path) + " (working directory " +
                          (ec ? std::string("unknown") : cwd.string()) + ")");
}

}  // namespace

CallResult<ObservationSet> read_ades(std::string_view text) {
  std::string content;
  bool have_content = false;
  // A text with a line feed is never a path, nor one with a NUL byte, which
  // the file system would read as a shorter path.
  const bool maybe_path =
      text.find('\n') == std::string_view::npos && text.find('\0') == std::string_view::npos && !text.empty();
  bool names_nothing = false;
  if (maybe_path) {
    const std::string path(text);
    std::error_code ec;
    const auto status = std::filesystem::status(std::filesystem::path(path), ec);
    names_nothing = status.type() == std::filesystem::file_type::not_found;
    if (std::filesystem::is_regular_file(status)) {
      auto file = read_text_file(path);
      if (!file) return Err{std::move(file).error()};
      content = std::move(file.value());
      have_content = true;
    }
  }
  if (!have_content) content.assign(text);
  if (content.find('\0') != std::string::npos) return Err{CallError::local("input contains a NUL byte")};

  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  TarselObservation* optical = nullptr;
  std::size_t n_optical = 0;
  TarselRadarObservation* radar = nullptr;
  std::size_t n_radar = 0;
  const std::int32_t status = api.tarsel_read_ades(content.c_str(), &optical, &n_optical, &radar, &n_radar);
  // The set owns whatever came back, also the optical array a failed radar
  // allocation leaves behind, so a failure frees it too.
  ObservationSet set(optical, n_optical, radar, n_radar);
  // NOTE: a mistyped or relative path read as text fails somewhere in its
  // first "record", with a message about columns that points away from the
  // real fault. One line of UTF-8 that names nothing on disk and yields no
  // observation was meant as a path.
  const bool no_observation = status != 0 || n_optical + n_radar == 0;
  if (names_nothing && no_observation && !record_shaped(text) && tarsel_sys::is_valid_utf8(text)) {
    if (status != 0) (void)CallError::from_last_error(status);  // consumed: the path is the fault
    return Err{no_such_file(text)};
  }
  if (status != 0) {
    CallError error = CallError::from_last_error(status);
    // The engine saw only the text: the file it came from is named here.
    if (have_content) error.message = "reading " + std::string(text) + ": " + error.message;
    return Err{std::move(error)};
  }
  return set;
}

}  // namespace tarsel
