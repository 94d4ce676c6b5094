#include "trelline/development_ephemeris/spk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <tuple>

#include "trelline/development_ephemeris/pair_entries.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

constexpr double kSmallestNormal = 2.2250738585072014e-308;

using daf_bytes::clamp_i64;
using daf_bytes::clamp_u64;

std::string segment_context(std::size_t index, const SegmentSummary& s) {
  return text::format("segment {} (target={}, center={}, type {})", index, s.ints[0], s.ints[1], s.ints[3]);
}

}  // namespace

// --- type 2 ---------------------------------------------------------------------

Result<ChebyshevSegment, std::string> ChebyshevSegment::from_trailer(const double* w, std::size_t m) {
  ChebyshevSegment s;
  s.n_ = clamp_i64(w[3]);
  s.rsize_ = clamp_i64(w[2]);
  s.intlen_ = w[1];
  s.init_ = w[0];
  if (s.n_ <= 0) return err(text::format("type 2 segment has {} records", s.n_));
  if (s.rsize_ < 5) return err(text::format("type 2 record size {} leaves no coefficients", s.rsize_));
  s.ncoef_ = static_cast<std::size_t>((s.rsize_ - 2) / 3);
  if (s.ncoef_ > kMaxChebyshevCoeffs) {
    return err(text::format("type 2 record size {} gives {} coefficients per coordinate (degree {}), more than the {} "
                            "(degree {}) a position series may have",
                            s.rsize_, s.ncoef_, s.ncoef_ - 1, kMaxChebyshevCoeffs, kMaxChebyshevCoeffs - 1));
  }
  // Records must lie inside the array, before its trailer.
  const auto n = static_cast<std::uint64_t>(s.n_);
  const auto rsize = static_cast<std::uint64_t>(s.rsize_);
  if (n > (m - 4) / rsize) {
    return err(text::format("type 2 segment claims {} records of {} words but its array holds {} words", n, rsize, m));
  }
  s.stride_ = static_cast<std::size_t>(rsize);
  return s;
}

Result<ChebyshevSegment, std::string> ChebyshevSegment::build(ArrayWords a) {
  const std::size_t m = a.size;
  const double* w = a.data();
  if (m < 4) return err(text::format("type 2 array of {} words is shorter than its 4-word trailer", m));
  auto built = from_trailer(w + m - 4, m);
  if (!built.ok()) return built;
  ChebyshevSegment& s = built.value();
  if (auto fault = chebyshev_record_fault(w, static_cast<std::size_t>(s.n_), s.stride_, s.ncoef_, s.init_, s.intlen_)) {
    return err(std::move(*fault));
  }
  s.records_ = w;
  s.words_ = std::move(a.words);
  return built;
}

Result<ChebyshevSegment, DafError> ChebyshevSegment::read_on_use(const std::shared_ptr<KernelWords>& store,
                                                                 std::size_t first, std::size_t m,
                                                                 const double* trailer, const std::string& context) {
  const auto refused = [&](std::string why) { return DafError::invalid_format(context + ": " + why); };
  if (m < 4) return err(refused(text::format("type 2 array of {} words is shorter than its 4-word trailer", m)));
  auto built = from_trailer(trailer, m);
  if (!built.ok()) return err(refused(std::move(built).error()));
  ChebyshevSegment s = std::move(built).value();
  // The records in runs that fill all but one block of the staging buffer,
  // so that a run's words span no more of it however they fall on blocks.
  const std::size_t n = static_cast<std::size_t>(s.n_);
  const std::size_t per_run = std::max<std::size_t>(
      1, (KernelWords::kStageBlocks - 1) * KernelWords::kBlockWords / s.stride_);
  ChebyshevRecordCheck check(s.stride_, s.ncoef_, s.init_, s.intlen_);
  for (std::size_t i = 0; i < n && !check.settled(); i += per_run) {
    const std::size_t count = std::min(per_run, n - i);
    auto words = store->stage(first + i * s.stride_, count * s.stride_);
    if (!words.ok()) return err(std::move(words).error());
    check.add(words.value(), i, count);
  }
  if (auto fault = check.fault()) return err(refused(std::move(*fault)));
  s.records_ = store->base() + first;
  s.store_ = store.get();
  s.store_first_ = first;
  // An alias: the segment and its copies keep the store alive.
  s.words_ = std::shared_ptr<const double[]>(store, s.records_);
  return s;
}

