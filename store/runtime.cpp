/*
 * Copies the time defaults from the entities' field descriptors into the function pointers that
 * each entity's namespace publishes. publish() finds them by field name; log entries have only
 * `timestamp`, so that one is set directly. Repeated runs assign the same functions.
 */
#include "store/runtime.hpp"

#include <string_view>
#include <vector>

#include "store/account/account.hpp"
#include "store/alias/alias.hpp"
#include "store/domain/domain.hpp"
#include "store/logentry/logentry.hpp"
#include "store/mailbox/mailbox.hpp"
#include "store/schema/entities.hpp"

namespace corvale::store {

namespace {

// The result refers into `fields`, or to the static fallback, so the caller must keep the vector
// alive while using it.
const schema::Field& field(const std::vector<schema::Field>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.name == name) return f;
  }
  // The descriptors are fixed data: a missing name is a programming error caught by the tests.
  static const schema::Field none{.name = "", .kind = schema::Kind::kTime};
  return none;
}

template <typename Entity>
void publish(schema::TimeFunc& created, schema::TimeFunc& modified, schema::TimeFunc& update) {
  const auto fields = Entity::Fields();
  created = field(fields, "created").default_fn;
  modified = field(fields, "modified").default_fn;
  update = field(fields, "modified").update_default_fn;
}

}  // namespace

void InitRuntime() {
  publish<schema::Account>(account::DefaultCreated, account::DefaultModified,
                           account::UpdateDefaultModified);
  publish<schema::Alias>(alias::DefaultCreated, alias::DefaultModified, alias::UpdateDefaultModified);
  publish<schema::Domain>(domain::DefaultCreated, domain::DefaultModified,
                          domain::UpdateDefaultModified);
  publish<schema::Mailbox>(mailbox::DefaultCreated, mailbox::DefaultModified,
                           mailbox::UpdateDefaultModified);
  // The temporary vector lives until the end of this statement, long enough to copy the pointer
  // out.
  logentry::DefaultTimestamp = field(schema::Logentry::Fields(), "timestamp").default_fn;
}

}  // namespace corvale::store
