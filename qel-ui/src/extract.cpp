#include "extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/locale/utf.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>
#include <iterator>
#include <limits>
#include <set>
#include <unordered_map>

#include "util/debug_string.h"
#include "util/hex.h"

namespace qel::ui {
namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// "line L column C" of the character before `offset`: the last character
// read when reading stopped there.
std::string position_of(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, column = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD, so
// that an answer quoting a client's bytes is itself UTF-8.
std::string valid_utf8(std::string_view text) {
  namespace utf = boost::locale::utf;
  std::string out;
  out.reserve(text.size());
  for (auto p = text.begin(); p != text.end();) {
    auto start = p;
    const auto c = utf::utf_traits<char>::decode(p, text.end());
    if (c == utf::illegal || c == utf::incomplete) {
      out += "\xEF\xBF\xBD";
      p = start + 1;
    } else {
      out.append(start, p);
    }
  }
  return out;
}

// The reader's own description out of nlohmann's message, without its
// exception id ("[json.exception.parse_error.101] ") and position prefix
// ("parse error at line 1, column 2: "). The token it quotes is the
// client's, so it is made UTF-8.
std::string parse_description(std::string_view what) {
  if (what.starts_with('[')) {
    if (auto id_end = what.find("] "); id_end != std::string_view::npos) what.remove_prefix(id_end + 2);
  }
  if (what.starts_with("parse error")) {
    if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return valid_utf8(what);
}

Response parse_refusal(std::string_view text, std::string_view description, size_t offset) {
  return Response::text(400, fmt::format("Failed to parse the request body as JSON: {} at {}", description,
                                         position_of(text, offset)));
}

// The offset of the bracket that opens nesting level `level` (the outermost
// value is level 1) as a JSON reader sees the text, or the text's end.
size_t opening_of_level(std::string_view text, size_t level) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth == level) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

// Builds the body's tree from nlohmann's reading events, as its own DOM
// reader does, with two differences: it stops at the first container that
// would nest deeper than kMaxJsonDepth, so that a hostile body is refused
// before its tree is built, and it reports every error (overflowing numbers
// included) with the position reading stopped at, instead of throwing.
class BodyBuilder final : public nlohmann::json_sax<Json> {
  struct Open {
    Json* value;
    std::unordered_map<std::string, size_t> index;  // of a wide object: member name to place
  };

 public:
  explicit BodyBuilder(JsonBody& body) : body_(body) {}

  struct Failure {
    size_t position;  // characters read, the failing one included
    std::string description;
  };
  bool too_deep() const { return too_deep_; }
  const std::optional<Failure>& failure() const { return failure_; }

  bool null() override { return place(nullptr); }
  bool boolean(bool value) override { return place(value); }
  bool number_integer(number_integer_t value) override { return place(value); }
  bool number_unsigned(number_unsigned_t value) override { return place(value); }
  bool number_float(number_float_t value, const string_t&) override { return place(value); }
  bool string(string_t& value) override { return place(std::move(value)); }
  bool binary(binary_t&) override { return false; }  // never produced by JSON text
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& name) override {
    if (open_.size() == 1 && !seen_.insert(name).second) body_.duplicates.push_back(name);
    member_ = &member_named(open_.back(), std::move(name));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const Json::exception& e) override {
    failure_ = Failure{position, parse_description(e.what())};
    return false;
  }

 private:
  // Where the next value goes: the root, the next element of the open
  // array, or the member whose name was just read.
  Json* place_value(Json value) {
    if (open_.empty()) {
      body_.value = std::move(value);
      return &body_.value;
    }
    Json& container = *open_.back().value;
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool place(Json value) {
    place_value(std::move(value));
    return true;
  }
  bool open(Json container) {
    if (open_.size() >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    // Pointers into the open containers stay valid: a container gets no
    // new member while one of its members is open.
    open_.push_back({place_value(std::move(container)), {}});
    return true;
  }
  // The value of the member named `name`, added when new; a name given
  // twice keeps its first place and its last value. An ordered object finds
  // a name by a linear search, which over a wide object of a hostile body
  // (a hundred thousand names fit in one) would take the reading thread
  // for minutes: past a few names an index of them is kept while the
  // object is open.
  Json& member_named(Open& object, std::string name) {
    constexpr size_t kIndexFrom = 16;
    // The members in order, as the vector the ordered object is.
    Json::object_t::Container& members = object.value->get_ref<Json::object_t&>();
    if (members.size() < kIndexFrom) {
      for (auto& [existing, value] : members) {
        if (existing == name) return value;
      }
    } else {
      if (object.index.empty()) {
        for (size_t i = 0; i < members.size(); ++i) object.index.emplace(members[i].first, i);
      }
      auto [known, added] = object.index.emplace(name, members.size());
      if (!added) return members[known->second].second;
    }
    members.emplace_back(std::move(name), nullptr);
    return members.back().second;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  JsonBody& body_;
  std::vector<Open> open_;
  Json* member_ = nullptr;
  std::set<std::string> seen_;  // member names of the outermost object
  bool too_deep_ = false;
  std::optional<Failure> failure_;
};

// The path of a member inside the body ("filter.kind", "ids[2]") while the
// body is searched for NUL characters.
class MemberPath {
 public:
  size_t enter_member(std::string_view name) {
    const auto mark = text_.size();
    if (!text_.empty()) text_ += '.';
    text_ += name;
    return mark;
  }
  size_t enter_element(size_t index) {
    const auto mark = text_.size();
    fmt::format_to(std::back_inserter(text_), "[{}]", index);
    return mark;
  }
  void leave(size_t mark) { text_.resize(mark); }
  std::string refusal(std::string_view what) const { return text_.empty() ? std::string(what) : text_ + ": " + std::string(what); }

 private:
  std::string text_;
};

constexpr std::string_view kNul = "holds a NUL character (U+0000)";

// Why the first string or member name of `value` holding a NUL character
// cannot be read, or nothing. Recursion is bounded by kMaxJsonDepth.
std::optional<std::string> nul_text_in(const Json& value, MemberPath& path) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().find('\0') == std::string::npos) return std::nullopt;
    return path.refusal(fmt::format("text {}", kNul));
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key().find('\0') != std::string::npos) return path.refusal(fmt::format("member name {}", kNul));
      const auto mark = path.enter_member(it.key());
      if (auto found = nul_text_in(it.value(), path)) return found;
      path.leave(mark);
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      const auto mark = path.enter_element(i);
      if (auto found = nul_text_in(value[i], path)) return found;
      path.leave(mark);
    }
  }
  return std::nullopt;
}

