#include "store/entity_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/quote.hpp"
#include "store/cursor.hpp"
#include "store/entity.hpp"
#include "store/rows.hpp"
#include "store/statements.hpp"

namespace corvale::store {

using base::Error;
using detail::Entity;
using detail::Exec;
using detail::ReadInto;
using detail::Statements;

namespace detail {

Error NoDatabase() { return Error("the client has no database connection"); }
Error HookSkipped() { return Error("a hook returned without running the operation"); }

void BuildStatements() {
  (void)Statements<Account>::Get();
  (void)Statements<Alias>::Get();
  (void)Statements<Domain>::Get();
  (void)Statements<Logentry>::Get();
  (void)Statements<Mailbox>::Get();
}

}  // namespace detail

namespace {

template <typename R>
constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Entity<R>::kFields)>;

// Rounds down, also before 1970: half a second before the epoch becomes -1 second, where a plain
// cast would give 0.
Time Whole(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// A record member or input value as a parameter; it refers to the value's text.
mysql::Param ToParam(std::int64_t v) { return v; }
mysql::Param ToParam(std::int32_t v) { return v; }
mysql::Param ToParam(bool v) { return v; }
mysql::Param ToParam(const std::string& v) { return std::string_view(v); }
mysql::Param ToParam(const Bytes& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}
// Rounds down just as Whole does, so a record made by Create holds the same second that is sent to
// the database.
mysql::Param ToParam(Time t) { return mysql::Seconds(std::chrono::floor<std::chrono::seconds>(t)); }
template <typename T>
mysql::Param ToParam(const std::optional<T>& v) {
  return v ? ToParam(*v) : mysql::Param();
}

// What an input member says: not given, NULL, or the value.
template <typename V>
struct Given {
  bool given = false;
  bool null = false;
  const V* value = nullptr;
};
// A plain optional has no way to say NULL, so an empty one means that the field is not given.
template <typename V>
Given<V> Look(const std::optional<V>& o) {
  return {o.has_value(), false, o ? &*o : nullptr};
}
template <typename V>
Given<V> Look(const Nullable<V>& n) {
  return {n.given(), n.is_null(), n.value() ? &*n.value() : nullptr};
}

template <typename M, typename V>
void Assign(M& m, const V& v) {
  if constexpr (std::is_same_v<V, Time>) {
    m = Whole(v);
  } else {
    m = v;
  }
}

// The text of LIKE that matches exactly the values starting with `prefix`.
std::string PrefixPattern(std::string_view prefix) {
  // The three characters that LIKE treats specially get a backslash, and the closing % matches the
  // rest: 50%_a becomes 50\%\_a%. An unescaped _ would match any one character.
  std::string out;
  out.reserve(prefix.size() + 2);
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

const char* KindWord(schema::Kind k) {
  switch (k) {
    case schema::Kind::kInt64:
    case schema::Kind::kInt32:
      return "an integer";
    case schema::Kind::kBool:
      return "a boolean";
    case schema::Kind::kString:
      return "a text";
    case schema::Kind::kTime:
      return "a time";
    case schema::Kind::kBytes:
      break;
  }
  return "bytes";
}

// Appends the canonical form of `v` to `key`, so that two queries have the same key exactly when
// they have the same filters and order.
void AppendKey(std::string& key, const FieldValue& v) {
  // The index keeps types apart, so the integer 5 and the text "5" differ. The length before the
  // colon shows where the value ends, so a text such as "a|w1" (written 4:a|w1) cannot pass for a
  // further condition.
  key += static_cast<char>('0' + v.index());
  std::string text;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          text = x;
        } else if constexpr (std::is_same_v<T, Time>) {
          // Whole seconds, as in the parameter, so times that match the same rows give the same
          // key.
          text = fmt::format(
              "{}", std::chrono::floor<std::chrono::seconds>(x).time_since_epoch().count());
        } else if constexpr (!std::is_same_v<T, std::monostate>) {
          text = fmt::format("{}", x);
        }
      },
      v);
  key += fmt::format("{}:", text.size());
  key += text;
}

