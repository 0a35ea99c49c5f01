#include "queue_storage/payload.h"

#include <stdexcept>

#include "queue_storage/queue_storage.h"
#include "queue_storage/raw_json.h"

namespace qel::queue_storage {
namespace {

using raw_json::Kind;

constexpr size_t kMemberCount = 4;

ModelError type_error(const RawJson& value, std::string_view expected) {
  return ModelError::Serialization{"invalid type: " + raw_json::describe(value) + ", expected " +
                                   std::string(expected)};
}

// Reads one member into the decoded record; `name` is the member's name.
Result<void, ModelError> read_member(RuntimePayload& out, std::string_view name, const RawJson& value) {
  if (name == "metadata") {
    out.metadata = value;
  } else if (name == "tags") {
    if (raw_json::kind_of(value) != Kind::Array) return Err{type_error(value, "a sequence")};
    out.tags.clear();
    for (const auto& tag : raw_json::array_elements(value)) {
      if (raw_json::kind_of(tag) != Kind::String) return Err{type_error(tag, "a string")};
      out.tags.push_back(raw_json::string_value(tag));
    }
  } else if (name == "errors") {
    if (raw_json::kind_of(value) != Kind::Array) return Err{type_error(value, "a sequence")};
    out.errors = raw_json::array_elements(value);
  } else if (name == "progress") {
    out.progress = raw_json::is_null(value) ? std::nullopt : std::optional(value);
  }
  return {};
}

// The decode shared by both readers; `expected` names the record in errors.
ModelResult<RuntimePayload> decode(const RawJson& value, std::string_view expected) {
  static constexpr std::string_view kNames[kMemberCount] = {"metadata", "tags", "errors", "progress"};
  RuntimePayload out;
  switch (raw_json::kind_of(value)) {
    case Kind::Object: {
      bool seen[kMemberCount] = {};
      for (const auto& [name, member] : raw_json::object_members(value)) {
        for (size_t i = 0; i < kMemberCount; ++i) {
          if (name != kNames[i]) continue;
          if (seen[i]) return Err{ModelError::Serialization{"duplicate field `" + name + "`"}};
          seen[i] = true;
        }
        QEL_TRY(read_member(out, name, member));
      }
      return out;
    }
    case Kind::Array: {
      const auto elements = raw_json::array_elements(value);
      if (elements.size() > kMemberCount) {
        return Err{ModelError::Serialization{"invalid length " + std::to_string(elements.size()) + ", expected " +
                                             std::string(expected) + " with 4 elements"}};
      }
      for (size_t i = 0; i < elements.size(); ++i) QEL_TRY(read_member(out, kNames[i], elements[i]));
      return out;
    }
    default:
      return Err{type_error(value, expected)};
  }
}

}  // namespace

ModelResult<RuntimePayload> QueueStoragePayload::from_json(const RawJson& value) {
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
  static_cast<PayloadMembers&>(out) = std::move(payload);
  return out;
}

RawJson RuntimePayload::to_json() const {
  std::string text = "{";
  auto member = [&](std::string_view name, const std::string& value_text) {
    if (text.size() > 1) text += ',';
    text += '"';
    text += name;
    text += "\":";
    text += value_text;
  };
  if (!raw_json::is_empty_object(metadata)) member("metadata", metadata.text());
  if (!tags.empty()) {
    Json list = Json::array();
    for (const auto& tag : tags) list.push_back(tag);
    member("tags", dump_compact(list));
  }
  if (!errors.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < errors.size(); ++i) list += (i ? "," : "") + errors[i].text();
    member("errors", list + "]");
  }
  // A progress of JSON null is no progress: written, it would read back as absent anyway.
  if (progress && !raw_json::is_null(*progress)) member("progress", progress->text());
  text += '}';
  auto parsed = RawJson::parse(text);
  // Built only from valid values, so it always parses.
  if (!parsed) throw std::logic_error("runtime payload serializes");
  return std::move(parsed).value();
}

ModelResult<RawJson> QueueStorage::reencode_payload(const RawJson& payload, std::optional<RawJson> progress) {
  QEL_TRY_ASSIGN(auto decoded, QueueStoragePayload::from_json(payload));
  if (progress) decoded.progress = std::move(progress);
  return decoded.to_json();
}

}  // namespace qel::queue_storage
