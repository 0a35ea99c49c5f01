// The payload column of substrate rows: a job's metadata, tags, error history
// and progress kept together in one JSONB object. Empty members are left out
// when written and read back as their defaults, so a job with none of them
// is stored as {} (or NULL).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "util/json.h"

namespace qel::queue_storage {

struct QueueStoragePayload;

// The four members and their defaults (an empty metadata object, no tags,
// no errors, no progress).
struct PayloadMembers {
  RawJson metadata = RawJson::from(Json::object());
  std::vector<std::string> tags;
  std::vector<RawJson> errors;
  std::optional<RawJson> progress;

  bool operator==(const PayloadMembers&) const = default;
};

// The decoded payload as the strict reader returns it: metadata is always an
// object.
struct RuntimePayload : PayloadMembers {
  // The lenient reader of the dead-letter views: metadata keeps whatever
  // value the column holds, and JSON null is a type error.
  static ModelResult<QueueStoragePayload> from_json(const RawJson& value);

  // The column value: "metadata" unless it is an empty object, "tags" and
  // "errors" when they have elements, "progress" when present.
  RawJson to_json() const;
};

// The members as the lenient reader returns them: metadata may be any value.
struct QueueStoragePayload : PayloadMembers {
  // The strict reader. JSON null (and so a NULL column) gives the defaults;
  // an object is read by member name, an array by position (metadata, tags,
  // errors, progress); other member names are skipped. A member of the
  // wrong type is a Serialization error, metadata that is not an object a
  // Validation error.
  static ModelResult<RuntimePayload> from_json(const RawJson& value);
};

}  // namespace qel::queue_storage