// The WHERE clause, its parameters and the cursor position of a query, checked against the
// entity's fields. The parameters refer to texts held here and in the query: neither may move
// while they are used.
template <typename R>
class Filter {
 public:
  Filter(const Statements<R>& s, const Query& q) : s_(s), q_(q) {}

  std::expected<void, Error> Build(const CursorKey* key, bool paged) {
    key_ = Entity<R>::kType;
    for (const auto& c : q_.where) {
      const std::size_t i = s_.index(c.field);
      if (i == Statements<R>::npos) {
        return std::unexpected(Error(fmt::format("unknown field {}", base::quote(c.field))));
      }
      const schema::Field& f = s_.fields[i];
      if (f.kind == schema::Kind::kBytes) {
        return std::unexpected(
            Error(fmt::format("field {} cannot be filtered", base::quote(f.name))));
      }
      key_ += fmt::format("|w{}", i);
      AppendKey(key_, c.value);
      if (std::holds_alternative<std::monostate>(c.value)) {
        Add(s_.columns[i] + " IS NULL");
        continue;
      }
      if (auto ok = CheckKind(f, c.value); !ok) return ok;
      if (const auto* text = std::get_if<std::string>(&c.value)) {
        Add(detail::Exact(s_.columns[i]));
        params_.push_back(std::string_view(*text));
        params_.push_back(static_cast<std::int64_t>(text->size()));
        continue;
      }
      Add(s_.columns[i] + " = ?");
      params_.push_back(ParamOf(c.value));
    }
    for (const auto& r : q_.ranges) {
      const std::size_t i = s_.index(r.field);
      if (i == Statements<R>::npos) {
        return std::unexpected(Error(fmt::format("unknown field {}", base::quote(r.field))));
      }
      const schema::Field& f = s_.fields[i];
      if (f.kind == schema::Kind::kBytes || f.kind == schema::Kind::kString) {
        return std::unexpected(
            Error(fmt::format("field {} cannot be filtered by a range", base::quote(f.name))));
      }
      key_ += fmt::format("|r{}", i);
      AppendKey(key_, r.low);
      AppendKey(key_, r.high);
      for (const auto& [bound, op] : {std::pair{&r.low, " >= ?"}, std::pair{&r.high, " < ?"}}) {
        if (std::holds_alternative<std::monostate>(*bound)) continue;
        if (auto ok = CheckKind(f, *bound); !ok) return ok;
        Add(s_.columns[i] + op);
        params_.push_back(ParamOf(*bound));
      }
    }
    if (q_.of_account) {
      if constexpr (Entity<R>::kOfAccount == detail::OfAccount::kNone) {
        return std::unexpected(
            Error(fmt::format("{} cannot be filtered by account", Entity<R>::kMany)));
      } else {
        Add(s_.of_account);
        params_.push_back(*q_.of_account);
        key_ += fmt::format("|a{}", *q_.of_account);
      }
    }
    if (q_.of_domain) {
      if constexpr (!Entity<R>::kOfDomain) {
        return std::unexpected(
            Error(fmt::format("{} cannot be filtered by domain pairs", Entity<R>::kMany)));
      } else {
        Add(s_.of_domain);
        params_.push_back(*q_.of_domain);
        key_ += fmt::format("|d{}", *q_.of_domain);
      }
    }
    if (!q_.search.empty()) {
      pattern_ = PrefixPattern(q_.search);
      if (q_.search_field.empty()) {
        Add(s_.search);
        for (std::size_t n = 0; n < s_.name_fields.size(); ++n) params_.push_back(pattern_);
      } else {
        const std::size_t i = s_.index(q_.search_field);
        if (std::find(s_.name_fields.begin(), s_.name_fields.end(), i) == s_.name_fields.end()) {
          return std::unexpected(
              Error(fmt::format("field {} is not searched by name", base::quote(q_.search_field))));
        }
        Add(s_.columns[i] + " LIKE ? ESCAPE '\\\\'");
        params_.push_back(pattern_);
        key_ += fmt::format("|f{}", i);
      }
      key_ += fmt::format("|s{}:", q_.search.size());
      key_ += q_.search;
    }
    if (!paged) return {};

    order_ = s_.index(q_.order.field);
    if (order_ == Statements<R>::npos) {
      return std::unexpected(Error(fmt::format("unknown field {}", base::quote(q_.order.field))));
    }
    const schema::Field& of = s_.fields[order_];
    if (of.kind == schema::Kind::kBytes || of.size == schema::kLongText) {
      return std::unexpected(
          Error(fmt::format("field {} cannot order a list", base::quote(of.name))));
    }
    if (q_.limit < 1 || q_.limit > kMaxPageSize) {
      return std::unexpected(Error(fmt::format("the page size must be 1 to {}", kMaxPageSize)));
    }
    key_ += fmt::format("|o{}{}", order_, q_.order.descending ? '-' : '+');
    if (!q_.from.empty()) {
      if (of.kind != schema::Kind::kString) {
        return std::unexpected(Error(fmt::format(
            "a list ordered by field {} cannot start from a text", base::quote(of.name))));
      }
      // NULL comes first going up: a start from a text passes over it.
      Add(s_.columns[order_] + (q_.order.descending ? " <= ?" : " >= ?"));
      params_.push_back(std::string_view(q_.from));
    }
    if (!std::holds_alternative<std::monostate>(q_.from_value)) {
      if (!q_.from.empty()) return std::unexpected(Error("a page starts from a text or a value"));
      if (of.kind == schema::Kind::kString || of.kind == schema::Kind::kBool) {
        return std::unexpected(Error(fmt::format(
            "a list ordered by field {} cannot start from a value", base::quote(of.name))));
      }
      if (auto ok = CheckKind(of, q_.from_value); !ok) return ok;
      // NULL comes first going up: a start from a value passes over it.
      Add(s_.columns[order_] + (q_.order.descending ? " <= ?" : " >= ?"));
      params_.push_back(ParamOf(q_.from_value));
    }
    if (!q_.after.empty() && !q_.before.empty())
      return std::unexpected(Error("a page comes after a cursor or before one, not both"));
    reversed_ = !q_.before.empty();
    if (const std::string& cursor = reversed_ ? q_.before : q_.after; !cursor.empty()) {
      auto p = DecodeCursor(*key, key_, cursor);
      if (!p) return std::unexpected(p.error());
      if (p->field != order_ || p->descending != q_.order.descending) {
        return std::unexpected(Error("invalid cursor"));
      }
      if (!std::holds_alternative<std::monostate>(p->value) && !CheckKind(of, p->value)) {
        return std::unexpected(Error("invalid cursor"));
      }
      position_ = std::move(*p);
      AddAfter();
    }
    return {};
  }

