/*
 * Supplies the entities' time defaults from the system clock.
 */
#include "store/schema/field.hpp"

namespace corvale::store::schema {

Time Now() { return std::chrono::system_clock::now(); }

}  // namespace corvale::store::schema