RecordView ChebyshevSegment::view(std::size_t i) const {
  const double* r = records_ + i * stride_;
  return RecordView{r + 2, r + 2 + ncoef_, r + 2 + 2 * ncoef_, ncoef_, r[0], r[1]};
}

Result<std::pair<RecordView, double>, SPKError> ChebyshevSegment::record_at(double t, double mjd_tdb) const {
  std::int64_t i = clamp_i64(std::floor((t - init_) / intlen_));
  i = std::clamp<std::int64_t>(i, 0, n_ - 1);
  if (store_ != nullptr) {
    const std::size_t first = store_first_ + static_cast<std::size_t>(i) * stride_;
    if (auto why = store_->ensure(first, first + 2 + 3 * ncoef_ - 1)) {
      return err(SPKError::kernel_file_changed(std::move(*why)));
    }
  }
  const RecordView r = view(static_cast<std::size_t>(i));
  const double w = (t - r.mid) / r.radius;
  const double slack = epoch_rounding_seconds(t, init_, mjd_tdb) / std::max(std::fabs(r.radius), kSmallestNormal);
  if (w < -1.0 - slack || w > 1.0 + slack) return err(SPKError::record_normalization_out_of_range(mjd_tdb, w));
  double at = t;
  if (w < -1.0) at = r.mid - r.radius;
  if (w > 1.0) at = r.mid + r.radius;
  return std::make_pair(r, at);
}

Result<SpkState, SPKError> ChebyshevSegment::state_at(double mjd_tdb) const {
  const auto rec = record_at(seconds_past_j2000(mjd_tdb), mjd_tdb);
  if (!rec.ok()) return err(rec.error());
  return chebyshev_state(rec->first, rec->second);
}

Result<RecordView, SPKError> ChebyshevSegment::resolve_record(double mjd_tdb) const {
  const auto rec = record_at(seconds_past_j2000(mjd_tdb), mjd_tdb);
  if (!rec.ok()) return err(rec.error());
  return rec->first;
}

// --- type 13 --------------------------------------------------------------------

Result<HermiteSegment, std::string> HermiteSegment::build(ArrayWords a, const std::string& context) {
  const std::size_t m = a.size;
  const double* w = a.data();
  if (m < 2) return err(text::format("type 13 array of {} words is shorter than its trailer", m));
  HermiteSegment s;
  const std::uint64_t n = clamp_u64(w[m - 1]);
  s.degree_ = clamp_u64(w[m - 2]);
  if (s.degree_ % 2 == 0) return err(text::format("Type 13 degree must be odd, got {}", s.degree_));
  if (!(s.degree_ / 2 < n)) return err(text::format("Not enough states for degree {}", s.degree_));
  if (n > m / 7) {
    return err(text::format("type 13 segment claims {} states but its array holds {} words", n, m));
  }
  const double* epochs = w + 6 * n;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(epochs[i])) return err(text::format("type 13 epoch {} is not finite", i));
    if (i > 0 && !(epochs[i] > epochs[i - 1])) {
      return err(text::format("type 13 epochs are not increasing at state {}", i));
    }
  }
  // A NaN or an infinity in a state would come out of every interpolation
  // whose window holds it.
  if (const std::size_t bad = daf_bytes::first_non_finite(w, 6 * n); bad < 6 * n) {
    return err(text::format("{}type 13 state {} has component {} = {}, which is not finite",
                            context.empty() ? context : context + ": ", bad / 6, bad % 6, w[bad]));
  }
  s.states_ = w;
  s.epochs_ = epochs;
  s.n_ = static_cast<std::size_t>(n);
  s.words_ = std::move(a.words);
  return s;
}

