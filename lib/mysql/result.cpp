/*
 * Keeps a result in memory and finds its values by column name. Result turns raw rows into Row
 * objects that share one immutable list of names, so a copied Row can still find its columns after
 * the Result is gone. Row::get() and Result::column_index() use the same linear search and so
 * agree on the column.
 */
#include "lib/mysql/result.hpp"

#include <fmt/format.h>

#include <utility>

#include "lib/base/quote.hpp"

namespace corvale::mysql {
namespace {

bool equal_fold_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A to Z, those of UTF-8 text included, compare unchanged.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::size_t> find_column(const std::vector<std::string>& columns,
                                       std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (equal_fold_ascii(columns[i], name)) return i;
  }
  return std::nullopt;
}

}  // namespace

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Field> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

std::expected<Field, base::Error> Row::get(std::string_view name) const {
  const auto i = find_column(*columns_, name);
  // A row with fewer values than column names gives the same error, not a read past the end.
  if (!i || *i >= values_.size()) {
    return std::unexpected(
        base::Error(fmt::format("no column {} in the result", base::quote(name))));
  }
  return values_[*i];
}

Result::Result(std::vector<std::string> columns, std::vector<std::vector<Field>> rows)
    : columns_(std::make_shared<const std::vector<std::string>>(std::move(columns))) {
  rows_.reserve(rows.size());
  for (auto& values : rows) rows_.emplace_back(columns_, std::move(values));
}

std::optional<std::size_t> Result::column_index(std::string_view name) const {
  return find_column(*columns_, name);
}

}  // namespace corvale::mysql
