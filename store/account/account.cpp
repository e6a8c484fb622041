/*
 * Defines the account's default time functions, null until start-up assigns them.
 */
#include "store/account/account.hpp"

namespace corvale::store::account {

schema::TimeFunc DefaultCreated = nullptr;
schema::TimeFunc DefaultModified = nullptr;
schema::TimeFunc UpdateDefaultModified = nullptr;

}  // namespace corvale::store::account