Result<SpkState, SPKError> HermiteSegment::state_at(double mjd_tdb) const {
  const double t = seconds_past_j2000(mjd_tdb);
  const std::size_t n_states = n_;
  const std::uint64_t w = degree_ - degree_ / 2;
  if (w > 32) return err(SPKError::segment_failure(text::format("Hermite window too large: {}", 2 * w)));
  const auto e = static_cast<std::size_t>(std::lower_bound(epochs_, epochs_ + n_, t) - epochs_);
  std::size_t s = e < w / 2 ? 0 : e - w / 2;
  s = std::min<std::size_t>(s, n_states - w);

  const std::size_t m = 2 * w;  // doubled nodes
  double z[64];
  for (std::size_t j = 0; j < w; ++j) z[2 * j] = z[2 * j + 1] = epochs_[s + j];
  SpkState out;
  double* pos[3] = {&out.x, &out.y, &out.z};
  double* vel[3] = {&out.vx, &out.vy, &out.vz};
  for (int comp = 0; comp < 3; ++comp) {
    double q[64];
    for (std::size_t j = 0; j < w; ++j) q[2 * j] = q[2 * j + 1] = states_[6 * (s + j) + comp];
    // Newton coefficients by divided differences over the doubled nodes,
    // computed in place from the highest index down.
    double coef[64];
    coef[0] = q[0];
    for (std::size_t order = 1; order < m; ++order) {
      for (std::size_t i = m - 1; i >= order; --i) {
        const double dz = z[i] - z[i - order];
        if (order == 1 && std::fabs(dz) < 1e-30) {
          q[i] = states_[6 * (s + i / 2) + comp + 3];  // repeated node: the velocity
        } else {
          q[i] = (q[i] - q[i - 1]) / dz;
        }
        if (i == order) break;
      }
      coef[order] = q[order];
    }
    // Horner on the Newton form with its derivative.
    double p = coef[m - 1];
    double dp = 0.0;
    for (std::size_t k = m - 1; k-- > 0;) {
      dp = dp * (t - z[k]) + p;
      p = p * (t - z[k]) + coef[k];
    }
    *pos[comp] = p;
    *vel[comp] = dp;
  }
  return out;
}

Result<RecordView, SPKError> HermiteSegment::resolve_record(double) const {
  return err(SPKError::segment_failure(
      "resolve_record not supported for Type 13 (Hermite) segments. The Chebyshev coefficient cache is only valid "
      "for Type 2 segments."));
}

Result<SpkState, SPKError> SpkSegment::state_at(double mjd_tdb) const {
  return std::visit([&](const auto& s) { return s.state_at(mjd_tdb); }, v_);
}

Result<RecordView, SPKError> SpkSegment::resolve_record(double mjd_tdb) const {
  return std::visit([&](const auto& s) { return s.resolve_record(mjd_tdb); }, v_);
}

const SpkSegment* SpkPairEntry::covering(double t) const {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (starts[i] <= t && t <= ends[i]) return &segments[i];
  }
  return nullptr;
}

// --- the store ------------------------------------------------------------------

Result<SpkFile, DafError> SPKSet::load_path(const std::string& path) {
  auto daf = DafFile::open_path(path);
  if (!daf.ok()) return err(std::move(daf).error());
  return load_file(std::move(daf).value());
}

