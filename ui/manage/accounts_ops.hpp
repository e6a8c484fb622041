// The operations on administrator accounts, shared by the pages and the API: each checks its
// input and the actor's rights, runs in one transaction with its audit row, and answers the
// account's JSON form (`id`, `created`, `modified`, `username`, `super`, `active` and, for one
// account, `domains` as a list of names; never the password).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "store/query.hpp"
#include "store/records.hpp"
#include "ui/manage/app.hpp"
#include "ui/manage/guard.hpp"
#include "ui/manage/input.hpp"
#include "ui/manage/respond.hpp"

namespace corvale::ui::manage {

// The rules of an administrator's username: 1 to 255 bytes of valid UTF-8, no control
// characters (C0, DEL or C1), no ":" (HTTP Basic ends the username at the first one), no "/" (its
// page and API address is /accounts/USERNAME), no white space at either end. Gives the stored
// form, folded to lower case (FoldUsername), so that no two accounts differ by letter case only.
// Fails naming the field `field`.
std::expected<std::string, base::Error> CheckUsername(std::string_view field, std::string_view v);

// The account a typed username names: the one stored with exactly that text (accounts made
// before usernames were folded keep their spelling), else the one stored with its folded form,
// so that "Admin" and "ADMIN" reach "admin".
std::expected<std::optional<store::Account>, base::Error> FindAccount(
    const store::AccountClient& accounts, std::string_view typed);
// The rules of a password: 8 to 1024 bytes, no NUL byte.
std::expected<void, base::Error> CheckPassword(std::string_view field, std::string_view v);

// Whether an active super administrator exists.
std::expected<bool, Failure> SuperExists(App& app);

// Creates the first super administrator when none is active yet: 404 when one is, 403 without
// a configured setup password or with a wrong one. Audited as "setup".
std::expected<store::Account, Failure> SetUp(App& app, std::string_view setup_password,
                                             std::string_view username, std::string_view password,
                                             std::string_view address);

// A page of accounts (super administrators only) whose username starts with `search`, in
// username order, after the cursor `after`.
std::expected<store::Page<store::Account>, Failure> ListAccounts(App& app, const Actor& actor,
                                                                 std::string_view search,
                                                                 std::string_view after,
                                                                 std::size_t limit);
// One account, with its domains (super administrators only; 404 otherwise).
std::expected<nlohmann::json, Failure> GetAccount(App& app, const Actor& actor,
                                                  std::string_view username);
// Creates an account from `in` (`username`, `password`, `super`, `active`, `domains`).
std::expected<nlohmann::json, Failure> CreateAccount(App& app, const Actor& actor, const Input& in);
// Changes the fields of `in` of the account. A super administrator cannot take away the last
// active super administrator (itself included): every change that could is decided under one
// lock, in every process. A new password or a deactivation ends the account's sessions.
std::expected<nlohmann::json, Failure> UpdateAccount(App& app, const Actor& actor,
                                                     std::string_view username, const Input& in);
// Deletes the account (its log entries stay, without it).
std::expected<void, Failure> DeleteAccount(App& app, const Actor& actor, std::string_view username);
// Ends every session of the account, in every instance (super administrators only; 404
// otherwise); its HTTP Basic credentials keep working. Audited as "account.sessions_end".
std::expected<void, Failure> EndSessions(App& app, const Actor& actor, std::string_view username);
// Signs the actor out: every session of its account ends, in every instance. Audited as
// "account.signout".
std::expected<void, Failure> SignOut(App& app, const Actor& actor);
// The actor's own password, changed with the current one; every session of the account ends
// (the caller starts a new one for the browser that changed it).
std::expected<store::Account, Failure> ChangeOwnPassword(App& app, const Actor& actor,
                                                         std::string_view current,
                                                         std::string_view next);

// The account's JSON form, with `domains` when given.
nlohmann::json AccountJson(const store::Account& a,
                           const std::optional<std::vector<std::string>>& domains);

}  // namespace corvale::ui::manage
