/*
 * Runs small templates and compares the exact output or error text, covering inheritance,
 * whitespace, escaping, expressions, context checks and the errors of each stage. Most tests are
 * tables of cases: a source text or file name goes through a helper that builds an in-memory
 * template set, loads the template afresh and executes it. Both loading and execution failures
 * come back as a string starting with "ERROR: ", so one comparison handles success and failure
 * alike. The last test shares one compiled template between threads.
 */
#include "lib/tmpl/template.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/tmpl/template_set.hpp"
#include "lib/tmpl/tree_loader.hpp"

namespace corvale::tmpl {
namespace template_test {

// A sample record for reading fields from templates. A name that is not among the fields described
// below, such as data.Nope, writes nothing.
struct Page {
  std::string Target;
  std::string Message;
  int Count = 0;
};
// The order of the Add calls is also the order in which a whole record is printed: "{World It's
// fine 2}" before escaping.
void DescribeRecord(FieldList<Page>& f) {
  f.Add("Target", &Page::Target).Add("Message", &Page::Message).Add("Count", &Page::Count);
}

}  // namespace template_test

namespace {

using template_test::Page;

// A template set over files held in memory.
class Files {
 public:
  // Each text is stored in texts_ before its entry is made. A deque does not move its elements
  // when it grows at the end, so an entry that refers to its text stays valid while later files
  // are added; a vector would not promise that.
  Files(std::initializer_list<std::pair<std::string, std::string>> files) {
    std::vector<FileTree::File> entries;
    for (const auto& [path, text] : files) {
      texts_.push_back(text);
      entries.push_back(FileTree::File{path, texts_.back()});
    }
    set_ = std::make_unique<TemplateSet>(
        "test", std::vector<std::shared_ptr<const Loader>>{
                    std::make_shared<TreeLoader>(FileTree(std::move(entries)))});
  }

  TemplateSet& set() { return *set_; }

  // The output of executing `name`, or "ERROR: " and the error's text.
  std::string Run(const std::string& name, const Context& vars = {}) {
    // FromFile compiles again on each call, so one run leaves nothing behind for the next. A
    // failed load returns here and never reaches Execute.
    auto tpl = set_->FromFile(name);
    if (!tpl) return "ERROR: " + tpl.error().message();
    auto out = (*tpl)->Execute(vars);
    if (!out) return "ERROR: " + out.error().message();
    return *out;
  }

