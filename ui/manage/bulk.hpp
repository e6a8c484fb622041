// CSV in and out of the list pages and the API, shared by mailboxes and aliases: whether a
// request asks for an export, the export's answer, a page's form that may carry a CSV file, and
// the answer of an import.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/context.hpp"
#include "lib/http/form.hpp"
#include "lib/http/outgoing.hpp"
#include "ui/manage/mailboxes_ops.hpp"
#include "ui/manage/respond.hpp"

namespace corvale::ui::manage {

// Whether the client asks for CSV: an Accept of text/csv, or ?format=csv (for a link).
bool WantsCsv(const http::Context& c, const http::Values& query);

// Answers 200 with the CSV that `producer` makes, as a download named `filename`.
void StreamCsv(http::Context& c, std::string_view filename, http::BodyProducer producer);

// The rows of an import that are wrong, as the pages and the API show them.
nlohmann::json ProblemsJson(const std::vector<RowProblem>& rows);

// A page's POST: its form fields, and the file of its field "csv" when it came as multipart
// form data of at most `limit` bytes (an import); 400 for a body that is not.
struct FormWithCsv {
  http::Values form;
  std::optional<std::string> csv;
};
std::expected<FormWithCsv, Failure> ReadFormWithCsv(const http::Context& c, std::uint64_t limit);

// The API's answer to an import: 201 with the count of records made (and the columns passed
// over), or the failure with the rows that are wrong.
void ImportAnswer(http::Context& c, const std::expected<Imported, ImportFailure>& imported);

}  // namespace corvale::ui::manage
