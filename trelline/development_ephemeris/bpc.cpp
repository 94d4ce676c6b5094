#include "trelline/development_ephemeris/bpc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trelline/development_ephemeris/pair_entries.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

namespace {

using daf_bytes::clamp_u64;

}  // namespace

Result<BpcSegment, std::string> BpcSegment::build(const std::vector<double>& a) {
  const std::size_t m = a.size();
  if (m < 4) return err(text::format("type 2 array of {} words is shorter than its 4-word trailer", m));
  BpcSegment s;
  s.n_ = clamp_u64(a[m - 1]);
  s.rsize_ = clamp_u64(a[m - 2]);
  s.intlen_ = a[m - 3];
  s.init_ = a[m - 4];
  if (s.n_ == 0) return err("type 2 segment has no records");
  if (s.rsize_ < 2) return err(text::format("type 2 record size {} is too small", s.rsize_));
  s.ncoef_ = static_cast<std::size_t>((s.rsize_ - 2) / 3);
  if (s.n_ > (m - 4) / s.rsize_) {
    return err(text::format("type 2 segment claims {} records of {} words but its array holds {} words", s.n_,
                            s.rsize_, m));
  }
  const auto n = static_cast<std::size_t>(s.n_);
  s.coeffs_.resize(n * 3 * s.ncoef_);
  s.mids_.resize(n);
  s.radii_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* r = a.data() + i * s.rsize_;
    s.mids_[i] = r[0];
    s.radii_[i] = r[1];
    std::copy(r + 2, r + 2 + 3 * s.ncoef_, s.coeffs_.begin() + static_cast<std::ptrdiff_t>(i * 3 * s.ncoef_));
  }
  return s;
}

Result<EulerAngles, BpcError> BpcSegment::evaluate(double t, BpcPair pair, double mjd_tdb) const {
  const double q = std::floor((t - init_) / intlen_);
  std::uint64_t i = clamp_u64(q);
  i = std::min(i, n_ - 1);
  const std::size_t c = ncoef_;
  if (c > kMaxChebyshevCoeffs) {
    return err(BpcError{BpcError::Kind::Malformed, pair, mjd_tdb,
                        text::format("BPC Chebyshev coefficient count {} exceeds MAX_CHEBYSHEV_COEFFS", c)});
  }
  EulerAngles out;
  if (c == 0) return out;
  const double mid = mids_[i];
  const double radius = radii_[i];
  const double tau = (t - mid) / radius;
  double tk[kMaxChebyshevCoeffs];
  double dk[kMaxChebyshevCoeffs];  // T'_k = k U_{k-1}
  double uk[kMaxChebyshevCoeffs];
  tk[0] = 1.0;
  uk[0] = 1.0;
  dk[0] = 0.0;
  if (c > 1) {
    tk[1] = tau;
    uk[1] = 2.0 * tau;
    dk[1] = 1.0;
  }
  for (std::size_t k = 2; k < c; ++k) {
    tk[k] = 2.0 * tau * tk[k - 1] - tk[k - 2];
    uk[k] = 2.0 * tau * uk[k - 1] - uk[k - 2];
    dk[k] = static_cast<double>(k) * uk[k - 1];
  }
  const double* base = coeffs_.data() + i * 3 * c;
  for (int j = 0; j < 3; ++j) {
    const double* a = base + static_cast<std::size_t>(j) * c;
    double angle = 0.0, rate = 0.0;
    for (std::size_t k = 0; k < c; ++k) {
      angle += a[k] * tk[k];
      rate += a[k] * dk[k];
    }
    out.angles[j] = angle;
    out.rates[j] = rate / radius;
  }
  return out;
}

Result<BpcFile, DafError> BPCSet::load_path(const std::string& path) {
  auto daf = DafFile::open_path(path);
  if (!daf.ok()) return err(std::move(daf).error());
  return load_file(std::move(daf).value());
}

Result<BpcFile, DafError> BPCSet::load_file(DafFile daf) {
  const std::string& word = daf.file_record().locidw;
  if (const auto bad = text::check_utf8(word)) {
    return err(DafError::invalid_format(text::format("LOCIDW UTF-8 error: {}", bad->to_string())));
  }
  if (word.size() < 7 || word.compare(0, 7, "DAF/PCK") != 0) {
    return err(DafError::invalid_format(text::format("Expected DAF/PCK, got {}", text::quoted(word))));
  }
  const auto summaries = daf.all_summaries();
  if (!summaries.ok()) return err(summaries.error());
  BpcFile file;
  std::unordered_map<std::uint64_t, std::size_t> index;
  std::size_t k = 0;
  for (const SegmentSummary& s : summaries.value()) {
    const std::size_t seg_index = k++;
    const std::int32_t body = s.ints[0], ref = s.ints[1], type = s.ints[2];
    if (type != 2) continue;
    const auto array = daf.read_array(s.ints[3], s.ints[4]);
    if (!array.ok()) return err(array.error());
    auto built = BpcSegment::build(array.value());
    if (!built.ok()) {
      return err(DafError::invalid_format(text::format("segment {} (frame={}, reference={}, type 2): {}", seg_index,
                                                       body, ref, built.error())));
    }
    append_pair_segment(file.entries, index, key(body, ref), BpcPair{body, ref}, s.start, s.end,
                        std::move(built).value());
  }
  daf.release();
  return file;
}

BPCSet BPCSet::from_file(BpcFile file) {
  BPCSet set;
  set.merge_file(std::move(file));
  return set;
}

void BPCSet::merge_file(BpcFile file) {
  for (BpcPairEntry& e : file.entries) {
    const std::uint64_t kk = key(e.pair.body_frame, e.pair.reference_frame);
    auto it = entries_.find(kk);
    if (it == entries_.end()) {
      entries_.emplace(kk, std::move(e));
      continue;
    }
    BpcPairEntry& into = it->second;
    into.starts.insert(into.starts.end(), e.starts.begin(), e.starts.end());
    into.ends.insert(into.ends.end(), e.ends.begin(), e.ends.end());
    for (BpcSegment& seg : e.segments) into.segments.push_back(std::move(seg));
  }
}

const BpcPairEntry* BPCSet::entry(std::int32_t body_frame, std::int32_t reference_frame) const {
  const auto it = entries_.find(key(body_frame, reference_frame));
  return it == entries_.end() ? nullptr : &it->second;
}

Result<EulerAngles, BpcError> BPCSet::euler_angles_at(const BpcPairEntry& entry, double mjd_tdb) {
  const double t = seconds_past_j2000(mjd_tdb);
  for (std::size_t i = entry.segments.size(); i-- > 0;) {
    if (entry.starts[i] <= t && t <= entry.ends[i]) return entry.segments[i].evaluate(t, entry.pair, mjd_tdb);
  }
  return err(BpcError{BpcError::Kind::NotCovered, entry.pair, mjd_tdb, {}});
}

}  // namespace trelline
