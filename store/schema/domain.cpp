/*
 * Describes a domain's fields as data, in the order Statements checks against the record's
 * definitions.
 */
#include "store/schema/entities.hpp"

namespace corvale::store::schema {

std::vector<Field> Domain::Fields() {
  // `domain` has no size, which is what lets Statements build an exact lookup for this name field.
  // `description` is nullable, so no description stays distinct from an empty one.
  return {
      {.name = "id", .kind = Kind::kInt64},
      {.name = "created", .kind = Kind::kTime, .immutable = true, .default_fn = Now},
      {.name = "modified", .kind = Kind::kTime, .optional = true, .nullable = true, .default_fn = Now,
       .update_default_fn = Now},
      {.name = "domain", .kind = Kind::kString},
      {.name = "description", .kind = Kind::kString, .optional = true, .nullable = true},
      {.name = "max_aliases", .kind = Kind::kInt64},
      {.name = "max_mailboxes", .kind = Kind::kInt64},
      {.name = "max_quota", .kind = Kind::kInt64},
      {.name = "quota", .kind = Kind::kInt64},
      {.name = "transport", .kind = Kind::kString},
      {.name = "backup_mx", .kind = Kind::kBool},
      {.name = "active", .kind = Kind::kBool},
  };
}

}  // namespace corvale::store::schema
