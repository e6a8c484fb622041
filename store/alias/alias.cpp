/*
 * Defines three alias time functions, null until other code assigns them.
 */
#include "store/alias/alias.hpp"

namespace corvale::store::alias {

schema::TimeFunc DefaultCreated = nullptr;
schema::TimeFunc DefaultModified = nullptr;
schema::TimeFunc UpdateDefaultModified = nullptr;

}  // namespace corvale::store::alias
