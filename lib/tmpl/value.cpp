/*
 * Implements what a template value does according to the kind it holds: truth, text form, field
 * lookup, equality and deep copying, plus the escaping of text for HTML. One recursive writer,
 * AppendForm, stands behind the three text-form methods. Record fields are read through the
 * getters in the record's type, which hand out text members as borrowed views of the object; Owned
 * turns borrowed texts into copies.
 */
#include "lib/tmpl/value.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace corvale::tmpl {

namespace {

// Merges the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the type the variant holds.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::kNothing:
      return "nothing";
    case Kind::kBool:
      return "boolean";
    case Kind::kInt:
      return "integer";
    case Kind::kFloat:
      return "float";
    case Kind::kText:
      return "text";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    case Kind::kRecord:
      return "record";
  }
  return "value";
}

const RecordType* Value::record_type() const {
  const auto* r = std::get_if<Rec>(&v_);
  return r != nullptr ? r->type : nullptr;
}

bool Value::is_reference() const {
  const auto* r = std::get_if<Rec>(&v_);
  return r != nullptr && r->reference;
}

// Text is tested for emptiness, not meaning, so "0" is true. A NaN is true as well, since it
// differs from 0.0.
bool Value::Truthy() const {
  return std::visit(Overloaded{
                        [](std::monostate) { return false; },
                        [](bool b) { return b; },
                        [](std::int64_t i) { return i != 0; },
                        [](double d) { return d != 0.0; },
                        [](const Text& t) { return !t.s.empty(); },
                        [](const View& t) { return !t.s.empty(); },
                        [](const std::shared_ptr<const List>& l) { return !l->empty(); },
                        [](const std::shared_ptr<const Map>& m) { return !m->empty(); },
                        [](const Rec&) { return true; },
                    },
                    v_);
}

// The pointer refers into the shared map, so it stays valid only while some value still holds that
// map.
const Value* Value::FindEntry(std::string_view key) const {
  const auto* m = std::get_if<std::shared_ptr<const Map>>(&v_);
  if (m == nullptr) return nullptr;
  auto it = (*m)->find(key);
  return it == (*m)->end() ? nullptr : &it->second;
}

std::optional<Value> Value::Field(std::string_view name) const {
  const auto* r = std::get_if<Rec>(&v_);
  if (r == nullptr) return std::nullopt;
  const RecordType::FieldInfo* f = r->type->Find(name);
  if (f == nullptr) return std::nullopt;
  // The getter runs on each call. A std::string member comes back as a view into the object, so
  // the result must not outlive the record unless Owned() is called on it.
  return f->get(r->object);
}

// Folds a missing field and a field that holds nothing into the same result; Field keeps the two
// apart.
Value Value::FieldOrNothing(std::string_view name) const {
  const auto* r = std::get_if<Rec>(&v_);
  if (r == nullptr) return Value();
  const RecordType::FieldInfo* f = r->type->Find(name);
  if (f == nullptr) return Value();
  return f->get(r->object);
}

// Writes the text form at the end of `out`, passing `with_fields` down so that records inside
// lists, maps and other records follow the same style. Texts go in raw, with neither quotes nor
// escaping, so List{"a b"} and List{"a", "b"} both give "[a b]".
void Value::AppendForm(std::string& out, bool with_fields) const {
  std::visit(Overloaded{
                 [](std::monostate) {},
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](std::int64_t i) { fmt::format_to(std::back_inserter(out), "{}", i); },
                 [&](double d) { fmt::format_to(std::back_inserter(out), "{}", d); },
                 [&](const Text& t) { out += t.s; },
                 [&](const View& t) { out += t.s; },
                 [&](const std::shared_ptr<const List>& l) {
                   out += '[';
                   bool first = true;
                   for (const Value& e : *l) {
                     if (!first) out += ' ';
                     first = false;
                     e.AppendForm(out, with_fields);
                   }
                   out += ']';
                 },
                 [&](const std::shared_ptr<const Map>& m) {
                   out += "map[";
                   bool first = true;
                   // std::map iterates in key order, so the output does not depend on the order of
                   // insertion.
                   for (const auto& [k, v] : *m) {
                     if (!first) out += ' ';
                     first = false;
                     out += k;
                     out += ':';
                     v.AppendForm(out, with_fields);
                   }
                   out += ']';
                 },
                 [&](const Rec& r) {
                   // The mark belongs to this record alone: a record held directly inside a
                   // referenced one is written without it.
                   if (r.reference) out += '&';
                   out += '{';
                   bool first = true;
                   for (const RecordType::FieldInfo& f : r.type->fields()) {
                     if (!first) out += ' ';
                     first = false;
                     if (with_fields) {
                       out += f.name;
                       out += ':';
                     }
                     f.get(r.object).AppendForm(out, with_fields);
                   }
                   out += '}';
                 },
             },
             v_);
}

std::string Value::ToString() const {
  std::string out;
  AppendForm(out, false);
  return out;
}

