/*
 * Brings an existing table up to its definition. complete_table reads the table, change_set sorts
 * the definition's columns into those to add and those to modify, and alter_statement renders both
 * into one statement that runs on the same transaction. Types are compared as rendered text,
 * column_type for the definition against existing_type for the table, and convertible decides
 * whether a difference may be applied. A ChangeSet points into `def.columns`, so the definition
 * must outlive it and its column list must not change meanwhile.
 */
#include "store/migrate/changeset.hpp"

#include <fmt/format.h>

#include "lib/base/quote.hpp"
#include "store/migrate/sql.hpp"
#include "store/migrate/version.hpp"

namespace corvale::store::migrate {

using base::Error;
using base::quote;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// These range checks and `width` depend on ExistingKind listing the integer kinds in a row, from
// narrow to wide, signed and unsigned apart.
bool is_signed_int(ExistingKind k) { return k >= ExistingKind::kInt8 && k <= ExistingKind::kInt64; }
bool is_unsigned_int(ExistingKind k) { return k >= ExistingKind::kUint8 && k <= ExistingKind::kUint64; }
// A rank and not a number of bytes: kInt8 gives 0, kInt16 1, kInt32 2 and kInt64 3. It means
// something only for integer kinds.
int width(ExistingKind k) {
  return is_signed_int(k) ? static_cast<int>(k) - static_cast<int>(ExistingKind::kInt8)
                          : static_cast<int>(k) - static_cast<int>(ExistingKind::kUint8);
}

// Definitions have signed integers only, so the unsigned kinds can come from the existing side
// alone.
ExistingKind kind_of(const Column& c) {
  switch (c.kind) {
    case schema::Kind::kInt64: return ExistingKind::kInt64;
    case schema::Kind::kInt32: return ExistingKind::kInt32;
    case schema::Kind::kBool: return ExistingKind::kBool;
    case schema::Kind::kString: return ExistingKind::kString;
    case schema::Kind::kBytes: return ExistingKind::kBytes;
    case schema::Kind::kTime: return ExistingKind::kTime;
  }
  return ExistingKind::kOther;
}

// The size a definition column stores: its own, or what its type holds when it gives none
// (varchar(255) for a plain string, blob for bytes). Comparing with it keeps a wider existing
// column from being narrowed.
std::int64_t stored_size(const Column& c, std::string_view version) {
  if (c.size != 0) return c.size;
  if (c.kind == schema::Kind::kBytes) return 65535;
  if (c.kind == schema::Kind::kString) {
    const std::string type = column_type(c, version);
    // From "varchar(255)" stoll reads 255 and stops at the closing bracket. The type must have a
    // bracketed number, or stoll throws.
    return std::stoll(type.substr(type.find('(') + 1));
  }
  // Zero stands for "no size to compare", which convertible lets pass.
  return 0;
}

}  // namespace

// The result is compared letter by letter with column_type, so the spelling matters, down to the
// blanks. `c` is not const because the time case settles its nullability.
std::string existing_type(ExistingColumn& c, std::string_view version) {
  const RawType& t = c.type;
  if (!t.written.empty()) return lower(t.written);
  switch (t.kind) {
    case ExistingKind::kBool: return "boolean";
    case ExistingKind::kInt8: return "tinyint";
    case ExistingKind::kInt16: return "smallint";
    case ExistingKind::kInt32: return "int";
    case ExistingKind::kInt64: return "bigint";
    case ExistingKind::kUint8: return "tinyint unsigned";
    case ExistingKind::kUint16: return "smallint unsigned";
    case ExistingKind::kUint32: return "int unsigned";
    case ExistingKind::kUint64: return "bigint unsigned";
    case ExistingKind::kString:
      // Must come before the size checks: text has size 65535, which is not above 65535, and would
      // end as varchar(65535).
      if (c.raw_type == "text") return "text";
      // Tested before the wider check below, which would turn mediumtext into longtext.
      if (t.size == 16777215) return "mediumtext";
      if (t.size > 65535) return "longtext";
      return fmt::format("varchar({})", t.size);
    case ExistingKind::kBytes:
      // Fixed and variable binary columns are rendered as blobs by their size too: binary(16)
      // becomes tinyblob.
      if (t.size < 256) return "tinyblob";
      if (t.size <= 65535) return "blob";
      if (t.size < 16777216) return "mediumblob";
      return "longblob";
    case ExistingKind::kTime:
      // The existing column's default was dropped when it was read.
      if (is_mariadb(version) || older_than(version, "8.0.2")) c.nullable = c.extra.empty();
      return lower(c.raw_type);
    case ExistingKind::kJson: return older_than(version, "5.7.8") ? "longblob" : "json";
    case ExistingKind::kUuid: return "char(36) binary";
    case ExistingKind::kEnum: {
      std::string out = "enum(";
      for (std::size_t i = 0; i < t.enum_values.size(); ++i) {
        if (i > 0) out += ", ";
        out += "'" + t.enum_values[i] + "'";
      }
      return out + ")";
    }
    case ExistingKind::kFloat64: return lower(c.raw_type);
    case ExistingKind::kOther: return c.raw_type;
  }
  return c.raw_type;
}

