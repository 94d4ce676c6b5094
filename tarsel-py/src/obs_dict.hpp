// The observations dictionary: 33 parallel columns, one per field of an
// optical observation, read into owned rows and written from engine
// records; and the observation input of the determination functions.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "binding.hpp"
#include "tarsel/observations.hpp"

namespace tarsel_py {

// One owned row per entry of "stn", or none with the exception set
// (RuntimeError for a missing column or mismatched lengths, TypeError for a
// value of the wrong kind). The dictionary is only read.
std::optional<std::vector<tarsel::ObservationRow>> ades_rows_from_dict(PyObject* dict);

// A text column: any sequence but a str; items str, or also None when
// `optional`. At most `limit` items are read; `length` is the column's full
// length.
bool read_texts(PyObject* value, const char* key, bool optional, std::size_t limit,
                std::vector<std::optional<std::string>>& out, std::size_t& length);

// The engine records as the 33 columns, inserted into `dict` in the
// dictionary's column order; absent values as "", NaN and -1.
bool write_observation_columns(PyObject* dict, const TarselObservation* records, std::size_t count);
// A new dictionary of the 33 columns.
PyObject* observations_to_dict(const TarselObservation* records, std::size_t count);

// The observation input of a determination: ADES text or a path under
// "ades" (with its radar rows), else the flat columns with the radar rows
// under "radar", as _read_ades returns them.
std::optional<tarsel::ObservationSet> observations_from_dict(PyObject* dict);

// For a function that uses optical rows only: a UserWarning naming the
// number of radar rows in `set` that it leaves out, when there are any.
// False when the warning was turned into an exception.
bool warn_unused_radar(const tarsel::ObservationSet& set, const char* function);

// The radar rows of a determination's radar dictionary, in row order; no
// rows without "obs_time" or with an empty one.
std::optional<std::vector<tarsel::RadarObservationRow>> radar_rows_from_dict(PyObject* dict);

// The radar rows that _read_ades leaves under the key "radar" of its
// dictionary, and in `source` that value (null when the key is absent or
// None); no rows when it holds none. A value that is not a dict raises.
std::optional<std::vector<tarsel::RadarObservationRow>> embedded_radar_rows(PyObject* obs_dict, PyObject*& source);

// The radar rows as the 15 radar columns.
PyObject* radar_observations_to_dict(const std::vector<tarsel::RadarObservationRow>& rows);

}  // namespace tarsel_py