constexpr std::string_view kDeserialize = "Failed to deserialize the JSON body into the target type";

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  auto mime = lowered(trimmed(content_type->substr(0, content_type->find(';'))));
  if (mime == "application/json") return true;
  return mime.starts_with("application/") && mime.ends_with("+json") && mime.size() > std::string_view("application/+json").size();
}

Response unsupported_media_type() { return Response::text(415, "Expected request with `Content-Type: application/json`"); }

Response body_too_large() { return Response::text(413, "Failed to buffer the request body: length limit exceeded"); }

Response body_unreadable(std::string_view description) {
  return Response::text(400, fmt::format("Failed to buffer the request body: {}", description));
}

Result<JsonBody, Response> parse_json_body(std::string_view text) {
  JsonBody body;
  BodyBuilder builder(body);
  // nlohmann's reader takes a NUL byte for the end of the input ("{}\0x"
  // would read as "{}"), and no JSON text holds one: the text is read up to
  // its first NUL, which is refused unless an error comes before it.
  const auto nul = text.find('\0');
  const auto readable = text.substr(0, nul);
  auto nul_refusal = [&] { return parse_refusal(text, "unexpected NUL character (U+0000)", nul + 1); };
  try {
    if (!Json::sax_parse(readable.begin(), readable.end(), &builder)) {
      if (builder.too_deep()) {
        return Err{parse_refusal(text, "recursion limit exceeded", opening_of_level(text, kMaxJsonDepth + 1) + 1)};
      }
      const auto& failure = builder.failure();
      if (!failure) return Err{parse_refusal(text, "unreadable JSON", readable.size())};
      // Reading stopped at the end of what it was given: at the NUL.
      if (nul != std::string_view::npos && failure->position > nul) return Err{nul_refusal()};
      return Err{parse_refusal(text, failure->description, failure->position)};
    }
    if (nul != std::string_view::npos) return Err{nul_refusal()};
  } catch (const Json::exception& e) {
    // The reader reports its errors through the builder; this is a guard
    // should a version of it throw instead.
    return Err{parse_refusal(text, parse_description(e.what()), text.size())};
  }
  body.end_position = position_of(text, text.size());
  return body;
}

