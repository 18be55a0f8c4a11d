#pragma once
// Strict typed JSON reading over simdjson's On-Demand parser. Every error carries the reader's
// message followed by " at line L column C" (1-based) of the place where it was found:
//   missing field `payload` at line 5 column 1
//   duplicate field `id` at line 3 column 5
//   unknown field `path`, expected one of `change`, `effect` at line 2 column 3
//   unknown variant `Open`, expected one of `open`, `create` at line 4 column 20
//   invalid type: string "x", expected u32 at line 1 column 20
//   invalid value: integer `70000`, expected u16 at line 1 column 16
//   trailing characters at line 3 column 1
// Values that the caller skips (unknown keys) are still fully validated.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/function_ref.h"
#include "support/result.h"

namespace vantorquill::model::json {

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

/// One member a record knows. Optional members may be absent or null.
struct Field {
  std::string_view name;
  bool required = true;
};

enum class UnknownKeys { Skip, Reject };

class Context;

/// A place in the document, for errors reported after the reader has moved on.
struct Mark {
  const Context* context;
  const char* location;
};

/// The raw text of a value that was validated and set aside, to be read once its meaning is
/// known (a union member that came before the union's tag). Valid inside the same document.
struct Captured {
  Context* context;
  const char* begin;
  const char* end;
};

/// A JSON value positioned for reading. Each value must be read (or skipped) exactly once,
/// in document order; a Value is only valid inside the callback that received it.
class Value {
 public:
  /// The JSON types, for readers of documents whose shape is not fixed.
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  /// A number as written: an integer that fits int64 (or else uint64), or a double when it has
  /// a fraction or an exponent.
  using Number = std::variant<std::int64_t, std::uint64_t, double>;

  /// The type of the value; nothing is consumed.
  [[nodiscard]] Result<Kind, Error> kind();
  /// Any number; an integer beyond 64 bits is an error.
  [[nodiscard]] Result<Number, Error> number();
  [[nodiscard]] Result<std::string, Error> string();
  /// An unsigned integer no larger than `max`; `type_name` ("u16", "u32", "u64") names the
  /// width in error messages.
  [[nodiscard]] Result<std::uint64_t, Error> uint(std::uint64_t max, std::string_view type_name);
  /// A signed integer in [min, max]; `type_name` ("i32", "i64") for messages.
  [[nodiscard]] Result<std::int64_t, Error> int_(std::int64_t min, std::int64_t max,
                                                 std::string_view type_name);
  [[nodiscard]] Result<bool, Error> boolean();
  /// True (and the value consumed) when the value is null; otherwise nothing is consumed.
  [[nodiscard]] Result<bool, Error> is_null();
  /// A string that must be one of `names`; returns its index. Otherwise the unknown-variant
  /// error listing `names`.
  [[nodiscard]] Result<std::size_t, Error> variant(std::span<const std::string_view> names);
  /// Calls `element` for each array element, in order.
  [[nodiscard]] Result<void, Error> array(
      support::FunctionRef<Result<void, Error>(Value&)> element);
  /// Reads an object: `member(index, value)` for each key in `fields` (index into `fields`);
  /// unknown keys are skipped (validated) or rejected; duplicates of a known key and missing
  /// required keys are errors. A missing key is reported at the object's closing brace.
  [[nodiscard]] Result<void, Error> object(
      std::span<const Field> fields, UnknownKeys unknown,
      support::FunctionRef<Result<void, Error>(std::size_t, Value&)> member);
  /// Calls `member(key, value)` for every member in document order and returns the mark of
  /// the closing brace. The lowest-level object access; `object` is built on it.
  [[nodiscard]] Result<Mark, Error> members(
      support::FunctionRef<Result<void, Error>(std::string_view, Value&)> member);
  /// Consumes the value, validating it completely.
  [[nodiscard]] Result<void, Error> skip();
  /// Consumes and validates the value, keeping its text for read_captured.
  [[nodiscard]] Result<Captured, Error> capture();
  /// An error with `message` at this value's position.
  [[nodiscard]] Error error(std::string_view message) const;