bool convertible(const ExistingColumn& from, const Column& to, std::string_view version) {
  const ExistingKind a = from.type.kind;
  const ExistingKind b = kind_of(to);
  // Within one kind only the size counts, and a size of 0 on either side passes, as for datetime
  // to timestamp. A varchar(100) may become a plain string of 255, but a mediumtext of 16777215
  // may not.
  if (a == b) {
    const std::int64_t to_size = stored_size(to, version);
    return from.type.size == 0 || to_size == 0 || to_size >= from.type.size;
  }
  if ((is_signed_int(a) && is_signed_int(b)) || (is_unsigned_int(a) && is_unsigned_int(b))) return width(a) <= width(b);
  if (is_unsigned_int(a) && is_signed_int(b)) return width(a) <= width(b);
  if ((a == ExistingKind::kString && b == ExistingKind::kEnum) || (a == ExistingKind::kEnum && b == ExistingKind::kString)) {
    return true;
  }
  if ((is_signed_int(a) || is_unsigned_int(a)) && b == ExistingKind::kString) return true;
  return a == ExistingKind::kFloat64 && b == ExistingKind::kFloat64;
}

std::expected<ChangeSet, Error> change_set(const ExistingTable& existing, Table& def, std::string_view version) {
  // The order of the key's columns counts too. Since the keys are equal past this point, the loop
  // can skip key columns.
  if (existing.primary_key != def.primary_key) {
    return std::unexpected(Error(fmt::format("cannot change primary key for table: {}", quote(def.name))));
  }
  ChangeSet changes;
  // Goes through the definition's columns only, so a column that just the existing table has is
  // left alone.
  for (Column& c : def.columns) {
    if (c.key) continue;
    const ExistingColumn* found = existing.column(c.name);
    if (found == nullptr) {
      changes.add.push_back(&c);
      continue;
    }
    if (found->unique) {
      if (existing.index(c.name) != nullptr) continue;  // kept as the operator made it
      return std::unexpected(Error(fmt::format("missing index to drop for unique column {}", quote(c.name))));
    }
    // A copy, because existing_type may change `nullable`; `existing` stays as it was read.
    ExistingColumn current = *found;
    // Has to run before the type and the nullability of `c` are compared, as it may adjust the
    // column to the server version.
    apply_timestamp_rule(c, version);
    const std::string want = column_type(c, version);
    const std::string have = existing_type(current, version);
    // Type first, nullability only when the types agree, so a column enters `modify` once at most.
    // An existing int under a 64-bit definition is widened (rank 2 to 3); a bigint under a 32-bit
    // one ends in the error.
    if (want != have) {
      if (!convertible(current, c, version)) {
        return std::unexpected(
            Error(fmt::format("changing column type for {} is invalid ({} != {})", quote(c.name), want, have)));
      }
      changes.modify.push_back(&c);
    } else if (current.nullable != c.nullable) {
      changes.modify.push_back(&c);
    }
  }
  return changes;
}

std::string alter_statement(const Table& def, const ChangeSet& changes, std::string_view version) {
  std::vector<std::string> clauses;
  for (Column* c : changes.add) clauses.push_back("ADD COLUMN " + column_definition(*c, version));
  // MODIFY COLUMN replaces the whole definition and MySQL drops attributes that are left out,
  // hence the full column_definition even when only nullability differs.
  for (Column* c : changes.modify) clauses.push_back("MODIFY COLUMN " + column_definition(*c, version));
  return alter_table(def.name, clauses);
}

std::expected<void, Error> complete_table(Transaction& tx, std::string_view version, Table& def) {
  auto existing = read_table(tx, version, def.name);
  if (!existing) return std::unexpected(existing.error());
  auto changes = change_set(*existing, def, version);
  if (!changes) return std::unexpected(changes.error().wrap(fmt::format("creating changeset for {}", quote(def.name))));
  // A table that is complete already gets no ALTER TABLE, so running the migration again changes
  // nothing.
  if (changes->empty()) return {};
  // MySQL commits implicitly at ALTER TABLE, so a later rollback of `tx` does not undo it.
  if (auto r = tx.exec(alter_statement(def, *changes, version), {}); !r) {
    return std::unexpected(r.error().wrap(fmt::format("alter table {}", quote(def.name))));
  }
  return {};
}

}  // namespace corvale::store::migrate
