// JSON files. The packaged parser reports events and this file builds the tree from them, so the
// nesting bound applies while parsing and no second tree is ever built. A key given twice in an
// object keeps its last value; integers beyond the 64-bit range become floating-point numbers.
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/config/readers.hpp"
#include "lib/config/source_text.hpp"

namespace corvale::config {

namespace {

class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(Value()); }
  bool boolean(bool v) override { return add(Value(v)); }
  bool number_integer(number_integer_t v) override { return add(Value(std::int64_t{v})); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return add(Value(static_cast<std::int64_t>(v)));
    }
    return add(Value(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return add(Value(double{v})); }
  bool string(string_t& v) override { return add(Value(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Value(Map{})); }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(List{})); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // The parser's text reads "[json.exception.parse_error.101] parse error at line 1, column
    // 6: ..."; without the tag and the first words it reads like the other readers' errors.
    std::string_view what = ex.what();
    if (what.starts_with('[')) {
      if (auto close = what.find("] "); close != std::string_view::npos) {
        what.remove_prefix(close + 2);
      }
    }
    if (what.starts_with("parse error at ")) what.remove_prefix(15);
    return fail(what);
  }

  // The finished top level, or the reason there is none.
  std::expected<Map, base::Error> result() {
    if (error_) return std::unexpected(base::Error(*error_));
    if (Map* m = top_.map()) return std::move(*m);
    return std::unexpected(base::Error("top level is not an object"));
  }

 private:
  struct Open {
    Value value;
    std::string key;
  };

  bool fail(std::string_view message) {
    if (!error_) error_ = std::string(message);
    return false;
  }

  bool add(Value v) {
    if (stack_.empty()) {
      top_ = std::move(v);
    } else if (Map* m = stack_.back().value.map()) {
      (*m)[std::move(stack_.back().key)] = std::move(v);
    } else {
      std::get<List>(stack_.back().value.data).push_back(std::move(v));
    }
    return true;
  }

  bool open(Value container) {
    if (stack_.size() >= static_cast<std::size_t>(detail::kMaxDepth)) {
      return fail(detail::too_deep_message());
    }
    stack_.push_back(Open{std::move(container), {}});
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(done));
  }

  std::vector<Open> stack_;
  Value top_;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<Map, base::Error> read_json(std::string_view text) {
  TreeBuilder builder;
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()));
  }
  return builder.result();
}

}  // namespace corvale::config
