// Leftovers of interrupted writes. Every writer here writes a temporary twin
// beside its target and renames it over the target, so a process killed
// mid-write leaves the target whole but the twin behind for good. The next
// writer of the same target removes such twins: only files named the way
// that writer names its own twins, and only once they are old enough that no
// live writer can still be filling them.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace trelline {

// How long a twin stays untouched before it counts as abandoned. A live
// writer fills its twin within seconds; a minute leaves it ample margin.
inline constexpr std::chrono::seconds kStaleTwinAge{60};

// Removes the regular files (links and directories are left alone) of `dir`
// whose names `is_twin` accepts and whose last modification is at least
// kStaleTwinAge old. Fails quietly: a twin that cannot be listed or removed
// waits for the next writer.
void sweep_stale_twins(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& is_twin);

// True when `name` is `prefix`, exactly `hex_digits` lower-case hex digits,
// then `suffix`.
bool is_hex_twin_name(std::string_view name, std::string_view prefix, std::size_t hex_digits,
                      std::string_view suffix);

}  // namespace trelline