Result<SpkFile, DafError> SPKSet::load_file(DafFile daf, std::uint64_t read_on_use_bytes) {
  const DafFileRecord& record = daf.file_record();
  if (record.nd != 2 || record.ni != 6) {
    return err(DafError::invalid_format(text::format(
        "Expected ND=2 and NI=6 in the file record of an SPK, got ND={} and NI={}", record.nd, record.ni)));
  }
  const auto summaries = daf.all_summaries();
  if (!summaries.ok()) return err(summaries.error());
  SpkFile file;
  std::unordered_map<std::uint64_t, std::size_t> index;
  // Each array is decoded once per segment type; every summary naming it
  // gets a copy sharing the decoded data.
  std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, SpkSegment> decoded;
  ArrayWordBudget budget(daf.size());
  // Type 2 records of a large kernel are read on first use; its other
  // arrays, and every array of a small kernel, are kept in memory.
  const bool read_on_use = daf.size() >= read_on_use_bytes;
  std::shared_ptr<KernelWords> store;
  WordArena arena(daf.size());
  std::size_t k = 0;
  for (const SegmentSummary& s : summaries.value()) {
    const std::size_t seg_index = k++;
    const std::int32_t target = s.ints[0], center = s.ints[1], type = s.ints[3];
    if (type != 2 && type != 13) {
      if (auto e = daf.check_array(s.ints[4], s.ints[5])) return err(std::move(*e));
      std::fprintf(stderr, "Skipping unsupported SPK segment type %d (target=%d, center=%d)\n", type, target,
                   center);
      continue;
    }
    auto it = decoded.find({s.ints[4], s.ints[5], type});
    if (it == decoded.end()) {
      if (!budget.take(s.ints[4], s.ints[5])) {
        return err(DafError::invalid_format(text::format(
            "{}: its array {}..{} brings the words read to {}, more than twice the file's {} words; the summaries "
            "point into overlapping arrays",
            segment_context(seg_index, s), s.ints[4], s.ints[5], budget.used(), budget.file_words())));
      }
      std::optional<SpkSegment> segment;
      if (type == 2 && read_on_use) {
        if (auto e = daf.check_array(s.ints[4], s.ints[5])) return err(std::move(*e));
        if (!store) {
          auto opened = KernelWords::open(daf);
          if (!opened.ok()) return err(std::move(opened).error());
          store = std::move(opened).value();
        }
        const auto first = static_cast<std::size_t>(s.ints[4] - 1);
        const auto m = static_cast<std::size_t>(static_cast<std::int64_t>(s.ints[5]) - s.ints[4] + 1);
        // The trailer alone, without the block around it.
        std::array<double, 4> trailer{};
        if (m >= 4) {
          auto words = daf.read_array(s.ints[5] - 3, s.ints[5]);
          if (!words.ok()) return err(std::move(words).error());
          std::copy(words->begin(), words->end(), trailer.begin());
        }
        auto built = ChebyshevSegment::read_on_use(store, first, m, trailer.data(), segment_context(seg_index, s));
        if (!built.ok()) return err(std::move(built).error());
        segment.emplace(std::move(built).value());
      } else {
        auto array = daf.read_words(s.ints[4], s.ints[5], &arena);
        if (!array.ok()) return err(array.error());
        if (type == 2) {
          auto built = ChebyshevSegment::build(std::move(array).value());
          if (!built.ok()) {
            return err(DafError::invalid_format(segment_context(seg_index, s) + ": " + built.error()));
          }
          segment.emplace(std::move(built).value());
        } else {
          auto built = HermiteSegment::build(std::move(array).value(), segment_context(seg_index, s));
          if (!built.ok()) return err(DafError::invalid_format(built.error()));
          segment.emplace(std::move(built).value());
        }
      }
      it = decoded.emplace(std::tuple{s.ints[4], s.ints[5], type}, std::move(*segment)).first;
    }
    // The records must hold the whole interval the summary claims: past
    // them a Chebyshev series or a Hermite window would be extrapolated.
    const SpkSegment& segment = it->second;
    const ChebyshevSegment* cheb = segment.chebyshev();
    const HermiteSegment* herm = segment.hermite();
    const double first = cheb ? cheb->init() : herm->first_epoch();
    const double last = cheb ? cheb->records_end() : herm->last_epoch();
    if (!records_cover(first, last, s.start, s.end)) {
      return err(DafError::invalid_format(text::format(
          "{}: the summary claims TDB seconds {} to {} past J2000 but the {} cover only {} to {}",
          segment_context(seg_index, s), s.start, s.end, cheb ? "records" : "states", first, last)));
    }
    append_pair_segment(file.entries, index, key(target, center), SpkPair{target, center}, s.start, s.end,
                        SpkSegment(segment));
  }
  if (store) store->end_staging();
  daf.release();
  return file;
}

SPKSet SPKSet::from_file(SpkFile file) {
  SPKSet set;
  set.merge_file(std::move(file));
  return set;
}

void SPKSet::merge_file(SpkFile file) {
  for (SpkPairEntry& e : file.entries) {
    const std::uint64_t k = key(e.pair.target, e.pair.center);
    const auto it = std::lower_bound(by_key_.begin(), by_key_.end(), std::make_pair(k, std::uint32_t{0}));
    if (it != by_key_.end() && it->first == k) {
      entries_[it->second] = std::move(e);
    } else {
      by_key_.insert(it, {k, static_cast<std::uint32_t>(entries_.size())});
      entries_.push_back(std::move(e));
    }
  }
  reindex();
}

