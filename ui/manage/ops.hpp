// What the management operations share: a transaction whose body answers a Failure or the
// store's errors, and the first field of an input that could not be read.
#pragma once

#include <expected>
#include <optional>
#include <utility>

#include "lib/base/error.hpp"
#include "store/change_locks.hpp"
#include "store/tx.hpp"
#include "ui/manage/app.hpp"
#include "ui/manage/respond.hpp"

namespace corvale::ui::manage {

namespace detail {
// One line on standard error for a change that is run again, or that gave up.
void ReportRetry(const Failure& f, int attempt, int attempts);
// A short random wait before attempt `attempt` (2 and up), longer for each.
void WaitBeforeAttempt(int attempt);
// Has the database read the tables of management's triggers anew (store::RereadTriggerTables),
// after a change met a trigger that the server left unreadable; a failure is said on standard
// error (once for a missing privilege).
void RereadTriggers(App& app);
// One line on standard error for a domain's turn that could not be given back (it lapses).
void ReportTurnLeft(const base::Error& e);
}  // namespace detail

// How many times a change is run in all when the database answers that it met another change.
inline constexpr int kTransactionAttempts = 8;

// Runs `body(tx)` in one transaction of the store: committed when it returns a value, rolled
// back when it returns a Failure (which comes back as it is) or a store error (as
// StoreFailure). A transaction that failed because it met another change (a deadlock, a lock
// wait, a cluster's certification, see RetryableError) is run again as a whole, after a short
// random wait, up to kTransactionAttempts times; each new attempt and a final failure write one
// line to standard error, and the final failure is 503 with Retry-After. So `body` must be safe
// to run again: it keeps its results in its own variables, or clears what it fills first.
template <typename T, typename F>
std::expected<T, Failure> Transaction(App& app, F&& body) {
  for (int attempt = 1;; ++attempt) {
    std::optional<Failure> failure;
    auto done = app.store->InTransaction([&](store::Tx& tx) -> std::expected<T, base::Error> {
      std::expected<T, Failure> r = body(tx);
      if (!r) {
        failure = r.error();
        return std::unexpected(base::Error(r.error().message));
      }
      return std::move(*r);
    });
    if (done) return std::move(*done);
    Failure f = failure ? std::move(*failure) : StoreFailure(done.error());
    if (!f.retryable) return std::unexpected(std::move(f));
    detail::ReportRetry(f, attempt, kTransactionAttempts);
    if (f.reread_triggers) detail::RereadTriggers(app);
    if (attempt == kTransactionAttempts) return std::unexpected(std::move(f));
    detail::WaitBeforeAttempt(attempt + 1);
  }
}

// The refusal of a change of domain `domain_id`'s mailboxes or aliases while an import into the
// domain holds its turn (see BulkTransaction): 503 with Retry-After, the change not made.
std::optional<Failure> DomainTurnRefusal(store::Tx& tx, std::int64_t domain_id);

// Runs an import's `body` into domain `domain_id` like Transaction. An import is one long
// transaction, and on a cluster every change of the domain that another node commits meanwhile
// (each writes the domain's counts row) aborts it; against a steady stream of them it never
// commits. So when it has given up after its retries, it takes the domain's turn, which the
// domain's other changes see and step back for (DomainTurnRefusal), and runs once more with
// its retries; then it gives the turn back. Another import that holds the turn is waited for a
// little; after that the answer is the first run's.
template <typename T, typename F>
std::expected<T, Failure> BulkTransaction(App& app, std::int64_t domain_id, F&& body) {
  auto first = Transaction<T>(app, body);
  if (first || !first.error().retryable) return first;
  const std::string turn = store::DomainTurn(domain_id);
  auto taken = store::TakeTurn(*app.store, turn, std::chrono::seconds(2), store::kDomainTurnStale);
  if (!taken) return std::unexpected(StoreFailure(taken.error()));
  if (!*taken) return first;
  auto again = Transaction<T>(app, body);
  if (auto released = store::ReleaseTurn(*app.store, turn); !released) {
    detail::ReportTurnLeft(released.error());
  }
  return again;
}

// A store error as the failure it is answered with (for the `return std::unexpected(...)` of a
// body).
inline std::unexpected<Failure> Fail(const base::Error& e) {
  return std::unexpected(StoreFailure(e));
}

// A failed List of the store as it is answered: 400 naming `after` for a cursor the store
// refuses, otherwise as StoreFailure.
inline Failure ListFailure(const base::Error& e) {
  if (e.message().ends_with("invalid cursor"))
    return Failure::Invalid("invalid value for \"after\"");
  if (e.message().ends_with("not both"))
    return Failure::Invalid("give \"after\" or \"before\", not both");
  return StoreFailure(e);
}

// The failure (400) of the first field that could not be read, if any.
template <typename... R>
std::optional<Failure> FirstInvalid(const R&... read) {
  std::optional<Failure> out;
  ((out = out ? out
              : (read ? std::nullopt
                      : std::optional<Failure>(Failure::Invalid(read.error().message())))),
   ...);
  return out;
}

}  // namespace corvale::ui::manage
