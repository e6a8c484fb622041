/*
 * Builds options as closures that own what they set, so an option can outlive the arguments and be
 * applied to several configs.
 */
#include "store/config.hpp"

#include <utility>

namespace corvale::store {

Option Driver(std::shared_ptr<migrate::Driver> driver) {
  return [driver = std::move(driver)](config& c) { c.driver = driver; };
}

Option Database(std::shared_ptr<mysql::DB> db) {
  return [db = std::move(db)](config& c) { c.db = db; };
}

Option CursorSigningKey(const CursorKey& key) {
  return [key](config& c) { c.cursor_key = std::make_shared<const CursorKey>(key); };
}

}  // namespace corvale::store
