// CSV as spreadsheets write it: fields separated by commas, a field in double quotes when it
// holds a comma, a quote or a line break (a quote inside written twice), lines ended by CR LF or
// LF. Read a row at a time, so that a large file is never held as a table of its cells; written
// so that a spreadsheet never takes a cell for a formula.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace corvale::ui::manage {

// The most fields a row may have: far more than any import reads, and few enough that a line of
// nothing but commas costs no memory to speak of.
inline constexpr std::size_t kMaxCsvFields = 64;

// The rows of a CSV text, one at a time. A byte order mark at the start is passed over; a last
// line without its line end counts; an empty line is a row of one empty field. The reader keeps
// a view of the text, which must outlive it.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text);

  // Reads the next row into `row` (its strings reused): true, or false at the end of the text.
  // Fails for a quote that does not close, text right after a closing quote ("line 3: a quoted
  // field does not end") or a row of more than kMaxCsvFields fields; the reader is then spent.
  std::expected<bool, base::Error> Next(std::vector<std::string>& row);

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
};

// Appends one row, quoting the fields that need it, and CR LF. A field that starts with one of
// = + - @ TAB CR (which a spreadsheet would run as a formula) or with ' gets a ' in front,
// which a spreadsheet shows as the start of a text and UnguardedCell takes off again.
void AppendCsvRow(std::string& out, std::initializer_list<std::string_view> fields);

// A cell as it was before AppendCsvRow guarded it: without its first ' when a guarded cell
// starts so (a ' and then one of = + - @ TAB CR '); otherwise the cell as it is.
std::string_view UnguardedCell(std::string_view cell);

}  // namespace corvale::ui::manage
