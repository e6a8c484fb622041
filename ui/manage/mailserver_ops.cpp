/*
 * Answers the mail server setup requests of super administrators: what the setup page shows, one
 * configuration file, and the creation of missing unique indexes on the look-up columns. Each
 * entry point checks the actor first and then works from the app's mail settings or from a fresh
 * reading of the indexes. Showing and creating use the same duplicate search, so a column reported
 * as creatable is judged by the rule that creation applies. Creation goes column by column, and
 * each index made is followed by its audit row.
 */
#include "ui/manage/mailserver_ops.hpp"

#include "lib/http/form.hpp"
#include "store/lookup_indexes.hpp"
#include "ui/manage/audit.hpp"
#include "ui/manage/ops.hpp"

namespace corvale::ui::manage {
namespace {

// Returns a failure to pass on, or nullopt to go ahead. Callers run it before anything else, so a
// refused actor causes no reading of settings or database.
std::optional<Failure> SuperOnly(const Actor& actor) {
  if (!actor.super()) return Failure::NotFound();
  return std::nullopt;
}

nlohmann::json DuplicatesJson(const std::vector<store::Duplicate>& found) {
  // Starting from an explicit array makes an empty result "[]" and not null. A value held by three
  // rows becomes {"value": ..., "rows": 3}.
  nlohmann::json out = nlohmann::json::array();
  for (const store::Duplicate& d : found) out.push_back({{"value", d.value}, {"rows", d.rows}});
  return out;
}

std::string FileHref(std::string_view name) {
  // The name is escaped because it goes into a URL path.
  return "/setup/mailserver/files/" + http::EscapeFormValue(name);
}

}  // namespace

std::expected<nlohmann::json, Failure> MailServerSetup(App& app, const Actor& actor,
                                                       bool with_texts) {
  if (auto denied = SuperOnly(actor)) return std::unexpected(*denied);
  const MailSettings& mail = app.settings.mail;
  nlohmann::json out;
  nlohmann::json settings = {
      {"root", mail.root},
      {"uid", mail.uid},
      {"gid", mail.gid},
      {"min_uid", mail.min_uid},
      {"own_login", mail.db_user.has_value()},
      {"delivery", mail.delivery == MailSettings::Delivery::kLmtp ? "lmtp" : "virtual"},
      {"hostname", mail.hostname},
      {"tls_cert", mail.tls_cert},
      {"tls_key", mail.tls_key},
      {"recipient_delimiter", mail.recipient_delimiter}};
  // The key is present only when a separate login is configured, in step with `own_login`; readers
  // must allow for its absence.
  if (mail.db_user) settings["db_user"] = *mail.db_user;
  out["settings"] = std::move(settings);

  nlohmann::json files = nlohmann::json::array();
  // Made with the flag opposite to MailServerFile's, since these texts may end up on a page and
  // must have the password masked.
  auto made = MailServerFiles(app.settings, true);
  if (made) {
    for (const ServerFile& f : *made) {
      nlohmann::json j = {{"name", f.name},
                          {"program", f.program},
                          {"destination", f.destination},
                          {"href", FileHref(f.name)}};
      if (with_texts) j["text"] = f.text;
      files.push_back(std::move(j));
    }
  } else {
    // A failure here does not end the request: `files` stays an empty array, and the settings and
    // indexes are still shown beside the reason.
    out["files_error"] = made.error().message();
  }
  out["files"] = std::move(files);

  auto indexes = store::ReadLookupIndexes(*app.store);
  // Unlike the files, an unreadable index list fails the whole answer.
  if (!indexes) return Fail(indexes.error());
  nlohmann::json list = nlohmann::json::array();
  bool can_create = false;
  for (const store::LookupIndex& index : *indexes) {
    nlohmann::json j = {
        {"table", index.of.table},
        {"column", index.of.column},
        {"index", index.name.empty() ? nlohmann::json(nullptr) : nlohmann::json(index.name)},
        {"unique", index.unique}};
    // An empty name means that the column has no index yet. Only then is the search for duplicates
    // worth its query.
    if (index.name.empty()) {
      auto duplicates = store::Duplicates(*app.store, index.of, kDuplicatesShown);
      if (!duplicates) return Fail(duplicates.error());
      j["duplicates"] = DuplicatesJson(*duplicates);
      // One creatable column is enough. With two indexes missing, one blocked by duplicates and
      // one free of them, the result is true; with only the blocked one missing it stays false.
      can_create = can_create || duplicates->empty();
    }
    list.push_back(std::move(j));
  }
  out["indexes"] = std::move(list);
  out["can_create_indexes"] = can_create;
  return out;
}

std::expected<ServerFile, Failure> MailServerFile(App& app, const Actor& actor,
                                                  std::string_view name) {
  if (auto denied = SuperOnly(actor)) return std::unexpected(*denied);
  // Made unmasked, because the mail host has to log in with the password in this text.
  auto made = MailServerFiles(app.settings, false);
  if (!made) return std::unexpected(Failure::Conflict(made.error().message()));
  // The name is only compared with those of the generated files, so it never serves as a path. The
  // match can be moved out because `made` is local and is dropped on return.
  for (ServerFile& f : *made) {
    if (f.name == name) return std::move(f);
  }
  return std::unexpected(Failure::NotFound());
}

std::expected<nlohmann::json, Failure> CreateMailServerIndexes(App& app, const Actor& actor) {
  if (auto denied = SuperOnly(actor)) return std::unexpected(*denied);
  auto indexes = store::ReadLookupIndexes(*app.store);
  if (!indexes) return Fail(indexes.error());
  nlohmann::json list = nlohmann::json::array();
  for (const store::LookupIndex& index : *indexes) {
    nlohmann::json j = {{"table", index.of.table}, {"column", index.of.column}};
    // Columns that already have an index are reported and skipped, so running the operation again
    // leaves them alone.
    if (!index.name.empty()) {
      j["outcome"] = "exists";
      list.push_back(std::move(j));
      continue;
    }
    // Duplicates are looked for first, to list them; the server's own check stands for rows
    // written meanwhile.
    auto duplicates = store::Duplicates(*app.store, index.of, kDuplicatesShown);
    if (!duplicates) return Fail(duplicates.error());
    // Starts as kDuplicates so that a column with listed duplicates skips the creation below and
    // goes straight to that case of the switch.
    store::IndexOutcome outcome = store::IndexOutcome::kDuplicates;
    if (duplicates->empty()) {
      auto created = store::CreateLookupIndex(*app.store, index.of);
      if (!created) return Fail(created.error());
      outcome = *created;
      // Runs after each creation call that returned without an error, whatever its outcome, and
      // before the audit, so that a failing audit cannot leave the old look-ups in place.
      app.ForgetLookups();
    }
    switch (outcome) {
      case store::IndexOutcome::kCreated: {
        j["outcome"] = "created";
        // The audit row has a transaction of its own, begun after the index call has returned. The
        // body changes nothing outside `tx`, as Transaction may run it several times.
        auto logged = Transaction<bool>(app, [&](store::Tx& tx) -> std::expected<bool, Failure> {
          auto done = Audit(tx, actor.account.id, "mailserver.index",
                            {{"table", index.of.table},
                             {"column", index.of.column},
                             {"index", index.of.column},
                             {"unique", true}});
          if (!done) return Fail(done.error());
          return true;
        });
        if (!logged) return std::unexpected(logged.error());
        break;
      }
      case store::IndexOutcome::kExists:
        j["outcome"] = "exists";
        break;
      case store::IndexOutcome::kDuplicates:
        // Empty here means that the first search found nothing but the server still met duplicates
        // while creating the index. The search runs again so that the answer can list the rows
        // written in between.
        if (duplicates->empty()) {
          duplicates = store::Duplicates(*app.store, index.of, kDuplicatesShown);
          if (!duplicates) return Fail(duplicates.error());
        }
        j["outcome"] = "duplicates";
        j["duplicates"] = DuplicatesJson(*duplicates);
        break;
    }
    list.push_back(std::move(j));
  }
  return nlohmann::json{{"indexes", std::move(list)}};
}

}  // namespace corvale::ui::manage
