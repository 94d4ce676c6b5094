// Evaluation of one Chebyshev record: position and velocity at an epoch.
// The records were checked when their segment was loaded (sizes, spans,
// finite coefficients), so this file holds arithmetic only and is built
// alone, optimised and uninstrumented, like the rest of the force model
// that calls it on every step.
#include "trelline/development_ephemeris/spk.hpp"

#include <cstddef>

#include "trelline/development_ephemeris/chebyshev_kernels.hpp"

namespace trelline {

namespace {

// Clenshaw sums of one component: value and derivative with respect to tau.
inline void clenshaw_any(const double* c, std::size_t n, double tau, double& value, double& deriv) {
  const double two_tau = 2.0 * tau;
  double b1 = 0.0, b2 = 0.0;
  for (std::size_t k = n - 1; k >= 1; --k) {
    const double b0 = two_tau * b1 - b2 + c[k];
    b2 = b1;
    b1 = b0;
  }
  value = c[0] + tau * b1 - b2;
  double e1 = 0.0, e2 = 0.0;
  for (std::size_t k = n - 1; k >= 1; --k) {
    const double e0 = static_cast<double>(k) * c[k] + two_tau * e1 - e2;
    e2 = e1;
    e1 = e0;
  }
  deriv = n > 1 ? e1 : 0.0;
}

// Every sum follows one recurrence: the position sums
// b_k = (c_k - b_{k+2}) + 2 tau b_{k+1} and the velocity sums
// e_k = (k c_k - e_{k+2}) + 2 tau e_{k+1}, and the sums are carried as the
// lanes of vectors. In two-lane registers x's and y's positions share one,
// their velocities another, and z's position and velocity a third; in
// four-lane registers x's and y's four sums share one. z's pair is fed
// (c_z, k c_z) and multiplying by 1 is exact, so every lane rounds exactly as
// the scalar recurrence does, whichever way the sums are carried.
using Pair = double __attribute__((vector_size(16)));
using Quad = double __attribute__((vector_size(32)));

// The independent recurrences overlap instead of waiting on one another.
// Always inlined, so that each build of the evaluation below compiles it
// for its own instruction set.
template <int N, bool Wide>
[[gnu::always_inline]] inline SpkState chebyshev_fixed(const RecordView& r, double tau) {
  const double two_tau = 2.0 * tau;
  const Pair tt2 = {two_tau, two_tau};
  Pair z1 = {0.0, 0.0}, z2 = z1;
  SpkState s;
  if constexpr (Wide) {
    const Quad tt4 = {two_tau, two_tau, two_tau, two_tau};
    Quad q1 = {0.0, 0.0, 0.0, 0.0}, q2 = q1;  // (b_x, b_y, e_x, e_y)
    for (int k = N - 1; k >= 1; --k) {
      const double kk = static_cast<double>(k);
      const Quad cq = Quad{r.x[k], r.y[k], r.x[k], r.y[k]} * Quad{1.0, 1.0, kk, kk};
      const Quad q0 = (cq - q2) + tt4 * q1;
      const Pair z0 = (Pair{r.z[k], r.z[k]} * Pair{1.0, kk} - z2) + tt2 * z1;
      q2 = q1, q1 = q0, z2 = z1, z1 = z0;
    }
    s.x = r.x[0] + tau * q1[0] - q2[0];
    s.y = r.y[0] + tau * q1[1] - q2[1];
    s.vx = q1[2];
    s.vy = q1[3];
  } else {
    Pair b1 = {0.0, 0.0}, b2 = b1, e1 = b1, e2 = b1;  // (b_x, b_y), (e_x, e_y)
    for (int k = N - 1; k >= 1; --k) {
      const double kk = static_cast<double>(k);
      const Pair c = {r.x[k], r.y[k]};
      const Pair b0 = (c - b2) + tt2 * b1;
      const Pair e0 = (c * Pair{kk, kk} - e2) + tt2 * e1;
      const Pair z0 = (Pair{r.z[k], r.z[k]} * Pair{1.0, kk} - z2) + tt2 * z1;
      b2 = b1, b1 = b0, e2 = e1, e1 = e0, z2 = z1, z1 = z0;
    }
    s.x = r.x[0] + tau * b1[0] - b2[0];
    s.y = r.y[0] + tau * b1[1] - b2[1];
    s.vx = e1[0];
    s.vy = e1[1];
  }
  s.z = r.z[0] + tau * z1[0] - z2[0];
  const double inv = 1.0 / r.radius;
  s.vx *= inv;
  s.vy *= inv;
  s.vz = z1[1] * inv;
  return s;
}

// The whole evaluation, inlined into each build.
template <bool Wide>
[[gnu::always_inline]] inline SpkState chebyshev_any_width(const RecordView& r, double t) {
  const double tau = (t - r.mid) / r.radius;
  switch (r.n) {
    // Straight-line forms of the common coefficient counts.
    case 1: return chebyshev_fixed<1, Wide>(r, tau);
    case 2: return chebyshev_fixed<2, Wide>(r, tau);
    case 6: return chebyshev_fixed<6, Wide>(r, tau);
    case 7: return chebyshev_fixed<7, Wide>(r, tau);
    case 8: return chebyshev_fixed<8, Wide>(r, tau);
    case 10: return chebyshev_fixed<10, Wide>(r, tau);
    case 11: return chebyshev_fixed<11, Wide>(r, tau);
    case 12: return chebyshev_fixed<12, Wide>(r, tau);
    case 13: return chebyshev_fixed<13, Wide>(r, tau);
    case 14: return chebyshev_fixed<14, Wide>(r, tau);
    case 15: return chebyshev_fixed<15, Wide>(r, tau);
    case 16: return chebyshev_fixed<16, Wide>(r, tau);
    case 18: return chebyshev_fixed<18, Wide>(r, tau);
    case 20: return chebyshev_fixed<20, Wide>(r, tau);
    default: break;
  }
  SpkState s;
  if (r.n == 0) return s;  // never stored: segments without coefficients are refused on load
  clenshaw_any(r.x, r.n, tau, s.x, s.vx);
  clenshaw_any(r.y, r.n, tau, s.y, s.vy);
  clenshaw_any(r.z, r.n, tau, s.z, s.vz);
  s.vx /= r.radius;
  s.vy /= r.radius;
  s.vz /= r.radius;
  return s;
}

}  // namespace

namespace chebyshev_kernels {

SpkState state_baseline(const RecordView& r, double t) { return chebyshev_any_width<false>(r, t); }

#if defined(__x86_64__) || defined(__i386__)
// AVX has no fused multiply-add, so the compiler cannot contract a product
// and a sum here any more than in the baseline build.
__attribute__((target("avx"))) SpkState state_avx(const RecordView& r, double t) {
  return chebyshev_any_width<true>(r, t);
}

bool avx() {
  // The library's own check covers the operating system's saving of the
  // wide registers too.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") != 0;
}
#else
SpkState state_avx(const RecordView& r, double t) { return chebyshev_any_width<false>(r, t); }
bool avx() { return false; }
#endif

}  // namespace chebyshev_kernels

namespace {
// Chosen once, at load; an evaluation during another file's static
// initialisation, before this is set, takes the baseline build.
const bool kChebyshevAvx = chebyshev_kernels::avx();
}  // namespace

SpkState chebyshev_state(const RecordView& r, double t) {
  return kChebyshevAvx ? chebyshev_kernels::state_avx(r, t) : chebyshev_kernels::state_baseline(r, t);
}

}  // namespace trelline