  // "" or " WHERE ...".
  const std::string& Where() const { return where_; }
  std::vector<mysql::Param>& Params() { return params_; }
  const std::string& Key() const { return key_; }
  std::size_t OrderIndex() const { return order_; }
  // The page is read backwards from a `before` cursor.
  bool Reversed() const { return reversed_; }

 private:
  // Parts are joined with AND, so one that holds an OR must bring its own parentheses, as those in
  // AddAfter do.
  void Add(const std::string& part) {
    where_ += where_.empty() ? " WHERE " : " AND ";
    where_ += part;
  }

  static std::expected<void, Error> CheckKind(const schema::Field& f, const FieldValue& v) {
    bool ok = false;
    switch (f.kind) {
      case schema::Kind::kInt64:
        ok = std::holds_alternative<std::int64_t>(v);
        break;
      // An integer arrives as 64 bits, so a 32-bit column needs the range test: 2147483648 is
      // refused and 2147483647 passes.
      case schema::Kind::kInt32:
        ok = std::holds_alternative<std::int64_t>(v) &&
             std::get<std::int64_t>(v) >= std::numeric_limits<std::int32_t>::min() &&
             std::get<std::int64_t>(v) <= std::numeric_limits<std::int32_t>::max();
        break;
      case schema::Kind::kBool:
        ok = std::holds_alternative<bool>(v);
        break;
      case schema::Kind::kString:
        ok = std::holds_alternative<std::string>(v);
        break;
      case schema::Kind::kTime:
        ok = std::holds_alternative<Time>(v);
        break;
      case schema::Kind::kBytes:
        break;
    }
    if (ok) return {};
    return std::unexpected(
        Error(fmt::format("field {} takes {}", base::quote(f.name), KindWord(f.kind))));
  }

