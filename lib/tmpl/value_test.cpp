/*
 * Tests values through their public interface: text forms, record fields, lifetime and sharing of
 * records, truth, equality, owning copies, escaping and identifiers. Two record types, one nested
 * in the other, supply the fields, and their DescribeRecord functions connect them to the value
 * code. Several tests end or change the source object before reading the value, which shows
 * whether the value copied it, shares it or keeps it alive.
 */
#include "lib/tmpl/value.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvale::tmpl {
namespace value_test {

struct Inner {
  std::string Label;
  int Count = 0;
};
// Has to stand in the namespace of Inner, since argument-dependent lookup finds it there.
void DescribeRecord(FieldList<Inner>& f) {
  f.Add("Label", &Inner::Label).Add("Count", &Inner::Count);
}

struct Outer {
  std::string Name;
  bool On = false;
  double Ratio = 0;
  Inner Nested;
  std::vector<std::string> Tags;
  std::shared_ptr<Inner> Shared;
  std::optional<int> Maybe;
};
// The members take different conversion paths: Name is borrowed, Nested points into the outer
// object, Tags is copied into a list, Shared becomes a reference, and Maybe gives its number or
// nothing.
void DescribeRecord(FieldList<Outer>& f) {
  f.Add("Name", &Outer::Name)
      .Add("On", &Outer::On)
      .Add("Ratio", &Outer::Ratio)
      .Add("Nested", &Outer::Nested)
      .Add("Tags", &Outer::Tags)
      .Add("Shared", &Outer::Shared)
      .Add("Maybe", &Outer::Maybe);
}

}  // namespace value_test

