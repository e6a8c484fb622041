/*
 * Holds the three domain time functions, each null at program start.
 */
#include "store/domain/domain.hpp"

namespace corvale::store::domain {

schema::TimeFunc DefaultCreated = nullptr;
schema::TimeFunc DefaultModified = nullptr;
schema::TimeFunc UpdateDefaultModified = nullptr;

}  // namespace corvale::store::domain
