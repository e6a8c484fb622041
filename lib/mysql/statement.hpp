// Typed statements: a statement text with "?" placeholders and the types of its result columns,
// the parameters bound to it, and the rows it yields, read in place from buffers that a
// connection keeps with the prepared statement. This is the fast path for programs that run the
// same few statements many times; Tx::query() and Tx::exec() remain for statements run once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvale::mysql {

// A point in time at the precision of a TIMESTAMP column: whole seconds since 1970 UTC. The
// session's time zone must be UTC ("+00:00", see Config::time_zone) for the server to store and
// return it unchanged. The server's zero date reads as the epoch.
using Seconds = std::chrono::sys_seconds;

// How a result column is read.
enum class ColumnType : std::uint8_t {
  kInt64,  // BIGINT and every other integer
  kInt32,  // INT
  kBool,   // BOOLEAN (TINYINT)
  kText,   // CHAR, VARCHAR, TEXT, BLOB: the bytes as stored
  kTime,   // TIMESTAMP, DATETIME: whole seconds
};

// A statement text and the types of its result columns (empty for a statement without rows).
// Two statements with the same text must have the same columns: a connection prepares each
// text once and keeps it.
struct Statement {
  std::string sql;
  std::vector<ColumnType> columns;
  // The statement changes nothing, so running it twice is harmless: outside a transaction it is
  // sent again on a fresh connection when the idle connection it was first sent on turns out to
  // have been dropped by the server.
  bool idempotent = false;
  // Sent as a query of its own rather than prepared (only a statement without placeholders or
  // rows): for the statements that change the schema, which a cluster's nodes run one at a time
  // from the query's text.
  bool plain = false;
};

// The value of one "?" placeholder. It refers to the caller's text without copying it: the text
// must outlive the call it is passed to.
class Param {
 public:
  enum class Tag : std::uint8_t { kNull, kInt, kBool, kText, kTime };

  // NULL.
  constexpr Param() = default;
  constexpr Param(std::nullopt_t) {}
  constexpr Param(bool b) : tag_(Tag::kBool), int_(b ? 1 : 0) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8 &&
           (std::is_signed_v<T> || sizeof(T) < 8)) constexpr Param(T i)
      : tag_(Tag::kInt), int_(static_cast<std::int64_t>(i)) {}
  // Any bytes; a string literal is a text.
  constexpr Param(std::string_view s) : tag_(Tag::kText), text_(s) {}
  constexpr Param(const char* s) : tag_(Tag::kText), text_(s) {}
  Param(const std::string& s) : tag_(Tag::kText), text_(s) {}
  constexpr Param(Seconds t) : tag_(Tag::kTime), int_(t.time_since_epoch().count()) {}
  // The value, or NULL for nullopt.
  template <typename T>
  constexpr Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }

  Tag tag() const { return tag_; }
  std::int64_t integer() const { return int_; }  // kInt, kBool (0 or 1), kTime (seconds)
  std::string_view text() const { return text_; }

 private:
  Tag tag_ = Tag::kNull;
  std::int64_t int_ = 0;
  std::string_view text_;
};

// One row of a result, valid only during the call that it is handed to. Column `i` is read as
// the type the statement declared for it; reading it as another type gives an unspecified value.
class RowView {
 public:
  struct Column {
    std::int64_t int64 = 0;
    std::int32_t int32 = 0;
    signed char boolean = 0;
    std::string_view text;
    Seconds time{};
    bool null = false;
  };

  explicit RowView(const Column* columns, std::size_t size) : columns_(columns), size_(size) {}

  std::size_t size() const { return size_; }
  bool is_null(std::size_t i) const { return columns_[i].null; }
  // 0, false, an empty text or the epoch for NULL.
  std::int64_t int64(std::size_t i) const { return null(i) ? 0 : columns_[i].int64; }
  std::int32_t int32(std::size_t i) const { return null(i) ? 0 : columns_[i].int32; }
  bool boolean(std::size_t i) const { return !null(i) && columns_[i].boolean != 0; }
  std::string_view text(std::size_t i) const {
    return null(i) ? std::string_view() : columns_[i].text;
  }
  Seconds time(std::size_t i) const { return null(i) ? Seconds{} : columns_[i].time; }

 private:
  bool null(std::size_t i) const { return columns_[i].null; }

  const Column* columns_;
  std::size_t size_;
};

// What a run of a statement hands each row to: a callable borrowed for the call, never copied.
class RowSink {
 public:
  // No rows wanted: any rows are read and dropped.
  RowSink() = default;
  template <typename F>
  requires std::is_invocable_v<F&, const RowView&> &&
      (!std::is_same_v<std::decay_t<F>, RowSink>)RowSink(F& f)  // NOLINT: borrowed on purpose
      : target_(&f), call_([](void* t, const RowView& row) { (*static_cast<F*>(t))(row); }) {}

  void operator()(const RowView& row) const {
    if (call_ != nullptr) call_(target_, row);
  }

 private:
  void* target_ = nullptr;
  void (*call_)(void*, const RowView&) = nullptr;
};

// What a statement did.
struct Outcome {
  std::uint64_t affected = 0;   // rows changed (or matched, with Config::found_rows)
  std::uint64_t insert_id = 0;  // the AUTO_INCREMENT value of an INSERT, else 0
  std::uint64_t rows = 0;       // rows read
};

}  // namespace corvale::mysql
