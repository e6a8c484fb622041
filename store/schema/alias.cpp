/*
 * Describes an alias's fields as data, in the order Statements checks.
 */
#include "store/schema/entities.hpp"

namespace corvale::store::schema {

std::vector<Field> Alias::Fields() {
  // `goto` has a size, so Statements builds no exact lookup for it, only the prefix search.
  return {
      {.name = "id", .kind = Kind::kInt64},
      {.name = "created", .kind = Kind::kTime, .immutable = true, .default_fn = Now},
      {.name = "modified", .kind = Kind::kTime, .optional = true, .nullable = true, .default_fn = Now,
       .update_default_fn = Now},
      {.name = "domain_id", .kind = Kind::kInt64, .optional = true},
      {.name = "goto", .kind = Kind::kString, .size = kLongText},
      {.name = "active", .kind = Kind::kBool},
  };
}

}  // namespace corvale::store::schema
