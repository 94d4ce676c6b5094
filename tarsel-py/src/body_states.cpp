// Body state vectors from the context's ephemeris data: one body relative to
// another at a list of epochs, in a chosen frame.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "functions.hpp"
#include "readers.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/ephemeris.hpp"
#include "tarsel_sys/engine_api.hpp"

namespace tarsel_py {

using tarsel::CallError;
using tarsel_sys::EngineApi;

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
  // The epochs are MJD TDB as given; the engine reads them straight from a
  // contiguous copy.
  std::vector<double> epochs = copy_1d(*epochs_view);
  auto target = origin_from_naif_id(*target_id);
  if (!target) return nullptr;
  auto center = origin_from_naif_id(*center_id);
  if (!center) return nullptr;
  auto frame = tarsel::Frame::from_code(*frame_code);
  if (!frame) return to_py_err(frame.error());

  // The engine's rows are written straight into the columns: an owned copy
  // of every row first would cost more than the rest of the call. The
  // context is set once and never freed, so it outlives the unlocked call.
  const EngineApi& api = EngineApi::ensure_loaded();
  TarselStateResult result{};
  std::int32_t status = 0;
  CallError engine_error;
  {
    WithoutGil unlocked;
    static const double no_epoch = 0.0;
    status = api.tarsel_get_states(context, static_cast<std::int32_t>(target->naif_id()),
                                   static_cast<std::int32_t>(center->naif_id()),
                                   epochs.empty() ? &no_epoch : epochs.data(), epochs.size(), frame->value, &result);
    // The last error is per thread: read it before the lock returns.
    if (status != 0) engine_error = CallError::from_last_error(status);
  }
  if (status != 0) return to_py_err(engine_error);
  const std::unique_ptr<TarselStateResult, void (*)(TarselStateResult*)> release(&result,
                                                                                  api.tarsel_state_result_free);

  const std::size_t n = result.rows == nullptr ? 0 : result.n_rows;
  const auto rows = static_cast<npy_intp>(n);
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
  // The engine's answer is checked as every state row is, origin then
  // frame; rows repeat one origin and one frame, so a pair once accepted is
  // not looked up again.
  std::int32_t known_origin = 0, known_frame = 0;
  bool known = false;
  for (std::size_t j = 0; j < n; ++j) {
    const TarselBodyState& row = result.rows[j];
    if (!known || row.origin_naif_id != known_origin || row.frame != known_frame) {
      if (!tarsel::Body::from_naif_id(row.origin_naif_id)) {
        return to_py_err(CallError::local("C ABI returned unknown NAIF id for origin: " +
                                          std::to_string(row.origin_naif_id)));
      }
      auto row_frame = tarsel::Frame::from_code(row.frame);
      if (!row_frame) return to_py_err(row_frame.error());
      known_origin = row.origin_naif_id;
      known_frame = row.frame;
      known = true;
    }
    epoch_out[j] = row.epoch_mjd_tdb;
    for (std::size_t c = 0; c < 6; ++c) component_out[c][j] = row.state[c];
    frame_out[j] = row.frame;
    origin_out[j] = row.origin_naif_id;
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
