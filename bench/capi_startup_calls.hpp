// What the start-up benchmark and its child both call: the same context and
// built system, made through the C interface alone, on the kernels of
// tests/data (TARSEL_KERNEL_DIR, set by the build).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarsel.h"

namespace tarsel::bench {

inline std::string startup_kernel(const char* name) { return std::string(TARSEL_KERNEL_DIR) + "/" + name; }

// Ends the program with the library's last error.
[[noreturn]] inline void startup_fail(const char* what) {
  const char* m = tarsel_last_error();
  std::fprintf(stderr, "%s: %s\n", what, m ? m : "(no message)");
  std::exit(1);
}

// The context of the benchmark (DE405, the DE440 GMs and `planets`) and,
// unless `system` is null, its Basic-tier system on ICRF.
inline void context_and_system(const char* planets, TarselContext** context, TarselBuiltSystem** system) {
  *context = tarsel_context_new_minimal(startup_kernel("de405_casacore_1959_2060.bsp").c_str(),
                                        startup_kernel("gm_de440.tpc").c_str());
  if (*context == nullptr) startup_fail("tarsel_context_new_minimal");
  if (tarsel_context_with_spk(*context, planets) != 0) startup_fail("tarsel_context_with_spk");
  if (system != nullptr && tarsel_builtsystem_new(*context, 1, 0, system, 0.0) != 0) {
    startup_fail("tarsel_builtsystem_new");
  }
}

}  // namespace tarsel::bench
