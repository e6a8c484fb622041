// The rows a query returned, read completely from the server: the column names and, for each
// row, each value as text (numbers and dates in their decimal and ISO forms) or NULL.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace corvale::mysql {

// One value of a row: its text, or nullopt for NULL.
using Field = std::optional<std::string>;

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Field> values);

  std::size_t size() const { return values_.size(); }
  // The value of column `i`, counted from 0; `i` must be below size().
  const Field& operator[](std::size_t i) const { return values_[i]; }
  // The value of the column called `name` (compared without regard to ASCII case, as the server
  // compares column names; the first of several such columns). Fails with "no column %q in the
  // result" when there is none.
  std::expected<Field, base::Error> get(std::string_view name) const;
  const std::vector<Field>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Field> values_;
};

class Result {
 public:
  Result() = default;
  Result(std::vector<std::string> columns, std::vector<std::vector<Field>> rows);

  // The column names in the order of the values in each row; empty for a statement without a
  // result set.
  const std::vector<std::string>& columns() const { return *columns_; }
  // The index of the column called `name` (as Row::get() finds it), or nullopt.
  std::optional<std::size_t> column_index(std::string_view name) const;

  const std::vector<Row>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](std::size_t i) const { return rows_[i]; }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_ =
      std::make_shared<const std::vector<std::string>>();
  std::vector<Row> rows_;
};

}  // namespace corvale::mysql
