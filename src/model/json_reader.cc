#include "model/json_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>
#include <ranges>
#include <vector>

#include "support/files.h"

namespace vantorquill::model::json {

namespace od = simdjson::ondemand;
static_assert(Input::PADDING >= simdjson::SIMDJSON_PADDING);
// Files read for parsing come with that padding already in place.
static_assert(support::READ_SPARE_CAPACITY >= Input::PADDING);

/// The parse of one document: the input (in place, or a padded copy), the parser and its
/// document. Positions are offsets into `bytes_`, which holds the input bytes unchanged.
class Context {
 public:
  /// A whole document; or, with `outer`, a captured piece of it starting at `base` in `outer`.
  /// An input parsed in place must outlive the Context.
  explicit Context(Input input, const Context* outer = nullptr, std::size_t base = 0)
      : outer_(outer),
        base_(base),
        string_limit_(outer ? outer->string_limit_ : input.string_limit()) {
    if (input.readable_padding()) {
      bytes_ = input.bytes();
    } else {
      copy_ = simdjson::padded_string(input.bytes());
      bytes_ = std::string_view(copy_.data(), copy_.size());
    }
  }

  simdjson::padded_string copy_;  // empty when the input is parsed in place
  std::string_view bytes_;        // followed by SIMDJSON_PADDING readable bytes
  od::parser parser_;
  od::document document_;
  const Context* outer_;
  std::size_t base_;
  std::size_t string_limit_;  // 0: strings are read whole
  std::size_t depth_ = 0;     // open arrays and objects

