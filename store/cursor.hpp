// Page cursors: the position after which the next page of a list starts (the last record's
// order value and id), as opaque text that the client signs and checks when it comes back, so
// that a cursor that is malformed, altered, or made for another query is refused before any
// statement is built.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "store/config.hpp"
#include "store/query.hpp"

namespace corvale::store {

struct Position {
  std::uint8_t field = 0;  // the index of the order field among the entity's fields
  bool descending = false;
  FieldValue value;  // the last record's order value as stored (std::monostate for NULL)
  std::int64_t id = 0;
};

// The cursor for `p`, bound to `query_key` (a text that tells the query's filters and order
// apart from every other's): base64url text without padding.
std::string EncodeCursor(const CursorKey& key, std::string_view query_key, const Position& p);

// The position of a cursor made by EncodeCursor with the same key and query key. Fails with
// "invalid cursor" for anything else.
std::expected<Position, base::Error> DecodeCursor(const CursorKey& key, std::string_view query_key,
                                                  std::string_view cursor);

// SipHash-2-4 of `data` under `key`.
std::uint64_t SipHash24(const CursorKey& key, std::string_view data);

}  // namespace corvale::store
