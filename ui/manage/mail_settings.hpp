// The settings that fill in what the database leaves open for the mail server: where mail lives
// (`mail.root`, the base of home directories and maildirs, /var/vmail by default), whose it is
// when a mailbox names no uid or gid (`mail.uid`, `mail.gid`, 5000 by default), the lowest uid or
// gid a mailbox may name (`mail.min_uid`, 500 by default, where Dovecot's first_valid_uid stands
// unless told otherwise), and the read-only database login that Postfix and Dovecot use
// (`mail.db_user`, `mail.db_password`; without them they use the login of `dsn`); and how the
// host takes mail in: who delivers it (`mail.delivery`: Dovecot's LMTP, which enforces quotas, or
// Postfix's virtual), the host's name (`mail.hostname`), the certificate and key of its TLS
// (`mail.tls_cert`, `mail.tls_key`) and the address extension's delimiter
// (`mail.recipient_delimiter`, "+" by default).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace corvale::ui::manage {

struct MailSettings {
  std::string root = "/var/vmail";
  std::int64_t uid = 5000;
  std::int64_t gid = 5000;
  // The floor of a mailbox's own uid and gid. `uid` and `gid` are the operator's and may lie
  // below it; the mail server's files let through the lower of `uid` and `min_uid`.
  std::int64_t min_uid = 500;
  std::optional<std::string> db_user;  // nullopt: the login of `dsn`
  std::optional<std::string> db_password;

  // Who puts mail into the mailboxes: Dovecot's LMTP (quotas enforced, over-quota mail refused
  // at RCPT through Dovecot's quota-status) or Postfix's own virtual delivery (no quota).
  enum class Delivery { kLmtp, kVirtual };
  Delivery delivery = Delivery::kLmtp;
  // Postfix's myhostname: the machine's host name unless set.
  std::string hostname;
  std::string tls_cert = "/etc/ssl/certs/ssl-cert-snakeoil.pem";
  std::string tls_key = "/etc/ssl/private/ssl-cert-snakeoil.key";
  // The characters that start an address extension (ann+news@ is ann@) for Postfix and Dovecot
  // alike; empty (the setting "none"): none.
  std::string recipient_delimiter = "+";
};

// The characters mail.recipient_delimiter may hold: those of a local part that neither Postfix's
// nor Dovecot's files read specially.
inline constexpr std::string_view kDelimiterChars = "+-=_~!&*^?|";

// The refusal of a new mailbox whose local part holds one of the recipient delimiters, naming the
// setting: Dovecot's LMTP cuts an address at the delimiter before it looks the user up, so such
// a mailbox would never get mail (or its mail would go to the mailbox of the part before it).
// nullopt when the local part holds none.
std::optional<std::string> DelimiterRefusal(const MailSettings& mail, std::string_view local_part);

// Whether `text` can stand as a value in Postfix's and Dovecot's configuration files as it is:
// 1 to 255 printable ASCII characters, none of them white space or one of " ' ` \ # $ % < > { } ;
// (which those files read as quoting, comments, variables or file references).
bool ConfigSafe(std::string_view text);

// Reads the mail settings. Fails with a message naming the setting: a root that is not an
// absolute path of letters, digits and . _ - + / (without "." or ".." elements), a uid, gid or
// min_uid that is not a whole number from 1 to 2147483647, a login that is not ConfigSafe, or only
// one of mail.db_user and mail.db_password, a delivery other than "lmtp" or "virtual", a host name
// that is not one, a certificate or key that is not an absolute path, a delimiter of other
// characters than kDelimiterChars. The password is never shown. `machine_hostname` is the
// default of mail.hostname.
std::expected<MailSettings, base::Error> LoadMailSettings(
    const std::function<std::optional<std::string>(std::string_view key)>& lookup,
    std::string_view machine_hostname = "localhost");

}  // namespace corvale::ui::manage