Response body_refusal(const JsonBody& body, std::string_view message) {
  return Response::text(422, fmt::format("{}: {} at {}", kDeserialize, message, body.end_position));
}

std::optional<Response> refuse_nul_text(const JsonBody& body) {
  MemberPath path;
  if (auto found = nul_text_in(body.value, path)) return body_refusal(body, *found);
  return std::nullopt;
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

Result<ObjectReader, Response> ObjectReader::open(JsonBody& body, std::string shape) {
  if (auto refused = refuse_nul_text(body)) return Err{std::move(*refused)};
  ObjectReader reader(body, std::move(shape));
  if (!body.value.is_object()) return Err{reader.invalid_type("", body.value, reader.shape_)};
  return reader;
}

Result<ObjectReader, Response> ObjectReader::open_object_or_array(JsonBody& body, std::string shape,
                                                                 std::span<const std::string_view> fields) {
  if (!body.value.is_array()) return open(body, std::move(shape));
  if (auto refused = refuse_nul_text(body)) return Err{std::move(*refused)};
  ObjectReader reader(body, std::move(shape));
  if (body.value.size() != fields.size()) {
    return Err{reader.refuse(fmt::format("invalid length {}, expected {} with {} element{}", body.value.size(),
                                         reader.shape_, fields.size(), fields.size() == 1 ? "" : "s"))};
  }
  reader.positions_ = fields;
  return reader;
}

std::string ObjectReader::path(std::string_view name) const {
  const auto at = std::find(positions_.begin(), positions_.end(), name);
  if (at == positions_.end()) return std::string(name);
  return fmt::format("[{}] ({})", at - positions_.begin(), name);
}

Result<Json*, Response> ObjectReader::get(std::string_view name) const {
  if (!positions_.empty()) {
    const auto at = std::find(positions_.begin(), positions_.end(), name);
    if (at == positions_.end()) return static_cast<Json*>(nullptr);
    return &body_->value[static_cast<size_t>(at - positions_.begin())];
  }
  if (std::find(body_->duplicates.begin(), body_->duplicates.end(), name) != body_->duplicates.end()) {
    return Err{refuse(fmt::format("duplicate field `{}`", name))};
  }
  auto it = body_->value.find(std::string(name));
  if (it == body_->value.end()) return static_cast<Json*>(nullptr);
  return &*it;
}

Result<Json*, Response> ObjectReader::optional(std::string_view name) const {
  QEL_TRY_ASSIGN(auto value, get(name));
  return value && value->is_null() ? nullptr : value;
}

Result<Json*, Response> ObjectReader::required(std::string_view name) const {
  QEL_TRY_ASSIGN(auto value, get(name));
  if (!value) return Err{refuse(fmt::format("missing field `{}`", name))};
  return value;
}

Result<std::optional<std::string>, Response> ObjectReader::text(std::string_view name) const {
  QEL_TRY_ASSIGN(auto value, optional(name));
  if (!value) return std::optional<std::string>{};
  if (!value->is_string()) return Err{invalid_type(path(name), *value, "a string")};
  return std::optional(value->get<std::string>());
}

Result<bool, Response> ObjectReader::flag(std::string_view name) const {
  QEL_TRY_ASSIGN(auto value, get(name));
  if (!value) return false;
  if (!value->is_boolean()) return Err{invalid_type(path(name), *value, "a boolean")};
  return value->get<bool>();
}

Response ObjectReader::invalid_type(std::string_view path, const Json& value, std::string_view expected) const {
  if (path.empty()) return refuse(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
  return refuse(fmt::format("{}: invalid type: {}, expected {}", path, describe_json_value(value), expected));
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  namespace urls = boost::urls;
  urls::encoding_opts opts;
  opts.space_as_plus = plus_as_space;
  std::string out;
  out.reserve(text.size());
  // Boost.URL decodes only well-formed text, and a "%" that begins no
  // escape ("100%", "%zz") is kept as it stands: each one splits the text
  // into well-formed runs, decoded in turn.
  for (;;) {
    size_t stray = text.find('%');
    while (stray != std::string_view::npos && stray + 2 < text.size() && util::hex_digit(text[stray + 1]) >= 0 &&
           util::hex_digit(text[stray + 2]) >= 0) {
      stray = text.find('%', stray + 3);
    }
    const auto run = urls::make_pct_string_view(text.substr(0, stray));
    // Cannot fail: the run holds no stray "%".
    if (run.has_value()) run->decode(opts, urls::string_token::append_to(out));
    if (stray == std::string_view::npos) return out;
    out += '%';
    text.remove_prefix(stray + 1);
  }
}

std::optional<std::string_view> text_fault(std::string_view text) {
  namespace utf = boost::locale::utf;
  for (auto p = text.begin(); p != text.end();) {
    const auto c = utf::utf_traits<char>::decode(p, text.end());
    if (c == 0) return kNul;
    if (c == utf::illegal || c == utf::incomplete) return "is not valid UTF-8";
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> parameter_fault(const std::string& name, const std::string& value) {
  // The diagnostic quoting lets some sequences that are not UTF-8 (encoded
  // surrogates) through; the answer must be UTF-8 all the same.
  if (auto fault = text_fault(name)) return fmt::format("parameter name {} {}", valid_utf8(debug_quote(name)), *fault);
  if (auto fault = text_fault(value)) return fmt::format("{}: text {}", name, *fault);
  return std::nullopt;
}

}  // namespace

QueryReader::QueryReader(std::optional<std::string_view> query) {
  if (!query) return;
  size_t start = 0;
  while (start <= query->size()) {
    auto amp = query->find('&', start);
    auto pair = query->substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      auto& [name, value] = pairs_.emplace_back(
          percent_decode(pair.substr(0, eq), true),
          eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true));
      if (!unfit_) unfit_ = parameter_fault(name, value);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

Result<std::optional<std::string>, Response> QueryReader::text(std::string_view name) const {
  if (unfit_) return Err{refuse(*unfit_)};
  std::optional<std::string> found;
  for (const auto& [n, v] : pairs_) {
    if (n != name) continue;
    if (found) return Err{refuse(fmt::format("duplicate field `{}`", name))};
    found = v;
  }
  return found;
}

Result<std::int64_t, std::string> parse_i64(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return Err{std::string("cannot parse integer from empty string")};
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  const std::string too_far = negative ? "number too small to fit in target type" : "number too large to fit in target type";
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Err{std::string("invalid digit found in string")};
    if (magnitude > (limit - static_cast<std::uint64_t>(c - '0')) / 10) return Err{too_far};
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
}

Result<std::optional<std::int64_t>, Response> QueryReader::integer(std::string_view name) const {
  QEL_TRY_ASSIGN(auto value, text(name));
  if (!value) return std::optional<std::int64_t>{};
  auto parsed = parse_i64(*value);
  if (!parsed) return Err{refuse(fmt::format("{}: {}", name, parsed.error()))};
  return std::optional(*parsed);
}

Result<std::optional<std::int32_t>, Response> QueryReader::integer32(std::string_view name) const {
  QEL_TRY_ASSIGN(auto value, integer(name));
  if (!value) return std::optional<std::int32_t>{};
  if (*value > INT32_MAX) return Err{refuse(fmt::format("{}: number too large to fit in target type", name))};
  if (*value < INT32_MIN) return Err{refuse(fmt::format("{}: number too small to fit in target type", name))};
  return std::optional(static_cast<std::int32_t>(*value));
}

Response QueryReader::refuse(std::string_view message) const {
  return Response::text(400, fmt::format("Failed to deserialize query string: {}", message));
}

Response ObjectReader::refuse(std::string_view message) const { return body_refusal(*body_, message); }

}  // namespace qel::ui
