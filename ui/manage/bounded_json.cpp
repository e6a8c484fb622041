#include "ui/manage/bounded_json.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace corvale::ui::manage {

namespace {

// Builds the tree from the parser's events, refusing to open a container past the bound. The
// parser itself keeps no recursion of its own, so nothing on the way goes deeper than the
// bound.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Add(nullptr); }
  bool boolean(bool v) override { return Add(v); }
  bool number_integer(number_integer_t v) override { return Add(v); }
  bool number_unsigned(number_unsigned_t v) override { return Add(v); }
  bool number_float(number_float_t v, const string_t&) override { return Add(v); }
  bool string(string_t& v) override { return Add(std::move(v)); }
  bool binary(binary_t&) override { return false; }  // JSON text has none

  bool start_object(std::size_t) override { return Open(nlohmann::json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(nlohmann::json::array()); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool too_deep() const { return too_deep_; }
  nlohmann::json& root() { return root_; }

 private:
  // Puts `v` where the parser is (the top, the open array's end, the open object's last key)
  // and returns where it went.
  nlohmann::json* Place(nlohmann::json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    nlohmann::json& parent = *open_.back();
    if (parent.is_object()) return &(parent[key_] = std::move(v));
    parent.push_back(std::move(v));
    return &parent.back();
  }

  template <typename T>
  bool Add(T&& v) {
    Place(nlohmann::json(std::forward<T>(v)));
    return true;
  }

  // The open container's address stays good while it is open: an object's members do not move,
  // and an array gets no new element while its last one is open.
  bool Open(nlohmann::json container) {
    if (open_.size() >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(Place(std::move(container)));
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  nlohmann::json root_;
  std::vector<nlohmann::json*> open_;
  std::string key_;
  bool too_deep_ = false;
};

}  // namespace

std::expected<nlohmann::json, base::Error> ParseBoundedJson(std::string_view text,
                                                            std::string_view what) {
  Builder builder;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
    if (builder.too_deep()) {
      return std::unexpected(
          base::Error(fmt::format("{} is nested more than {} levels deep", what, kMaxJsonDepth)));
    }
    return std::unexpected(base::Error(fmt::format("{} is not valid JSON", what)));
  }
  return std::move(builder.root());
}

}  // namespace corvale::ui::manage
