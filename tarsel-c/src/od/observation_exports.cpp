// The exports that copy, read and release observation row arrays.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "boundary.hpp"
#include "morvek/observations/reader.hpp"
#include "od/observations.hpp"
#include "tarsel.h"
#include "trelline/large_buffer.hpp"

namespace {

using namespace tarsel::capi;

char* duplicate(const char* s, bool& out_of_memory) noexcept {
  if (s == nullptr) return nullptr;
  const std::size_t n = std::strlen(s) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy == nullptr) {
    out_of_memory = true;
    return nullptr;
  }
  std::memcpy(copy, s, n);
  return copy;
}

char* TarselObservation::* const kObservationTexts[] = {
    &TarselObservation::perm_id, &TarselObservation::prov_id,  &TarselObservation::trk_sub,
    &TarselObservation::obs_id,  &TarselObservation::obs_sub_id, &TarselObservation::trk_id,
    &TarselObservation::mode,    &TarselObservation::prog,     &TarselObservation::sys,
    &TarselObservation::ast_cat, &TarselObservation::band,     &TarselObservation::phot_cat,
    &TarselObservation::notes,   &TarselObservation::remarks,
};
char* TarselRadarObservation::* const kRadarTexts[] = {
    &TarselRadarObservation::perm_id,
    &TarselRadarObservation::prov_id,
    &TarselRadarObservation::trk_sub,
    &TarselRadarObservation::remarks,
};

const auto& texts_of(const TarselObservation*) noexcept { return kObservationTexts; }
const auto& texts_of(const TarselRadarObservation*) noexcept { return kRadarTexts; }

// The array goes with its rows, so their pointers are freed and left as
// they are.
template <class Row>
void free_rows(Row* rows, std::size_t count) noexcept {
  if (rows == nullptr || count == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    Row& row = rows[i];
    for (char* Row::* t : texts_of(rows))
      if (row.*t != nullptr) std::free(row.*t);
    std::free(row.obs_time);
  }
  std::free(rows);
}

// The shared protocol of the two copy exports. Each row is copied whole and
// its texts then replaced by copies, so a row never shares a caller's text.
template <class Row, std::size_t N>
std::int32_t copy_rows(const Row* rows, std::size_t count, Row** out, std::size_t* out_count,
                       char* Row::* const (&texts)[N], const char* allocation_message) {
  if (out == nullptr || out_count == nullptr) {
    set_last_error("null output pointer");
    return kInvalidArgument;
  }
  *out = nullptr;
  *out_count = 0;
  if (count == 0) return kOk;
  if (rows == nullptr) {
    set_last_error("null input pointer with num > 0");
    return kInvalidArgument;
  }
  Row* copy = static_cast<Row*>(std::calloc(count, sizeof(Row)));
  if (copy == nullptr) {
    set_last_error(allocation_message);
    return kIoFailure;
  }
  bool out_of_memory = false;
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(&copy[i], &rows[i], sizeof(Row));
    for (char* Row::* t : texts) copy[i].*t = nullptr;
    copy[i].obs_time = nullptr;
  }
  for (std::size_t i = 0; i < count && !out_of_memory; ++i) {
    for (char* Row::* t : texts) copy[i].*t = duplicate(rows[i].*t, out_of_memory);
    copy[i].obs_time = duplicate(rows[i].obs_time, out_of_memory);
  }
  if (out_of_memory) {
    free_rows(copy, count);
    set_last_error(allocation_message);
    return kIoFailure;
  }
  *out = copy;
  *out_count = count;
  return kOk;
}

constexpr const char* kObservationsAllocation = "allocation failed for observations array";
constexpr const char* kRadarAllocation = "allocation failed for radar observations array";

// Rows of engine values in a new array, or null (with the message set) when
// memory ran out; nothing is allocated for an empty list.
template <class Row, class Value, class Fill>
Row* rows_of(const std::vector<Value>& values, Fill fill, const char* allocation_message, bool& failed) {
  failed = false;
  if (values.empty()) return nullptr;
  // Every byte of each row is written by `fill`, so the array is not
  // cleared first; a large one is advised for huge pages before its first
  // touch. It stays an ordinary malloc block, which the free export takes.
  Row* rows = values.size() <= SIZE_MAX / sizeof(Row)
                  ? static_cast<Row*>(std::malloc(values.size() * sizeof(Row)))
                  : nullptr;
  if (rows != nullptr) {
    trelline::advise_large_buffer(rows, values.size() * sizeof(Row));
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!fill(values[i], rows[i])) {
        if (i > 0) {
          free_rows(rows, i);
        } else {
          std::free(rows);
        }
        rows = nullptr;
        break;
      }
    }
  }
  if (rows == nullptr) {
    set_last_error(allocation_message);
    failed = true;
  }
  return rows;
}

// The sink of tarsel_read_ades: each optical record the reader hands over
// becomes a C row at once, so no list of engine records is built between
// the text and the rows, and one record's text buffer serves every row.
class OpticalRows {
 public:
  // `lines`: the lines of the text, the most rows it can hold.
  explicit OpticalRows(std::size_t lines) noexcept : lines_(lines) {}
  OpticalRows(const OpticalRows&) = delete;
  OpticalRows& operator=(const OpticalRows&) = delete;
  ~OpticalRows() {
    // An array without rows (the first one's texts ran out of memory) is
    // freed on its own.
    if (n_ > 0) {
      free_rows(rows_, n_);
    } else {
      std::free(rows_);
    }
  }

