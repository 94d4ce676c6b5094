/*
 * Collects published observations as JSON rows, one designation after another, into one flat
 * vector. A document comes from the cache or from a posted request, and both then pass through the
 * same row extraction, so a cached answer is checked and converted like a new one. Storing waits
 * until that extraction has succeeded. A failure returns at once and drops the rows gathered for
 * earlier designations.
 */
#include "trelline/io/mpc_observations.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "trelline/io/web_document.hpp"
#include "trelline/text/number.hpp"

namespace trelline {

using nlohmann::json;

namespace {

// Matched by exact key; a column not listed here keeps its text. The array size must follow the
// list, since a size too large would leave empty names at the end.
constexpr std::array<std::string_view, 18> kNumericFields = {
    "ra",  "dec", "rmsra", "rmsdec", "rmscorr", "mag",    "rmsmag",  "pos1",   "pos2",
    "pos3", "ctr", "photap", "exp",   "seeing",  "rmsfit", "rmstime", "precra", "precdec"};

MpcQueryError invalid_frame(const std::string& des) {
  return MpcQueryError::unexpected_response(des + ": missing or invalid ADES_DF field");
}

// Needs an object that holds "error", because operator[] on a const json must not be given an
// absent key. A payload that is not a string gives "<des>: unknown error".
MpcQueryError service_error(const std::string& des, const json& first) {
  const json& e = first["error"];
  return MpcQueryError::api(des + ": " + (e.is_string() ? e.get<std::string>() : std::string("unknown error")));
}

// The emptiness test has to come before doc[0], which is undefined on an empty const array. A true
// result also meets the precondition of service_error.
bool has_error(const json& doc) {
  return doc.is_array() && !doc.empty() && doc[0].is_object() && !doc[0].empty() && doc[0].contains("error");
}

}  // namespace

// dump() throws on invalid UTF-8, so the try block covers it and hands the reason back as text.
Result<std::string, std::string> mpc_request_body(const std::string& designation) {
  try {
    json body = json::object();
    body["desigs"] = json::array({designation});
    body["output_format"] = json::array({"ADES_DF"});
    return body.dump();
  } catch (const json::exception& e) {
    return err(std::string(e.what()));
  }
}

// An empty outer array is an error, but an empty ADES_DF array succeeds with no rows.
Result<std::vector<json>, MpcQueryError> mpc_observation_rows(const std::string& des, const json& doc) {
  if (!doc.is_array()) return err(MpcQueryError::unexpected_response("expected top-level JSON array"));
  if (doc.empty()) return err(MpcQueryError::api(des + ": no results returned"));
  const json& first = doc[0];
  if (!first.is_object() || first.empty()) return err(invalid_frame(des));
  if (first.contains("error")) return err(service_error(des, first));
  auto frame = first.find("ADES_DF");
  if (frame == first.end() || !frame->is_array()) return err(invalid_frame(des));
  std::vector<json> rows;
  rows.reserve(frame->size());
  for (const json& entry : *frame) {
    // Works on a copy, so the document stays as received for the caller to store.
    json row = entry;
    if (row.is_object()) {
      for (std::string_view name : kNumericFields) {
        auto it = row.find(std::string(name));
        if (it == row.end() || !it->is_string()) continue;
        // Text that does not parse stays text. A parsed value that is not finite becomes null, as
        // JSON has no number for it; "18.4" becomes 18.4.
        if (auto v = text::parse_decimal(it->get_ref<const std::string&>())) {
          *it = std::isfinite(*v) ? json(*v) : json(nullptr);
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<json>, MpcQueryError> query_mpc_observations(const std::vector<std::string>& designations,
                                                               const std::optional<ResponseCache>& cache,
                                                               const DownloadSettings& settings) {
  std::vector<json> out;
  for (const std::string& des : designations) {
    std::optional<json> doc;
    if (cache) doc = cache->load(kMpcObservationsCacheService, des);
    // Taken before doc is filled below, after which the two sources could no longer be told apart.
    const bool fresh = !doc;
    if (fresh) {
      auto body = mpc_request_body(des);
      if (!body.ok()) return err(MpcQueryError::json(std::move(body).error()));
      QueryRequest req;
      req.base = settings.mpc_host;
      req.path = "/api/get-obs";
      req.json_body = std::move(body).value();
      req.total = settings.query_total;
      auto answer = fetch_query_body(req, settings);
      if (!answer.ok()) return err(MpcQueryError::http(std::move(answer).error()));
      auto parsed = parse_answer(answer.value());
      if (!parsed.ok()) return err(MpcQueryError::json(std::move(parsed).error()));
      doc = std::move(parsed).value();
      if (has_error(*doc)) return err(service_error(des, (*doc)[0]));
    }
    auto rows = mpc_observation_rows(des, *doc);
    if (!rows.ok()) return err(std::move(rows).error());
    // Comes after the row check so that a refused answer is not kept and read again by a later
    // call.
    if (fresh && cache) cache->store(kMpcObservationsCacheService, des, *doc);
    for (json& r : rows.value()) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace trelline