 private:
  friend class Context;
  struct At {
    Context* context;
    const char* location;
    Error operator()(std::string_view message) const;
  };
  At place() const;
  Value(Context& context, void* value) : context_(context), value_(value) {}
  Context& context_;
  void* value_;  // simdjson::ondemand::value, owned by the caller's frame
};

// Small readers shared by every record reader.

/// What a reader of a `T` returns.
template <class T>
using R = Result<T, Error>;

/// Moves a successfully read value into `field`, or passes the error on.
template <class T>
[[nodiscard]] Result<void, Error> assign(T& field, Result<T, Error> value) {
  if (!value) return unexpected(std::move(value.error()));
  field = std::move(*value);
  return {};
}

/// An enumeration read by its exact names; the enumerator is the name's index.
template <class Enum>
[[nodiscard]] Result<Enum, Error> read_enum(Value& value, std::span<const std::string_view> names) {
  auto index = value.variant(names);
  if (!index) return unexpected(std::move(index.error()));
  return static_cast<Enum>(*index);
}

/// Reads an optional member into `field`: null means absent and leaves `field` as it is;
/// anything else is read by `read`, a `Result<T, Error>(Value&)`.
template <class T, class Read>
[[nodiscard]] Result<void, Error> read_optional(Value& value, std::optional<T>& field, Read read) {
  auto null = value.is_null();
  if (!null) return unexpected(std::move(null.error()));
  if (*null) return {};
  Result<T, Error> read_value = read(value);
  if (!read_value) return unexpected(std::move(read_value.error()));
  field = std::move(*read_value);
  return {};
}

/// Reads an array, appending each element as `read` (a `Result<T, Error>(Value&)`) reads it.
template <class T, class Read>
[[nodiscard]] Result<void, Error> read_each(Value& value, std::vector<T>& values, Read read) {
  return value.array([&](Value& element) -> Result<void, Error> {
    Result<T, Error> item = read(element);
    if (!item) return unexpected(std::move(item.error()));
    values.push_back(std::move(*item));
    return {};
  });
}

[[nodiscard]] Result<std::uint16_t, Error> read_u16(Value& value);
[[nodiscard]] Result<std::uint32_t, Error> read_u32(Value& value);
[[nodiscard]] Result<std::uint64_t, Error> read_u64(Value& value);
[[nodiscard]] Result<std::int32_t, Error> read_i32(Value& value);
/// An array of strings.
[[nodiscard]] Result<std::vector<std::string>, Error> read_strings(Value& value);

/// Reads a tagged union object whose tag member `tag` (one of `tags`) may stand anywhere in
/// the object: members before it are captured (validated, set aside) and read once the variant
/// is known. `fields_of(variant)` lists the variant's members, the tag not included;
/// `read_field(variant, index, value)` reads one of them; other members are skipped. Returns
/// the variant's index; a missing tag or required member is an error at the closing brace.
[[nodiscard]] Result<std::size_t, Error> read_union(
    Value& v, std::string_view tag, std::span<const std::string_view> tags,
    support::FunctionRef<std::span<const Field>(std::size_t)> fields_of,
    support::FunctionRef<Result<void, Error>(std::size_t, std::size_t, Value&)> read_field);

/// An error with `message` at `mark`.
[[nodiscard]] Error error_at(const Mark& mark, std::string_view message);

/// Reads a captured value; positions in errors refer to the original document.
[[nodiscard]] Result<void, Error> read_captured(
    const Captured& captured, support::FunctionRef<Result<void, Error>(Value&)> read);

/// Bytes to parse. The parser reads up to 64 bytes past the end of its input: bytes held by a
/// std::string with that much spare capacity are parsed where they are, others are copied into
/// a padded buffer first.
class Input {
 public:
  static constexpr std::size_t PADDING = 64;  // simdjson's SIMDJSON_PADDING

  Input(std::string_view bytes) : bytes_(bytes) {}  // NOLINT: implicit by design
  Input(const char* bytes) : bytes_(bytes) {}       // NOLINT
  Input(const std::string& bytes)                   // NOLINT
      : bytes_(bytes), readable_padding_(bytes.capacity() - bytes.size() >= PADDING) {}

  std::string_view bytes() const { return bytes_; }
  bool readable_padding() const { return readable_padding_; }

  /// Reads every string value longer than `limit` bytes (once unescaped) as its first bytes, cut
  /// back to a whole UTF-8 character, followed by "… (N bytes)" with its full length N, so that
  /// a cut value is always longer than `limit` and an uncut one never is. Such a value is never
  /// unescaped or copied whole: a reader that only shows values keeps its memory near the size
  /// of its input. 0 (the default) cuts nothing.
  Input& cut_strings_at(std::size_t limit) {
    string_limit_ = limit;
    return *this;
  }
  std::size_t string_limit() const { return string_limit_; }

 private:
  std::string_view bytes_;
  bool readable_padding_ = false;
  std::size_t string_limit_ = 0;
};

/// Parses `bytes` as exactly one JSON object or array (whitespace around it allowed) and hands
/// it to `root`; a scalar document is refused. Syntax errors, type errors and trailing
/// characters all come back as Error.
[[nodiscard]] Result<void, Error> read_document(
    Input bytes, support::FunctionRef<Result<void, Error>(Value&)> root);

}  // namespace vantorquill::model::json
