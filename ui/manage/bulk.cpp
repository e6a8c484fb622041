/*
 * Carries CSV between requests and the code that imports or exports it. ReadFormWithCsv brings a
 * page's POST into one shape, multipart or not, with `csv` set only when a part of that name came.
 * ImportAnswer turns the outcome of an import into JSON, its wrong rows through ProblemsJson. For
 * an export, WantsCsv makes the choice and StreamCsv sends what the producer makes.
 */
#include "ui/manage/bulk.hpp"

#include "lib/http/headers.hpp"
#include "lib/http/multipart.hpp"
#include "ui/manage/request.hpp"

namespace corvale::ui::manage {

bool WantsCsv(const http::Context& c, const http::Values& query) {
  return query.GetOr("format") == "csv" ||
         c.request().headers.Get("Accept").find("text/csv") != std::string_view::npos;
}

void StreamCsv(http::Context& c, std::string_view filename, http::BodyProducer producer) {
  // The headers and the status are set before Stream, as they go out ahead of the body.
  c.Header("Content-Type", "text/csv; charset=utf-8");
  c.Header("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
  c.Status(200);
  c.writer().Stream(std::move(producer));
}

nlohmann::json ProblemsJson(const std::vector<RowProblem>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const RowProblem& p : rows) out.push_back({{"row", p.row}, {"error", p.error}});
  return out;
}

std::expected<FormWithCsv, Failure> ReadFormWithCsv(const http::Context& c, std::uint64_t limit) {
  FormWithCsv out;
  if (http::IsMultipart(c.request())) {
    auto parts = http::MultipartOf(c.request(), limit);
    if (!parts) return std::unexpected(Failure::Invalid(parts.error().message()));
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& p : *parts) {
      if (p.name == "csv") {
        // An empty file still sets `csv`, so it differs from no file at all; of two such parts the
        // last stays.
        out.csv = std::move(p.data);
      } else {
        pairs.emplace_back(p.name, std::move(p.data));
      }
    }
    out.form = http::Values(std::move(pairs));
    return out;
  }
  auto f = Form(c);
  if (!f) return std::unexpected(f.error());
  out.form = std::move(*f);
  return out;
}

void ImportAnswer(http::Context& c, const std::expected<Imported, ImportFailure>& imported) {
  if (!imported) {
    const ImportFailure& f = imported.error();
    // Without rows the failure concerns the import as a whole and is answered like any other API
    // failure.
    if (f.rows.empty()) return JsonFailure(c, f.failure);
    return Json(
        c, f.failure.status,
        {{"error", f.failure.message}, {"rows", ProblemsJson(f.rows)}, {"bad_rows", f.bad_rows}});
  }
  nlohmann::json answer = {{"created", imported->created}};
  if (!imported->ignored.empty()) answer["ignored"] = imported->ignored;
  Json(c, 201, answer);
}

}  // namespace corvale::ui::manage
