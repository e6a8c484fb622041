/*
 * Describes an account's fields as data; Statements stops the program unless `id` comes first.
 */
#include "store/schema/entities.hpp"

namespace corvale::store::schema {

std::vector<Field> Account::Fields() {
  // Only here is `modified` optional without being nullable, so its NULL reads as the epoch.
  return {
      {.name = "id", .kind = Kind::kInt64},
      {.name = "created", .kind = Kind::kTime, .immutable = true, .default_fn = Now},
      {.name = "modified", .kind = Kind::kTime, .optional = true, .default_fn = Now, .update_default_fn = Now},
      {.name = "username", .kind = Kind::kString},
      {.name = "password", .kind = Kind::kBytes, .sensitive = true},
      {.name = "super", .kind = Kind::kBool},
      {.name = "active", .kind = Kind::kBool},
  };
}

}  // namespace corvale::store::schema
