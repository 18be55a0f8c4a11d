#pragma once
// The program's one JSON writer: streams into a caller-owned buffer in the compact layout
// (no whitespace outside strings) or the pretty layout (two spaces per level, ": " after keys,
// empty containers as [] and {}). No DOM is built.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorquill::model {

/// Appends `text` as a quoted JSON string: \" and \\, \b \t \n \f \r, other control characters
/// as \u00xx (lowercase hex); everything else, "/" and U+007F included, as its bytes.
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
 public:
  enum class Layout { Compact, Pretty };

  JsonWriter(std::string& out, Layout layout) : out_(out), pretty_(layout == Layout::Pretty) {}

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  /// Starts an object member; the next call writes its value.
  JsonWriter& key(std::string_view name) {
    before_value();
    append_json_string(out_, name);
    if (pretty_)
      out_.append(": ", 2);
    else
      out_.push_back(':');
    after_key_ = true;
    return *this;
  }

  JsonWriter& string(std::string_view text) {
    before_value();
    append_json_string(out_, text);
    return *this;
  }
  JsonWriter& uint(std::uint64_t value);
  JsonWriter& int_(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  /// A pre-rendered JSON value (a number token kept as it was read, for example).
  JsonWriter& raw_value(std::string_view json);

  JsonWriter& optional_int(std::optional<std::int64_t> value) {
    return value ? int_(*value) : null();
  }
  JsonWriter& optional_uint(std::optional<std::uint64_t> value) {
    return value ? uint(*value) : null();
  }
  JsonWriter& optional_string(const std::optional<std::string>& value) {
    return value ? string(*value) : null();
  }
  JsonWriter& string_array(const std::vector<std::string>& values);

 private:
  JsonWriter& open(char bracket) {
    before_value();
    out_.push_back(bracket);
    has_members_.push_back(0);
    return *this;
  }
  JsonWriter& close(char bracket) {
    const bool had_members = has_members_.back() != 0;
    has_members_.pop_back();
    if (pretty_ && had_members) newline_indent(has_members_.size());
    out_.push_back(bracket);
    return *this;
  }
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (has_members_.empty()) return;  // the top-level value
    if (has_members_.back()) out_.push_back(',');
    has_members_.back() = 1;
    if (pretty_) newline_indent(has_members_.size());
  }
  void newline_indent(std::size_t depth) {
    // A line feed and the indentation in one append while they fit the prepared run.
    static constexpr auto INDENT = [] {
      std::array<char, 129> text{};
      text.fill(' ');
      text[0] = '\n';
      return text;
    }();
    if (const std::size_t length = 1 + 2 * depth; length <= INDENT.size()) {
      out_.append(INDENT.data(), length);
      return;
    }
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
  }

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<unsigned char> has_members_;  // per open container: a member was written
};

}  // namespace vantorquill::model
