// Bringing a data directory up to date for a force-model tier before its
// kernels are loaded: the directory is created when absent, every file of
// the tier that is missing is downloaded, and each present file that may
// change (an entry whose `immutable` is zero) is probed and downloaded again
// when the server's copy changed. Progress goes to standard error, one line
// per event.
#pragma once

#include <cstdint>

#include "trelline/data_errors.hpp"
#include "trelline/data_manager.hpp"
#include "trelline/download.hpp"
#include "trelline/result.hpp"

namespace trelline {

// Provisions `manager.data_dir` for the tier code and returns its kernel
// paths. The first failed download ends the call with its error (files
// fetched before it stay); a failed staleness probe only prints a warning.
// For the default data directory the legacy location under the cache
// directory is kept as a symbolic link to it.
Result<KernelPaths, DataManagerError> ensure_data_files(const DataManager& manager, std::uint8_t tier,
                                                        const DownloadSettings& settings);

// The legacy location: $XDG_CACHE_HOME/tarsel/data when that is absolute,
// else <home>/.cache/tarsel/data; nothing without a home directory.
std::optional<std::filesystem::path> legacy_data_link();

}  // namespace trelline
