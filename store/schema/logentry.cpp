/*
 * Describes a log entry's fields as data, in the order Statements checks.
 */
#include "store/schema/entities.hpp"

namespace corvale::store::schema {

std::vector<Field> Logentry::Fields() {
  // No field has an update default, so update_default in Statements stays npos for this entity.
  return {
      {.name = "id", .kind = Kind::kInt64},
      {.name = "timestamp", .kind = Kind::kTime, .immutable = true, .default_fn = Now},
      {.name = "action", .kind = Kind::kString},
      {.name = "data", .kind = Kind::kString, .size = kLongText, .optional = true, .nullable = true},
      {.name = "account_id", .kind = Kind::kInt64, .optional = true},
      {.name = "domain_id", .kind = Kind::kInt64, .optional = true},
  };
}

}  // namespace corvale::store::schema
