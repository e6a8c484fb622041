// CSV as spreadsheets write it: fields separated by commas, a field in double quotes when it
// holds a comma, a quote or a line break (a quote inside written twice), lines ended by CR LF or
// LF.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace corvale::ui::manage {

// The rows of `text`, each a list of fields. A byte order mark at the start is passed over; a
// last line without its line end counts. Fails for a quote that does not close or text right
// after a closing quote ("line 3: ...").
std::expected<std::vector<std::vector<std::string>>, base::Error> ParseCsv(std::string_view text);

// Appends one row, quoting the fields that need it, and CR LF.
void AppendCsvRow(std::string& out, std::initializer_list<std::string_view> fields);

}  // namespace corvale::ui::manage