namespace {
template <class K>
const std::pair<K, std::uint32_t>* find_sorted(const std::vector<std::pair<K, std::uint32_t>>& v, K k) {
  const auto it = std::lower_bound(v.begin(), v.end(), k, [](const auto& e, K x) { return e.first < x; });
  return (it != v.end() && it->first == k) ? &*it : nullptr;
}
}  // namespace

void SPKSet::reindex() {
  by_target_.clear();
  by_center_.clear();
  // The first entry (in key order) of each body is the one the chain walk uses.
  for (const auto& [k, i] : by_key_) {
    const SpkPair p = entries_[i].pair;
    if (!find_sorted(by_target_, p.target)) {
      by_target_.insert(std::lower_bound(by_target_.begin(), by_target_.end(), std::make_pair(p.target, 0u)),
                        {p.target, i});
    }
    if (!find_sorted(by_center_, p.center)) {
      by_center_.insert(std::lower_bound(by_center_.begin(), by_center_.end(), std::make_pair(p.center, 0u)),
                        {p.center, i});
    }
  }
}

const SpkPairEntry* SPKSet::by_target(std::int32_t body) const {
  const auto* e = find_sorted(by_target_, body);
  return e ? &entries_[e->second] : nullptr;
}

const SpkPairEntry* SPKSet::by_center(std::int32_t body) const {
  const auto* e = find_sorted(by_center_, body);
  return e ? &entries_[e->second] : nullptr;
}

const SpkPairEntry* SPKSet::entry(std::int32_t target, std::int32_t center) const {
  const auto* e = find_sorted(by_key_, key(target, center));
  return e ? &entries_[e->second] : nullptr;
}

std::vector<SpkPair> SPKSet::pairs() const {
  std::vector<SpkPair> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.pair);
  return out;
}

Result<SpkState, SPKError> SPKSet::first_covering_state(const SpkPairEntry& e, double mjd_tdb) const {
  const SpkSegment* seg = e.covering(seconds_past_j2000(mjd_tdb));
  if (seg == nullptr) return err(SPKError::epoch_out_of_range(mjd_tdb, e.pair.target, e.pair.center));
  return seg->state_at(mjd_tdb);
}

Result<SpkState, SPKError> SPKSet::relative_state(std::int32_t target, std::int32_t center, double mjd_tdb) const {
  if (target == center) return SpkState{};
  if (const SpkPairEntry* e = entry(target, center)) return first_covering_state(*e, mjd_tdb);
  if (const SpkPairEntry* e = entry(center, target)) {
    auto s = first_covering_state(*e, mjd_tdb);
    if (!s.ok()) return s;
    return -s.value();
  }
  auto a = ssb_state(target, mjd_tdb);
  if (!a.ok()) return a;
  auto b = ssb_state(center, mjd_tdb);
  if (!b.ok()) return b;
  return a.value() - b.value();
}

Result<SpkState, SPKError> SPKSet::ssb_state(std::int32_t body, double mjd_tdb) const {
  SpkState sum;
  if (body == 0) return sum;
  std::int32_t b = body;
  for (int hop = 0; hop < 8; ++hop) {
    std::int32_t next;
    if (const SpkPairEntry* t = by_target(b)) {
      auto s = first_covering_state(*t, mjd_tdb);
      if (!s.ok()) return s;
      sum += s.value();
      next = t->pair.center;
    } else if (const SpkPairEntry* c = by_center(b)) {
      auto s = first_covering_state(*c, mjd_tdb);
      if (!s.ok()) return s;
      sum -= s.value();
      next = c->pair.target;
    } else if (b >= 100 && b / 100 <= 9) {
      const std::int32_t p = b / 100;
      if (const SpkPairEntry* e = entry(b, p)) {
        auto s = first_covering_state(*e, mjd_tdb);
        if (!s.ok()) return s;
        sum += s.value();
      } else if (const SpkPairEntry* r = entry(p, b)) {
        auto s = first_covering_state(*r, mjd_tdb);
        if (!s.ok()) return s;
        sum -= s.value();
      } else {
        return err(SPKError::no_path(body, 0));
      }
      next = p;
    } else {
      return err(SPKError::no_path(body, 0));
    }
    if (next == 0) return sum;
    b = next;
  }
  return err(SPKError::no_path(body, 0));
}

}  // namespace trelline
