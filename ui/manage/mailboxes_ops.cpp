#include "ui/manage/mailboxes_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <future>
#include <limits>
#include <map>
#include <set>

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

constexpr std::int64_t kMaxQuota = std::numeric_limits<std::int64_t>::max();

using base::Error;
using base::quote;

constexpr std::int64_t kMaxId = 2147483647;  // uid and gid are 32-bit columns

bool PrintablePath(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f && c != '\\';
  });
}

bool HasDotDot(std::string_view v) {
  std::size_t start = 0;
  while (start <= v.size()) {
    const auto slash = v.find('/', start);
    const std::string_view part =
        v.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// The address of a mailbox as it comes in, in its stored form: "Local@Bücher.example" gives
// "local@xn--bcher-kva.example"; nullopt for anything that is not an address.
std::optional<std::string> StoredAddress(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto local = NormalizeLocalPart(address.substr(0, at));
  auto domain = NormalizeDomain(address.substr(at + 1));
  if (!local || !domain) return std::nullopt;
  return *local + "@" + *domain;
}

// The maildir a new mailbox gets when none is given, "DOMAIN/LOCALPART/": one byte longer than
// the address, so an address of 255 bytes (which the column takes) makes one too long for its
// column (which would refuse it, or on a lax server cut it short).
std::expected<std::string, Error> DefaultMaildir(std::string_view domain,
                                                 std::string_view local_part) {
  std::string dir = fmt::format("{}/{}/", domain, local_part);
  if (dir.size() > 255) {
    return std::unexpected(Error(
        "the default maildir (DOMAIN/LOCALPART/) would be longer than 255 bytes; give a maildir"));
  }
  return dir;
}

// The fields of a create or an update, read and checked.
struct MailboxFields {
  std::optional<std::string> local_part;
  std::optional<std::string> password;
  std::optional<std::optional<std::string>> name, maildir, homedir;
  std::optional<std::int64_t> quota;
  std::optional<std::optional<std::int32_t>> uid, gid;  // in range of their columns
  std::optional<bool> active;
};

std::expected<MailboxFields, Failure> ReadFields(const Input& in, bool creating) {
  if (auto ok = in.OnlyKnown({"local_part", "password", "name", "quota", "maildir", "homedir",
                              "uid", "gid", "active"});
      !ok) {
    return std::unexpected(Failure::Invalid(ok.error().message()));
  }
  auto local_part = in.Text("local_part");
  auto password = in.Text("password");
  auto name = in.NullableText("name");
  auto quota = in.Number("quota", 0, INT64_MAX);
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
  if (*name && **name) {
    if ((***name).size() > 255 || !ValidUtf8(***name)) {
      return std::unexpected(
          Failure::Invalid("field \"name\" must be UTF-8 text of at most 255 bytes"));
    }
  }
  if (*maildir && **maildir) {
    auto checked = CheckMaildir(***maildir);
    if (!checked)
      return std::unexpected(
          Failure::Invalid(FieldError("maildir", checked.error().message()).message()));
  }
  if (*homedir && **homedir) {
    auto checked = CheckHomedir(***homedir);
    if (!checked)
      return std::unexpected(
          Failure::Invalid(FieldError("homedir", checked.error().message()).message()));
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

// The domain's limits for `added` more mailboxes whose quotas add `quota_delta` to what its
// mailboxes take: nothing when they hold, else the 409 that names the limit passed.
std::optional<Failure> PastLimits(const store::Domain& d, const store::DomainUsage& used,
                                  std::int64_t added, std::int64_t quota_delta,
                                  const std::vector<std::int64_t>& quotas) {
  if (d.backup_mx) return Failure::Conflict("a backup MX domain holds no mailboxes");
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
  return std::string(v);
}

std::expected<std::string, Error> CheckHomedir(std::string_view v) {
  if (v.empty() || v.size() > 255 || !PrintablePath(v) || !ValidUtf8(v)) {
    return std::unexpected(Error("must be a path of 1 to 255 printable bytes"));
  }
  if (v.front() != '/' || HasDotDot(v))
    return std::unexpected(Error("must be an absolute path without \"..\""));
  return std::string(v);
}

nlohmann::json MailboxJson(const store::Mailbox& m) {
  nlohmann::json j = m;
  const auto at = m.username.rfind('@');
  j["domain"] =
      at == std::string::npos ? nlohmann::json(nullptr) : nlohmann::json(m.username.substr(at + 1));
  return j;
}

std::expected<store::Page<store::Mailbox>, Failure> ListMailboxes(App& app, const Actor& actor,
                                                                  const store::Domain& domain,
                                                                  std::string_view search,
                                                                  std::string_view after,
                                                                  std::size_t limit) {
  if (!actor.MayDomain(domain.id)) return std::unexpected(Failure::NotFound());
  store::Query q;
  q.where = {{"domain_id", domain.id}};
  std::string prefix;
  for (const char c : search) prefix += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  q.search = prefix;
  q.order.field = "username";
  q.limit = limit;
  q.after = std::string(after);
  auto page = app.store->Mailbox.List(q);
  if (!page) return std::unexpected(ListFailure(page.error()));
  return std::move(*page);
}

std::expected<store::Mailbox, Failure> GetMailbox(App& app, const Actor& actor,
                                                  std::string_view address) {
  const auto stored = StoredAddress(address);
  if (!stored) return std::unexpected(Failure::NotFound());
  auto m = app.store->Mailbox.GetByUsername(*stored);
  if (!m) return std::unexpected(StoreFailure(m.error()));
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
  auto default_maildir = DefaultMaildir(domain.domain, *f->local_part);
  if (auto refused = PlacementRefused(
          actor, *f, default_maildir ? std::optional<std::string>(*default_maildir) : std::nullopt,
          std::nullopt, std::nullopt, std::nullopt)) {
    return std::unexpected(*refused);
  }
  std::optional<std::string> maildir;
  if (f->maildir) {
    maildir = *f->maildir;
  } else if (default_maildir) {
    maildir = std::move(*default_maildir);
  } else {
    return std::unexpected(Failure::Invalid(default_maildir.error().message()));
  }
  // Hashing takes its time: done before the domain's row is locked.
  auto hash = app.hasher.Hash(*f->password);
  if (!hash) return std::unexpected(Failure{503, hash.error().message(), {}});
  return Transaction<store::Mailbox>(
      app, [&](store::Tx& tx) -> std::expected<store::Mailbox, Failure> {
        // Every create of a mailbox in the domain locks its row first, so the counts below hold
        // until this one commits, and so does the uniqueness of its address (which names the
        // domain).
        auto d = tx.Domain.Lock(domain.id);
        if (!d) return Fail(d.error());
        if (!*d) return std::unexpected(Failure::NotFound());
        const std::int64_t quota = f->quota.value_or((*d)->max_quota);
        auto usage = tx.Mailbox.Usage({domain.id});
        if (!usage) return Fail(usage.error());
        if (auto past = PastLimits(**d, UsageOf(*usage, domain.id), 1, quota, {quota}))
          return std::unexpected(*past);
        auto taken = tx.Mailbox.GetByUsername(address);
        if (!taken) return Fail(taken.error());
        if (*taken)
          return std::unexpected(
              Failure::Conflict(fmt::format("the mailbox {} exists already", quote(address))));
        store::MailboxInput input;
        input.active = f->active.value_or(true);
        input.domain_id = domain.id;
        input.username = address;
        input.password = store::Bytes(hash->begin(), hash->end());
        input.name = f->name.value_or(std::nullopt);
        input.quota = quota;
        input.local_part = *f->local_part;
        input.homedir = f->homedir.value_or(std::nullopt);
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
        auto d = tx.Domain.Lock(domain_id);
        if (!d) return Fail(d.error());
        if (!*d) return std::unexpected(Failure::NotFound());
        auto before = tx.Mailbox.Lock(id);
        if (!before) return Fail(before.error());
        if (!*before || (*before)->domain_id != domain_id)
          return std::unexpected(Failure::NotFound());
        const store::Mailbox& old = **before;
        if (auto refused = PlacementRefused(actor, *f, old.maildir, old.homedir, old.uid, old.gid))
          return std::unexpected(*refused);
        if (f->quota && *f->quota != old.quota) {
          auto usage = tx.Mailbox.Usage({domain_id});
          if (!usage) return Fail(usage.error());
          store::Domain limits = **d;
          limits.backup_mx = false;  // an existing mailbox's quota may change whatever the flag
          if (auto past = PastLimits(limits, UsageOf(*usage, domain_id), 0, *f->quota - old.quota,
                                     {*f->quota})) {
            return std::unexpected(*past);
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
    auto deleted = tx.Mailbox.Delete(current->id);
    if (!deleted) return Fail(deleted.error());
    if (!*deleted) return std::unexpected(Failure::NotFound());
    auto logged = Audit(tx, actor.account.id, "mailbox.delete", {{"username", current->username}},
                        current->domain_id);
    if (!logged) return Fail(logged.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<std::int64_t, ImportFailure> ImportMailboxes(App& app, const Actor& actor,
                                                           const store::Domain& domain,
                                                           std::string_view csv) {
  const auto fail = [](Failure f, std::vector<RowProblem> rows = {}) {
    return std::unexpected(ImportFailure{std::move(f), std::move(rows)});
  };
  if (!actor.MayDomain(domain.id)) return fail(Failure::NotFound());
  auto table = ParseCsv(csv);
  if (!table) return fail(Failure::Invalid(table.error().message()));
  if (table->empty()) return fail(Failure::Invalid("the CSV has no header line"));
  const std::vector<std::string>& header = table->front();
  std::map<std::string, std::size_t> column;
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string& name = header[i];
    if (name != "local_part" && name != "password" && name != "name" && name != "quota") {
      return fail(
          Failure::Invalid(fmt::format("unknown column {} in the header line", quote(name))));
    }
    if (!column.emplace(name, i).second) {
      return fail(Failure::Invalid(fmt::format("the column {} is named twice", quote(name))));
    }
  }
  if (!column.contains("local_part") || !column.contains("password")) {
    return fail(Failure::Invalid("the header line must name local_part and password"));
  }
  struct Row {
    std::size_t line = 0;  // of the CSV, counted from 1 after the header
    std::string local_part, password, address, maildir;
    std::optional<std::string> name;
    std::optional<std::int64_t> quota;
  };
  std::vector<Row> rows;
  std::vector<RowProblem> problems;
  std::set<std::string> seen;
  for (std::size_t r = 1; r < table->size(); ++r) {
    const std::vector<std::string>& cells = (*table)[r];
    if (cells.size() == 1 && cells[0].empty()) continue;  // an empty line
    if (cells.size() != header.size()) {
      problems.push_back(
          {r, fmt::format("has {} fields where the header names {}", cells.size(), header.size())});
      continue;
    }
    Row row;
    row.line = r;
    auto local = NormalizeLocalPart(cells[column["local_part"]]);
    if (!local) {
      problems.push_back({r, "local_part: " + local.error().message()});
      continue;
    }
    if (auto refused = DelimiterRefusal(app.settings.mail, *local)) {
      problems.push_back({r, *refused});
      continue;
    }
    row.local_part = *local;
    row.address = row.local_part + "@" + domain.domain;
    if (row.address.size() > 255) {
      problems.push_back({r, "the address is longer than 255 bytes"});
      continue;
    }
    auto maildir = DefaultMaildir(domain.domain, row.local_part);
    if (!maildir) {
      problems.push_back({r, maildir.error().message()});
      continue;
    }
    row.maildir = std::move(*maildir);
    row.password = cells[column["password"]];
    if (auth::NamesStoredScheme(row.password) && !auth::IsStoredHash(row.password)) {
      // Taken as a password, a hash cut short on its way would become a password nobody knows.
      problems.push_back({r,
                          "password: starts like a stored hash but is none that can be checked "
                          "(truncated, malformed, or too costly)"});
      continue;
    }
    if (!auth::IsStoredHash(row.password)) {
      if (auto ok = CheckPassword("password", row.password); !ok) {
        problems.push_back({r, ok.error().message()});
        continue;
      }
    }
    if (column.contains("name") && !cells[column["name"]].empty()) {
      const std::string& n = cells[column["name"]];
      if (n.size() > 255 || !ValidUtf8(n)) {
        problems.push_back({r, "name: must be UTF-8 text of at most 255 bytes"});
        continue;
      }
      row.name = n;
    }
    if (column.contains("quota") && !cells[column["quota"]].empty()) {
      const std::string& q = cells[column["quota"]];
      std::int64_t v = 0;
      const auto res = std::from_chars(q.data(), q.data() + q.size(), v);
      if (res.ec != std::errc() || res.ptr != q.data() + q.size() || v < 0) {
        problems.push_back({r, "quota: must be a whole number of bytes, 0 or more"});
        continue;
      }
      row.quota = v;
    }
    if (!seen.insert(row.address).second) {
      problems.push_back({r, fmt::format("the address {} comes twice", quote(row.address))});
      continue;
    }
    rows.push_back(std::move(row));
  }
  if (!problems.empty())
    return fail(Failure::Invalid("some rows are wrong; nothing was stored"), std::move(problems));
  if (rows.empty()) return fail(Failure::Invalid("the CSV has no rows"));

  // Passwords become hashes before any lock is taken, a few at a time (as many as the hasher
  // runs at once); hashes made elsewhere are kept as they are.
  std::vector<std::string> hashes(rows.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> busy{false};
  const auto work = [&] {
    for (std::size_t i = next++; i < rows.size() && !busy; i = next++) {
      if (auth::IsStoredHash(rows[i].password)) {
        hashes[i] = rows[i].password;
        continue;
      }
      auto h = app.hasher.Hash(rows[i].password);
      if (!h) {
        busy = true;
        return;
      }
      hashes[i] = std::move(*h);
    }
  };
  {
    std::vector<std::future<void>> workers;
    for (std::size_t w = 0; w < auth::kDefaultHashSlots; ++w)
      workers.push_back(std::async(std::launch::async, work));
  }
  if (busy) return fail(Failure{503, "the server is busy hashing passwords; try again", {}});

  std::vector<std::string> addresses;
  for (const Row& row : rows) addresses.push_back(row.address);
  auto done =
      Transaction<std::int64_t>(app, [&](store::Tx& tx) -> std::expected<std::int64_t, Failure> {
        auto d = tx.Domain.Lock(domain.id);
        if (!d) return Fail(d.error());
        if (!*d) return std::unexpected(Failure::NotFound());
        auto taken = tx.Mailbox.TakenUsernames(addresses);
        if (!taken) return Fail(taken.error());
        if (!taken->empty()) {
          const std::set<std::string> exists(taken->begin(), taken->end());
          for (std::size_t i = 0; i < rows.size(); ++i) {
            if (exists.contains(rows[i].address)) {
              problems.push_back({rows[i].line, fmt::format("the mailbox {} exists already",
                                                            quote(rows[i].address))});
            }
          }
          return std::unexpected(
              Failure::Conflict("some mailboxes exist already; nothing was stored"));
        }
        std::vector<std::int64_t> quotas;
        std::int64_t total = 0;
        for (const Row& row : rows) {
          quotas.push_back(row.quota.value_or((*d)->max_quota));
          total = quotas.back() > kMaxQuota - total ? kMaxQuota : total + quotas.back();
        }
        auto usage = tx.Mailbox.Usage({domain.id});
        if (!usage) return Fail(usage.error());
        if (auto past = PastLimits(**d, UsageOf(*usage, domain.id),
                                   static_cast<std::int64_t>(rows.size()), total, quotas)) {
          return std::unexpected(*past);
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
          store::MailboxInput input;
          input.active = true;
          input.domain_id = domain.id;
          input.username = rows[i].address;
          input.password = store::Bytes(hashes[i].begin(), hashes[i].end());
          input.name = rows[i].name;
          input.quota = quotas[i];
          input.local_part = rows[i].local_part;
          input.maildir = rows[i].maildir;
          auto created = tx.Mailbox.Create(input);
          if (!created) return Fail(created.error());
        }
        auto logged = Audit(tx, actor.account.id, "mailbox.import",
                            {{"domain", domain.domain}, {"mailboxes", addresses}}, domain.id);
        if (!logged) return Fail(logged.error());
        return static_cast<std::int64_t>(rows.size());
      });
  if (!done) return fail(done.error(), std::move(problems));
  return *done;
}

http::BodyProducer ExportMailboxes(App& app, const store::Domain& domain) {
  struct State {
    std::string after;
    bool header = true;
  };
  auto state = std::make_shared<State>();
  return [&app, id = domain.id, state](std::string& out) -> bool {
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
    if (!page) throw std::runtime_error(page.error().message());
    for (const store::Mailbox& m : page->records) {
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
      AppendCsvRow(out, {m.username, m.local_part, opt(m.name), std::to_string(m.quota),
                         opt(m.maildir), opt(m.homedir), opt(m.uid), opt(m.gid),
                         m.active ? "1" : "0", store::Rfc3339(m.created),
                         m.modified ? store::Rfc3339(*m.modified) : std::string()});
    }
    state->after = page->next;
    return !page->next.empty();
  };
}

}  // namespace corvale::ui::manage
