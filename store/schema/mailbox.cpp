/*
 * Describes a mailbox's fields as data; `active` comes second here, and the record's definitions
 * must list it there too.
 */
#include "store/schema/entities.hpp"

namespace corvale::store::schema {

std::vector<Field> Mailbox::Fields() {
  // `domain_id` is optional but not nullable, so its NULL reads as 0. `uid` and `gid` are
  // nullable, which keeps a uid of 0 distinct from none; they are also the only 32-bit fields of
  // the entities.
  return {
      {.name = "id", .kind = Kind::kInt64},
      {.name = "active", .kind = Kind::kBool},
      {.name = "created", .kind = Kind::kTime, .immutable = true, .default_fn = Now},
      {.name = "modified", .kind = Kind::kTime, .optional = true, .nullable = true, .default_fn = Now,
       .update_default_fn = Now},
      {.name = "domain_id", .kind = Kind::kInt64, .optional = true},
      {.name = "username", .kind = Kind::kString},
      {.name = "password", .kind = Kind::kBytes},
      {.name = "name", .kind = Kind::kString, .optional = true, .nullable = true},
      {.name = "quota", .kind = Kind::kInt64},
      {.name = "local_part", .kind = Kind::kString},
      {.name = "homedir", .kind = Kind::kString, .optional = true, .nullable = true},
      {.name = "maildir", .kind = Kind::kString, .optional = true, .nullable = true},
      {.name = "uid", .kind = Kind::kInt32, .optional = true, .nullable = true},
      {.name = "gid", .kind = Kind::kInt32, .optional = true, .nullable = true},
  };
}

}  // namespace corvale::store::schema
