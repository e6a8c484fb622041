// The published default of the logentry entity, set once at start-up (InitRuntime) from its
// field descriptors and only read afterwards.
#pragma once

#include "store/schema/field.hpp"

namespace corvale::store::logentry {

// The value of `timestamp` for an entry created without one.
extern schema::TimeFunc DefaultTimestamp;

}  // namespace corvale::store::logentry