std::string Value::ToStringWithFields() const {
  std::string out;
  AppendForm(out, true);
  return out;
}

void Value::AppendTo(std::string& out) const { AppendForm(out, false); }

Value Value::Owned() const {
  if (const auto* t = std::get_if<View>(&v_)) {
    Value v;
    // The safe mark must travel with the copy, or text marked safe would be escaped later.
    v.v_ = Text{std::string(t->s), t->safe};
    return v;
  }
  // Containers are shared and const, so they are rebuilt rather than changed in place; other
  // values holding the old list keep it as it was.
  if (const auto* l = std::get_if<std::shared_ptr<const List>>(&v_)) {
    List out;
    out.reserve((*l)->size());
    for (const Value& e : **l) out.push_back(e.Owned());
    return Value(std::move(out));
  }
  if (const auto* m = std::get_if<std::shared_ptr<const Map>>(&v_)) {
    Map out;
    for (const auto& [k, e] : **m) out.emplace(k, e.Owned());
    return Value(std::move(out));
  }
  // Numbers and owned texts are plain copies here. A record still shares its object, and its text
  // fields read later are borrowed again.
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  using Kind = Value::Kind;
  const Kind ka = a.kind();
  const Kind kb = b.kind();
  const auto number = [](const Value& v) {
    return v.kind() == Kind::kInt ? static_cast<double>(v.as_int()) : v.as_float();
  };
  if ((ka == Kind::kInt || ka == Kind::kFloat) && (kb == Kind::kInt || kb == Kind::kFloat)) {
    // Two integers skip the conversion to double, which would make 9007199254740993 equal to
    // 9007199254740992.
    if (ka == Kind::kInt && kb == Kind::kInt) return a.as_int() == b.as_int();
    return number(a) == number(b);
  }
  if (ka != kb) return false;
  switch (ka) {
    case Kind::kNothing:
      return true;
    case Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Kind::kText:
      return a.as_text() == b.as_text();
    case Kind::kList:
      // The vector comparison comes back to this operator for each pair of elements, so List{1}
      // equals List{1.0}.
      return a.as_list() == b.as_list();
    case Kind::kMap:
      return a.as_map() == b.as_map();
    case Kind::kRecord: {
      const auto& ra = std::get<Value::Rec>(a.v_);
      const auto& rb = std::get<Value::Rec>(b.v_);
      // The address alone is not enough: a nested record that is the first member of its outer
      // object can have the same address, and the type tells them apart.
      return ra.type == rb.type && ra.object.get() == rb.object.get();
    }
    default:
      return false;
  }
}

// A linear search in the order of description; if a name was added twice, the first one wins.
const RecordType::FieldInfo* RecordType::Find(std::string_view name) const {
  for (const FieldInfo& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// A leading digit is accepted, so "2nd" passes. The explicit ranges do not depend on the locale,
// and the bytes of a non-ASCII UTF-8 character fail.
bool IsIdentifier(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// How many bytes escaping adds for each byte: the replacements are one byte longer than that.
constexpr std::array<unsigned char, 256> kEscapeExtra = [] {
  std::array<unsigned char, 256> t{};
  t['&'] = 4;   // &amp;
  t['>'] = 3;   // &gt;
  t['<'] = 3;   // &lt;
  t['"'] = 5;   // &quot;
  t['\''] = 4;  // &#39;
  return t;
}();

}  // namespace

// `s` must not view the contents of `out`, because growing `out` can move its buffer while `s` is
// still to be read.
void AppendEscaped(std::string& out, std::string_view s) {
  // The size first, so the output grows once and is written in place.
  std::size_t extra = 0;
  // Where char is signed, a byte above 127 would be a negative index without the cast.
  for (char c : s) extra += kEscapeExtra[static_cast<unsigned char>(c)];
  if (extra == 0) {
    out.append(s);
    return;
  }
  const std::size_t old = out.size();
  // For "a & b" this adds 5 + 4 = 9 bytes, the length of "a &amp; b".
  out.resize(old + s.size() + extra);
  char* p = out.data() + old;
  const char* in = s.data();
  const char* const end = in + s.size();
  while (in < end) {
    // Runs between the replaced bytes are copied whole.
    const char* run = in;
    while (in < end && kEscapeExtra[static_cast<unsigned char>(*in)] == 0) ++in;
    std::memcpy(p, run, static_cast<std::size_t>(in - run));
    p += in - run;
    // The input ended in a plain run, so there is no byte left to replace.
    if (in == end) break;
    const char c = *in++;
    const unsigned add = kEscapeExtra[static_cast<unsigned char>(c)];
    const char* rep = c == '&'   ? "&amp;"
                      : c == '>' ? "&gt;"
                      : c == '<' ? "&lt;"
                      : c == '"' ? "&quot;"
                                 : "&#39;";
    // The table holds the growth, so the replacement's length is one more: "<" has 3 and "&lt;"
    // takes 4 bytes.
    std::memcpy(p, rep, add + 1);
    p += add + 1;
  }
}

}  // namespace corvale::tmpl
