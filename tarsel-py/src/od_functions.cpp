// The orbit-determination functions: ADES reading, the determination of
// many objects, and the refinement and evaluation of one orbit. The
// dictionaries are read and written with the interpreter lock held; only
// the engine's determination, refinement and evaluation run without it.
#include <optional>
#include <string>
#include <vector>

#include "functions.hpp"
#include "obs_dict.hpp"
#include "tarsel/observations.hpp"

namespace tarsel_py {

PyObject* read_ades(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"path_or_content"};
  Arguments a("_read_ades", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto text = extract_text(a[0], "path_or_content");
  if (!text) return nullptr;
  if (global_context() == nullptr) return require_context_error();
  // The whole call keeps the interpreter lock: parsing is quick next to
  // building the columns, and the text is the caller's.
  auto set = tarsel::read_ades(*text);
  if (!set) return to_py_err(set.error());
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !write_observation_columns(dict.get(), set->optical(), set->optical_count())) return nullptr;
  const auto radar = tarsel::RadarObservation::from_c(set->radar(), set->radar_count());
  if (!set_item(dict.get(), "radar", Ref::steal(radar_observations_to_dict(radar)))) return nullptr;
  set->drop();
  return dict.release();
}

}  // namespace tarsel_py
