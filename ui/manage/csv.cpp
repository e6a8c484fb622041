/*
 * Reads CSV text into rows in one pass and writes single rows in the same form. The reader gathers
 * `field`, moves it into `row` at a comma and moves `row` into `rows` at a line end. The writer
 * quotes just the fields that would otherwise be split or misread.
 */
#include "ui/manage/csv.hpp"

#include <fmt/format.h>

namespace corvale::ui::manage {

std::expected<std::vector<std::vector<std::string>>, base::Error> ParseCsv(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  std::size_t line = 1;
  std::size_t i = 0;
  // True once the current line has had a character, so "a," at the end of the text still yields
  // {"a", ""}, while a final line end adds no extra row.
  bool row_open = false;
  while (i < text.size()) {
    row_open = true;
    // A quote opens a quoted field only at the field's start; in ab"c it is kept as plain text.
    if (text[i] == '"' && field.empty()) {
      // A quoted field runs to its closing quote; "" inside is one quote.
      const std::size_t start_line = line;
      ++i;
      while (true) {
        if (i >= text.size()) {
          return std::unexpected(
              base::Error(fmt::format("line {}: a quoted field does not end", start_line)));
        }
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (text[i] == '\n') ++line;
        field += text[i++];
      }
      if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
        return std::unexpected(
            base::Error(fmt::format("line {}: text after a closing quote", line)));
      }
      continue;
    }
    const char c = text[i];
    if (c == ',') {
      row.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before the next field.
      field.clear();
      ++i;
    } else if (c == '\r' || c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      row_open = false;
      // CR LF counts as one line end; taken singly, the LF would add a row with one empty field.
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      ++line;
    } else {
      field += c;
      ++i;
    }
  }
  if (row_open) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

void AppendCsvRow(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (const std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    if (f.find_first_of(",\"\r\n") == std::string_view::npos) {
      out.append(f);
      continue;
    }
    out += '"';
    for (const char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out.append("\r\n");
}

}  // namespace corvale::ui::manage
