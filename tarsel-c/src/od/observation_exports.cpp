// The exports that copy, read and release observation row arrays.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

// Whether no byte has its high bit set. Observation files are nearly always
// plain ASCII, which a word-wide pass confirms far faster than decoding.
bool all_ascii(std::string_view s) noexcept {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    any |= w;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ull) == 0;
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
        free_rows(rows, i);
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
    if (const std::string why = all_ascii(input) ? std::string() : utf8_error(input); !why.empty()) {
      set_last_error("invalid UTF-8: " + why);
      return kInvalidArgument;
    }
    auto lists = morvek::read_observations(input);
    if (!lists.ok()) {
      set_last_error("ADES parse error: " + lists.error().message());
      return kEngineFailure;
    }
    bool failed = false;
    TarselObservation* optical =
        rows_of<TarselObservation>(lists->optical, observation_to_c, kObservationsAllocation, failed);
    if (failed) return kIoFailure;
    *out_observations = optical;
    *out_count = lists->optical.size();
    TarselRadarObservation* radar =
        rows_of<TarselRadarObservation>(lists->radar, radar_observations_to_c, kRadarAllocation, failed);
    if (failed) return kIoFailure;
    *out_radar = radar;
    *out_radar_count = lists->radar.size();
    return kOk;
  });
}

}  // extern "C"
