// The source tree the build was configured from, for the tests and
// benchmarks that read tests/data. It lives in one generated file of the
// build folder, so that no other object embeds the clone's path and the
// compiler cache serves every other file to any clone.
#pragma once

namespace tarsel::testing {
const char* configured_source_root();
}
