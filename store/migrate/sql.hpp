// The text of the statements the migration sends: column definitions, CREATE TABLE, foreign-key
// clauses and ALTER TABLE. Every identifier is written between backquotes; no statement carries
// placeholders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/migrate/schema.hpp"

namespace corvale::store::migrate {

// `name` between backquotes, a backquote inside doubled.
std::string quote_identifier(std::string_view name);

// The MySQL type of a column ("bigint", "varchar(255)", "longtext", ...) on a server of
// `version`.
std::string column_type(const Column& c, std::string_view version);

// Applies the timestamp rule: a time column is made nullable, for good, on MariaDB and on
// servers older than 8.0.2.
void apply_timestamp_rule(Column& c, std::string_view version);

// "`name` type [AUTO_INCREMENT] NULL|NOT NULL", after the timestamp rule has been applied to
// the column itself.
std::string column_definition(Column& c, std::string_view version);

// CREATE TABLE IF NOT EXISTS with the columns, the primary key, utf8mb4 and utf8mb4_bin.
std::string create_table(Table& t, std::string_view version);

// "`symbol` FOREIGN KEY(`col`) REFERENCES `table`(`col`) [ON DELETE ...] [ON UPDATE ...]".
std::string foreign_key_clause(const ForeignKey& fk);

// "ALTER TABLE `table` " followed by the clauses joined by ", ".
std::string alter_table(std::string_view table, const std::vector<std::string>& clauses);

}  // namespace corvale::store::migrate