  static mysql::Param ParamOf(const FieldValue& v) {
    return std::visit(
        [](const auto& x) -> mysql::Param {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return {};
          } else if constexpr (std::is_same_v<T, std::string>) {
            // Refers to the text in v, so v must stay in place until the statement has run.
            return std::string_view(x);
          } else {
            return ToParam(x);
          }
        },
        v);
  }

  // The records after the cursor's position in the query's order. Going up, NULL comes first;
  // going down, last.
  void AddAfter() {
    const std::string& id = s_.columns[0];
    // Backwards from a cursor is forwards in the opposite order.
    const bool down = q_.order.descending != reversed_;
    const char* beyond = down ? " < ?" : " > ?";
    if (order_ == 0) {
      Add(id + beyond);
      params_.push_back(position_.id);
      return;
    }
    const std::string& o = s_.columns[order_];
    const bool null = std::holds_alternative<std::monostate>(position_.value);
    if (null && !down) {
      Add(fmt::format("(({} IS NULL AND {}{}) OR {} IS NOT NULL)", o, id, beyond, o));
      params_.push_back(position_.id);
    } else if (null) {
      Add(fmt::format("({} IS NULL AND {}{})", o, id, beyond));
      params_.push_back(position_.id);
    } else {
      Add(fmt::format("({}{} OR ({} = ? AND {}{}){})", o, beyond, o, id, beyond,
                      down ? fmt::format(" OR {} IS NULL", o) : ""));
      params_.push_back(ParamOf(position_.value));
      params_.push_back(ParamOf(position_.value));
      params_.push_back(position_.id);
    }
  }

  const Statements<R>& s_;
  const Query& q_;
  std::string where_;
  std::vector<mysql::Param> params_;
  std::string pattern_;
  std::string key_;
  std::size_t order_ = 0;
  bool reversed_ = false;
  Position position_;
};

// The order value of a row as the cursor keeps it.
FieldValue OrderValue(const mysql::RowView& row, std::size_t i, schema::Kind kind) {
  if (row.is_null(i)) return std::monostate{};
  switch (kind) {
    case schema::Kind::kInt64:
      return row.int64(i);
    case schema::Kind::kInt32:
      // Widened because CheckKind expects a 64-bit integer when the cursor comes back.
      return std::int64_t{row.int32(i)};
    case schema::Kind::kBool:
      return row.boolean(i);
    case schema::Kind::kTime:
      return Time(row.time(i));
    case schema::Kind::kString:
    case schema::Kind::kBytes:
      break;
  }
  return std::string(row.text(i));
}

}  // namespace

template <typename R>
EntityClient<R>::EntityClient(config c) : cfg(std::move(c)) {}

// The transaction is kept by pointer and not owned, so it must outlive the client. Operations
// reach it through tx_, and it takes the place of the pool.
template <typename R>
EntityClient<R>::EntityClient(config c, mysql::Tx& tx) : cfg(std::move(c)), tx_(&tx) {}

