#include "ui/manage/mailboxes_ops.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "lib/auth/password.hpp"
#include "lib/base/quote.hpp"
#include "store/json.hpp"
#include "ui/manage/accounts_ops.hpp"
#include "ui/manage/audit.hpp"
#include "ui/manage/csv.hpp"
#include "ui/manage/domains_ops.hpp"
#include "ui/manage/names.hpp"
#include "ui/manage/ops.hpp"

namespace corvale::ui::manage {
namespace {

// The ceiling at which ImportMailboxes stops adding up quotas, so that the sum of a batch cannot
// wrap round.
constexpr std::int64_t kMaxQuota = std::numeric_limits<std::int64_t>::max();

using base::Error;
using base::quote;

constexpr std::int64_t kMaxId = 2147483647;  // uid and gid are 32-bit columns

bool PrintablePath(std::string_view v) {
  return !HasControl(v) && v.find('\\') == std::string_view::npos;
}

// The parts of a path between its "/"s, without the empty one before a leading "/" or after a
// trailing one.
std::vector<std::string_view> Parts(std::string_view v) {
  if (v.starts_with('/')) v.remove_prefix(1);
  if (v.ends_with('/')) v.remove_suffix(1);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = v.find('/', start);
    out.push_back(v.substr(start, slash == std::string_view::npos ? v.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool HasDotDot(std::string_view v) {
  for (const std::string_view part : Parts(v))
    if (part == "..") return true;
  return false;
}

bool HasEmptyOrDot(std::string_view v) {
  for (const std::string_view part : Parts(v))
    if (part.empty() || part == ".") return true;
  return false;
}

// ---- Where mail lies: places, their clashes and their locks ----
//
// A place is an absolute path without a trailing "/" ("/" itself stays): a mailbox's maildir
// under the mail root, or its home. Two places clash when they are one directory or one lies
// within the other: a maildir within another's is that mailbox's folder (Maildir++ keeps
// folders as ".NAME" directories inside it) or its tmp, new or cur, and a home within another's
// maildir or home shares its files (a home holds the mailbox's Sieve scripts and indexes).

// The mail root as it begins a place: "/var/vmail/" ("/" for a root of "/").
std::string RootPrefix(std::string_view root) {
  return root == "/" ? std::string("/") : std::string(root) + "/";
}

std::string Trimmed(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

// Whether `inner` lies within `outer` (and is not it).
bool Within(std::string_view inner, std::string_view outer) {
  if (outer == "/") return inner.size() > 1 && inner.starts_with('/');
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

// The directories above `place`, nearest first, up to "/".
std::vector<std::string_view> Above(std::string_view place) {
  std::vector<std::string_view> out;
  for (std::size_t end = place.size(); end > 1;) {
    const auto slash = place.rfind('/', end - 1);
    if (slash == std::string_view::npos) break;
    out.push_back(slash == 0 ? place.substr(0, 1) : place.substr(0, slash));
    end = slash;
  }
  return out;
}

// The directory whose named lock guards `place`: its first directory below the root when it
// lies there, else its first directory. Two places that clash share it, as long as neither holds
// the root (a home may not; a maildir cannot).
std::string LockDirectory(std::string_view prefix, std::string_view place) {
  std::string_view base = place.starts_with(prefix) ? prefix : std::string_view("/");
  const std::string_view rest = place.substr(base.size());
  return std::string(base) + std::string(rest.substr(0, rest.find('/')));
}

// The places of a mailbox of `domain` from its record's maildir and homedir (NULL: the
// defaults that the mail server's files use).
store::MailboxPlaces PlacesOf(std::string_view prefix, std::string_view domain,
                              std::string_view local_part,
                              const std::optional<std::string>& maildir,
                              const std::optional<std::string>& homedir) {
  const std::string own = fmt::format("{}/{}", domain, local_part);
  store::MailboxPlaces p;
  p.maildir = std::string(prefix) + Trimmed(maildir ? *maildir : own);
  p.home = homedir ? Trimmed(*homedir) : std::string(prefix) + own;
  return p;
}

// A place of a mailbox being made or changed that another mailbox's place clashes with.
struct Clash {
  std::size_t wanted = 0;  // its index among the places asked about
  const char* field = "";  // "maildir" or "homedir"
  std::string text;        // "lies within the home of another mailbox (ann@a.example)"
};
struct ClashList {
  std::vector<Clash> first;  // at most the `most` asked for, in the order of the wanted ones
  std::size_t count = 0;     // how many of the wanted mailboxes clash
};

// What the places of the mailboxes being made or changed (`wanted`; an id of 0 for a new one)
// clash with among the other mailboxes' places, looked up near `paths` (which every clashing
// place holds or lies within): the first clash of each wanted mailbox. Other mailboxes are
// named only when `name_others` (to a super administrator).
std::expected<ClashList, Failure> Clashes(store::Tx& tx, std::string_view root,
                                          const std::vector<store::MailboxPlaces>& wanted,
                                          const std::vector<std::string>& paths, bool name_others,
                                          std::size_t most) {
  struct Seat {
    std::size_t wanted;
    const char* field;
  };
  std::unordered_map<std::string_view, Seat> exact, above;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto seat = [&](std::string_view place, const char* field) {
      exact.emplace(place, Seat{i, field});
      for (const std::string_view a : Above(place)) above.emplace(a, Seat{i, field});
    };
    seat(wanted[i].maildir, "maildir");
    seat(wanted[i].home, "homedir");
  }
  std::map<std::size_t, Clash> clashes;
  const auto note = [&](const Seat& seat, const store::MailboxPlaces& other, std::string_view how,
                        std::string_view kind) {
    if (other.id == wanted[seat.wanted].id) return;  // the mailbox itself
    if (clashes.contains(seat.wanted)) return;
    clashes[seat.wanted] = {seat.wanted, seat.field,
                            fmt::format("{} the {} of another mailbox{}", how, kind,
                                        name_others ? " (" + other.username + ")" : std::string())};
  };
  auto found = tx.Mailbox.PlacesNear(root, paths, [&](const store::MailboxPlaces& other) {
    const auto check = [&](std::string_view place, std::string_view kind) {
      if (place.empty()) return;
      if (const auto it = exact.find(place); it != exact.end()) note(it->second, other, "is", kind);
      if (const auto it = above.find(place); it != above.end())
        note(it->second, other, "lies within", kind);
      for (const std::string_view a : Above(place)) {
        if (const auto it = exact.find(a); it != exact.end())
          note(it->second, other, "holds", kind);
      }
    };
    check(other.maildir, "maildir");
    check(other.home, "home");
  });
  if (!found) return std::unexpected(StoreFailure(found.error()));
  ClashList out;
  out.count = clashes.size();
  for (auto& [_, c] : clashes) {
    if (out.first.size() == most) break;
    out.first.push_back(std::move(c));
  }
  return out;
}

// The message of a clash: "field \"maildir\" \"a.example/x/sub/\" lies within the maildir of
// another mailbox".
std::string ClashMessage(const Clash& c, std::string_view value) {
  return fmt::format("field {} {} {}", quote(c.field), quote(value), c.text);
}

// Takes the named locks of `directories` (each once, in one order for every transaction, so
// that two never wait for each other), as the transaction's first statements, and then writes
// their rows of `change_locks`, which make two such changes through two nodes of a cluster meet
// (the named locks hold on one server only).
std::expected<void, Failure> LockPlaces(store::Tx& tx, const std::set<std::string>& directories) {
  for (const std::string& d : directories) {
    if (auto locked = tx.Mailbox.LockPlace(d); !locked) return Fail(locked.error());
  }
  for (const std::string& d : directories) {
    if (auto taken = tx.ChangeLocks.TakePlace(d); !taken) return Fail(taken.error());
  }
  return {};
}

// ---- The default maildir: none that an earlier mailbox of the address had ----

// What the domain's log tells of the earlier mailboxes of an address: whether there were any,
// and the maildirs they had (without a trailing "/"; "DOMAIN/LOCALPART" for one that named none).
struct Earlier {
  bool any = false;
  std::set<std::string> maildirs;
};

// The earlier mailboxes of each of `addresses` in the domain, read from the log rows of the
// mailboxes' changes and deletes (a mailbox that is gone was deleted, and its delete row holds
// the maildir it had then; a change of a maildir holds the old and the new one). One address is
// looked up by its text in the rows; more read every such row of the domain once.
std::expected<std::map<std::string, Earlier>, Failure> EarlierMailboxes(
    store::Tx& tx, const store::Domain& domain, const std::set<std::string>& addresses) {
  std::map<std::string, Earlier> out;
  std::string contains;
  if (addresses.size() == 1) contains = "\"username\":" + nlohmann::json(*addresses.begin()).dump();
  const auto maildir = [&](const nlohmann::json& v, std::string_view username) {
    if (v.is_string()) return Trimmed(v.get<std::string>());
    return fmt::format("{}/{}", domain.domain, username.substr(0, username.rfind('@')));
  };
  auto read = tx.Logentry.EachDataOfDomain(
      domain.id, {"mailbox.delete", "mailbox.update"}, contains, [&](std::string_view data) {
        const auto j = nlohmann::json::parse(data, nullptr, false);
        if (!j.is_object() || !j.contains("username") || !j["username"].is_string()) return;
        const std::string username = j["username"].get<std::string>();
        if (!addresses.contains(username)) return;
        Earlier& e = out[username];
        e.any = true;
        if (j.contains("changes")) {
          const auto& changes = j["changes"];
          if (changes.is_object() && changes.contains("maildir") &&
              changes["maildir"].is_object()) {
            for (const char* side : {"old", "new"}) {
              if (changes["maildir"].contains(side))
                e.maildirs.insert(maildir(changes["maildir"][side], username));
            }
          }
        } else {
          e.maildirs.insert(
              maildir(j.contains("maildir") ? j["maildir"] : nlohmann::json(), username));
        }
      });
  if (!read) return std::unexpected(StoreFailure(read.error()));
  return out;
}

// Now as it goes into a later mailbox's maildir: "20260517T101112Z". Upper-case letters, which
// no local part holds, so that it never names another address's first maildir.
std::string Stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

constexpr std::string_view kLongDefaultMaildir =
    "the default maildir (DOMAIN/LOCALPART/) would be longer than 255 bytes; give a maildir";

struct Placement {
  std::string maildir;
  std::optional<std::string> homedir;
};

// The maildir a new mailbox gets when none is given: "DOMAIN/LOCALPART/" for the first mailbox
// of its address; for a later one "DOMAIN/LOCALPART-STAMP/" (and "-2", "-3", ... after it when an
// earlier one had that), with a home of its own beside it ("ROOT/DOMAIN/LOCALPART-STAMP"), since
// the default home of the address is the first mailbox's maildir, with its mail, Sieve scripts
// and indexes. Refused when a part that is not `given` would be longer than its column.
struct Given {
  bool maildir = false, homedir = false;
};
std::expected<Placement, Failure> DefaultPlacement(std::string_view prefix, std::string_view domain,
                                                   std::string_view local_part,
                                                   const Earlier& earlier, const std::string& stamp,
                                                   Given given = {}) {
  const std::string first = fmt::format("{}/{}", domain, local_part);
  if (!earlier.any) {
    // One byte longer than the address, so an address of 255 bytes (which the column takes)
    // makes one too long for its column (which would refuse it, or on a lax server cut it).
    if (!given.maildir && first.size() + 1 > 255)
      return std::unexpected(Failure::Invalid(std::string(kLongDefaultMaildir)));
    return Placement{first + "/", std::nullopt};
  }
  std::string dir = first + "-" + stamp;
  for (int n = 2; earlier.maildirs.contains(dir); ++n)
    dir = fmt::format("{}-{}-{}", first, stamp, n);
  if ((!given.maildir && dir.size() + 1 > 255) ||
      (!given.homedir && prefix.size() + dir.size() > 255)) {
    return std::unexpected(Failure::Invalid(
        "the default maildir of a mailbox whose address was used before "
        "(DOMAIN/LOCALPART-TIME/) and its home would be longer than 255 bytes; give a maildir "
        "and a homedir"));
  }
  return Placement{dir + "/", std::string(prefix) + dir};
}

// ---- The fields of a create or a change ----

struct MailboxFields {
  std::optional<std::string> local_part;
  std::optional<std::string> password;
  // Two layers, because "not sent" and "sent as null" differ: an empty outer optional leaves the
  // field alone on an update, while a set outer one with an empty inner one asks for no value.
  std::optional<std::optional<std::string>> name, maildir, homedir;
  std::optional<std::int64_t> quota;
  std::optional<std::optional<std::int32_t>> uid, gid;  // in range of their columns
  std::optional<bool> active;
};

// Reads the fields of `in`, each as its kind; `creating` requires and checks the local part
// and the password (their values alone are checked here: the others by CheckValues).
std::expected<MailboxFields, Failure> ReadFields(const Input& in, bool creating) {
  if (auto ok = in.OnlyKnown({"local_part", "password", "name", "quota", "maildir", "homedir",
                              "uid", "gid", "active"});
      !ok) {
    return std::unexpected(Failure::Invalid(ok.error().message()));
  }
  auto local_part = in.Text("local_part");
  auto password = in.Text("password");
  auto name = in.NullableText("name");
  auto quota = in.Size("quota", 0, INT64_MAX);
  auto maildir = in.NullableText("maildir");
  auto homedir = in.NullableText("homedir");
  auto uid = in.NullableNumber("uid", 0, kMaxId);
  auto gid = in.NullableNumber("gid", 0, kMaxId);
  auto active = in.Bool("active");
  if (auto bad =
          FirstInvalid(local_part, password, name, quota, maildir, homedir, uid, gid, active)) {
    return std::unexpected(*bad);
  }
  MailboxFields f;
  if (*local_part) {
    if (!creating)
      return std::unexpected(Failure::Invalid("field \"local_part\" cannot be changed"));
    auto l = NormalizeLocalPart(**local_part);
    if (!l)
      return std::unexpected(
          Failure::Invalid(FieldError("local_part", l.error().message()).message()));
    f.local_part = std::move(*l);
  } else if (creating) {
    return std::unexpected(Failure::Invalid("field \"local_part\" is required"));
  }
  if (*password) {
    if (auto ok = CheckPassword("password", **password); !ok) {
      return std::unexpected(Failure::Invalid(ok.error().message()));
    }
    f.password = **password;
  } else if (creating) {
    return std::unexpected(Failure::Invalid("field \"password\" is required"));
  }
  f.name = *name;
  f.maildir = *maildir;
  f.homedir = *homedir;
  f.quota = *quota;
  const auto id = [](std::optional<std::int64_t> v) {
    return v ? std::optional<std::int32_t>(static_cast<std::int32_t>(*v)) : std::nullopt;
  };
  if (*uid) f.uid = id(**uid);
  if (*gid) f.gid = id(**gid);
  f.active = *active;
  return f;
}

// Checks the values of the fields given in `f` that differ from the mailbox's (`old`; nullptr
// for a new one): a value it has already passes as it is, so that a form sent back unchanged is
// never refused for a value stored before a rule was added.
std::optional<Failure> CheckValues(const MailboxFields& f, const store::Mailbox* old,
                                   const MailSettings& mail) {
  const auto changes = [&](const auto& given, const auto& had) {
    return given && *given && (old == nullptr || **given != had);
  };
  if (changes(f.name, old ? old->name : std::nullopt)) {
    if (auto ok = CheckText("name", **f.name); !ok) return Failure::Invalid(ok.error().message());
  }
  if (changes(f.maildir, old ? old->maildir : std::nullopt)) {
    if (auto ok = CheckMaildir(**f.maildir); !ok)
      return Failure::Invalid(FieldError("maildir", ok.error().message()).message());
  }
  if (changes(f.homedir, old ? old->homedir : std::nullopt)) {
    if (auto ok = CheckHomedir(**f.homedir); !ok)
      return Failure::Invalid(FieldError("homedir", ok.error().message()).message());
    // A home that holds the mail root would hold every mailbox's mail.
    const std::string home = Trimmed(**f.homedir);
    if (home == mail.root || Within(mail.root, home)) {
      return Failure::Invalid(FieldError("homedir", fmt::format("must not hold the mail root ({}), "
                                                                "where every mailbox's mail lies",
                                                                mail.root))
                                  .message());
    }
  }
  for (const auto& [field, given, had] :
       {std::tuple{"uid", &f.uid, old ? old->uid : std::optional<std::int32_t>()},
        std::tuple{"gid", &f.gid, old ? old->gid : std::optional<std::int32_t>()}}) {
    if (changes(*given, had) && ***given < mail.min_uid) {
      return Failure::Invalid(
          FieldError(field, fmt::format("must be from {} to {}: the mail daemons refuse a lower "
                                        "id (the setting mail.min_uid), and 0 is root's",
                                        mail.min_uid, kMaxId))
              .message());
    }
  }
  return std::nullopt;
}

// The fields that say where a mailbox's mail lies on disk and whose it is there are a super
// administrator's: a domain administrator who could set them could point a mailbox of its own
// domain at another domain's mail. It may send them as they are (the mailbox's values, or a new
// one's defaults), as the pages' forms do; anything else is refused, naming the field.
std::optional<Failure> PlacementRefused(const Actor& actor, const MailboxFields& f,
                                        const std::optional<std::string>& maildir,
                                        const std::optional<std::string>& homedir,
                                        std::optional<std::int32_t> uid,
                                        std::optional<std::int32_t> gid) {
  if (actor.super()) return std::nullopt;
  const char* field = nullptr;
  // The comparison is between optionals, so null equals only "no value": a null sent for a mailbox
  // whose maildir is "example.com/ann/" counts as a change and is refused. The chain stops at the
  // first field that differs, and the message names that one.
  if (f.maildir && *f.maildir != maildir) {
    field = "maildir";
  } else if (f.homedir && *f.homedir != homedir) {
    field = "homedir";
  } else if (f.uid && *f.uid != uid) {
    field = "uid";
  } else if (f.gid && *f.gid != gid) {
    field = "gid";
  }
  if (field == nullptr) return std::nullopt;
  return Failure::Forbidden(
      fmt::format("only a super administrator may set field {}", quote(field)));
}

// ---- Aliases ----

// Why no mailbox of `addresses` may be made in `domain`: the domain is an alias domain (all its
// mail goes to another domain), or an address is an alias's (a mailbox there would turn the
// alias into the mailbox's forwarding). Read under the domain's row lock, which every create of
// an alias takes too.
std::optional<Failure> AliasRefusal(store::Tx& tx, std::string_view domain,
                                    const std::vector<std::string>& addresses) {
  auto all = tx.Aliases.GetByAddress("@" + std::string(domain));
  if (!all) return StoreFailure(all.error());
  if (*all && (*all)->go_to.starts_with('@')) {
    return Failure::Conflict(fmt::format("the domain is an alias domain of {}: it holds no mailbox",
                                         (*all)->go_to.substr(1)));
  }
  auto taken = tx.Aliases.Taken(addresses);
  if (!taken) return StoreFailure(taken.error());
  if (!taken->empty()) {
    return Failure::Conflict(
        fmt::format("the address {} is an alias; delete the alias first", quote(taken->front())));
  }
  return std::nullopt;
}

// ---- The domain's limits ----

// The rule of a domain with a total quota: every mailbox has a quota above 0 (which would be
// no limit at all, and count nothing against the domain's).
Failure QuotaAboveZero(const store::Domain& d) {
  return Failure::Invalid(
      fmt::format("field \"quota\" must be above 0 in a domain with a total quota ({} bytes): "
                  "0 would be no limit",
                  d.quota));
}
Failure QuotaRequired(const store::Domain& d) {
  return Failure::Invalid(
      fmt::format("field \"quota\" is required in a domain with a total quota ({} bytes) and no "
                  "max_quota to take as the default",
                  d.quota));
}

// The domain's limits for `added` more mailboxes whose quotas add `quota_delta` to what its
// mailboxes take: nothing when they hold, else the 409 that names the limit passed (400 for a
// quota of 0 in a domain with a total quota).
std::optional<Failure> PastLimits(const store::Domain& d, const store::DomainUsage& used,
                                  std::int64_t added, std::int64_t quota_delta,
                                  const std::vector<std::int64_t>& quotas) {
  if (d.backup_mx) return Failure::Conflict("a backup MX domain holds no mailboxes");
  if (d.quota > 0 && std::find(quotas.begin(), quotas.end(), 0) != quotas.end())
    return QuotaAboveZero(d);
  if (d.max_mailboxes > 0 && added > 0 && used.mailboxes + added > d.max_mailboxes) {
    return Failure::Conflict(
        fmt::format("the domain's max_mailboxes ({}) is reached", d.max_mailboxes));
  }
  if (d.max_quota > 0) {
    for (const std::int64_t q : quotas) {
      if (q == 0) {
        return Failure::Conflict(
            fmt::format("a quota of 0 (no limit) is not within the domain's max_quota ({} bytes)",
                        d.max_quota));
      }
      if (q > d.max_quota) {
        return Failure::Conflict(
            fmt::format("the quota {} is above the domain's max_quota ({} bytes)", q, d.max_quota));
      }
    }
  }
  // Written so that no sum can overflow: `quota_delta` may be as large as a quota can be.
  if (d.quota > 0 && quota_delta > 0 && quota_delta > d.quota - std::min(used.quota, d.quota)) {
    return Failure::Conflict(fmt::format(
        "the domain's quota ({} bytes) would be passed: {} are given out", d.quota, used.quota));
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, Error> CheckMaildir(std::string_view v) {
  if (v.empty() || v.size() > 255 || !PrintablePath(v) || !ValidUtf8(v)) {
    return std::unexpected(Error("must be a path of 1 to 255 printable bytes"));
  }
  if (v.front() == '/' || HasDotDot(v))
    return std::unexpected(Error("must be a relative path without \"..\""));
  if (!v.ends_with('/')) {
    return std::unexpected(
        Error("must end with \"/\": a maildir is a directory (without it Postfix writes a "
              "single mbox file there)"));
  }
  if (HasEmptyOrDot(v))
    return std::unexpected(Error("must not have empty or \".\" parts (\"a//b/\", \"a/./b/\")"));
  return std::string(v);
}

std::expected<std::string, Error> CheckHomedir(std::string_view v) {
  if (v.empty() || v.size() > 255 || !PrintablePath(v) || !ValidUtf8(v)) {
    return std::unexpected(Error("must be a path of 1 to 255 printable bytes"));
  }
  if (v.front() != '/' || HasDotDot(v))
    return std::unexpected(Error("must be an absolute path without \"..\""));
  if (v != "/" && HasEmptyOrDot(v))
    return std::unexpected(Error("must not have empty or \".\" parts (\"/a//b\", \"/a/./b\")"));
  return std::string(v);
}

// Adds to the stored fields a "domain" cut from the address, so no domain record has to be read.
// It is null for a username without "@". CreateMailbox puts this same form in its audit row.
nlohmann::json MailboxJson(const store::Mailbox& m) {
  nlohmann::json j = m;
  const auto at = m.username.rfind('@');
  j["domain"] =
      at == std::string::npos ? nlohmann::json(nullptr) : nlohmann::json(m.username.substr(at + 1));
  return j;
}

MailLocation LocationOf(const App& app, const store::Mailbox& m) {
  const std::string prefix = RootPrefix(app.settings.mail.root);
  const auto at = m.username.rfind('@');
  const std::string domain = at == std::string::npos ? std::string() : m.username.substr(at + 1);
  const store::MailboxPlaces p = PlacesOf(prefix, domain, m.local_part, m.maildir, m.homedir);
  return {p.maildir + "/", p.home};
}

namespace {

// The query of a list of mailboxes, and whether it searches. A search looks at one field, in
// its order, so that one index answers it.
store::Query MailboxQuery(App& app, const MailboxSearch& search, const Paging& paging) {
  store::Query q;
  if (!search.address.empty()) {
    for (const char c : search.address)
      q.search += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    q.search_field = "username";
  } else if (!search.name.empty()) {
    q.search = search.name;
    q.search_field = "name";
  }
  q.order.field = q.search_field == "name" ? "name" : "username";
  // Over all domains, the look-up index serves the address order; in one domain, the index of
  // (domain, address), which holds the id after them.
  q.order.unique = q.order.field == "username" && app.Lookups().username;
  q.limit = paging.limit;
  q.after = paging.after;
  q.before = paging.before;
  // A jump in address order is to a lower-case address, as every address is stored.
  for (const char c : paging.from)
    q.from +=
        static_cast<char>(q.order.field == "username" && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return q;
}

std::expected<MailboxList, Failure> ListOf(App& app, const store::Query& q,
                                           std::optional<std::int64_t> kept) {
  auto page = app.store->Mailbox.List(q);
  if (!page) return std::unexpected(ListFailure(page.error()));
  MailboxList list{std::move(*page), {}};
  if (kept && q.search.empty()) {
    list.total = {*kept, false};
    return list;
  }
  auto n = app.store->Mailbox.CountUpTo(q, kSearchCountBound + 1);
  if (!n) return std::unexpected(StoreFailure(n.error()));
  list.total = {std::min(*n, kSearchCountBound), *n > kSearchCountBound};
  return list;
}

}  // namespace

std::expected<MailboxList, Failure> ListMailboxes(App& app, const Actor& actor,
                                                  const store::Domain& domain,
                                                  const MailboxSearch& search,
                                                  const Paging& paging) {
  if (!actor.MayDomain(domain.id)) return std::unexpected(Failure::NotFound());
  store::Query q = MailboxQuery(app, search, paging);
  q.order.unique = false;
  q.where = {{"domain_id", domain.id}};
  auto counts = app.store->Counts.Of({domain.id});
  if (!counts) return std::unexpected(StoreFailure(counts.error()));
  const auto it = counts->find(domain.id);
  return ListOf(app, q, it == counts->end() ? 0 : it->second.mailboxes);
}

std::expected<MailboxList, Failure> SearchMailboxes(App& app, const Actor& actor,
                                                    const MailboxSearch& search,
                                                    const Paging& paging) {
  store::Query q = MailboxQuery(app, search, paging);
  if (!actor.super()) q.of_account = actor.account.id;
  return ListOf(app, q, std::nullopt);
}

// An address that cannot be parsed, one that is not stored and one in another administrator's
// domain all give the same 404. UpdateMailbox and DeleteMailbox rely on this call for their access
// check.
std::expected<store::Mailbox, Failure> GetMailbox(App& app, const Actor& actor,
                                                  std::string_view address) {
  const auto stored = StoredAddress(address);
  if (!stored) return std::unexpected(Failure::NotFound());
  auto m = app.store->Mailbox.GetByUsername(*stored);
  if (!m) return std::unexpected(StoreFailure(m.error()));
  // A mailbox with domain_id 0 is turned away before MayDomain is asked, so it is not found for a
  // super administrator either.
  if (!*m || (*m)->domain_id == 0 || !actor.MayDomain((*m)->domain_id)) {
    return std::unexpected(Failure::NotFound());
  }
  return std::move(**m);
}

std::expected<store::Mailbox, Failure> CreateMailbox(App& app, const Actor& actor,
                                                     const store::Domain& domain, const Input& in) {
  if (!actor.MayDomain(domain.id)) return std::unexpected(Failure::NotFound());
  auto f = ReadFields(in, true);
  if (!f) return std::unexpected(f.error());
  if (auto refused = DelimiterRefusal(app.settings.mail, *f->local_part))
    return std::unexpected(Failure::Invalid(*refused));
  const std::string address = *f->local_part + "@" + domain.domain;
  if (address.size() > 255)
    return std::unexpected(Failure::Invalid("the address is longer than 255 bytes"));
  // A domain administrator may send the defaults of a first mailbox of the address; whether the
  // maildir is this one's default the log tells, below.
  const std::string first_maildir = fmt::format("{}/{}/", domain.domain, *f->local_part);
  if (auto refused =
          PlacementRefused(actor, *f, first_maildir, std::nullopt, std::nullopt, std::nullopt)) {
    return std::unexpected(*refused);
  }
  // Past that, a null maildir or home is the default, as one not given.
  if (f->maildir && !*f->maildir) f->maildir.reset();
  if (f->homedir && !*f->homedir) f->homedir.reset();
  const MailSettings& mail = app.settings.mail;
  if (auto bad = CheckValues(*f, nullptr, mail)) return std::unexpected(*bad);
  const std::string prefix = RootPrefix(mail.root);
  // The directories of its places: the domain's under the root (where the defaults lie), and
  // those of a maildir and a home given.
  std::set<std::string> directories{prefix + domain.domain};
  if (f->maildir) directories.insert(LockDirectory(prefix, prefix + Trimmed(**f->maildir)));
  if (f->homedir) directories.insert(LockDirectory(prefix, Trimmed(**f->homedir)));
  // Hashing takes its time: done before the domain's row is locked.
  auto hash = app.hasher.Hash(*f->password);
  if (!hash) return std::unexpected(Failure{503, hash.error().message(), {}});
  const std::string stamp = Stamp();
  return Transaction<store::Mailbox>(
      app, [&](store::Tx& tx) -> std::expected<store::Mailbox, Failure> {
        if (auto locked = LockPlaces(tx, directories); !locked)
          return std::unexpected(locked.error());
        // Every create of a mailbox in the domain locks its row first, so the counts below hold
        // until this one commits, and so does the uniqueness of its address (which names the
        // domain).
        auto d = tx.Domain.Lock(domain.id);
        if (!d) return Fail(d.error());
        if (!*d) return std::unexpected(Failure::NotFound());
        if (auto busy = DomainTurnRefusal(tx, domain.id)) return std::unexpected(*busy);
        if ((*d)->quota > 0 && (*d)->max_quota == 0 && !f->quota)
          return std::unexpected(QuotaRequired(**d));
        const std::int64_t quota = f->quota.value_or((*d)->max_quota);
        auto counts = tx.Counts.Lock(domain.id);
        if (!counts) return Fail(counts.error());
        if (auto past = PastLimits(**d, UsageFrom(*counts), 1, quota, {quota}))
          return std::unexpected(*past);
        auto taken = tx.Mailbox.GetByUsername(address);
        if (!taken) return Fail(taken.error());
        if (*taken)
          return std::unexpected(
              Failure::Conflict(fmt::format("the mailbox {} exists already", quote(address))));
        if (auto refused = AliasRefusal(tx, domain.domain, {address}))
          return std::unexpected(*refused);
        Placement placement;
        if (!f->maildir || !f->homedir) {
          auto earlier = EarlierMailboxes(tx, domain, {address});
          if (!earlier) return std::unexpected(earlier.error());
          auto defaults =
              DefaultPlacement(prefix, domain.domain, *f->local_part, (*earlier)[address], stamp,
                               Given{f->maildir.has_value(), f->homedir.has_value()});
          if (!defaults) return std::unexpected(defaults.error());
          placement = std::move(*defaults);
        }
        // A domain administrator's maildir must be this mailbox's default (the placement is
        // made for it: it gives no home).
        if (!actor.super() && f->maildir && **f->maildir != placement.maildir) {
          return std::unexpected(*PlacementRefused(actor, *f, placement.maildir, std::nullopt,
                                                   std::nullopt, std::nullopt));
        }
        const std::string maildir = f->maildir ? **f->maildir : placement.maildir;
        // A home of its own goes with a maildir of its own; the address's first maildir, given
        // back, keeps the home that lies there.
        const std::optional<std::string> homedir =
            f->homedir ? *f->homedir
                       : (maildir == first_maildir ? std::nullopt : placement.homedir);
        store::MailboxPlaces places =
            PlacesOf(prefix, domain.domain, *f->local_part, maildir, homedir);
        std::vector<std::string> near{places.maildir};
        if (places.home != places.maildir) near.push_back(places.home);
        auto clashes = Clashes(tx, mail.root, {places}, near, actor.super(), 1);
        if (!clashes) return std::unexpected(clashes.error());
        if (!clashes->first.empty()) {
          const Clash& c = clashes->first.front();
          return std::unexpected(Failure::Conflict(
              ClashMessage(c, c.field == std::string_view("maildir") ? maildir : *homedir)));
        }
        store::MailboxInput input;
        input.active = f->active.value_or(true);
        input.domain_id = domain.id;
        input.username = address;
        input.password = store::Bytes(hash->begin(), hash->end());
        input.name = f->name.value_or(std::nullopt);
        input.quota = quota;
        input.local_part = *f->local_part;
        input.homedir = homedir;
        input.maildir = maildir;
        if (f->uid) input.uid = *f->uid;
        if (f->gid) input.gid = *f->gid;
        auto created = tx.Mailbox.Create(input);
        if (!created) return Fail(created.error());
        auto logged =
            Audit(tx, actor.account.id, "mailbox.create", MailboxJson(*created), domain.id);
        if (!logged) return Fail(logged.error());
        return *created;
      });
}

std::expected<store::Mailbox, Failure> UpdateMailbox(App& app, const Actor& actor,
                                                     std::string_view address, const Input& in) {
  auto current = GetMailbox(app, actor, address);
  if (!current) return std::unexpected(current.error());
  auto f = ReadFields(in, false);
  if (!f) return std::unexpected(f.error());
  const MailSettings& mail = app.settings.mail;
  const std::string prefix = RootPrefix(mail.root);
  const std::string domain_name = current->username.substr(current->username.rfind('@') + 1);
  // The directories of the places it is given (a null one is the default, in its domain's).
  std::set<std::string> directories;
  if (f->maildir) {
    directories.insert(*f->maildir ? LockDirectory(prefix, prefix + Trimmed(**f->maildir))
                                   : prefix + domain_name);
  }
  if (f->homedir) {
    directories.insert(*f->homedir ? LockDirectory(prefix, Trimmed(**f->homedir))
                                   : prefix + domain_name);
  }
  std::optional<std::string> hash;
  if (f->password) {
    auto h = app.hasher.Hash(*f->password);
    if (!h) return std::unexpected(Failure{503, h.error().message(), {}});
    hash = std::move(*h);
  }
  const std::int64_t id = current->id;
  const std::int64_t domain_id = current->domain_id;
  return Transaction<store::Mailbox>(
      app, [&](store::Tx& tx) -> std::expected<store::Mailbox, Failure> {
        if (auto locked = LockPlaces(tx, directories); !locked)
          return std::unexpected(locked.error());
        auto d = tx.Domain.Lock(domain_id);
        if (!d) return Fail(d.error());
        if (!*d) return std::unexpected(Failure::NotFound());
        if (auto busy = DomainTurnRefusal(tx, domain_id)) return std::unexpected(*busy);
        auto before = tx.Mailbox.Lock(id);
        if (!before) return Fail(before.error());
        if (!*before || (*before)->domain_id != domain_id)
          return std::unexpected(Failure::NotFound());
        const store::Mailbox& old = **before;
        if (auto refused = PlacementRefused(actor, *f, old.maildir, old.homedir, old.uid, old.gid))
          return std::unexpected(*refused);
        if (auto bad = CheckValues(*f, &old, mail)) return std::unexpected(*bad);
        if (f->quota && *f->quota != old.quota) {
          auto counts = tx.Counts.Lock(domain_id);
          if (!counts) return Fail(counts.error());
          store::Domain limits = **d;
          limits.backup_mx = false;  // an existing mailbox's quota may change whatever the flag
          if (auto past =
                  PastLimits(limits, UsageFrom(*counts), 0, *f->quota - old.quota, {*f->quota})) {
            return std::unexpected(*past);
          }
        }
        const std::optional<std::string> maildir = f->maildir ? *f->maildir : old.maildir;
        const std::optional<std::string> homedir = f->homedir ? *f->homedir : old.homedir;
        if (maildir != old.maildir || homedir != old.homedir) {
          store::MailboxPlaces places =
              PlacesOf(prefix, (*d)->domain, old.local_part, maildir, homedir);
          places.id = old.id;
          std::vector<std::string> near{places.maildir};
          if (places.home != places.maildir) near.push_back(places.home);
          auto clashes = Clashes(tx, mail.root, {places}, near, actor.super(), 1);
          if (!clashes) return std::unexpected(clashes.error());
          if (!clashes->first.empty()) {
            const Clash& c = clashes->first.front();
            const std::optional<std::string>& value =
                c.field == std::string_view("maildir") ? maildir : homedir;
            return std::unexpected(Failure::Conflict(ClashMessage(c, value.value_or("null"))));
          }
        }
        store::MailboxInput input;
        nlohmann::json changes = nlohmann::json::object();
        const auto json_of = [](const auto& v) {
          if constexpr (requires { v.has_value(); }) {
            return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
          } else {
            return nlohmann::json(v);
          }
        };
        const auto change = [&](const char* field, auto& slot, const auto& was, const auto& now) {
          if (json_of(now) != json_of(was)) {
            slot = now;
            changes[field] = {{"old", json_of(was)}, {"new", json_of(now)}};
          }
        };
        if (hash) {
          input.password = store::Bytes(hash->begin(), hash->end());
          changes["password"] = {{"changed", true}};
        }
        if (f->name) change("name", input.name, old.name, *f->name);
        if (f->quota) change("quota", input.quota, old.quota, *f->quota);
        if (f->maildir) change("maildir", input.maildir, old.maildir, *f->maildir);
        if (f->homedir) change("homedir", input.homedir, old.homedir, *f->homedir);
        if (f->uid) change("uid", input.uid, old.uid, *f->uid);
        if (f->gid) change("gid", input.gid, old.gid, *f->gid);
        if (f->active) change("active", input.active, old.active, *f->active);
        if (changes.empty()) return old;
        auto updated = tx.Mailbox.Update(id, input);
        if (!updated) return Fail(updated.error());
        if (!*updated) return std::unexpected(Failure::NotFound());
        auto logged = Audit(tx, actor.account.id, "mailbox.update",
                            {{"username", old.username}, {"changes", changes}}, domain_id);
        if (!logged) return Fail(logged.error());
        return **updated;
      });
}

std::expected<void, Failure> DeleteMailbox(App& app, const Actor& actor, std::string_view address) {
  auto current = GetMailbox(app, actor, address);
  if (!current) return std::unexpected(current.error());
  auto done = Transaction<bool>(app, [&](store::Tx& tx) -> std::expected<bool, Failure> {
    // The domain's row first, as every create in the domain locks it: a create of an alias
    // that reads whether this mailbox is there (its forwarding) waits for this delete.
    auto d = tx.Domain.Lock(current->domain_id);
    if (!d) return Fail(d.error());
    if (auto busy = DomainTurnRefusal(tx, current->domain_id)) return std::unexpected(*busy);
    auto before = tx.Mailbox.Lock(current->id);
    if (!before) return Fail(before.error());
    if (!*before) return std::unexpected(Failure::NotFound());
    // Its forwarding goes with it: left behind, it would become an alias of its own. It goes
    // first, while the mailbox is there: the kept counts tell forwarding from an alias by it.
    auto forwarding = tx.Aliases.DeleteAddress((*before)->username);
    if (!forwarding) return Fail(forwarding.error());
    auto deleted = tx.Mailbox.Delete(current->id);
    if (!deleted) return Fail(deleted.error());
    if (!*deleted) return std::unexpected(Failure::NotFound());
    const auto text = [](const std::optional<std::string>& v) {
      return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    // Its places stay taken by its mail on disk: the row tells later mailboxes of the address.
    nlohmann::json data = {{"username", (*before)->username},
                           {"maildir", text((*before)->maildir)},
                           {"homedir", text((*before)->homedir)}};
    if (*forwarding) data["forwarding_deleted"] = true;
    auto logged = Audit(tx, actor.account.id, "mailbox.delete", data, current->domain_id);
    if (!logged) return Fail(logged.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<ImportHeader, Failure> ReadImportHeader(
    const std::vector<std::string>& header, std::initializer_list<std::string_view> known,
    std::initializer_list<std::string_view> passed_over) {
  ImportHeader out;
  out.fields = header.size();
  const auto in = [](std::initializer_list<std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string& name = header[i];
    const bool passed = in(passed_over, name);
    if (!passed && !in(known, name)) {
      return std::unexpected(
          Failure::Invalid(fmt::format("unknown column {} in the header line", quote(name))));
    }
    if (!out.column.emplace(name, i).second) {
      return std::unexpected(
          Failure::Invalid(fmt::format("the column {} is named twice", quote(name))));
    }
    if (passed) out.ignored.push_back(name);
  }
  return out;
}

bool ImportRows::Next() {
  for (;;) {
    ++line_;
    auto more = reader_.Next(cells_);
    if (!more || !*more) return false;  // its quoting was checked before any row is read
    if (cells_.size() == 1 && cells_[0].empty()) continue;  // an empty line
    if (cells_.size() != header_.fields) {
      Problem(
          fmt::format("has {} fields where the header names {}", cells_.size(), header_.fields));
      continue;
    }
    return true;
  }
}

std::optional<std::string_view> ImportRows::Cell(std::string_view name) const {
  const auto it = header_.column.find(std::string(name));
  if (it == header_.column.end()) return std::nullopt;
  return UnguardedCell(cells_[it->second]);
}

void ImportRows::Problem(std::string why) {
  ++bad_;
  if (problems_.size() < kMaxRowProblems) problems_.push_back({line_, std::move(why)});
}

std::optional<Failure> CheckImportSize(std::string_view csv) {
  std::vector<std::string> cells;
  CsvReader counter(csv);
  bool header = true;
  std::size_t rows = 0;
  while (true) {
    auto more = counter.Next(cells);
    if (!more) return Failure::Invalid(more.error().message());
    if (!*more) break;
    if (header) {
      header = false;
    } else if (!(cells.size() == 1 && cells[0].empty()) && ++rows > kMaxImportRows) {
      return Failure{413,
                     fmt::format("the CSV has more than {} rows, the most an import takes; "
                                 "nothing was stored",
                                 kMaxImportRows),
                     {}};
    }
  }
  if (header) return Failure::Invalid("the CSV has no header line");
  return std::nullopt;
}

std::expected<Imported, ImportFailure> ImportMailboxes(App& app, const Actor& actor,
                                                       const store::Domain& domain,
                                                       std::string_view csv) {
  const auto fail = [](Failure f, std::vector<RowProblem> rows = {}, std::size_t bad = 0) {
    return std::unexpected(ImportFailure{std::move(f), std::move(rows), bad});
  };
  if (!actor.MayDomain(domain.id)) return fail(Failure::NotFound());
  // The rows are counted, and the quoting checked, before any is read as a mailbox: a file of
  // more rows than an import takes costs no more than that.
  if (auto refused = CheckImportSize(csv)) return fail(*refused);
  std::vector<std::string> cells;
  CsvReader reader(csv);
  (void)reader.Next(cells);  // the header, read above
  // An export's columns that an import does not set: every mailbox gets its defaults.
  auto head =
      ReadImportHeader(cells, {"local_part", "username", "password", "name", "quota", "active"},
                       {"maildir", "homedir", "uid", "gid", "created", "modified"});
  if (!head) return fail(head.error());
  const std::map<std::string, std::size_t>& column = head->column;
  const std::vector<std::string>& ignored = head->ignored;
  if (!column.contains("password") ||
      (!column.contains("local_part") && !column.contains("username"))) {
    return fail(Failure::Invalid("the header line must name password, and local_part or username"));
  }
  struct Row {
    std::size_t line = 0;  // of the CSV, counted from 1 after the header
    std::string local_part, password, address;
    std::optional<std::string> name;
    std::optional<std::int64_t> quota;
    bool active = true;
  };
  std::vector<Row> rows;
  std::set<std::string> seen;
  ImportRows in(reader, *head);
  while (in.Next()) {
    const std::size_t r = in.line();
    const auto problem = [&](std::string why) { in.Problem(std::move(why)); };
    const auto cell = [&](std::string_view name) { return in.Cell(name); };
    Row row;
    row.line = r;
    if (const auto l = cell("local_part")) {
      auto local = NormalizeLocalPart(*l);
      if (!local) {
        problem("local_part: " + local.error().message());
        continue;
      }
      row.local_part = std::move(*local);
    }
    if (const auto u = cell("username")) {
      const auto stored = StoredAddress(*u);
      const auto at = stored ? stored->rfind('@') : std::string::npos;
      if (!stored || stored->substr(at + 1) != domain.domain) {
        problem(fmt::format("username: is not an address of {}", domain.domain));
        continue;
      }
      if (cell("local_part") && stored->substr(0, at) != row.local_part) {
        problem("username: does not agree with local_part");
        continue;
      }
      row.local_part = stored->substr(0, at);
    }
    if (auto refused = DelimiterRefusal(app.settings.mail, row.local_part)) {
      problem(*refused);
      continue;
    }
    row.address = row.local_part + "@" + domain.domain;
    if (row.address.size() > 255) {
      problem("the address is longer than 255 bytes");
      continue;
    }
    if (row.address.size() + 1 > 255) {
      problem(std::string(kLongDefaultMaildir));
      continue;
    }
    row.password = std::string(*cell("password"));
    if (auth::NamesStoredScheme(row.password)) {
      // Taken as a password, a hash cut short on its way would become a password nobody knows;
      // a costly one would make every sign-in against it costly, here and in Dovecot.
      if (auto ok = auth::CheckStoredHash(row.password); !ok) {
        problem("password: starts like a stored hash, but " + ok.error().message());
        continue;
      }
    }
    if (!auth::IsStoredHash(row.password)) {
      if (auto ok = CheckPassword("password", row.password); !ok) {
        problem(ok.error().message());
        continue;
      }
    }
    if (const auto n = cell("name"); n && !n->empty()) {
      if (auto ok = CheckText("name", *n); !ok) {
        problem(ok.error().message());
        continue;
      }
      row.name = std::string(*n);
    }
    if (const auto q = cell("quota"); q && !q->empty()) {
      std::int64_t v = 0;
      const auto res = std::from_chars(q->data(), q->data() + q->size(), v);
      if (res.ec != std::errc() || res.ptr != q->data() + q->size() || v < 0) {
        problem("quota: must be a whole number of bytes, 0 or more");
        continue;
      }
      row.quota = v;
    }
    if (domain.quota > 0 && row.quota == 0) {
      problem(QuotaAboveZero(domain).message);
      continue;
    }
    if (domain.quota > 0 && !row.quota && domain.max_quota == 0) {
      problem(QuotaRequired(domain).message);
      continue;
    }
    if (const auto a = cell("active"); a && !a->empty()) {
      if (*a == "1" || *a == "true") {
        row.active = true;
      } else if (*a == "0" || *a == "false") {
        row.active = false;
      } else {
        problem("active: must be 1 or 0 (or true or false)");
        continue;
      }
    }
    if (!seen.insert(row.address).second) {
      problem(fmt::format("the address {} comes twice", quote(row.address)));
      continue;
    }
    rows.push_back(std::move(row));
  }
  seen.clear();
  if (in.bad() > 0) {
    return fail(Failure::Invalid("some rows are wrong; nothing was stored"),
                std::move(in.problems()), in.bad());
  }
  if (rows.empty()) return fail(Failure::Invalid("the CSV has no rows"));

  // Passwords become hashes before any lock is taken, a few at a time (as many as the hasher
  // gives bulk work, so that sign-ins keep slots of their own); hashes made elsewhere are kept
  // as they are.
  std::vector<std::string> hashes(rows.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> busy{false};
  const auto work = [&] {
    for (std::size_t i = next++; i < rows.size() && !busy; i = next++) {
      if (auth::IsStoredHash(rows[i].password)) {
        hashes[i] = rows[i].password;
        continue;
      }
      auto h = app.hasher.Hash(rows[i].password, auth::Limiter::Work::kBulk);
      if (!h) {
        busy = true;
        return;
      }
      hashes[i] = std::move(*h);
    }
  };
  {
    std::vector<std::future<void>> workers;
    for (std::size_t w = 0; w < app.hasher.limiter().bulk_slots(); ++w)
      workers.push_back(std::async(std::launch::async, work));
  }
  if (busy) return fail(Failure{503, "the server is busy hashing passwords; try again", {}});

  std::vector<std::string> addresses;
  for (const Row& row : rows) addresses.push_back(row.address);
  const MailSettings& mail = app.settings.mail;
  const std::string prefix = RootPrefix(mail.root);
  const std::string stamp = Stamp();
  // Filled by the transaction (and emptied again should it run once more).
  std::vector<RowProblem> conflicts;
  std::size_t conflicting = 0;
  const auto conflict = [&](std::size_t line, std::string why) {
    ++conflicting;
    if (conflicts.size() < kMaxRowProblems) conflicts.push_back({line, std::move(why)});
  };
  auto done = BulkTransaction<std::int64_t>(
      app, domain.id, [&](store::Tx& tx) -> std::expected<std::int64_t, Failure> {
        conflicts.clear();
        conflicting = 0;
        // Every mailbox it makes lies in the domain's directory under the root (their defaults).
        if (auto locked = LockPlaces(tx, {prefix + domain.domain}); !locked)
          return std::unexpected(locked.error());
        auto d = tx.Domain.Lock(domain.id);
        if (!d) return Fail(d.error());
        if (!*d) return std::unexpected(Failure::NotFound());
        auto taken = tx.Mailbox.TakenUsernames(addresses);
        if (!taken) return Fail(taken.error());
        if (!taken->empty()) {
          const std::set<std::string> exists(taken->begin(), taken->end());
          for (std::size_t i = 0; i < rows.size(); ++i) {
            if (exists.contains(rows[i].address)) {
              conflict(rows[i].line,
                       fmt::format("the mailbox {} exists already", quote(rows[i].address)));
            }
          }
          return std::unexpected(
              Failure::Conflict("some mailboxes exist already; nothing was stored"));
        }
        if (auto refused = AliasRefusal(tx, domain.domain, addresses))
          return std::unexpected(*refused);
        std::vector<std::int64_t> quotas;
        std::int64_t total = 0;
        for (const Row& row : rows) {
          if (!row.quota && (*d)->quota > 0 && (*d)->max_quota == 0)
            return std::unexpected(QuotaRequired(**d));
          quotas.push_back(row.quota.value_or((*d)->max_quota));
          total = quotas.back() > kMaxQuota - total ? kMaxQuota : total + quotas.back();
        }
        auto counts = tx.Counts.Lock(domain.id);
        if (!counts) return Fail(counts.error());
        if (auto past = PastLimits(**d, UsageFrom(*counts), static_cast<std::int64_t>(rows.size()),
                                   total, quotas)) {
          return std::unexpected(*past);
        }
        // Each gets the default of its address: the first one's, or one of its own after an
        // earlier mailbox of the address.
        auto earlier =
            EarlierMailboxes(tx, domain, std::set<std::string>(addresses.begin(), addresses.end()));
        if (!earlier) return std::unexpected(earlier.error());
        std::vector<Placement> placements;
        std::vector<store::MailboxPlaces> wanted;
        placements.reserve(rows.size());
        wanted.reserve(rows.size());
        const Earlier none;
        for (const Row& row : rows) {
          const auto e = earlier->find(row.address);
          auto p = DefaultPlacement(prefix, domain.domain, row.local_part,
                                    e == earlier->end() ? none : e->second, stamp);
          if (!p) {
            conflict(row.line, p.error().message);
            continue;
          }
          wanted.push_back(PlacesOf(prefix, domain.domain, row.local_part, p->maildir, p->homedir));
          placements.push_back(std::move(*p));
        }
        if (conflicting > 0)
          return std::unexpected(Failure::Invalid("some rows are wrong; nothing was stored"));
        auto clashes = Clashes(tx, mail.root, wanted, {prefix + domain.domain}, actor.super(),
                               kMaxRowProblems);
        if (!clashes) return std::unexpected(clashes.error());
        if (clashes->count > 0) {
          for (const Clash& c : clashes->first) {
            const Placement& p = placements[c.wanted];
            conflict(rows[c.wanted].line, ClashMessage(c, c.field == std::string_view("maildir")
                                                              ? p.maildir
                                                              : p.homedir.value_or("")));
          }
          conflicting = clashes->count;
          return std::unexpected(Failure::Conflict(
              "some rows' default places belong to other mailboxes; nothing was stored"));
        }
        wanted.clear();
        for (std::size_t i = 0; i < rows.size(); ++i) {
          store::MailboxInput input;
          input.active = rows[i].active;
          input.domain_id = domain.id;
          input.username = rows[i].address;
          input.password = store::Bytes(hashes[i].begin(), hashes[i].end());
          input.name = rows[i].name;
          input.quota = quotas[i];
          input.local_part = rows[i].local_part;
          input.maildir = placements[i].maildir;
          input.homedir = placements[i].homedir;
          auto created = tx.Mailbox.Create(input);
          if (!created) return Fail(created.error());
        }
        // The addresses, and the maildir and home of each in their order, written as text: as
        // a JSON value first, the row of a large import would take several times its size.
        std::string data = "{\"domain\":";
        store::AppendJsonString(data, domain.domain);
        const auto list = [&](std::string_view name, const auto& text_of) {
          data += ",\"";
          data += name;
          data += "\":[";
          for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i > 0) data += ',';
            const std::optional<std::string_view> text = text_of(i);
            if (text) {
              store::AppendJsonString(data, *text);
            } else {
              data += "null";
            }
          }
          data += ']';
        };
        list("homedirs", [&](std::size_t i) -> std::optional<std::string_view> {
          return placements[i].homedir;
        });
        list("mailboxes",
             [&](std::size_t i) -> std::optional<std::string_view> { return rows[i].address; });
        list("maildirs", [&](std::size_t i) -> std::optional<std::string_view> {
          return placements[i].maildir;
        });
        data += '}';
        auto logged = AuditText(tx, actor.account.id, "mailbox.import", std::move(data), domain.id);
        if (!logged) return Fail(logged.error());
        return static_cast<std::int64_t>(rows.size());
      });
  if (!done) return fail(done.error(), std::move(conflicts), conflicting);
  return Imported{*done, std::move(ignored)};
}

// No actor comes in, so access to the domain must be settled before the call. The producer keeps a
// reference to `app`, which has to outlive it, but copies the domain's id and does not need
// `domain` afterwards.
http::BodyProducer ExportMailboxes(App& app, const store::Domain& domain) {
  struct State {
    std::string after;
    bool header = true;
  };
  // Shared and not captured by value, so that copies of the producer go on from the same place and
  // do not write the header again.
  auto state = std::make_shared<State>();
  return [&app, id = domain.id, state](std::string& out) -> bool {
    // Written on the first call whatever the query finds, so a domain without mailboxes still
    // gives a header line.
    if (state->header) {
      out.append(kCsvColumns).append("\r\n");
      state->header = false;
    }
    store::Query q;
    q.where = {{"domain_id", id}};
    // In the order they were made: the domain's index holds its mailboxes by id, so each page is
    // read from where the last ended. By address, every page would sort the domain's mailboxes
    // again (the schema has no index on the address), and a large domain's export would take
    // time growing with the square of its size.
    q.limit = 1000;
    q.after = state->after;
    auto page = app.store->Mailbox.List(q);
    // The bool can only say whether more follows, and false would make a cut-off export look
    // complete; an exception is the one way left to report the failure.
    if (!page) throw std::runtime_error(page.error().message());
    for (const store::Mailbox& m : page->records) {
      // Turns an empty optional into an empty cell. Strings are returned as they are because
      // std::to_string takes numbers only.
      const auto opt = [](const auto& v) {
        if constexpr (requires { v.has_value(); }) {
          if (!v) return std::string();
          if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
            return *v;
          } else {
            return std::to_string(*v);
          }
        } else {
          return std::to_string(v);
        }
      };
      // The order of the cells must match kCsvColumns in the header file; nothing checks this, so
      // a new column has to be added in both places.
      AppendCsvRow(out, {m.username, m.local_part, opt(m.name), std::to_string(m.quota),
                         opt(m.maildir), opt(m.homedir), opt(m.uid), opt(m.gid),
                         m.active ? "1" : "0", store::Rfc3339(m.created),
                         m.modified ? store::Rfc3339(*m.modified) : std::string()});
    }
    state->after = page->next;
    // An empty `next` marks the last page and ends the export. Each call runs its own query, so
    // the file is not a snapshot of one moment.
    return !page->next.empty();
  };
}

}  // namespace corvale::ui::manage
