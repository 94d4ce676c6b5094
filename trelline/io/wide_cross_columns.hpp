// The nineteen wide cross-covariance columns of an orbit Parquet file, in
// file order, each with the term it holds. The schema, the writer and the
// reader all walk this one table, so a column can never be written under one
// term and read back under another.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "trelline/orbits.hpp"

namespace trelline::io {

struct WideCrossColumn {
  std::string_view name;
  // A state term: the covariance of `a` with element `element`. A pair term:
  // the covariance of `a` with `b`, in canonical order (a < b).
  bool state = true;
  ParamColumn a;
  ParamColumn b;
  std::uint8_t element = 0;
};

namespace wide_cross_detail {
constexpr WideCrossColumn state(std::string_view name, ParamColumn p, std::uint8_t k) {
  return WideCrossColumn{name, true, p, ParamColumn{}, k};
}
constexpr WideCrossColumn pair(std::string_view name, ParamColumn a, ParamColumn b) {
  return WideCrossColumn{name, false, a, b, 0};
}
}  // namespace wide_cross_detail

inline constexpr std::array<WideCrossColumn, 19> WIDE_CROSS_COLUMNS = {
    wide_cross_detail::state("wcs_dt_0", ParamColumn::dt(), 0),
    wide_cross_detail::state("wcs_dt_1", ParamColumn::dt(), 1),
    wide_cross_detail::state("wcs_dt_2", ParamColumn::dt(), 2),
    wide_cross_detail::state("wcs_dt_3", ParamColumn::dt(), 3),
    wide_cross_detail::state("wcs_dt_4", ParamColumn::dt(), 4),
    wide_cross_detail::state("wcs_dt_5", ParamColumn::dt(), 5),
    wide_cross_detail::state("wcs_amrat_0", ParamColumn::amrat(), 0),
    wide_cross_detail::state("wcs_amrat_1", ParamColumn::amrat(), 1),
    wide_cross_detail::state("wcs_amrat_2", ParamColumn::amrat(), 2),
    wide_cross_detail::state("wcs_amrat_3", ParamColumn::amrat(), 3),
    wide_cross_detail::state("wcs_amrat_4", ParamColumn::amrat(), 4),
    wide_cross_detail::state("wcs_amrat_5", ParamColumn::amrat(), 5),
    wide_cross_detail::pair("wcp_a1_dt", ParamColumn::marsden(0), ParamColumn::dt()),
    wide_cross_detail::pair("wcp_a2_dt", ParamColumn::marsden(1), ParamColumn::dt()),
    wide_cross_detail::pair("wcp_a3_dt", ParamColumn::marsden(2), ParamColumn::dt()),
    wide_cross_detail::pair("wcp_a1_amrat", ParamColumn::marsden(0), ParamColumn::amrat()),
    wide_cross_detail::pair("wcp_a2_amrat", ParamColumn::marsden(1), ParamColumn::amrat()),
    wide_cross_detail::pair("wcp_a3_amrat", ParamColumn::marsden(2), ParamColumn::amrat()),
    wide_cross_detail::pair("wcp_dt_amrat", ParamColumn::dt(), ParamColumn::amrat()),
};

}  // namespace trelline::io