template <typename R>
std::expected<R, Error> EntityClient<R>::Create(const Input& input) const {
  const auto& s = Statements<R>::Get();
  // The id is not known yet, so hooks see 0 until the insert has run.
  Operation op{Entity<R>::kType, "Create", 0, tx_ != nullptr};
  return detail::Hooked(
      Entity<R>::Hooks(*cfg.hooks), op, [&](Operation& op) -> std::expected<R, Error> {
        const auto fail = [](const Error& e) {
          return std::unexpected(e.wrap(fmt::format("create {}", Entity<R>::kOne)));
        };
        R r;
        std::array<bool, kFieldCount<R>> null{};
        std::optional<Error> bad;
        detail::ForEachField<R>([&](std::size_t i, const auto& def) {
          if (bad) return;
          const auto in = Look(input.*(def.input));
          const schema::Field& f = s.fields[i];
          auto& member = r.*(def.record);
          if (i == 0) {
            if (in.given)
              bad = Error(fmt::format("field {} is assigned by the database", base::quote(f.name)));
            return;
          }
          if (in.given) {
            if (in.null) {
              null[i] = true;
            } else {
              Assign(member, *in.value);
            }
            return;
          }
          // A field that is not given takes its default first, then NULL if it is optional, and
          // otherwise is an error.
          if (f.default_fn != nullptr) {
            using M = std::remove_cvref_t<decltype(member)>;
            // Needed for compiling: the callback is built for each member type, and a time cannot
            // be assigned to a text or an integer.
            if constexpr (std::is_assignable_v<M&, Time>) {
              const schema::TimeFunc now = Entity<R>::Default(f.name);
              if (now == nullptr) {
                bad =
                    Error(fmt::format("no default is published for field {}", base::quote(f.name)));
                return;
              }
              Assign(member, now());
            }
            return;
          }
          if (f.optional) {
            null[i] = true;
            return;
          }
          bad = Error(fmt::format("field {} is required", base::quote(f.name)));
        });
        if (bad) return fail(*bad);

        // One fewer than the fields, because the database assigns the id: field 1 goes to
        // parameter 0. The parameters refer to the texts in r, which must not change until the
        // insert has run.
        std::array<mysql::Param, kFieldCount<R> - 1> params;
        detail::ForEachField<R>([&](std::size_t i, const auto& def) {
          if (i > 0) params[i - 1] = null[i] ? mysql::Param() : ToParam(r.*(def.record));
        });
        auto done =
            detail::WithExec(cfg, tx_, [&](const Exec& e) { return e.run(s.insert, params); });
        if (!done) return fail(done.error());
        // Set once the insert has succeeded; op.id gets it as well, so a hook can read it after
        // its next returns.
        r.id = static_cast<std::int64_t>(done->insert_id);
        op.id = r.id;
        return r;
      });
}

// The record that `statement` reads with `params`, or nullopt; a failure in `context`.
template <typename R>
std::expected<std::optional<R>, Error> ReadOne(const config& cfg, mysql::Tx* tx,
                                               const mysql::Statement& statement,
                                               std::span<const mysql::Param> params,
                                               const std::string& context) {
  std::optional<R> found;
  // No row leaves found empty, which is not an error. With more than one row the last would stand.
  auto read = [&](const mysql::RowView& row) { ReadInto(row, found.emplace()); };
  auto done =
      detail::WithExec(cfg, tx, [&](const Exec& e) { return e.run(statement, params, read); });
  if (!done) return std::unexpected(done.error().wrap(context));
  return found;
}

template <typename R>
std::expected<std::optional<R>, Error> EntityClient<R>::Get(std::int64_t id) const {
  Operation op{Entity<R>::kType, "Get", id, tx_ != nullptr};
  return detail::Hooked(Entity<R>::Hooks(*cfg.hooks), op, [&](Operation&) {
    const std::array<mysql::Param, 1> params{id};
    return ReadOne<R>(cfg, tx_, Statements<R>::Get().get, params,
                      fmt::format("get {} {}", Entity<R>::kOne, id));
  });
}

template <typename R>
std::expected<std::optional<R>, Error> EntityClient<R>::GetByText(std::string_view op_name,
                                                                  std::string_view field,
                                                                  std::string_view value) const {
  Operation op{Entity<R>::kType, op_name, 0, tx_ != nullptr};
  return detail::Hooked(Entity<R>::Hooks(*cfg.hooks), op, [&](Operation&) {
    const std::array<mysql::Param, 2> params{value, static_cast<std::int64_t>(value.size())};
    return ReadOne<R>(cfg, tx_, Statements<R>::Get().Lookup(field), params,
                      fmt::format("get {} {}", Entity<R>::kOne, base::quote(value)));
  });
}

