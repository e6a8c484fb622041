// The five mail entities. Each one's Fields() lists its field descriptors in declared order.
#pragma once

#include <vector>

#include "store/schema/field.hpp"

namespace corvale::store::schema {

// An administrator login.
struct Account {
  static std::vector<Field> Fields();
};
// A mail alias of a domain.
struct Alias {
  static std::vector<Field> Fields();
};
// A virtual mail domain.
struct Domain {
  static std::vector<Field> Fields();
};
// An entry of the audit log.
struct Logentry {
  static std::vector<Field> Fields();
};
// A virtual mailbox of a domain.
struct Mailbox {
  static std::vector<Field> Fields();
};

}  // namespace corvale::store::schema
