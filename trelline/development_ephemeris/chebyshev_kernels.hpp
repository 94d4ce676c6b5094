// The two builds behind chebyshev_state: one for the baseline x86-64
// instruction set and one for AVX, whose wider registers carry more of the
// record's sums at once. chebyshev_state chooses once, at load; both round
// every sum alike, which the tests hold them to.
#pragma once

#include "trelline/development_ephemeris/spk.hpp"

namespace trelline::chebyshev_kernels {

SpkState state_baseline(const RecordView& r, double t);
// Only where avx() holds (elsewhere it is the baseline build).
SpkState state_avx(const RecordView& r, double t);
// Whether the processor and the operating system run AVX instructions.
bool avx();

}  // namespace trelline::chebyshev_kernels
