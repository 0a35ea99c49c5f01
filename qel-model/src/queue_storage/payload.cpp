/*
 * Turns a stored payload document into typed metadata, tags, errors and progress, and writes them
 * back as compact JSON. Both from_json readers go through decode, which takes an object by member
 * name or an array by position and hands the values to read_member; they differ in how they treat
 * null and in whether metadata must be an object. Metadata, error entries and progress stay raw
 * JSON text throughout, so their numbers keep the digits they came with. reencode_payload chains
 * reading and writing, optionally replacing the progress in between.
 */
#include "queue_storage/internal/payload.h"

#include <algorithm>

#include "queue_storage/internal/queue_storage.h"
#include "queue_storage/raw_json.h"

namespace qel::queue_storage {
namespace {

using raw_json::Kind;

constexpr size_t kMemberCount = 4;

ModelError type_error(const RawJson& value, std::string_view expected) {
  return ModelError::Serialization{{"invalid type: " + raw_json::describe(value) + ", expected " +
                                    std::string(expected)}};
}

// Reads one member into the decoded record; `name` is the member's name.
Result<void, ModelError> read_member(RuntimePayload& out, std::string_view name, RawJson&& value) {
  // A name that matches no branch falls through to success, so unknown members are accepted and
  // dropped; they are gone once the record is written again.
  if (name == "metadata") {
    out.metadata = std::move(value);
  } else if (name == "tags") {
    if (raw_json::kind_of(value) != Kind::Array) return Err{type_error(value, "a sequence")};
    out.tags.clear();
    const auto elements = raw_json::array_elements(value);
    out.tags.reserve(elements.size());
    for (const auto& tag : elements) {
      if (raw_json::kind_of(tag) != Kind::String) return Err{type_error(tag, "a string")};
      out.tags.push_back(raw_json::string_value(tag));
    }
  } else if (name == "errors") {
    if (raw_json::kind_of(value) != Kind::Array) return Err{type_error(value, "a sequence")};
    out.errors = raw_json::array_elements(value);
  } else if (name == "progress") {
    // JSON null and a missing member both end as an empty optional, so later code has one form of
    // "no progress" to test.
    if (raw_json::is_null(value)) {
      out.progress.reset();
    } else {
      out.progress = std::move(value);
    }
  }
  return {};
}

// The decode shared by both readers; `expected` names the record in errors.
ModelResult<RuntimePayload> decode(const RawJson& value, std::string_view expected) {
  // The order is part of the format: an array payload is matched to these names by index, so its
  // element 1 is read as tags.
  static constexpr std::string_view kNames[kMemberCount] = {"metadata", "tags", "errors", "progress"};
  RuntimePayload out;
  switch (raw_json::kind_of(value)) {
    case Kind::Object: {
      bool seen[kMemberCount] = {};
      for (auto& [name, member] : raw_json::object_members(value)) {
        for (size_t i = 0; i < kMemberCount; ++i) {
          if (name != kNames[i]) continue;
          // A repeated known name is refused before its second value is looked at, so neither
          // value silently wins. Unknown names match no entry here, and their repeats pass.
          if (seen[i]) return Err{ModelError::Serialization{{"duplicate field `" + name + "`"}}};
          seen[i] = true;
        }
        QEL_TRY(read_member(out, name, std::move(member)));
      }
      return out;
    }
    case Kind::Array: {
      auto elements = raw_json::array_elements(value);
      if (elements.size() > kMemberCount) {
        return Err{ModelError::Serialization{{"invalid length " + std::to_string(elements.size()) + ", expected " +
                                              std::string(expected) + " with 4 elements"}}};
      }
      // A shorter array is accepted: with two elements, metadata and tags are set while errors and
      // progress keep their defaults.
      for (size_t i = 0; i < elements.size(); ++i) QEL_TRY(read_member(out, kNames[i], std::move(elements[i])));
      return out;
    }
    default:
      return Err{type_error(value, expected)};
  }
}

// A tag as the JSON writer writes a string. Printable ASCII other than the
// quote and the backslash is written unescaped, so such a tag is only
// quoted; anything else goes through the writer itself.
void append_json_string(std::string& out, const std::string& value) {
  // Bytes of 0x80 and up fail this test whether char is signed (they are negative) or unsigned
  // (they exceed 0x7F), so non-ASCII tags take the writer's path.
  const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
  if (!plain) {
    out += dump_compact(Json(value));
    return;
  }
  out += '"';
  out += value;
  out += '"';
}

}  // namespace

ModelResult<RuntimePayload> QueueStoragePayload::from_json(const RawJson& value) {
  // Null is answered here because decode would refuse it as a type error.
  if (raw_json::is_null(value)) return RuntimePayload{};
  QEL_TRY_ASSIGN(auto payload, decode(value, "struct RuntimePayload"));
  if (raw_json::kind_of(payload.metadata) != Kind::Object) {
    return Err{ModelError::Validation{"queue storage payload metadata must be a JSON object"}};
  }
  return payload;
}

ModelResult<QueueStoragePayload> RuntimePayload::from_json(const RawJson& value) {
  QEL_TRY_ASSIGN(auto payload, decode(value, "struct QueueStoragePayload"));
  QueueStoragePayload out;
  // Assigning through the shared PayloadMembers base moves the decoded fields across. Metadata of
  // another kind than object gets through this reader, and null is an error.
  static_cast<PayloadMembers&>(out) = std::move(payload);
  return out;
}

RawJson RuntimePayload::to_json() const {
  // Room for one allocation: 2 bytes for the braces, and 48 cover the four quoted names with their
  // colons, two bracket pairs and three commas, 45 bytes in all. A tag adds two quotes and a
  // comma. Escaped tags may need more, and then the string just grows.
  std::size_t size = 2 + metadata.text().size() + (progress ? progress->text().size() : 0) + 48;
  for (const auto& tag : tags) size += tag.size() + 3;
  for (const auto& error : errors) size += error.text().size() + 1;
  std::string text;
  text.reserve(size);
  text += '{';
  auto member = [&](std::string_view name) {
    // A size of 1 means that just the opening brace is there, so the first member written,
    // whichever it is, gets no comma.
    if (text.size() > 1) text += ',';
    text += '"';
    text += name;
    text += "\":";
  };
  if (!raw_json::is_empty_object(metadata)) {
    member("metadata");
    text += metadata.text();
  }
  if (!tags.empty()) {
    member("tags");
    text += '[';
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i) text += ',';
      append_json_string(text, tags[i]);
    }
    text += ']';
  }
  if (!errors.empty()) {
    member("errors");
    text += '[';
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i) text += ',';
      text += errors[i].text();
    }
    text += ']';
  }
  // A progress of JSON null is no progress: written, it would read back as absent anyway.
  if (progress && !raw_json::is_null(*progress)) {
    member("progress");
    text += progress->text();
  }
  text += '}';
  // Compact, valid values joined by the object's own punctuation: the whole
  // is compact and valid too, so it is not parsed again.
  return RawJson::from_compact_unchecked(std::move(text));
}

ModelResult<RawJson> QueueStorage::reencode_payload(const RawJson& payload, std::optional<RawJson> progress) {
  QEL_TRY_ASSIGN(auto decoded, QueueStoragePayload::from_json(payload));
  // An absent argument keeps the stored progress. An argument holding JSON null replaces it and is
  // then left out by to_json, which clears it.
  if (progress) decoded.progress = std::move(progress);
  return decoded.to_json();
}

}  // namespace qel::queue_storage