template <typename R>
std::expected<Page<R>, Error> EntityClient<R>::List(const Query& query) const {
  const auto& s = Statements<R>::Get();
  Operation op{Entity<R>::kType, "List", 0, tx_ != nullptr};
  return detail::Hooked(
      Entity<R>::Hooks(*cfg.hooks), op, [&](Operation&) -> std::expected<Page<R>, Error> {
        const auto fail = [](const Error& e) {
          return std::unexpected(e.wrap(fmt::format("list {}", Entity<R>::kMany)));
        };
        if (!cfg.cursor_key) return fail(Error("the client has no cursor key"));
        Filter<R> filter(s, query);
        if (auto built = filter.Build(cfg.cursor_key.get(), true); !built)
          return fail(built.error());
        const std::size_t o = filter.OrderIndex();
        const bool reversed = filter.Reversed();
        const char* dir = query.order.descending != reversed ? " DESC" : " ASC";
        mysql::Statement statement{
            o == 0 || query.order.unique
                ? fmt::format("{}{} ORDER BY {}{} LIMIT ?", s.select, filter.Where(), s.columns[o],
                              dir)
                : fmt::format("{}{} ORDER BY {}{}, {}{} LIMIT ?", s.select, filter.Where(),
                              s.columns[o], dir, s.columns[0], dir),
            s.types, true};
        auto& params = filter.Params();
        params.push_back(static_cast<std::int64_t>(query.limit + 1));

        Page<R> page;
        page.records.reserve(query.limit);
        std::size_t rows = 0;
        // The positions of the first and the last record read (backwards from a `before`
        // cursor, the first read is the page's last).
        Position first{static_cast<std::uint8_t>(o), query.order.descending, {}, 0};
        Position last = first;
        const schema::Kind kind = s.fields[o].kind;
        auto read = [&](const mysql::RowView& row) {
          if (rows < query.limit) {
            ReadInto(row, page.records.emplace_back());
            Position& at = rows == 0 ? first : last;
            at.id = row.int64(0);
            at.value = OrderValue(row, o, kind);
            if (rows == 0) last = first;
          }
          ++rows;
        };
        auto done = detail::WithExec(cfg, tx_,
                                     [&](const Exec& e) { return e.run(statement, params, read); });
        if (!done) return fail(done.error());
        if (page.records.empty()) return page;
        const bool more = rows > query.limit;
        const auto cursor = [&](const Position& p) {
          return EncodeCursor(*cfg.cursor_key, filter.Key(), p);
        };
        if (reversed) {
          std::reverse(page.records.begin(), page.records.end());
          page.next = cursor(first);
          if (more) page.previous = cursor(last);
        } else {
          if (more) page.next = cursor(last);
          if (!query.after.empty() || !query.from.empty() ||
              !std::holds_alternative<std::monostate>(query.from_value))
            page.previous = cursor(first);
        }
        return page;
      });
}

// How many records the filters of `query` select: all of them counted by the server, or with a
// `bound`, the rows of at most that many read.
template <typename R>
std::expected<std::int64_t, Error> CountOf(const config& cfg, mysql::Tx* tx, const Query& query,
                                           std::optional<std::int64_t> bound, bool in_order) {
  const auto& s = Statements<R>::Get();
  Operation op{Entity<R>::kType, "Count", 0, tx != nullptr};
  return detail::Hooked(
      Entity<R>::Hooks(*cfg.hooks), op, [&](Operation&) -> std::expected<std::int64_t, Error> {
        const auto fail = [](const Error& e) {
          return std::unexpected(e.wrap(fmt::format("count {}", Entity<R>::kMany)));
        };
        Filter<R> filter(s, query);
        if (auto built = filter.Build(nullptr, false); !built) return fail(built.error());
        auto& params = filter.Params();
        std::string order;
        if (bound && in_order) {
          const std::size_t o = s.index(query.order.field);
          if (o == Statements<R>::npos) {
            return fail(Error(fmt::format("unknown field {}", base::quote(query.order.field))));
          }
          if (s.fields[o].kind == schema::Kind::kBytes || s.fields[o].size == schema::kLongText) {
            return fail(
                Error(fmt::format("field {} cannot order a list", base::quote(s.fields[o].name))));
          }
          const char* dir = query.order.descending ? " DESC" : " ASC";
          order = o == 0 || query.order.unique
                      ? fmt::format(" ORDER BY {}{}", s.columns[o], dir)
                      : fmt::format(" ORDER BY {}{}, {}{}", s.columns[o], dir, s.columns[0], dir);
        }
        const mysql::Statement statement =
            bound ? mysql::Statement{"SELECT " + s.columns[0] + " FROM " +
                                         detail::Quoted(Entity<R>::Table().name) + filter.Where() +
                                         order + " LIMIT ?",
                                     {mysql::ColumnType::kInt64},
                                     true}
                  : mysql::Statement{s.count + filter.Where(), {mysql::ColumnType::kInt64}, true};
        if (bound) params.push_back(*bound);
        std::int64_t n = 0;
        auto read = [&](const mysql::RowView& row) {
          if (bound) {
            ++n;
          } else {
            n = row.int64(0);
          }
        };
        auto done = detail::WithExec(cfg, tx,
                                     [&](const Exec& e) { return e.run(statement, params, read); });
        if (!done) return fail(done.error());
        return n;
      });
}

