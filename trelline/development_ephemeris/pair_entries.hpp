// Gathering a kernel file's segments by (body, reference) pair, in file
// order, as both the SPK and the binary PCK readers do.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trelline {

// Appends one segment with its coverage to the entry of its pair, creating
// the entry on first use. Entry has starts, ends, segments and pair, in that
// order; `index` maps a pair key to its position in `entries`.
template <class Entry, class Pair, class Segment>
void append_pair_segment(std::vector<Entry>& entries, std::unordered_map<std::uint64_t, std::size_t>& index,
                         std::uint64_t key, const Pair& pair, double start, double end, Segment&& segment) {
  auto it = index.find(key);
  if (it == index.end()) {
    it = index.emplace(key, entries.size()).first;
    entries.push_back(Entry{{}, {}, {}, pair});
  }
  Entry& e = entries[it->second];
  e.starts.push_back(start);
  e.ends.push_back(end);
  e.segments.push_back(std::forward<Segment>(segment));
}

// The words of a kernel its segments may read. The arrays of a well-formed
// kernel are disjoint and lie inside the file, so together they hold at
// most its words. Summaries naming one array share its decoding (the readers
// decode each (start, end, type) once); summaries naming overlapping arrays
// could still read the same words over and over, and are refused once they
// have read twice the file.
class ArrayWordBudget {
 public:
  explicit ArrayWordBudget(std::uint64_t file_bytes) : file_words_(file_bytes / 8) {}
  // Counts words start..end (1-based, inclusive); false when that passes
  // the budget.
  bool take(std::int32_t start, std::int32_t end) {
    const std::int64_t words = static_cast<std::int64_t>(end) - start + 1;
    if (words > 0) used_ += static_cast<std::uint64_t>(words);
    return used_ <= 2 * file_words_;
  }
  std::uint64_t used() const { return used_; }
  std::uint64_t file_words() const { return file_words_; }

 private:
  std::uint64_t file_words_ = 0;
  std::uint64_t used_ = 0;
};

}  // namespace trelline
