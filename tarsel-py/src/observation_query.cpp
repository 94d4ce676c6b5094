// Published optical astrometry fetched from the observations web service;
// the request, cache and parsing are the engine's, the records come back as
// the module's observation columns.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "functions.hpp"
#include "obs_dict.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/observations.hpp"
#include "tarsel_sys/engine_api.hpp"

namespace tarsel_py {

using tarsel::CallError;
using tarsel::CallResult;
using tarsel::Err;
using tarsel_sys::EngineApi;

PyObject* query_observations(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"designations", "cache_dir"};
  Arguments a("_query_observations", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto designations = extract_text_sequence(a[0], "designations");
  if (!designations) return nullptr;
  std::optional<std::string> cache_dir;
  if (a.given(1)) {
    auto text = extract_text(a[1], "cache_dir");
    if (!text) return nullptr;
    cache_dir = std::move(*text);
  }

  CallResult<tarsel::ObservationSet> result = tarsel::ObservationSet{};
  {
    WithoutGil unlocked;
    result = [&]() -> CallResult<tarsel::ObservationSet> {
      // Nothing to ask: the engine is neither loaded nor called, and the
      // cache directory is not looked at.
      if (designations->empty()) return tarsel::ObservationSet{};
      auto c_names = tarsel::DesignationCStrings::collect(*designations);
      if (!c_names) return Err{std::move(c_names).error()};
      std::vector<const char*> pointers;
      pointers.reserve(c_names->size());
      for (const std::string& name : *c_names) pointers.push_back(name.c_str());
      auto cache = tarsel::cache_dir_to_c_string(cache_dir);
      if (!cache) return Err{std::move(cache).error()};
      const EngineApi& api = EngineApi::ensure_loaded();
      TarselObservation* records = nullptr;
      std::size_t count = 0;
      const std::int32_t status = api.tarsel_query_observations(pointers.data(), pointers.size(),
                                                                *cache ? (*cache)->c_str() : nullptr, &records,
                                                                &count);
      // The last error is per thread: read it here, before the lock returns.
      if (status != 0) return Err{CallError::from_last_error(status)};
      return tarsel::ObservationSet(records, count, nullptr, 0);
    }();
  }
  if (!result) return to_py_err(result.error());
  return observations_to_dict(result->optical(), result->optical_count());
}

}  // namespace tarsel_py
