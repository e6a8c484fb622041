/*
 * Defines the entity's three shared time defaults, null until they are assigned.
 */
#include "store/mailbox/mailbox.hpp"

namespace corvale::store::mailbox {

schema::TimeFunc DefaultCreated = nullptr;
schema::TimeFunc DefaultModified = nullptr;
schema::TimeFunc UpdateDefaultModified = nullptr;

}  // namespace corvale::store::mailbox
