// The numerical kernels shared by the ephemeris generators and the fit's
// observables: the range and range rate of one light leg, the relativistic
// (Shapiro) delay of a leg, the two-way radar delay and Doppler shift of one
// echo with their partials, and the matrix kernels that carry state
// partials over the wide layout (six state columns, then up to eleven solved
// parameters) between frames.
//
// States are six numbers x, y, z, vx, vy, vz (au, au/day, barycentric ICRF)
// and positions three; the number type is a first-order jet over the
// variables of the caller (the radar generator's six, the fit's N) or the
// one-parameter second-order jet of the directional evaluation.
#pragma once

#include <array>

#include "quennic/quennic.hpp"
#include "trelline/coordinates/mod.hpp"

namespace trelline {

template <class T>
using JetState = std::array<T, 6>;
template <class T>
using JetPosition = std::array<T, 3>;

// 6 rows (x .. vz) by 17 wide slots; slots at and beyond the width are zero.
using WideRows = std::array<std::array<double, 17>, 6>;

// 2 GM_sun / c^3 (days), the scale of the Shapiro delay.
inline constexpr double kShapiroScaleDays = 1.140159941938267e-10;

template <class T>
struct RangeAndRate {
  T range;  // au
  T rate;   // au/day, positive when a recedes from b
};

template <class T>
struct RadarObservables {
  T delay;    // seconds
  T doppler;  // the unit of the transmitted frequency
};

// Range |r_a - r_b| and range rate (r_a - r_b).(v_a - v_b)/range. Coincident
// ends give non-finite partials; nothing is guarded.
template <class T>
RangeAndRate<T> leg_range_and_rate(const JetState<T>& a, const JetState<T>& b);

// K ln((r1 + r2 + r12)/(r1 + r2 - r12)) in days, r1 and r2 the distances of
// the ends from the Sun and r12 the leg's length.
template <class T>
T shapiro_delay_leg(const JetPosition<T>& a, const JetPosition<T>& b, const JetPosition<T>& sun);

// The echo of one bounce: the up leg from the transmitter, the down leg to
// the receiver, each with its Shapiro delay; the delay in seconds and the
// Doppler shift of the frequency f.
template <class T>
RadarObservables<T> light_time_geometry(double f, const JetState<T>& bounce, const JetState<T>& transmitter,
                                        const JetState<T>& receiver, const JetPosition<T>& sun);

// Row k of the result is sum_i g[i] blocks[i][k], for the delay and the
// Doppler gradients in turn.
std::array<std::array<double, 17>, 2> radar_wide_jacobian_rows(const std::array<double, 6>& g_delay,
                                                               const std::array<double, 6>& g_doppler,
                                                               const WideRows& blocks);

// A block computed in the propagation frame, expressed in ICRF and with
// respect to the initial state in the input frame. n is the width (6 to 17).
WideRows ecliptic_rotation_blocks(Frame input, Frame propagation, const WideRows& rows, int n);

// M X over the first n slots (the rest zero); n = 0 gives the zero block.
WideRows mat6_times_wide(const std::array<std::array<double, 6>, 6>& m, const WideRows& x, int n);

}  // namespace trelline

#include "trelline/observers/light_time_geometry_impl.hpp"