 private:
  // Declared before set_, so it is destroyed after it and the texts outlive the loader inside the
  // set.
  std::deque<std::string> texts_;
  std::unique_ptr<TemplateSet> set_;
};

// One template run from text with variables.
std::string RunText(const std::string& src, const Context& vars = {}) {
  // b.twig is there so that a source under test can extend or include something that exists; the
  // parser error cases need it to get past their first extends tag.
  Files files({{"t.twig", src}, {"b.twig", "B"}});
  return files.Run("t.twig", vars);
}

// src is template text where the case goes through RunText, and a file name where it goes through
// Files::Run.
struct Case {
  std::string src;
  std::string want;
};

// EXPECT_EQ does not stop at a failure, so the remaining cases still run; the source is printed to
// tell which one failed.
void ExpectAll(const std::vector<Case>& cases, const Context& vars) {
  for (const Case& c : cases) EXPECT_EQ(RunText(c.src, vars), c.want) << c.src;
}

// For each block the definition nearest to the executed template wins, while text outside blocks
// comes from the root of the chain alone.
TEST(Template, InheritanceReplacesBlocksAndDropsChildTextOutsideBlocks) {
  Files files({
      {"base.twig",
       "<h>{% block head %}base head{% endblock %}</h>"
       "<b>{% block body %}base body{% block inner %}base inner{% endblock %}"
       "{% endblock %}</b>{% block tail %}{% endblock %}"},
      {"mid.twig",
       "{% extends \"base.twig\" %}dropped{% block inner %}mid inner{% endblock %}"
       "{% block tail %}mid tail{% endblock tail %}"},
      {"leaf.twig", "ignored {% extends \"mid.twig\" %}{% block tail %}leaf tail{% endblock %}"},
      {"replacer.twig", "{% extends \"mid.twig\" %}{% block body %}new body{% endblock %}"},
      {"renest.twig",
       "{% extends \"mid.twig\" %}{% block body %}[{% block inner %}x{% endblock %}]"
       "{% endblock %}"},
  });
  // Traced for leaf.twig: head and body come from base, inner from mid and tail from leaf, which
  // also overrides mid's tail. The text around the extends tags, before or after, is dropped.
  const std::vector<Case> cases = {
      {"base.twig", "<h>base head</h><b>base bodybase inner</b>"},
      {"mid.twig", "<h>base head</h><b>base bodymid inner</b>mid tail"},
      {"leaf.twig", "<h>base head</h><b>base bodymid inner</b>leaf tail"},
      // The replacing body holds no "inner", so the middle template's inner is never written.
      {"replacer.twig", "<h>base head</h><b>new body</b>mid tail"},
      // A block defined anew inside the replacing content is the one written.
      {"renest.twig", "<h>base head</h><b>[x]</b>mid tail"},
  };
  for (const Case& c : cases) EXPECT_EQ(files.Run(c.src), c.want) << c.src;
}

TEST(Template, BlocksInsideConditionsAndLoopsAreReplacedToo) {
  Files files({
      {"base.twig",
       "{% if show %}[{% block opt %}base{% endblock %}]{% endif %}"
       "{% for x in xs %}{% block item %}({{ x }}){% endblock %}{% endfor %}"},
      {"child.twig",
       "{% extends \"base.twig\" %}{% block opt %}child {{ who }}{% endblock %}"
       "{% block item %}<{{ x }}:{{ loop.index }}>{% endblock %}"},
  });
  EXPECT_EQ(files.Run("base.twig", {{"show", true}, {"xs", List{1, 2}}}), "[base](1)(2)");
  // The replacing block runs inside the base's loop, so it sees x and loop from there: the second
  // pass writes "<2:2>".
  EXPECT_EQ(files.Run("child.twig", {{"show", true}, {"who", "me"}, {"xs", List{1, 2}}}),
            "[child me]<1:1><2:2>");
  // The replacement of opt does not escape the condition around the block, and the undefined xs
  // gives no passes, so nothing is written.
  EXPECT_EQ(files.Run("child.twig", {{"show", false}}), "");
}

// "../base.twig" seen from pages/sub/page.twig is pages/base.twig. The include inside the block is
// resolved from pages/sub as well, where the block is written, although its output lands in a
// template that lies in pages.
TEST(Template, ParentsResolveRelativeToTheExtendingTemplate) {
  Files files({
      {"pages/base.twig", "B[{% block x %}{% endblock %}]"},
      {"pages/sub/page.twig",
       "{% extends \"../base.twig\" %}{% block x %}{% include \"part.twig\" %}{% endblock %}"},
      {"pages/sub/part.twig", "part {{ v }}"},
  });
  EXPECT_EQ(files.Run("pages/sub/page.twig", {{"v", 1}}), "B[part 1]");
}

// A dash inside a tag's delimiter removes the whitespace, line breaks included, on that side of
// the tag; without it the whitespace is kept.
TEST(Template, WhitespaceControl) {
  // In the first case the dashes strip " \n " before the if and after the endif, but the spaces
  // around b stay, giving "a b c". In the last one no dash is used, so each pass writes a line
  // break, two spaces, the number and another line break.
  const std::vector<Case> cases = {
      {"a \n {%- if true %} b {% endif -%} \n c", "a b c"},
      {"<p>\n    {{- v -}}\n</p>", "<p>V</p>"},
      {"<p>\n    {{ v }}\n</p>", "<p>\n    V\n</p>"},
      {"x\n{%- set y = 1 %}\n{%- set z = 2 -%}\n\ny", "xy"},
      {"{% for i in [1, 2, 3] -%}\n  {{ i }}\n{%- endfor %}", "123"},
      {"{% for i in [1, 2] %}\n  {{ i }}\n{% endfor %}", "\n  1\n\n  2\n"},
  };
  ExpectAll(cases, {{"v", "V"}});
}

// Escaping happens on output, except for values marked safe.
TEST(Template, EscapesTextUnlessSafe) {
  const Context vars = {{"t", "It's <b>"},
                        {"s", Value::Safe("<i>ok</i>")},
                        {"n", 5},
                        {"l", List{"<a>", 1}},
                        {"amp", "&amp;"}};
  // The escape filter yields a safe value, so its result is not escaped again on output, yet it
  // does escape a value that was already safe. In "t|e|upper" the entities are already in the text
  // when upper runs, hence "&LT;". An ampersand that begins an entity gets no special treatment:
  // "&amp;" becomes "&amp;amp;". Elements inside a list are escaped too.
  const std::vector<Case> cases = {
      {"{{ t }}", "It&#39;s &lt;b&gt;"},
      {"{{ s }}", "<i>ok</i>"},
      {"{{ t|safe }}", "It's <b>"},
      {"{{ t|escape }}", "It&#39;s &lt;b&gt;"},
      {"{{ s|escape }}", "&lt;i&gt;ok&lt;/i&gt;"},
      {"{{ t|e|upper }}", "IT&#39;S &LT;B&GT;"},
      {"{{ n }}", "5"},
      {"{{ l }}", "[&lt;a&gt; 1]"},
      {"{{ amp }}", "&amp;amp;"},
      {"{{ \"\\\"q\\\"\" }}", "&quot;q&quot;"},
  };
  ExpectAll(cases, vars);
}

// A missing variable, field or key is not an error: it prints as nothing, counts as false, loops
// zero times and has length 0. Filters accept it, which is what lets default supply a value.
TEST(Template, UndefinedVariablesWriteNothing) {
  const std::vector<Case> cases = {
      {"[{{ missing }}]", "[]"},
      {"[{{ missing.field.deeper }}]", "[]"},
      {"[{{ data.Nope }}]", "[]"},
      {"[{{ m.absent }}]", "[]"},
      {"[{{ missing|upper }}]", "[]"},
      {"[{% if missing %}yes{% else %}no{% endif %}]", "[no]"},
      {"[{% for x in missing %}{{ x }}{% else %}empty{% endfor %}]", "[empty]"},
      {"[{{ missing|default(\"d\") }}]", "[d]"},
      {"[{{ missing|length }}]", "[0]"},
  };
  ExpectAll(cases, {{"data", Value::Record(Page{"w", "m", 1})}, {"m", Map{}}});
}

TEST(Template, ReadsRecordsDirectlyOrThroughAReference) {
  auto shared = std::make_shared<Page>(Page{"World", "It's fine", 2});
  // "l.1" and "l[1]" are the same access, and an index past the end writes nothing, so the list
  // row gives "b", "a" and nothing. A reference printed whole starts with an ampersand, which is
  // then escaped like other text.
  const std::vector<Case> cases = {
      {"{{ ref.Target }} {{ ref.Message }} {{ ref.Count }}", "World It&#39;s fine 2"},
      {"{{ direct.Target }}", "Direct"},
      {"{{ m.inner.Target }}", "World"},
      {"{{ m[\"inner\"].Count }}", "2"},
      {"{{ l.1 }}{{ l[0] }}{{ l[5] }}", "ba"},
      {"{{ ref }}", "&amp;{World It&#39;s fine 2}"},
  };
  ExpectAll(cases, {{"ref", Value::Ref(shared)},
                    {"direct", Value::Record(Page{"Direct", "", 0})},
                    {"m", Map{{"inner", Value::Ref(shared)}}},
                    {"l", List{"a", "b"}}});
}

TEST(Template, ExpressionsAndTags) {
  const Context vars = {{"n", 3},
                        {"f", 2.5},
                        {"s", "abc"},
                        {"xs", List{"x", "y", "z"}},
                        {"m", Map{{"b", 2}, {"a", 1}}},
                        {"Up", "MiXed"}};
  // Some rows fix rules that are easy to break. A name first set inside a loop is gone after it,
  // but one set before the loop keeps the value assigned inside, so c ends as 3. Maps are walked
  // in key order, a before b, and join uses their keys. The length of "héllo" is 5, so characters
  // count, not bytes. default replaces empty text and false but leaves 0 alone. An integer equals
  // a fraction of the same value.
  const std::vector<Case> cases = {
      {"{% if n == 3 and s == \"abc\" %}yes{% endif %}", "yes"},
      {"{% if n != 3 or not false %}yes{% endif %}", "yes"},
      {"{% if n < 2 %}a{% elif n <= 3 %}b{% else %}c{% endif %}", "b"},
      {"{% if n > 5 %}a{% elif n >= 4 %}b{% else %}c{% endif %}", "c"},
      {"{{ n == 3.0 }} {{ f > n }} {{ -n < 0 }} {{ \"b\" > \"a\" }}", "true false true true"},
      {"{{ \"b\" in s }} {{ \"y\" in xs }} {{ \"a\" in m }} {{ \"q\" not in xs }}",
       "true true true true"},
      {"{{ (n == 3) == true }} {{ not not s }}", "true true"},
      {"{% for x in xs %}{{ loop.index }}{{ x }}{% if not loop.last %},{% endif %}{% endfor %}",
       "1x,2y,3z"},
      {"{% for x in xs %}{{ loop.index0 }}{{ loop.first }}{{ loop.revindex }}/{{ loop.length }} {% "
       "endfor %}",
       "0true3/3 1false2/3 2false1/3 "},
      {"{% for k, v in m %}{{ k }}={{ v }};{% endfor %}", "a=1;b=2;"},
      {"{% for k in m %}{{ k }}{% endfor %}", "ab"},
      {"{% for i, x in xs %}{{ i }}{{ x }}{% endfor %}", "0x1y2z"},
      {"{% for x in [] %}a{% else %}none{% endfor %}", "none"},
      {"{% set t = s|upper %}{{ t }}{% set t = \"again\" %} {{ t }}", "ABC again"},
      {"{% for x in xs %}{% set last = x %}{% endfor %}[{{ last }}]", "[]"},
      {"{% set c = 0 %}{% for x in xs %}{% set c = loop.index %}{% endfor %}{{ c }}", "3"},
      {"{{ xs|join(\", \") }} {{ xs|join }} {{ m|join:\"+\" }}", "x, y, z xyz a+b"},
      {"{{ s|length }} {{ xs|length }} {{ m|length }} {{ \"héllo\"|length }}", "3 3 2 5"},
      {"{{ Up|lower }} {{ Up|upper }}", "mixed MIXED"},
      {"{{ \"\"|default(\"d\") }} {{ false|default(1) }} {{ 0|default(1) }} {{ s|default:\"d\" }}",
       "d 1 0 abc"},
      {"{{ 1.25 }} {{ -7 }} {{ true }} {{ none }}", "1.25 -7 true "},
      {"{{ [1, \"a\"] }}", "[1 a]"},
      {"{# gone #}kept", "kept"},
  };
  ExpectAll(cases, vars);
}

// An included template reads the variables, the loop state and the globals of the place that
// includes it, but what it sets stays inside. The part writes a, x, loop.index and g as "111G",
// and b is still undefined afterwards, so the brackets are empty.
TEST(Template, IncludeSeesTheVariablesButKeepsItsOwn) {
  Files files({
      {"page.twig",
       "{% set a = 1 %}{% for x in [1] %}{% include \"part.twig\" %}{% endfor %}[{{ b }}]"},
      {"part.twig", "{{ a }}{{ x }}{{ loop.index }}{{ g }}{% set b = 2 %}"},
  });
  // Globals are filled in before the first Run, since they must not change once lookups have
  // begun.
  files.set().globals()["g"] = "G";
  EXPECT_EQ(files.Run("page.twig"), "111G[]");
}

// h exists in both places and the execution's own value wins; g falls back to the global.
TEST(Template, ContextVariablesOverGlobals) {
  Files files({{"t.twig", "{{ g }} {{ h }}"}});
  files.set().globals()["g"] = "global";
  files.set().globals()["h"] = "global";
  EXPECT_EQ(files.Run("t.twig", {{"h", "mine"}}), "global mine");
}

// Execute checks the keys it is given whether or not the template uses them: this template reads
// only _x9, yet a bad key makes the whole run fail.
TEST(Template, ChecksContextKeys) {
  struct KeyCase {
    Context vars;
    std::string want;
  };
  // In the error text a record is printed with its field names, unlike in template output. A key
  // that starts with a digit passes the check; the template does not read it, so the brackets stay
  // empty.
  const std::vector<KeyCase> cases = {
      {{{"page-title", "Home"}},
       "ERROR: context-key 'page-title' (value: 'Home') is not a valid identifier"},
      {{{"a b", Value::Ref(std::make_shared<Page>(Page{"W", "M", 1}))}},
       "ERROR: context-key 'a b' (value: '&{Target:W Message:M Count:1}') is not a valid "
       "identifier"},
      {{{"", 1}}, "ERROR: context-key '' (value: '1') is not a valid identifier"},
      {{{"2nd", "ok"}}, "[]"},
      {{{"_x9", "ok"}}, "[ok]"},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(RunText("[{{ _x9 }}]", c.vars), c.want) << c.want;
  }
}

TEST(Template, ParserErrors) {
  // The expected texts are endings, so a row may leave out the position where it does not matter.
  // Columns count from 1 and point at the offending token: in "{% block a %}{% endblock b %}" the
  // first tag takes 13 columns and the second b stands in column 26. A tag left open is reported
  // where it was opened, not at the end of the text.
  const std::vector<Case> cases = {
      {"{% foo %}", "tag 'foo' does not exist"},
      {"a\n  {% if x %}", "Line 2 Col 6 near 'if'] 'if' is not closed: 'endif' expected"},
      {"{% block a %}{% endblock b %}",
       "Line 1 Col 26 near 'b'] 'endblock b' does not match 'block a'"},
      {"{% block a %}{% endblock %}{% block a %}{% endblock %}",
       "Line 1 Col 37 near 'a'] block 'a' is defined more than once"},
      {"{% block a %}{% block a %}{% endblock %}{% endblock %}",
       "block 'a' is defined more than once"},
      {"{% if x %}{% extends \"b.twig\" %}{% endif %}",
       "'extends' is allowed only at the top level"},
      {"{% block a %}{% extends \"b.twig\" %}{% endblock %}",
       "'extends' is allowed only at the top level"},
      {"{% extends \"b.twig\" %}{% extends \"b.twig\" %}",
       "a template can extend only one other template"},
      {"{% extends b %}", "'extends' takes a file name in double quotes"},
      {"{% endif %}", "Line 1 Col 4 near 'endif'] unexpected 'endif'"},
      {"{{ }}", "near '}}'] expression expected, found '}}'"},
      {"{{ a b }}", "near 'b'] '}}' expected, found 'b'"},
      {"{{ a|nope }}", "near 'nope'] filter 'nope' does not exist"},
      {"{{ a|default }}", "filter 'default' takes 1 argument(s), not 0"},
      {"{{ a|join(1, 2) }}", "filter 'join' takes 0 to 1 arguments, not 2"},
      {"{{ 99999999999999999999 }}", "integer out of range"},
      {"{% for in xs %}{% endfor %}", "near 'xs'] 'in' expected"},
      {"{% set = 1 %}", "'set' takes a variable name"},
      {"{% if (a %}{% endif %}", "')' expected"},
      {"{%%}", "tag name expected, found '%}'"},
  };
  for (const Case& c : cases) {
    // No variables are passed, because these sources fail while being compiled and are never
    // executed.
    const std::string got = RunText(c.src);
    EXPECT_TRUE(got.starts_with("ERROR: [Error (where: parser) in t.twig | Line ")) << c.src << "\n"
                                                                                    << got;
    EXPECT_TRUE(got.ends_with(c.want)) << c.src << "\n" << got;
  }
}

// Compares whole messages, to fix how each stage formats its errors: lexer, parser and execution
// errors carry a line and column, while a file that cannot be found has none.
TEST(Template, ErrorTextsOfEachStage) {
  Files files({
      {"lex.twig", "{{ x"},
      {"parse.twig", "\n{% endfor %}"},
      {"exec.twig", "ok\n{{ 1 < \"a\" }}"},
      {"child.twig", "{% extends \"exec.twig\" %}"},
      {"override.twig",
       "{% extends \"parse_ok.twig\" %}{% block b %}\n\n  {{ -\"x\" }}{% endblock %}"},
      {"parse_ok.twig", "<{% block b %}{% endblock %}>"},
      {"orphan.twig", "{% extends \"gone.twig\" %}"},
      {"self.twig", "{% include \"self.twig\" %}"},
  });
  const std::vector<Case> cases = {
      {"lex.twig",
       "[Error (where: lexer) in lex.twig | Line 1 Col 1 near '{{'] tag is not closed: '}}' "
       "expected"},
      {"parse.twig",
       "[Error (where: parser) in parse.twig | Line 2 Col 4 near 'endfor'] unexpected 'endfor'"},
      {"exec.twig",
       "[Error (where: execution) in exec.twig | Line 2 Col 6 near '<'] cannot compare a value of "
       "kind integer with a value of kind text"},
      // An execution error names the template the failing expression is written in.
      {"child.twig",
       "[Error (where: execution) in exec.twig | Line 2 Col 6 near '<'] cannot compare a value of "
       "kind integer with a value of kind text"},
      {"override.twig",
       "[Error (where: execution) in override.twig | Line 3 Col 6 near '-'] cannot negate a value "
       "of kind text"},
      {"orphan.twig", "[Error (where: fromfile) in gone.twig] unable to resolve template"},
      {"missing.twig", "[Error (where: fromfile) in missing.twig] unable to resolve template"},
      {"self.twig",
       "[Error (where: parser) in self.twig | Line 1 Col 4 near 'include'] 'self.twig' extends or "
       "includes itself"},
  };
  for (const Case& c : cases) EXPECT_EQ(files.Run(c.src), "ERROR: " + c.want) << c.src;
}

TEST(Template, ExecutionErrors) {
  // r and the other variables are shared by the rows, whose failures come from the kind of a value
  // and not from a missing one.
  const Context vars = {{"n", 1}, {"xs", List{1}}, {"r", Value::Record(Page{})}};
  const std::vector<Case> cases = {
      {"{{ xs < 1 }}", "cannot compare a value of kind list with a value of kind integer"},
      {"{% for x in n %}{% endfor %}", "near 'n'] cannot loop over a value of kind integer"},
      {"{{ -\"a\" }}", "near '-'] cannot negate a value of kind text"},
      {"{{ n|length }}", "near 'length'] a value of kind integer has no length"},
      {"{{ n|join }}", "cannot join a value of kind integer"},
      {"{{ 1 in n }}", "cannot look for a value of kind integer in a value of kind integer"},
      {"{{ xs[true] }}", "cannot index a value of kind list with a value of kind boolean"},
  };
  for (const Case& c : cases) {
    // The text and the valid expression in front make the failure happen after some output was
    // produced; the result must be the error alone, with nothing of "before 1 " in it.
    const std::string got = RunText("before {{ n }} " + c.src, vars);
    EXPECT_TRUE(got.starts_with("ERROR: [Error (where: execution) in t.twig | Line 1 Col "))
        << c.src << "\n"
        << got;
    EXPECT_TRUE(got.ends_with(c.want)) << c.src << "\n" << got;
  }
}

TEST(Template, FromStringHasNoFileName) {
  Files files({{"base.twig", "<{% block a %}{% endblock %}>"}});
  // A source without a file can still extend one: its references are resolved as if from no
  // template, which finds base.twig at the root.
  auto tpl =
      files.set().FromString("{% extends \"base.twig\" %}{% block a %}{{ v }}{% endblock %}");
  ASSERT_TRUE(tpl) << tpl.error().message();
  EXPECT_EQ(*(*tpl)->Execute({{"v", "x"}}), "<x>");
  auto bad = files.set().FromString("{% nope %}");
  ASSERT_FALSE(bad);
  // With no file name the message leaves out the "in FILE" part and goes from the stage straight
  // to the position.
  EXPECT_EQ(bad.error().message(),
            "[Error (where: parser) | Line 1 Col 4 near 'nope'] tag 'nope' does not exist");
}

// Nesting has a limit somewhere below 500 levels, kept separately for tags and expressions as the
// two messages show, so that extreme input ends in an ordinary error.
TEST(Template, DeepNestingIsRefused) {
  std::string deep;
  // None of these tags is closed. The depth error must come first, since a missing endif would
  // otherwise be reported once the text ends.
  for (int i = 0; i < 500; ++i) deep += "{% if true %}";
  EXPECT_TRUE(RunText(deep).ends_with("tags are nested too deeply"))
      << RunText(deep).substr(0, 200);
  // The parentheses balance, so depth is the sole reason to refuse the expression.
  std::string parens = "{{ " + std::string(500, '(') + "1" + std::string(500, ')') + " }}";
  EXPECT_TRUE(RunText(parens).ends_with("expression is nested too deeply"));
  std::string nots = "{{ ";
  // Prefix operators nest without any brackets and count towards the expression depth as well.
  for (int i = 0; i < 500; ++i) nots += "not ";
  nots += "1 }}";
  EXPECT_TRUE(RunText(nots).ends_with("expression is nested too deeply"));
}

// Execution must keep its working state per call: the threads share one compiled template but pass
// different values of who, so a mixed-up result would show another thread's number.
TEST(Template, OneTemplateExecutesOnManyThreadsAtOnce) {
  Files files({{"t.twig", "{% for x in xs %}{{ x }}{{ who }}{% endfor %}"}});
  auto tpl = files.set().FromFile("t.twig");
  ASSERT_TRUE(tpl);
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        auto out = (*tpl)->Execute({{"xs", List{1, 2}}, {"who", std::to_string(i)}});
        // Each thread overwrites its own slot 200 times, so the check after the joins sees the
        // last result; for thread 3 that is "1323".
        got[i] = out ? *out : out.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    const std::string w = std::to_string(i);
    EXPECT_EQ(got[i], "1" + w + "2" + w);
  }
}

}  // namespace
}  // namespace corvale::tmpl