template <typename R>
std::expected<std::int64_t, Error> EntityClient<R>::Count(const Query& query) const {
  return CountOf<R>(cfg, tx_, query, std::nullopt, false);
}

template <typename R>
std::expected<std::int64_t, Error> EntityClient<R>::CountUpTo(const Query& query,
                                                              std::int64_t bound,
                                                              bool in_order) const {
  return CountOf<R>(cfg, tx_, query, bound, in_order);
}

template <typename R>
std::expected<std::optional<R>, Error> EntityClient<R>::Update(std::int64_t id,
                                                               const Input& input) const {
  const auto& s = Statements<R>::Get();
  Operation op{Entity<R>::kType, "Update", id, tx_ != nullptr};
  return detail::Hooked(
      Entity<R>::Hooks(*cfg.hooks), op, [&](Operation&) -> std::expected<std::optional<R>, Error> {
        const auto fail = [id](const Error& e) {
          return std::unexpected(e.wrap(fmt::format("update {} {}", Entity<R>::kOne, id)));
        };
        std::string sets;
        std::vector<mysql::Param> params;
        params.reserve(kFieldCount<R>);
        std::optional<Error> bad;
        // Set when the input itself gives a field that has an update default; that value then
        // wins.
        bool modified_given = false;
        detail::ForEachField<R>([&](std::size_t i, const auto& def) {
          if (bad) return;
          const auto in = Look(input.*(def.input));
          // A field not given keeps its stored value; a given NULL goes on and is written.
          if (!in.given) return;
          const schema::Field& f = s.fields[i];
          if (i == 0 || f.immutable) {
            bad = Error(fmt::format("field {} cannot be changed", base::quote(f.name)));
            return;
          }
          if (f.update_default_fn != nullptr) modified_given = true;
          sets += sets.empty() ? " SET " : ", ";
          // Each piece of the SET list and its parameter are added together, so the placeholders
          // and params stay in step.
          sets += s.sets[i];
          params.push_back(in.null ? mysql::Param() : ToParam(*in.value));
        });
        if (bad) return fail(*bad);
        // Applies to an empty input too, so such an update still renews the modified time if the
        // entity has one.
        if (!modified_given && s.update_default != Statements<R>::npos) {
          const schema::TimeFunc now = Entity<R>::UpdateDefault();
          if (now == nullptr) {
            return fail(Error(fmt::format("no update default is published for field {}",
                                          base::quote(s.fields[s.update_default].name))));
          }
          sets += sets.empty() ? " SET " : ", ";
          sets += s.sets[s.update_default];
          params.push_back(ToParam(now()));
        }
        const std::array<mysql::Param, 1> by_id{id};
        std::optional<R> found;
        auto read = [&](const mysql::RowView& row) { ReadInto(row, found.emplace()); };
        auto done = detail::WithExec(cfg, tx_, [&](const Exec& e) -> std::expected<void, Error> {
          if (!sets.empty()) {
            params.push_back(id);
            const mysql::Statement statement{s.update + sets + s.where_id, {}, false};
            auto changed = e.run(statement, params);
            if (!changed) return std::unexpected(changed.error());
            // No affected row is taken as no such record: found stays empty and the read is left
            // out.
            if (changed->affected == 0) return {};
          }
          auto got = e.run(s.get, by_id, read);
          if (!got) return std::unexpected(got.error());
          return {};
        });
        if (!done) return fail(done.error());
        return found;
      });
}

