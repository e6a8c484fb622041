// A transaction of the record operations: the five per-entity clients and the management mode's
// own (session generations, change locks), bound to one connection on which "START TRANSACTION"
// was sent. Made and ended by Client::InTransaction only.
#pragma once

#include <memory>

#include "store/alias_addresses.hpp"
#include "store/change_locks.hpp"
#include "store/config.hpp"
#include "store/domain_counts.hpp"
#include "store/entity_clients.hpp"
#include "store/factors.hpp"
#include "store/mail_tables.hpp"
#include "store/sessions.hpp"

namespace corvale::mysql {
class Tx;
}

namespace corvale::store {

class Tx {
 public:
  // Binds the clients to `tx`, which must outlive this object.
  Tx(const config& cfg, mysql::Tx& tx);
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  AccountClient Account;
  AliasClient Alias;
  DomainClient Domain;
  LogentryClient Logentry;
  MailboxClient Mailbox;
  SessionClient Sessions;
  ChangeLockClient ChangeLocks;
  DomainUnicodeClient DomainUnicode;
  DomainCountsClient Counts;
  AliasAddressClient Aliases;  // the rows with an address of their own
  FactorClient Factors;
};

}  // namespace corvale::store
