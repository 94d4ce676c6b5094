/*
 * Fetches radar records for a list of designations and turns the service's column-wise answer into
 * one JSON object per row. For each designation query_sb_radar takes the document from the cache
 * or the server, looks for an error reported inside it, and has sb_radar_records pair the rows
 * with the field names. The cache is written last, so an answer that fails at an earlier step is
 * not stored.
 */
#include "trelline/io/sb_radar.hpp"

#include "trelline/io/web_document.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

using nlohmann::json;

Result<std::vector<json>, QueryError> sb_radar_records(const json& doc) {
  std::vector<json> out;
  if (!doc.is_object()) return out;
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_array()) return out;
  auto fields = doc.find("fields");
  if (fields == doc.end() || !fields->is_array()) return err(QueryError::missing_field("sb_radar", "fields"));
  std::vector<std::string> names;
  for (const json& f : *fields) {
    if (f.is_string()) names.push_back(f.get<std::string>());
  }
  for (const json& row : *data) {
    if (!row.is_array()) continue;
    json record = json::object();
    const std::size_t n = std::min(names.size(), row.size());
    // With fields ["a", "b"], the row [1, 2, 3] becomes {"a": 1, "b": 2}.
    for (std::size_t k = 0; k < n; ++k) record[names[k]] = row[k];
    out.push_back(std::move(record));
  }
  return out;
}

Result<std::vector<json>, QueryError> query_sb_radar(const std::vector<std::string>& designations,
                                                    const std::optional<ResponseCache>& cache,
                                                    const DownloadSettings& settings) {
  std::vector<json> out;
  for (const std::string& des : designations) {
    std::optional<json> doc;
    if (cache) doc = cache->load(kSbRadarCacheService, des);
    // Remembers where the document came from, because doc is filled in either case by the time the
    // cache is written.
    const bool fresh = !doc;
    if (fresh) {
      QueryRequest req;
      req.base = settings.sb_radar_host;
      req.path = "/sb_radar.api";
      req.query = {{"des", des}};
      req.total = settings.query_total;
      auto body = fetch_query_body(req, settings);
      if (!body.ok()) return err(QueryError::http(std::move(body).error()));
      auto parsed = parse_answer(body.value());
      if (!parsed.ok()) return err(QueryError::json(std::move(parsed).error()));
      doc = std::move(parsed).value();
    }
    // An object with a "code" member is the service's own error report. This has to come before
    // the records are read: without a "data" array, such an answer would pass as an empty result.
    if (doc->is_object() && !doc->empty() && doc->contains("code")) {
      const auto message = doc->find("message");
      const std::string text =
          message != doc->end() && message->is_string() ? message->get<std::string>() : "unknown API error";
      return err(QueryError::api(text::format("{}: {} (code {})", des, text, (*doc)["code"].dump())));
    }
    auto records = sb_radar_records(*doc);
    if (!records.ok()) return err(std::move(records).error());
    if (fresh && cache) cache->store(kSbRadarCacheService, des, *doc);
    for (json& r : records.value()) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace trelline
