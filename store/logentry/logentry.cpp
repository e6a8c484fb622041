/*
 * Defines the entity's shared timestamp default, null until start-up sets it.
 */
#include "store/logentry/logentry.hpp"

namespace corvale::store::logentry {

schema::TimeFunc DefaultTimestamp = nullptr;

}  // namespace corvale::store::logentry
