/*
 * Decodes the type 2 segments of a binary PCK into Chebyshev records and evaluates them as three
 * Euler angles with their rates. Loading runs from the header checks through BpcSegment::build for
 * each distinct array to a list grouped by frame pair, which merge_file joins to the pairs a set
 * already holds. A query looks up the pair with entry and passes the result to euler_angles_at,
 * where the last loaded segment covering the epoch does the evaluation. Faulty records are refused
 * while loading, and one bad type 2 segment rejects the whole file, so evaluate divides by RADIUS
 * without a check.
 */
#include "trelline/development_ephemeris/bpc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "trelline/development_ephemeris/pair_entries.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

namespace {

using daf_bytes::clamp_u64;

}  // namespace

Result<BpcSegment, std::string> BpcSegment::build(ArrayWords a) {
  const std::size_t m = a.size;
  const double* w = a.data();
  if (m < 4) return err(text::format("type 2 array of {} words is shorter than its 4-word trailer", m));
  BpcSegment s;
  // Negative and NaN counts come out of the clamp as 0 and huge ones as the largest integer, so
  // the checks below see an ordinary number; a plain cast of such a double would be undefined.
  s.n_ = clamp_u64(w[m - 1]);
  s.rsize_ = clamp_u64(w[m - 2]);
  s.intlen_ = w[m - 3];
  s.init_ = w[m - 4];
  if (s.n_ == 0) return err("type 2 segment has no records");
  if (s.rsize_ < 2) return err(text::format("type 2 record size {} is too small", s.rsize_));
  // MID and RADIUS alone, or with one or two words: no coefficient of the
  // three angles.
  if (s.rsize_ < 5) return err(text::format("type 2 record size {} leaves no coefficients", s.rsize_));
  s.ncoef_ = static_cast<std::size_t>((s.rsize_ - 2) / 3);
  // Dividing avoids the product N * RSIZE, which could wrap. With 72 words and RSIZE 17 there is
  // room for 68 / 17 = 4 records of (17 - 2) / 3 = 5 coefficients per angle, so a claim of 5
  // records is refused.
  if (s.n_ > (m - 4) / s.rsize_) {
    return err(text::format("type 2 segment claims {} records of {} words but its array holds {} words", s.n_,
                            s.rsize_, m));
  }
  const auto n = static_cast<std::size_t>(s.n_);
  if (auto fault = chebyshev_record_fault(w, n, static_cast<std::size_t>(s.rsize_), s.ncoef_, s.init_,
                                          s.intlen_)) {
    return err(std::move(*fault));
  }
  // The pointer was taken before the move; it stays good because words_ keeps the same array
  // alive.
  s.records_ = w;
  s.words_ = std::move(a.words);
  return s;
}

