// The published defaults of the account entity, set once at start-up (InitRuntime) from its field
// descriptors and only read afterwards.
#pragma once

#include "store/schema/field.hpp"

namespace corvale::store::account {

// The value of `created` for a record created without one.
extern schema::TimeFunc DefaultCreated;
// The value of `modified` for a record created without one.
extern schema::TimeFunc DefaultModified;
// The new value of `modified` on every update.
extern schema::TimeFunc UpdateDefaultModified;

}  // namespace corvale::store::account
