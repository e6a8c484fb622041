// Feeds arbitrary bytes to the CSV reader of imports: it must either fail with a line number or
// read rows that, written as an export writes them and read again, give the same cells.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/manage/csv.hpp"

namespace {

using corvale::ui::manage::AppendCsvRow;
using corvale::ui::manage::CsvReader;
using corvale::ui::manage::UnguardedCell;

// One row written and read back (AppendCsvRow takes a fixed list: a row of up to four cells).
void RoundTrip(const std::vector<std::string>& row) {
  if (row.empty() || row.size() > 4) return;
  std::vector<std::string_view> cells(row.begin(), row.end());
  cells.resize(4);
  // After a header line, as in an export (a file's first bytes may be a byte order mark).
  std::string out = "h\r\n";
  AppendCsvRow(out, {cells[0], cells[1], cells[2], cells[3]});
  CsvReader again(out);
  std::vector<std::string> read;
  if (auto header = again.Next(read); !header || !*header) __builtin_trap();
  auto got = again.Next(read);
  if (!got || !*got || read.size() != 4) __builtin_trap();
  for (std::size_t i = 0; i < 4; ++i) {
    if (UnguardedCell(read[i]) != cells[i]) __builtin_trap();
  }
  auto end = again.Next(read);
  if (!end || *end) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CsvReader reader(input);
  std::vector<std::string> row;
  for (std::size_t rows = 0;; ++rows) {
    auto more = reader.Next(row);
    if (!more) {
      if (!more.error().message().starts_with("line ")) __builtin_trap();
      return 0;
    }
    if (!*more) break;
    if (rows > size + 1) __builtin_trap();  // every row takes a byte of the input
    RoundTrip(row);
  }
  return 0;
}