namespace {

using value_test::Inner;
using value_test::Outer;

TEST(Value, TextForms) {
  struct Case {
    Value v;
    std::string want;
  };
  // A whole float loses its fraction, so 3.0 gives "3", and the map is filled with "b" first to
  // show that keys come out sorted.
  const std::vector<Case> cases = {
      {Value(), ""},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(-42), "-42"},
      {Value(1.5), "1.5"},
      {Value(3.0), "3"},
      {Value("it's"), "it's"},
      {Value::Safe("<b>"), "<b>"},
      {Value(List{1, "a", List{}}), "[1 a []]"},
      {Value(Map{{"b", 2}, {"a", "x"}}), "map[a:x b:2]"},
      {Value::Record(Inner{"l", 3}), "{l 3}"},
      {Value::Ref(std::make_shared<Inner>(Inner{"l", 3})), "&{l 3}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.ToString(), c.want) << c.want;
}

TEST(Value, TextFormWithFieldNames) {
  // The pointer is to a const Inner; Ref drops the const to find the record type.
  auto data = std::make_shared<const Inner>(Inner{"World", 2});
  EXPECT_EQ(Value::Ref(data).ToStringWithFields(), "&{Label:World Count:2}");
  EXPECT_EQ(Value::Record(Inner{"x", 1}).ToStringWithFields(), "{Label:x Count:1}");
  EXPECT_EQ(Value("plain").ToStringWithFields(), "plain");
}

TEST(Value, ReadsRecordFieldsOfEveryKind) {
  Outer o{"n", true, 0.25, Inner{"in", 7}, {"a", "b"}, std::make_shared<Inner>(Inner{"s", 1}), 5};
  const Value v = Value::Record(o);
  // The returned view points into the record held by `v`, not into the temporary field value, so
  // it can still be read.
  EXPECT_EQ(v.Field("Name")->as_text(), "n");
  EXPECT_TRUE(v.Field("On")->as_bool());
  EXPECT_EQ(v.Field("Ratio")->as_float(), 0.25);
  EXPECT_EQ(v.Field("Nested")->Field("Label")->as_text(), "in");
  EXPECT_EQ(v.Field("Nested")->Field("Count")->as_int(), 7);
  EXPECT_EQ(v.Field("Tags")->ToString(), "[a b]");
  EXPECT_TRUE(v.Field("Shared")->is_reference());
  EXPECT_EQ(v.Field("Shared")->Field("Label")->as_text(), "s");
  EXPECT_EQ(v.Field("Maybe")->as_int(), 5);
  EXPECT_FALSE(v.Field("Missing").has_value());
  EXPECT_FALSE(Value(1).Field("Name").has_value());
}

TEST(Value, NestedRecordKeepsItsOwnerAlive) {
  Value nested;
  {
    const Value outer = Value::Record(Outer{.Nested = Inner{"kept", 1}});
    // `outer` is destroyed at the closing brace; from then on the pointer inside `nested` alone
    // keeps the whole Outer object alive.
    nested = *outer.Field("Nested");
  }
  EXPECT_EQ(nested.Field("Label")->Owned().as_text(), "kept");
}

TEST(Value, ReferenceSharesTheObject) {
  auto obj = std::make_shared<Inner>(Inner{"before", 0});
  const Value v = Value::Ref(obj);
  // Changed after the value was made: a copy would still read "before".
  obj->Label = "after";
  EXPECT_EQ(v.Field("Label")->as_text(), "after");
  EXPECT_TRUE(Value::Ref(std::shared_ptr<Inner>()).is_nothing());
}

TEST(Value, Truth) {
  struct Case {
    Value v;
    bool want;
  };
  // Containers count by size, so a list holding a single nothing is true, as is a record with
  // default fields.
  const std::vector<Case> cases = {
      {Value(), false},      {Value(false), false},        {Value(0), false},
      {Value(0.0), false},   {Value(""), false},           {Value(List{}), false},
      {Value(Map{}), false}, {Value(true), true},          {Value(-1), true},
      {Value("0"), true},    {Value(List{Value()}), true}, {Value::Record(Inner{}), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.v.Truthy(), c.want) << c.v.KindName() << " " << c.v.ToString();
}

TEST(Value, Equality) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value("a"), Value::Safe("a"));
  EXPECT_EQ(Value("a"), Value::Borrowed("a"));
  EXPECT_EQ(Value(List{1, "x"}), Value(List{1, "x"}));
  EXPECT_FALSE(Value(List{1}) == Value(List{2}));
  EXPECT_FALSE(Value(1) == Value("1"));
  EXPECT_EQ(Value(), Value());
  auto obj = std::make_shared<Inner>();
  EXPECT_EQ(Value::Ref(obj), Value::Ref(obj));
  // Equal contents in two separate objects do not make equal records, while the two references
  // above share one object.
  EXPECT_FALSE(Value::Record(Inner{}) == Value::Record(Inner{}));
}

TEST(Value, OwnedCopiesBorrowedTexts) {
  std::string text = "short-lived";
  Value borrowed = Value::Borrowed(text, true);
  Value owned = Value(List{borrowed}).Owned();
  // The new text has the same 11 characters, so it fits the existing buffer, and a value still
  // borrowing from it would read "overwritten".
  text.assign("overwritten");
  EXPECT_EQ(owned.as_list()[0].as_text(), "short-lived");
  EXPECT_TRUE(owned.as_list()[0].is_safe());
}

TEST(Value, EscapesTheFiveCharactersInOrder) {
  struct Case {
    std::string in, want;
  };
  // The input "&lt;" shows that text already escaped is escaped again: its "&" becomes "&amp;" and
  // the rest stays.
  const std::vector<Case> cases = {
      {"It's <b>", "It&#39;s &lt;b&gt;"},
      {"a & b", "a &amp; b"},
      {"\"q\"", "&quot;q&quot;"},
      {"&lt;", "&amp;lt;"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendEscaped(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Value, Identifiers) {
  for (const char* ok : {"data", "2nd", "_", "A_b9"}) EXPECT_TRUE(IsIdentifier(ok)) << ok;
  // The empty key fails too, although it holds no forbidden character.
  for (const char* bad : {"", "page-title", "a b", "ä", "a.b"})
    EXPECT_FALSE(IsIdentifier(bad)) << bad;
}

}  // namespace
}  // namespace corvale::tmpl
