// The orbit, ephemeris, event and residual file functions of the module.
#pragma once

#include "functions.hpp"

namespace tarsel_py {

// Readers take one path and return a new orbit dictionary.
TARSEL_PY_FASTCALL(read_orbits_parquet);
TARSEL_PY_FASTCALL(read_orbits_json);
TARSEL_PY_FASTCALL(read_orbits_csv);
// Writers take a path and a dictionary of columns, convert the dictionary before a NUL in the path
// is reported, and return None on success.
TARSEL_PY_FASTCALL(write_orbits_parquet);
TARSEL_PY_FASTCALL(write_orbits_json);
TARSEL_PY_FASTCALL(write_orbits_csv);
TARSEL_PY_FASTCALL(write_ephemeris_parquet);
TARSEL_PY_FASTCALL(write_ephemeris_json);
TARSEL_PY_FASTCALL(write_ephemeris_csv);
TARSEL_PY_FASTCALL(write_events_parquet);
TARSEL_PY_FASTCALL(write_events_json);
TARSEL_PY_FASTCALL(write_events_csv);
TARSEL_PY_FASTCALL(write_residuals_parquet);
TARSEL_PY_FASTCALL(write_residuals_json);
TARSEL_PY_FASTCALL(write_residuals_csv);

}  // namespace tarsel_py