template <typename R>
std::expected<bool, Error> EntityClient<R>::Delete(std::int64_t id) const {
  const auto& s = Statements<R>::Get();
  Operation op{Entity<R>::kType, "Delete", id, tx_ != nullptr};
  return detail::Hooked(
      Entity<R>::Hooks(*cfg.hooks), op, [&](Operation&) -> std::expected<bool, Error> {
        const std::array<mysql::Param, 1> params{id};
        auto done =
            detail::WithExec(cfg, tx_, [&](const Exec& e) { return e.run(s.remove, params); });
        if (!done)
          return std::unexpected(
              done.error().wrap(fmt::format("delete {} {}", Entity<R>::kOne, id)));
        // A missing record gives false and not an error.
        return done->affected > 0;
      });
}

template <typename R>
std::expected<std::optional<R>, Error> EntityClient<R>::Lock(std::int64_t id) const {
  Operation op{Entity<R>::kType, "Lock", id, tx_ != nullptr};
  return detail::Hooked(
      Entity<R>::Hooks(*cfg.hooks), op, [&](Operation&) -> std::expected<std::optional<R>, Error> {
        const std::string context = fmt::format("lock {} {}", Entity<R>::kOne, id);
        // Outside a transaction the row lock would end with its own statement, before the caller
        // could use it.
        if (tx_ == nullptr)
          return std::unexpected(
              Error("a row lock needs a transaction (InTransaction)").wrap(context));
        const std::array<mysql::Param, 1> params{id};
        return ReadOne<R>(cfg, tx_, Statements<R>::Get().lock, params, context);
      });
}

template <typename R>
std::expected<void, Error> EntityClient<R>::LockText(std::string_view op_name,
                                                     std::string_view field,
                                                     std::string_view value) const {
  const auto& s = Statements<R>::Get();
  const std::size_t i = s.index(field);
  Operation op{Entity<R>::kType, op_name, 0, tx_ != nullptr};
  return detail::Hooked(
      Entity<R>::Hooks(*cfg.hooks), op, [&](Operation&) -> std::expected<void, Error> {
        const auto fail = [&](const Error& e) {
          return std::unexpected(
              e.wrap(fmt::format("lock {} {}", Entity<R>::kOne, base::quote(value))));
        };
        if (tx_ == nullptr) return fail(Error("a named lock needs a transaction (InTransaction)"));
        if (!tx_->fresh()) {
          return fail(
              Error("a named lock must come first in the transaction, before any statement"));
        }
        // Needed although the lock goes through the transaction: the database name and the wait
        // time come from its config.
        if (!cfg.db) return fail(detail::NoDatabase());
        // The server's named locks are shared by all its databases: the name says which one.
        std::string name = "corvale";
        const std::array<std::string_view, 4> parts{
            cfg.db->config().database, Entity<R>::Table().name, s.fields[i].name, value};
        // The zero byte before each part keeps the parts apart, so a field "ab" with value "c" and
        // a field "a" with value "bc" give different names.
        for (std::string_view part : parts) {
          name += '\0';
          name += part;
        }
        auto done = tx_->lock_name(name, cfg.db->config().lock_wait_timeout);
        if (!done) return fail(done.error());
        return {};
      });
}

// The member templates are defined in this source file and not in a header, so a new entity needs
// its own line here, besides its Entity specialization, or its client will not link.
template class EntityClient<Account>;
template class EntityClient<Alias>;
template class EntityClient<Domain>;
template class EntityClient<Logentry>;
template class EntityClient<Mailbox>;

}  // namespace corvale::store
