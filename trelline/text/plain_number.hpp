// The `{}` form of message texts appended to a buffer the caller owns, for
// files that write numbers the way messages do: the shortest digits that read
// back to the same double, never an exponent, no fraction when integral
// (2, 0.0000001, -0), and NaN, inf, -inf when not finite.
#pragma once

#include <string>

namespace trelline::text {

void append_plain_number(std::string& out, double v);

}  // namespace trelline::text
