// Body state vectors from the context's ephemeris data: one body relative to
// another at a list of epochs, in a chosen frame.
#include <cstdint>
#include <vector>

#include "functions.hpp"
#include "readers.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/ephemeris.hpp"

namespace tarsel_py {

using tarsel::CallResult;

PyObject* get_states(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"target_naif_id", "center_naif_id", "epochs_mjd_tdb", "frame"};
  Arguments a("_get_states", names, 4);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto target_id = extract_i32(a[0], "target_naif_id");
  if (!target_id) return nullptr;
  auto center_id = extract_i32(a[1], "center_naif_id");
  if (!center_id) return nullptr;
  auto epochs_view = extract_array<double, 1>(a[2], "epochs_mjd_tdb");
  if (!epochs_view) return nullptr;
  auto frame_code = extract_i32(a[3], "frame");
  if (!frame_code) return nullptr;

  const TarselContext* context = global_context();
  if (context == nullptr) return require_context_error();
  std::vector<tarsel::Epoch> epochs;
  epochs.reserve(epochs_view->size());
  for (std::size_t i = 0; i < epochs_view->size(); ++i) {
    epochs.push_back(tarsel::Epoch{epochs_view->at(i), tarsel::TimeScale::Tdb});
  }
  auto target = origin_from_naif_id(*target_id);
  if (!target) return nullptr;
  auto center = origin_from_naif_id(*center_id);
  if (!center) return nullptr;
  auto frame = tarsel::Frame::from_code(*frame_code);
  if (!frame) return to_py_err(frame.error());

  // The context is set once and never freed, so it outlives the unlocked call.
  CallResult<std::vector<tarsel::BodyState>> result = std::vector<tarsel::BodyState>{};
  {
    WithoutGil unlocked;
    result = tarsel::Context::get_states(context, *target, *center, epochs, frame->value);
  }
  if (!result) return to_py_err(result.error());

  const auto rows = static_cast<npy_intp>(result->size());
  Ref epoch = new_array(NPY_FLOAT64, {rows});
  Ref columns[6] = {new_array(NPY_FLOAT64, {rows}), new_array(NPY_FLOAT64, {rows}), new_array(NPY_FLOAT64, {rows}),
                    new_array(NPY_FLOAT64, {rows}), new_array(NPY_FLOAT64, {rows}), new_array(NPY_FLOAT64, {rows})};
  Ref frames = new_array(NPY_INT32, {rows});
  Ref origins = new_array(NPY_INT32, {rows});
  if (!epoch || !frames || !origins) return nullptr;
  for (const Ref& column : columns) {
    if (!column) return nullptr;
  }
  double* epoch_out = array_data<double>(epoch);
  double* component_out[6];
  for (std::size_t c = 0; c < 6; ++c) component_out[c] = array_data<double>(columns[c]);
  std::int32_t* frame_out = array_data<std::int32_t>(frames);
  std::int32_t* origin_out = array_data<std::int32_t>(origins);
  for (std::size_t j = 0; j < result->size(); ++j) {
    const tarsel::BodyState& row = (*result)[j];
    auto tdb = tarsel::to_mjd_tdb(row.epoch.scale, row.epoch.mjd);
    if (!tdb) return to_py_err(tdb.error());
    epoch_out[j] = *tdb;
    for (std::size_t c = 0; c < 6; ++c) component_out[c][j] = row.elements[c];
    frame_out[j] = static_cast<std::int32_t>(row.frame.value);
    origin_out[j] = static_cast<std::int32_t>(row.origin.naif_id());
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "epoch", std::move(epoch))) return nullptr;
  static constexpr const char* component_keys[6] = {"x", "y", "z", "vx", "vy", "vz"};
  for (std::size_t c = 0; c < 6; ++c) {
    if (!set_item(dict.get(), component_keys[c], std::move(columns[c]))) return nullptr;
  }
  if (!set_item(dict.get(), "frame", std::move(frames)) || !set_item(dict.get(), "origin", std::move(origins))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace tarsel_py