Result<EulerAngles, BpcError> BpcSegment::evaluate(double t, BpcPair pair, double mjd_tdb) const {
  const double q = std::floor((t - init_) / intlen_);
  // An epoch at the very end of the records gives q = N, which min brings back to the last record,
  // where tau is 1; an epoch before INIT gives record 0. Epochs truly outside are caught by the
  // tau check below.
  std::uint64_t i = clamp_u64(q);
  i = std::min(i, n_ - 1);
  const std::size_t c = ncoef_;
  // A segment with too many coefficients still loads; it is refused here, before it could overrun
  // the fixed-size tables below.
  if (c > kMaxChebyshevCoeffs) {
    return err(BpcError{BpcError::Kind::Malformed, pair, mjd_tdb,
                        text::format("BPC Chebyshev coefficient count {} exceeds MAX_CHEBYSHEV_COEFFS", c)});
  }
  EulerAngles out;
  // build refuses segments without coefficients, so this serves a default-constructed one, which
  // must return before its null records_ is read.
  if (c == 0) return out;
  const double* record = records_ + i * rsize_;
  const double mid = record[0];
  const double radius = record[1];
  // Past its record a series diverges as fast as its highest term: only the
  // rounding of an epoch is allowed for.
  // NOTE: within that allowance tau is used as it is, not moved onto the
  // record. A stored MID may sit an ulp of the epoch (6e-8 s in the Earth
  // predict kernel) from INIT + (i + 1/2) INTLEN, so an epoch just inside
  // the record as INIT and INTLEN place it can lie just outside the stored
  // one; moving it would shift the answer by the rate times that, 4e-12 rad
  // of Earth rotation.
  const double tau = (t - mid) / radius;
  const double slack = epoch_rounding_seconds(t, init_, mjd_tdb) / radius;
  // Written as a negated range so that a NaN tau is refused too. Half a day before records of
  // radius 345600 s, tau is -388800 / 345600 = -1.125.
  if (!(tau >= -1.0 - slack && tau <= 1.0 + slack)) {
    return err(BpcError{BpcError::Kind::Malformed, pair, mjd_tdb,
                        text::format("BPC Chebyshev record normalization out of range at MJD TDB {}: normalized time "
                                     "{} lies outside [-1, 1] by more than the rounding of the epoch",
                                     mjd_tdb, tau)});
  }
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
  const double* base = record + 2;
  for (int j = 0; j < 3; ++j) {
    // The coefficients lie angle by angle: with c = 5 the three series take words 2 to 6, 7 to 11
    // and 12 to 16 of the record.
    const double* a = base + static_cast<std::size_t>(j) * c;
    double angle = 0.0, rate = 0.0;
    for (std::size_t k = 0; k < c; ++k) {
      angle += a[k] * tk[k];
      rate += a[k] * dk[k];
    }
    out.angles[j] = angle;
    // The sum is a derivative by tau; dividing by the radius, as tau = (t - mid) / radius, makes
    // it per second.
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
  const DafFileRecord& record = daf.file_record();
  if (record.nd != 2 || record.ni != 5) {
    return err(DafError::invalid_format(text::format(
        "Expected ND=2 and NI=5 in the file record of a binary PCK, got ND={} and NI={}", record.nd, record.ni)));
  }
  const auto summaries = daf.all_summaries();
  if (!summaries.ok()) return err(summaries.error());
  BpcFile file;
  std::unordered_map<std::uint64_t, std::size_t> index;
  // Each array is decoded once; every summary naming it gets a copy sharing
  // the decoded records.
  std::map<std::pair<std::int32_t, std::int32_t>, BpcSegment> decoded;
  ArrayWordBudget budget(daf.size());
  WordArena arena(daf.size());
  std::size_t k = 0;
  for (const SegmentSummary& s : summaries.value()) {
    // Counted before the type filter, so the number in a message is the summary's position among
    // those of every type.
    const std::size_t seg_index = k++;
    const std::int32_t body = s.ints[0], ref = s.ints[1], type = s.ints[2];
    if (type != 2) continue;
    const auto context = [&] {
      return text::format("segment {} (frame={}, reference={}, type 2)", seg_index, body, ref);
    };
    auto it = decoded.find({s.ints[3], s.ints[4]});
    if (it == decoded.end()) {
      if (!budget.take(s.ints[3], s.ints[4])) {
        return err(DafError::invalid_format(text::format(
            "{}: its array {}..{} brings the words read to {}, more than twice the file's {} words; the summaries "
            "point into overlapping arrays",
            context(), s.ints[3], s.ints[4], budget.used(), budget.file_words())));
      }
      auto array = daf.read_words(s.ints[3], s.ints[4], &arena);
      if (!array.ok()) return err(array.error());
      auto built = BpcSegment::build(std::move(array).value());
      if (!built.ok()) return err(DafError::invalid_format(text::format("{}: {}", context(), built.error())));
      it = decoded.emplace(std::pair{s.ints[3], s.ints[4]}, std::move(built).value()).first;
    }
    // The records must hold the whole interval the summary claims: past
    // them the series would be extrapolated.
    const BpcSegment& segment = it->second;
    // Checked for each type 2 summary, even when its array was already decoded, since two
    // summaries can share an array and claim different intervals.
    if (!records_cover(segment.init(), segment.records_end(), s.start, s.end)) {
      return err(DafError::invalid_format(
          text::format("{}: the summary claims TDB seconds {} to {} past J2000 but the records cover only {} to {}",
                       context(), s.start, s.end, segment.init(), segment.records_end())));
    }
    append_pair_segment(file.entries, index, key(body, ref), BpcPair{body, ref}, s.start, s.end, BpcSegment(segment));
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
    // Index i must name the same segment in starts, ends and segments, so the three grow together
    // and in the same order.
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
  // Both ends count as covered and a NaN time matches nothing. An error from the chosen segment is
  // returned as it is, without trying an earlier one.
  for (std::size_t i = entry.segments.size(); i-- > 0;) {
    if (entry.starts[i] <= t && t <= entry.ends[i]) return entry.segments[i].evaluate(t, entry.pair, mjd_tdb);
  }
  return err(BpcError{BpcError::Kind::NotCovered, entry.pair, mjd_tdb, {}});
}

}  // namespace trelline
