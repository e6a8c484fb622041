/*
 * Hands the same config and transaction to every member client, so that their statements share one
 * connection.
 */
#include "store/tx.hpp"

namespace corvale::store {

Tx::Tx(const config& cfg, mysql::Tx& tx)
    : Account(cfg, tx),
      Alias(cfg, tx),
      Domain(cfg, tx),
      Logentry(cfg, tx),
      Mailbox(cfg, tx),
      Sessions(cfg, tx),
      ChangeLocks(cfg, tx),
      DomainUnicode(cfg, tx),
      Counts(cfg, tx),
      Aliases(cfg, tx),
      Factors(cfg, tx) {}

}  // namespace corvale::store
