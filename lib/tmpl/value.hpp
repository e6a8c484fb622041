// Value: what a template variable holds: nothing, a boolean, an integer, a float, a text (plain,
// or marked safe to write without escaping), a list, a map from text keys, or a record whose
// fields the template reads by name. Records are application types that describe their fields
// once (see FieldList); a record is held either directly (the value owns a copy) or through a
// reference (the value shares the application's object).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvale::tmpl {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
// The variables of one execution, by name.
using Context = Map;

class RecordType;
template <typename T>
class FieldList;

namespace detail {
// A type is a record when a DescribeRecord(FieldList<T>&) is found for it (by argument-dependent
// lookup, so it is declared beside the type).
template <typename T>
concept Describable = std::is_class_v<T> && requires(FieldList<T>& f) {
  DescribeRecord(f);
};
}  // namespace detail

class Value {
 public:
  enum class Kind { kNothing, kBool, kInt, kFloat, kText, kList, kMap, kRecord };

  Value() = default;
  Value(bool b) : v_(b) {}  // NOLINT: implicit on purpose, as for every kind below
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
      : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <std::floating_point F>
  Value(F f) : v_(static_cast<double>(f)) {}                         // NOLINT
  Value(std::string s) : v_(Text{std::move(s), false}) {}            // NOLINT
  Value(std::string_view s) : v_(Text{std::string(s), false}) {}     // NOLINT
  Value(const char* s) : v_(Text{std::string(s), false}) {}          // NOLINT
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}  // NOLINT
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}    // NOLINT

  // A text that is written as it is, without HTML escaping.
  static Value Safe(std::string s) {
    Value v;
    v.v_ = Text{std::move(s), true};
    return v;
  }
  // A text that the value does not own: the caller keeps it alive as long as the value (and any
  // copy of it) is used. The engine uses this for the text fields of records.
  static Value Borrowed(std::string_view s, bool safe = false) {
    Value v;
    v.v_ = View{s, safe};
    return v;
  }
  // The record `object`, held directly: the value owns a copy.
  template <detail::Describable T>
  static Value Record(T object);
  // The record `*object`, held through a reference: the value shares ownership of the object. A
  // null pointer gives nothing.
  template <typename T>
  requires detail::Describable<std::remove_const_t<T>>
  static Value Ref(std::shared_ptr<T> object);

  Kind kind() const {
    // The alternatives are in the order of Kind, with the two forms of text side by side.
    const std::size_t i = v_.index();
    return static_cast<Kind>(i <= 4 ? i : i - 1);
  }
  // The kind as a word for messages: "nothing", "boolean", "integer", "float", "text", "list",
  // "map", "record".
  std::string_view KindName() const;
  bool is_nothing() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_text() const { return kind() == Kind::kText; }
  // Whether the value is a text marked safe.
  bool is_safe() const {
    if (const auto* t = std::get_if<Text>(&v_)) return t->safe;
    if (const auto* t = std::get_if<View>(&v_)) return t->safe;
    return false;
  }

  // Accessors; each requires the value to be of that kind.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  std::string_view as_text() const {
    if (const auto* t = std::get_if<Text>(&v_)) return t->s;
    return std::get<View>(v_).s;
  }
  const List& as_list() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& as_map() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  // The record's type, or nullptr when the value is not a record.
  const RecordType* record_type() const;
  // Whether the value is a record held through a reference.
  bool is_reference() const;

  // Truth in conditions: nothing, false, 0, 0.0, an empty text, list or map are false; everything
  // else (every record) is true.
  bool Truthy() const;

  // The entry `key` of a map, or nullptr (also when the value is not a map).
  const Value* FindEntry(std::string_view key) const;
  // The field `name` of a record, or nullopt when the value is no record or has no such field.
  std::optional<Value> Field(std::string_view name) const;
  // The field `name` of a record; nothing when the value is no record or has no such field.
  Value FieldOrNothing(std::string_view name) const;

  // The text form: a text as it is; a boolean as "true"/"false"; numbers in decimal (a float
  // in its shortest form that reads back the same); nothing as ""; a list as "[a b]"; a map as
  // "map[k:v]"; a record as "{v1 v2}", and "&{v1 v2}" through a reference.
  std::string ToString() const;
  // The text form with field names for records: "{Name:v1 Other:v2}" (and "&{...}").
  std::string ToStringWithFields() const;
  // Appends ToString() to `out`.
  void AppendTo(std::string& out) const;

  // The same value owning everything it holds: borrowed texts become owned ones.
  Value Owned() const;

  // Equality as templates compare: numbers by value (an integer equals the same float), texts by
  // content (safe or not), lists and maps entry by entry, records by identity.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Text {
    std::string s;
    bool safe;
  };
  struct View {
    std::string_view s;
    bool safe;
  };
  struct Rec {
    const RecordType* type;
    std::shared_ptr<const void> object;
    bool reference;
  };

  static Value FromRecord(const RecordType& type, std::shared_ptr<const void> object,
                          bool reference) {
    Value v;
    v.v_ = Rec{&type, std::move(object), reference};
    return v;
  }
  void AppendForm(std::string& out, bool with_fields) const;

  std::variant<std::monostate, bool, std::int64_t, double, Text, View, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, Rec>
      v_;

  template <typename T>
  friend class FieldList;
};

