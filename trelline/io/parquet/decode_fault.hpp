// What the value decoders report when a page's bytes do not hold what its
// header promises. The decoders know no file offsets, row groups or column
// paths; the reader places the fault and turns it into its own error.
#pragma once

#include <string>

namespace trelline::io::parquet {

struct DecodeFault {
  std::string message;
  bool operator==(const DecodeFault&) const = default;
};

}  // namespace trelline::io::parquet