  /// " at line L column C" for the byte at `location` (1-based; column counts bytes).
  std::string position(const char* location) const {
    std::size_t offset =
        location ? static_cast<std::size_t>(location - bytes_.data()) : bytes_.size();
    offset = std::min(offset, bytes_.size());
    if (outer_) return outer_->position(outer_->bytes_.data() + base_ + offset);
    const char* begin = bytes_.data();
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
      if (begin[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  /// Where the document iterator stands now; the end of the input once it ran past it.
  const char* here() {
    const char* location = nullptr;
    if (document_.current_location().get(location) != simdjson::SUCCESS) return end();
    return location;
  }
  const char* end() const { return bytes_.data() + bytes_.size(); }

  /// The last non-blank byte before `location`: the closing bracket just consumed.
  const char* previous_token(const char* location) const {
    const char* p = location;
    while (p > bytes_.data()) {
      --p;
      if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return p;
    }
    return p;
  }

  Value make(void* value) { return Value(*this, value); }

  Error syntax(simdjson::error_code code, const char* location) const {
    return {std::string(simdjson::error_message(code)) + position(location)};
  }

  /// The JSON type of `value`, or the parser's error where the document stands.
  Result<od::json_type, Error> type_of(od::value& value) {
    od::json_type type;
    if (auto code = value.type().get(type)) return unexpected(syntax(code, here()));
    return type;
  }

  /// Fails unless `value` has the JSON type `want`: "invalid type: ..., expected " and
  /// `expected` at the value, or the parser's error when it has no type.
  Result<void, Error> require(Value& value, od::json_type want, std::string_view expected);
};

namespace {

/// Nesting beyond this is refused before it is walked: hostile input must not exhaust the
/// stack, and no record of this program nests deeper than a dozen levels.
constexpr std::size_t DEPTH_LIMIT = 128;

od::value& raw(void* value) { return *static_cast<od::value*>(value); }

/// Counts one level of nesting for as long as it lives.
class Nesting {
 public:
  explicit Nesting(std::size_t& depth) : depth_(depth) { ++depth_; }
  ~Nesting() { --depth_; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  bool too_deep() const { return depth_ > DEPTH_LIMIT; }

 private:
  std::size_t& depth_;
};

std::string_view trimmed_token(od::value& value) {
  std::string_view token = value.raw_json_token();
  while (!token.empty() && (token.back() == ' ' || token.back() == '\n' || token.back() == '\t' ||
                            token.back() == '\r'))
    token.remove_suffix(1);
  return token;
}

std::string describe_number(std::string_view token) {
  const bool fractional = token.find_first_of(".eE") != std::string_view::npos;
  return std::string(fractional ? "floating point `" : "integer `") + std::string(token) + "`";
}

/// serde-style description of the value found, for "invalid type" messages.
std::string describe(od::value& value) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return "a value";
  const std::string_view token = trimmed_token(value);
  switch (type) {
    case od::json_type::array:
      return "sequence";
    case od::json_type::object:
      return "map";
    case od::json_type::string:
      return "string " + std::string(token);
    case od::json_type::boolean:
      return "boolean `" + std::string(token) + "`";
    case od::json_type::null:
      return "null";
    case od::json_type::number:
      return describe_number(token);
  }
  return "a value";
}

bool is_number_token(od::value& value) {
  od::json_type type;
  return value.type().get(type) == simdjson::SUCCESS && type == od::json_type::number;
}

/// "`a`" for a single name, "one of `a`, `b`" for more: the end of an "unknown ..." message.
std::string one_of(auto&& names) {
  std::string text = std::ranges::size(names) == 1 ? "" : "one of ";
  bool first = true;
  for (std::string_view name : names) {
    if (!first) text += ", ";
    first = false;
    text += "`" + std::string(name) + "`";
  }
  return text;
}

}  // namespace

Result<void, Error> Context::require(Value& value, od::json_type want, std::string_view expected) {
  od::value& v = raw(value.value_);
  auto type = type_of(v);
  if (!type) return unexpected(std::move(type.error()));
  if (*type != want)
    return unexpected(
        value.error("invalid type: " + describe(v) + ", expected " + std::string(expected)));
  return {};
}

Value::At Value::place() const {
  const char* location = nullptr;
  if (raw(value_).current_location().get(location) != simdjson::SUCCESS) location = context_.here();
  return {&context_, location};
}

Error Value::At::operator()(std::string_view message) const {
  // Computing line and column scans the document: only ever done for an error.
  return {std::string(message) + context->position(location)};
}

Error Value::error(std::string_view message) const { return place()(message); }

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The four hex digits at `at` as a number, or -1.
long hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

/// The string between the quotes of `body` unescaped while it is at most `limit` bytes, then
/// only measured, and cut as Input::cut_strings_at says. Empty for anything unusual (a raw
/// control character, an escape or surrogate simdjson might judge otherwise): the caller then
/// lets simdjson read the value, so that every accepted value and every error is simdjson's.
std::optional<std::string> cut_string(std::string_view body, std::size_t limit) {
  std::string out;
  std::size_t length = 0;  // of the whole unescaped value
  const auto emit = [&](std::string_view bytes) {
    if (length < limit) out.append(bytes.substr(0, limit - length));
    length += bytes.size();
  };
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t plain = body.find('\\', i);
    const std::string_view run = body.substr(i, plain - i);
    if (std::ranges::any_of(run, [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      return std::nullopt;
    emit(run);
    if (plain == std::string_view::npos) break;
    i = plain + 1;
    if (i >= body.size()) return std::nullopt;
    const char e = body[i++];
    static constexpr std::string_view FROM = "\"\\/bfnrt", TO = "\"\\/\b\f\n\r\t";
    if (const auto at = FROM.find(e); at != std::string_view::npos) {
      emit(TO.substr(at, 1));
      continue;
    }
    if (e != 'u') return std::nullopt;
    long code = hex4(body, i);
    if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return std::nullopt;
    i += 4;
    if (code >= 0xD800 && code <= 0xDBFF) {
      const long low = body.substr(i, 2) == "\\u" ? hex4(body, i + 2) : -1;
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    std::string bytes;
    append_utf8(bytes, static_cast<std::uint32_t>(code));
    emit(bytes);
  }
  if (length <= limit) return out;
  // Drop a character the limit split: continuation bytes, then the lead byte they belong to.
  std::size_t keep = out.size();
  while (keep > 0 && (static_cast<unsigned char>(out[keep - 1]) & 0xC0) == 0x80) --keep;
  if (keep > 0 && static_cast<unsigned char>(out[keep - 1]) >= 0xC0) {
    const auto lead = static_cast<unsigned char>(out[keep - 1]);
    const std::size_t width = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (out.size() - (keep - 1) < width) out.resize(keep - 1);
  }
  out += "\u2026 (" + std::to_string(length) + " bytes)";
  return out;
}

}  // namespace

Result<std::string, Error> Value::string() {
  od::value& v = raw(value_);
  if (auto ok = context_.require(*this, od::json_type::string, "a string"); !ok)
    return unexpected(std::move(ok.error()));
  const At at = place();  // where the value starts, before it is consumed
  if (const std::size_t limit = context_.string_limit_; limit != 0) {
    // Escapes only ever shrink a value: a token that fits cannot need cutting.
    const std::string_view token = trimmed_token(v);
    if (token.size() > limit + 2) {
      if (auto cut = cut_string(token.substr(1, token.size() - 2), limit)) {
        od::raw_json_string ignored;
        if (auto code = v.get_raw_json_string().get(ignored))
          return unexpected(at(simdjson::error_message(code)));
        return std::move(*cut);
      }
    }
  }
  std::string_view text;
  if (auto code = v.get_string().get(text)) return unexpected(at(simdjson::error_message(code)));
  return std::string(text);
}

namespace {

/// The kind of an integer token, or the error for anything else: a value that is not a number,
/// a malformed number, or a fraction. `expected` ends each message.
Result<od::number_type, Error> integer_kind(od::value& v, std::string_view token,
                                            const std::string& expected,
                                            support::FunctionRef<Error(std::string_view)> at) {
  od::number_type kind;
  if (auto code = v.get_number_type().get(kind))
    return unexpected(at(simdjson::error_message(code)));
  if (kind == od::number_type::floating_point_number) {
    // Validate the number's syntax before reporting its type.
    double ignored;
    if (auto code = v.get_double().get(ignored))
      return unexpected(at(simdjson::error_message(code)));
    return unexpected(at("invalid type: " + describe_number(token) + expected));
  }
  return kind;
}

}  // namespace

Result<Value::Kind, Error> Value::kind() {
  auto type = context_.type_of(raw(value_));
  if (!type) return unexpected(std::move(type.error()));
  switch (*type) {
    case od::json_type::array:
      return Kind::Array;
    case od::json_type::object:
      return Kind::Object;
    case od::json_type::number:
      return Kind::Number;
    case od::json_type::string:
      return Kind::String;
    case od::json_type::boolean:
      return Kind::Boolean;
    case od::json_type::null:
      break;
  }
  return Kind::Null;
}

Result<Value::Number, Error> Value::number() {
  od::value& v = raw(value_);
  if (!is_number_token(v))
    return unexpected(error("invalid type: " + describe(v) + ", expected a number"));
  const At at = place();
  od::number number;
  if (auto code = v.get_number().get(number)) return unexpected(at(simdjson::error_message(code)));
  switch (number.get_number_type()) {
    case od::number_type::signed_integer:
      return Number(number.get_int64());
    case od::number_type::unsigned_integer:
      return Number(number.get_uint64());
    case od::number_type::floating_point_number:
      break;
  }
  return Number(number.get_double());
}

Result<std::uint64_t, Error> Value::uint(std::uint64_t max, std::string_view type_name) {
  od::value& v = raw(value_);
  const std::string expected = ", expected " + std::string(type_name);
  if (!is_number_token(v)) return unexpected(error("invalid type: " + describe(v) + expected));
  const At at = place();
  const std::string_view token = trimmed_token(v);  // a view: nothing allocated unless it fails
  auto kind = integer_kind(v, token, expected, at);
  if (!kind) return unexpected(std::move(kind.error()));
  if (*kind == od::number_type::signed_integer) {
    std::int64_t value;
    if (v.get_int64().get(value) != simdjson::SUCCESS || value < 0 ||
        static_cast<std::uint64_t>(value) > max)
      return unexpected(at("invalid value: " + describe_number(token) + expected));
    return static_cast<std::uint64_t>(value);
  }
  std::uint64_t value;
  if (v.get_uint64().get(value) != simdjson::SUCCESS || value > max)
    return unexpected(at("invalid value: " + describe_number(token) + expected));
  return value;
}

Result<std::int64_t, Error> Value::int_(std::int64_t min, std::int64_t max,
                                        std::string_view type_name) {
  od::value& v = raw(value_);
  const std::string expected = ", expected " + std::string(type_name);
  if (!is_number_token(v)) return unexpected(error("invalid type: " + describe(v) + expected));
  const At at = place();
  const std::string_view token = trimmed_token(v);  // a view: nothing allocated unless it fails
  auto kind = integer_kind(v, token, expected, at);
  if (!kind) return unexpected(std::move(kind.error()));
  std::int64_t value;
  if (*kind != od::number_type::signed_integer || v.get_int64().get(value) != simdjson::SUCCESS ||
      value < min || value > max)
    return unexpected(at("invalid value: " + describe_number(token) + expected));
  return value;
}

Result<bool, Error> Value::boolean() {
  od::value& v = raw(value_);
  if (auto ok = context_.require(*this, od::json_type::boolean, "a boolean"); !ok)
    return unexpected(std::move(ok.error()));
  const At at = place();
  bool value;
  if (auto code = v.get_bool().get(value)) return unexpected(at(simdjson::error_message(code)));
  return value;
}

Result<bool, Error> Value::is_null() {
  od::value& v = raw(value_);
  auto type = context_.type_of(v);
  if (!type) return unexpected(std::move(type.error()));
  if (*type != od::json_type::null) return false;
  const At at = place();
  bool null;
  if (auto code = v.is_null().get(null); code || !null)
    return unexpected(
        at(std::string(simdjson::error_message(code ? code : simdjson::N_ATOM_ERROR))));
  return true;
}

Result<std::size_t, Error> Value::variant(std::span<const std::string_view> names) {
  const At at = place();
  auto text = string();
  if (!text) return unexpected(text.error());
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *text) return i;
  return unexpected(at("unknown variant `" + *text + "`, expected " + one_of(names)));
}

Result<void, Error> Value::array(support::FunctionRef<Result<void, Error>(Value&)> element) {
  od::value& v = raw(value_);
  if (auto ok = context_.require(*this, od::json_type::array, "a sequence"); !ok)
    return unexpected(std::move(ok.error()));
  const Nesting nesting(context_.depth_);
  if (nesting.too_deep()) return unexpected(error("recursion limit exceeded"));
  od::array items;
  if (auto code = v.get_array().get(items))
    return unexpected(context_.syntax(code, context_.here()));
  for (auto item : items) {
    od::value child;
    if (auto code = std::move(item).get(child))
      return unexpected(context_.syntax(code, context_.here()));
    Value wrapped(context_, &child);
    if (auto done = element(wrapped); !done) return done;
  }
  return {};
}

Result<Mark, Error> Value::members(
    support::FunctionRef<Result<void, Error>(std::string_view, Value&)> member) {
  od::value& v = raw(value_);
  if (auto ok = context_.require(*this, od::json_type::object, "a map"); !ok)
    return unexpected(std::move(ok.error()));
  const Nesting nesting(context_.depth_);
  if (nesting.too_deep()) return unexpected(error("recursion limit exceeded"));
  od::object items;
  if (auto code = v.get_object().get(items))
    return unexpected(context_.syntax(code, context_.here()));
  for (auto item : items) {
    od::field field;
    if (auto code = std::move(item).get(field))
      return unexpected(context_.syntax(code, context_.here()));
    std::string_view key;
    if (auto code = field.unescaped_key().get(key))
      return unexpected(context_.syntax(code, context_.here()));
    Value wrapped(context_, &field.value());
    if (auto done = member(key, wrapped); !done) return unexpected(done.error());
  }
  // The closing brace has just been consumed; it is the last token before the iterator.
  return Mark{&context_, context_.previous_token(context_.here())};
}

Result<void, Error> Value::object(
    std::span<const Field> fields, UnknownKeys unknown,
    support::FunctionRef<Result<void, Error>(std::size_t, Value&)> member) {
  // Records have at most a dozen fields: one bit per field, nothing allocated.
  assert(fields.size() <= 64);
  std::uint64_t seen = 0;
  auto close = members([&](std::string_view key, Value& wrapped) -> Result<void, Error> {
    const auto known =
        std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == key; });
    if (known == fields.end()) {
      if (unknown == UnknownKeys::Skip) return wrapped.skip();
      return unexpected(wrapped.error("unknown field `" + std::string(key) + "`, expected " +
                                      one_of(fields | std::views::transform(&Field::name))));
    }
    const auto index = static_cast<std::size_t>(known - fields.begin());
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return unexpected(wrapped.error("duplicate field `" + std::string(key) + "`"));
    seen |= bit;
    return member(index, wrapped);
  });
  if (!close) return unexpected(close.error());
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!(seen >> i & 1) && fields[i].required)
      return unexpected(error_at(*close, "missing field `" + std::string(fields[i].name) + "`"));
  return {};
}

namespace {

/// Parses the context's bytes as one object or array and hands it to `root`.
Result<void, Error> read_root(Context& context,
                              support::FunctionRef<Result<void, Error>(Value&)> root) {
  const simdjson::padded_string_view input(context.bytes_.data(), context.bytes_.size(),
                                           context.bytes_.size() + simdjson::SIMDJSON_PADDING);
  if (auto code = context.parser_.iterate(input).get(context.document_))
    return unexpected(context.syntax(code, context.bytes_.data()));
  bool scalar = false;
  if (auto code = context.document_.is_scalar().get(scalar))
    return unexpected(context.syntax(code, context.here()));
  if (scalar) {
    // Every document this program reads has an object at the top.
    return unexpected(Error{"invalid type: scalar document, expected a map" +
                            context.position(context.bytes_.data())});
  }
  od::value top;
  if (auto code = context.document_.get_value().get(top))
    return unexpected(context.syntax(code, context.here()));
  Value wrapped = context.make(&top);
  if (auto done = root(wrapped); !done) return done;
  // Past the root value the iterator must have run out of tokens.
  const char* rest = nullptr;
  if (context.document_.current_location().get(rest) == simdjson::SUCCESS)
    return unexpected(Error{"trailing characters" + context.position(rest)});
  return {};
}

}  // namespace

Result<Captured, Error> Value::capture() {
  const char* begin = place().location;
  if (auto skipped = skip(); !skipped) return unexpected(skipped.error());
  const char* last = context_.previous_token(context_.here());
  return Captured{&context_, begin, last + 1};
}

Error error_at(const Mark& mark, std::string_view message) {
  return {std::string(message) + mark.context->position(mark.location)};
}

Result<void, Error> read_captured(const Captured& captured,
                                  support::FunctionRef<Result<void, Error>(Value&)> read) {
  const auto base = static_cast<std::size_t>(captured.begin - captured.context->bytes_.data());
  const std::string_view text(captured.begin,
                              static_cast<std::size_t>(captured.end - captured.begin));
  if (text.front() == '{' || text.front() == '[') {
    Context context(text, captured.context, base);
    return read_root(context, read);
  }
  // A scalar cannot be handed out as a value of its own document: read it as the only element
  // of an array, one byte to the left of where it stood. The wrapped text is named because a
  // string with room for the padding is parsed where it lies, so it must outlive the parse.
  const std::string wrapped = "[" + std::string(text) + "]";
  Context context(wrapped, captured.context, base - 1);
  return read_root(context, [&](Value& array) {
    return array.array([&](Value& element) { return read(element); });
  });
}

Result<void, Error> Value::skip() {
  od::value& v = raw(value_);
  auto type = context_.type_of(v);
  if (!type) return unexpected(std::move(type.error()));
  const At at = place();
  const auto fail = [&](simdjson::error_code code) {
    return unexpected(at(simdjson::error_message(code)));
  };
  switch (*type) {
    case od::json_type::array:
      return array([](Value& element) { return element.skip(); });
    case od::json_type::object:
      return object({}, UnknownKeys::Skip,
                    [](std::size_t, Value&) { return Result<void, Error>{}; });
    case od::json_type::string: {
      std::string_view text;
      if (auto code = v.get_string().get(text)) return fail(code);
      return {};
    }
    case od::json_type::number: {
      od::number_type kind;
      if (auto code = v.get_number_type().get(kind)) return fail(code);
      if (kind == od::number_type::floating_point_number) {
        double d;
        if (auto code = v.get_double().get(d)) return fail(code);
      } else if (kind == od::number_type::signed_integer) {
        std::int64_t i;
        if (auto code = v.get_int64().get(i)) return fail(code);
      } else {
        std::uint64_t u;
        if (auto code = v.get_uint64().get(u)) return fail(code);
      }
      return {};
    }
    case od::json_type::boolean: {
      bool b;
      if (auto code = v.get_bool().get(b)) return fail(code);
      return {};
    }
    case od::json_type::null: {
      bool null;
      if (auto code = v.is_null().get(null)) return fail(code);
      if (!null) return fail(simdjson::N_ATOM_ERROR);
      return {};
    }
  }
  return {};
}

namespace {

/// Any unsigned integer that `Unsigned` holds; `type_name` names the width in messages.
template <class Unsigned>
Result<Unsigned, Error> read_unsigned(Value& value, std::string_view type_name) {
  auto n = value.uint(std::numeric_limits<Unsigned>::max(), type_name);
  if (!n) return unexpected(std::move(n.error()));
  return static_cast<Unsigned>(*n);
}

}  // namespace

Result<std::uint16_t, Error> read_u16(Value& value) {
  return read_unsigned<std::uint16_t>(value, "u16");
}
Result<std::uint32_t, Error> read_u32(Value& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}
Result<std::uint64_t, Error> read_u64(Value& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}
Result<std::int32_t, Error> read_i32(Value& value) {
  auto n = value.int_(std::numeric_limits<std::int32_t>::min(),
                      std::numeric_limits<std::int32_t>::max(), "i32");
  if (!n) return unexpected(std::move(n.error()));
  return static_cast<std::int32_t>(*n);
}

Result<std::vector<std::string>, Error> read_strings(Value& value) {
  std::vector<std::string> values;
  auto done = read_each(value, values, [](Value& element) { return element.string(); });
  if (!done) return unexpected(std::move(done.error()));
  return values;
}

Result<void, Error> read_document(Input bytes,
                                  support::FunctionRef<Result<void, Error>(Value&)> root) {
  Context context(bytes);
  return read_root(context, root);
}

Result<std::size_t, Error> read_union(
    Value& v, std::string_view tag, std::span<const std::string_view> tags,
    support::FunctionRef<std::span<const Field>(std::size_t)> fields_of,
    support::FunctionRef<Result<void, Error>(std::size_t, std::size_t, Value&)> read_field) {
  std::optional<std::size_t> variant;
  std::uint64_t seen = 0;  // one bit per member of the variant
  struct Deferred {
    std::string key;
    Captured value;
  };
  std::vector<Deferred> deferred;

  // Applies one member of a known variant; `read` reads the value when the member is known.
  const auto apply =
      [&](std::string_view key, Value* direct, const Captured* captured,
          support::FunctionRef<Error(std::string_view)> error) -> Result<void, Error> {
    const auto fields = fields_of(*variant);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (seen >> i & 1) return unexpected(error("duplicate field `" + std::string(key) + "`"));
      seen |= std::uint64_t{1} << i;
      if (direct) return read_field(*variant, i, *direct);
      return read_captured(*captured, [&](Value& value) { return read_field(*variant, i, value); });
    }
    if (direct) return direct->skip();  // unknown to this variant: ignored
    return {};                          // already validated when captured
  };

  auto close = v.members([&](std::string_view key, Value& member) -> Result<void, Error> {
    if (key == tag) {
      if (variant) return unexpected(member.error("duplicate field `" + std::string(tag) + "`"));
      auto index = member.variant(tags);
      if (!index) return unexpected(index.error());
      variant = *index;
      return {};
    }
    if (variant)
      return apply(key, &member, nullptr, [&](std::string_view m) { return member.error(m); });
    auto captured = member.capture();
    if (!captured) return unexpected(captured.error());
    deferred.push_back({std::string(key), *captured});
    return {};
  });
  if (!close) return unexpected(close.error());
  if (!variant) return unexpected(error_at(*close, "missing field `" + std::string(tag) + "`"));
  for (const Deferred& d : deferred) {
    const Captured& captured = d.value;
    auto done = apply(d.key, nullptr, &captured, [&](std::string_view m) {
      return error_at({captured.context, captured.begin}, m);
    });
    if (!done) return unexpected(done.error());
  }
  const auto fields = fields_of(*variant);
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!(seen >> i & 1) && fields[i].required)
      return unexpected(error_at(*close, "missing field `" + std::string(fields[i].name) + "`"));
  return *variant;
}

}  // namespace vantorquill::model::json