// The fields of a record type, in the order they were described.
class RecordType {
 public:
  // Reads one field of an object of this type; `object` owns (or shares) the object.
  using Getter = std::function<Value(const std::shared_ptr<const void>& object)>;
  struct FieldInfo {
    std::string name;
    Getter get;
  };

  const std::vector<FieldInfo>& fields() const { return fields_; }
  // The field called `name`, or nullptr.
  const FieldInfo* Find(std::string_view name) const;

  // The type of T, described by T's DescribeRecord on first use (thread-safe).
  template <detail::Describable T>
  static const RecordType& Of() {
    static const RecordType type = [] {
      FieldList<T> list;
      DescribeRecord(list);
      return std::move(list).Build();
    }();
    return type;
  }

 private:
  std::vector<FieldInfo> fields_;

  template <typename T>
  friend class FieldList;
};

// Collects the fields of record type T. Beside T, declare
//   void DescribeRecord(corvale::tmpl::FieldList<T>& f);
// and add each field with f.Add("Name", &T::member). Members may be texts, booleans, numbers,
// Values, other records (directly, or through std::shared_ptr), std::optional of those, and
// std::vector / std::map<std::string, ...> of those.
template <typename T>
class FieldList {
 public:
  template <typename M>
  FieldList& Add(std::string name, M T::*member) {
    type_.fields_.push_back({std::move(name), [member](const std::shared_ptr<const void>& object) {
                               const T* self = static_cast<const T*>(object.get());
                               if constexpr (detail::Describable<M>) {
                                 // An aliasing pointer: the nested record keeps the outer object
                                 // alive.
                                 return Value::FromRecord(
                                     RecordType::Of<M>(),
                                     std::shared_ptr<const void>(object, &(self->*member)), false);
                               } else {
                                 return Convert(self->*member);
                               }
                             }});
    return *this;
  }

  RecordType Build() && { return std::move(type_); }

 private:
  template <typename M>
  static Value Convert(const M& m) {
    if constexpr (std::is_same_v<M, std::string>) {
      // The record outlives every execution that reads it, so its texts need not be copied.
      return Value::Borrowed(m);
    } else if constexpr (std::is_same_v<M, Value>) {
      return m;
    } else {
      return ConvertOwned(m);
    }
  }
  // Conversions that copy: containers, optionals and shared records.
  template <typename M>
  static Value ConvertOwned(const M& m) {
    if constexpr (std::is_same_v<M, std::string>) {
      return Value(m);
    } else if constexpr (std::is_same_v<M, Value>) {
      return m.Owned();
    } else if constexpr (std::is_same_v<M, bool> || std::is_arithmetic_v<M>) {
      return Value(m);
    } else if constexpr (detail::Describable<M>) {
      return Value::Record(m);
    } else if constexpr (requires { typename M::element_type; }) {
      return Value::Ref(m);
    } else if constexpr (requires {
                           m.has_value();
                           *m;
                         }) {
      return m.has_value() ? ConvertOwned(*m) : Value();
    } else if constexpr (requires { typename M::mapped_type; }) {
      Map out;
      for (const auto& [k, v] : m) out.emplace(std::string(k), ConvertOwned(v));
      return Value(std::move(out));
    } else {
      List out;
      out.reserve(m.size());
      for (const auto& e : m) out.push_back(ConvertOwned(e));
      return Value(std::move(out));
    }
  }

  RecordType type_;
};

template <detail::Describable T>
Value Value::Record(T object) {
  return FromRecord(RecordType::Of<T>(), std::make_shared<const T>(std::move(object)), false);
}

template <typename T>
requires detail::Describable<std::remove_const_t<T>> Value Value::Ref(std::shared_ptr<T> object) {
  if (!object) return Value();
  return FromRecord(RecordType::Of<std::remove_const_t<T>>(),
                    std::shared_ptr<const void>(std::move(object)), true);
}

// `key` made of ASCII letters, digits and underscores only, at least one character.
bool IsIdentifier(std::string_view key);

// Appends `s` to `out` with "&", ">", "<", '"' and "'" replaced by "&amp;", "&gt;", "&lt;",
// "&quot;" and "&#39;".
void AppendEscaped(std::string& out, std::string_view s);

}  // namespace corvale::tmpl