  morvek::Observation& next_optical() noexcept {
    record_.reset();
    return record_;
  }
  void optical_done() noexcept {
    // After a failed allocation the read goes on to its end (a defect in
    // the text is reported first) without keeping rows.
    if (out_of_memory_) return;
    if (n_ == capacity_ && !grow()) {
      out_of_memory_ = true;
      return;
    }
    if (!observation_to_c(record_, rows_[n_])) {
      out_of_memory_ = true;
      return;
    }
    ++n_;
  }
  void radar(morvek::RadarRecord&& r) { radar_.push_back(std::move(r)); }

  bool out_of_memory() const noexcept { return out_of_memory_; }
  const std::vector<morvek::RadarRecord>& radar_records() const noexcept { return radar_; }

  // Hands the rows over, the array cut to their number; null when there are
  // none.
  TarselObservation* release(std::size_t& count) noexcept {
    TarselObservation* rows = rows_;
    count = n_;
    if (n_ == 0) {
      std::free(rows);
      rows = nullptr;
    } else if (n_ < capacity_) {
      // Cutting a block gives back its tail in place; should it fail, the
      // longer block serves as well.
      if (void* cut = std::realloc(rows, n_ * sizeof(TarselObservation)))
        rows = static_cast<TarselObservation*>(cut);
    }
    rows_ = nullptr;
    n_ = capacity_ = 0;
    return rows;
  }

 private:
  // The first allocation takes one row per line, which a text never
  // exceeds; growing is a safeguard only. Every byte of a row is written
  // when it is filled, so the array is not cleared; it is advised for huge
  // pages before its first touch and stays an ordinary malloc block, which
  // the free export takes.
  bool grow() noexcept {
    const std::size_t want = capacity_ == 0 ? (lines_ > 0 ? lines_ : 1) : capacity_ * 2;
    if (want > SIZE_MAX / sizeof(TarselObservation) / 2) return false;
    void* grown = std::realloc(rows_, want * sizeof(TarselObservation));
    if (grown == nullptr) return false;
    if (capacity_ == 0) trelline::advise_large_buffer(grown, want * sizeof(TarselObservation));
    rows_ = static_cast<TarselObservation*>(grown);
    capacity_ = want;
    return true;
  }

  std::size_t lines_;
  TarselObservation* rows_ = nullptr;
  std::size_t n_ = 0, capacity_ = 0;
  bool out_of_memory_ = false;
  morvek::Observation record_;
  std::vector<morvek::RadarRecord> radar_;
};

}  // namespace

extern "C" {

TARSEL_API int32_t tarsel_observations_from_array(const TarselObservation* rows, size_t count,
                                                  TarselObservation** out, size_t* out_count) {
  return guarded_status("tarsel_observations_from_array", [&] {
    return copy_rows(rows, count, out, out_count, kObservationTexts, kObservationsAllocation);
  });
}

TARSEL_API void tarsel_observations_free(TarselObservation* rows, size_t count) { free_rows(rows, count); }

TARSEL_API int32_t tarsel_radar_observations_from_array(const TarselRadarObservation* rows, size_t count,
                                                        TarselRadarObservation** out, size_t* out_count) {
  return guarded_status("tarsel_radar_observations_from_array", [&] {
    return copy_rows(rows, count, out, out_count, kRadarTexts, kRadarAllocation);
  });
}

TARSEL_API void tarsel_radar_observations_free(TarselRadarObservation* rows, size_t count) {
  free_rows(rows, count);
}

TARSEL_API int32_t tarsel_read_ades(const char* text, TarselObservation** out_observations, size_t* out_count,
                                    TarselRadarObservation** out_radar, size_t* out_radar_count) {
  return guarded_status("tarsel_read_ades", [&]() -> int32_t {
    if (text == nullptr || out_observations == nullptr || out_count == nullptr || out_radar == nullptr ||
        out_radar_count == nullptr) {
      set_last_error("null pointer argument");
      return kInvalidArgument;
    }
    const std::string_view input(text);
    // Observation files are nearly always plain ASCII, which the scan
    // confirms far faster than decoding.
    const TextScan scan = scan_text(input);
    if (const std::string why = scan.ascii ? std::string() : utf8_error(input); !why.empty()) {
      set_last_error("invalid UTF-8: " + why);
      return kInvalidArgument;
    }
    OpticalRows sink(scan.lines);
    if (auto e = morvek::read_observations_into(input, sink)) {
      set_last_error("ADES parse error: " + e->message());
      return kEngineFailure;
    }
    if (sink.out_of_memory()) {
      set_last_error(kObservationsAllocation);
      return kIoFailure;
    }
    *out_observations = sink.release(*out_count);
    bool failed = false;
    TarselRadarObservation* radar =
        rows_of<TarselRadarObservation>(sink.radar_records(), radar_observations_to_c, kRadarAllocation, failed);
    if (failed) return kIoFailure;
    *out_radar = radar;
    *out_radar_count = sink.radar_records().size();
    return kOk;
  });
}

}  // extern "C"
