/*
 * Reads CSV text row by row and writes rows that a spreadsheet shows as plain text. CsvReader
 * moves `at_` through a view of the text, and each Next picks up where the last one stopped;
 * `line_` is kept for the error messages only. AppendCsvRow guards and quotes cells. Next undoes
 * the quoting but not the guard, so a caller that wants the original cell passes it through
 * UnguardedCell.
 */
#include "ui/manage/csv.hpp"

#include <fmt/format.h>

namespace corvale::ui::manage {
namespace {

// The first characters of a cell that a spreadsheet reads as a formula, and the guard itself.
bool Guarded(char c) {
  return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r' || c == '\'';
}

}  // namespace

CsvReader::CsvReader(std::string_view text) : text_(text) {
  if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
}

std::expected<bool, base::Error> CsvReader::Next(std::vector<std::string>& row) {
  if (at_ >= text_.size()) return false;
  // The strings of the last row are kept for their storage and cleared as they are reused.
  std::size_t used = 0;
  // May grow `row` and so move its strings: `current` must be set anew from each call.
  const auto field = [&]() -> std::string& {
    if (used == row.size()) row.emplace_back();
    std::string& f = row[used++];
    f.clear();
    return f;
  };
  std::string* current = &field();
  const auto fail = [&](std::string what, std::size_t line) {
    // Moving to the end of the text makes every later Next return false.
    at_ = text_.size();
    return std::unexpected(base::Error(fmt::format("line {}: {}", line, what)));
  };
  while (at_ < text_.size()) {
    const char c = text_[at_];
    // A quote opens a quoted field only at its start; in x"y it is read as an ordinary character
    // below.
    if (c == '"' && current->empty()) {
      // A quoted field runs to its closing quote; "" inside is one quote.
      const std::size_t start_line = line_;
      ++at_;
      while (true) {
        if (at_ >= text_.size()) return fail("a quoted field does not end", start_line);
        const std::size_t quote = text_.find('"', at_);
        const std::size_t end = quote == std::string_view::npos ? text_.size() : quote;
        for (std::size_t i = at_; i < end; ++i) line_ += text_[i] == '\n' ? 1 : 0;
        current->append(text_.substr(at_, end - at_));
        at_ = end;
        // Back to the top of the loop, where the missing closing quote is reported with the line
        // the field began on.
        if (at_ >= text_.size()) continue;
        if (at_ + 1 < text_.size() && text_[at_ + 1] == '"') {
          *current += '"';
          at_ += 2;
          continue;
        }
        ++at_;
        break;
      }
      if (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '\n' && text_[at_] != '\r')
        return fail("text after a closing quote", line_);
      continue;
    }
    if (c == ',') {
      // Checked before the field is made: the 64th comma of a row would start field 65.
      if (used == kMaxCsvFields)
        return fail(fmt::format("more than {} fields", kMaxCsvFields), line_);
      current = &field();
      ++at_;
    } else if (c == '\r' || c == '\n') {
      at_ += (c == '\r' && at_ + 1 < text_.size() && text_[at_ + 1] == '\n') ? 2 : 1;
      ++line_;
      break;
    } else {
      const std::size_t end = text_.find_first_of(",\r\n", at_);
      const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
      current->append(text_.substr(at_, stop - at_));
      at_ = stop;
    }
  }
  // Drops strings left from a longer row before: after a,b,c the row d has one field, not three.
  row.resize(used);
  return true;
}

void AppendCsvRow(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (const std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    const bool guard = !f.empty() && Guarded(f.front());
    // The guard goes inside the quotes: =a,b is written as "'=a,b", while =1 needs no quotes and
    // becomes '=1.
    if (f.find_first_of(",\"\r\n") == std::string_view::npos) {
      if (guard) out += '\'';
      out.append(f);
      continue;
    }
    out += '"';
    if (guard) out += '\'';
    for (const char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out.append("\r\n");
}

std::string_view UnguardedCell(std::string_view cell) {
  // The second character decides: '=x loses its first ', but 'quoted and a lone ' stay whole.
  if (cell.size() >= 2 && cell.front() == '\'' && Guarded(cell[1])) cell.remove_prefix(1);
  return cell;
}

}  // namespace corvale::ui::manage
