/*
 * Converts job states to and from text through tables indexed by the enum's numeric value. The
 * readers share one linear search and differ in their error texts; the writers share one label
 * lookup, so a written label reads back as the same state.
 */
#include "job/job_state.h"

#include "util/debug_string.h"

namespace qel::job_state {
namespace {
// Entry i must be the label of the state at index i of kAllJobStates, or both directions translate
// wrongly.
constexpr std::array<std::string_view, 8> kLabels = {"scheduled", "available", "running",   "completed",
                                                      "retryable", "failed",    "cancelled", "waiting_external"};
constexpr std::array<std::string_view, 8> kDebugNames = {"Scheduled", "Available", "Running",   "Completed",
                                                          "Retryable", "Failed",    "Cancelled", "WaitingExternal"};

// The result points into the constant kAllJobStates, so it stays valid; null means no label
// matched.
const JobState* find(std::string_view text) {
  for (size_t i = 0; i < kLabels.size(); ++i) {
    if (kLabels[i] == text) return &kAllJobStates[i];
  }
  return nullptr;
}
}  // namespace

std::string_view as_str(JobState state) { return kLabels[static_cast<size_t>(state)]; }
std::string_view debug_name(JobState state) { return kDebugNames[static_cast<size_t>(state)]; }

Result<JobState, std::string> from_str(std::string_view text) {
  if (const JobState* s = find(text)) return *s;
  return Err{"unknown job state: " + std::string(text)};
}

Result<JobState, std::string> decode(std::string_view label) {
  if (const JobState* s = find(label)) return *s;
  return Err{"invalid value " + debug_quote(label) + " for enum JobState"};
}

db::NamedTypeValue bind(JobState state) { return {std::string(kJobStateTypeName), std::string(as_str(state))}; }

Json serialize(JobState state) { return std::string(as_str(state)); }

Result<JobState, std::string> deserialize(const Json& value) {
  // The type is checked first because get_ref throws on a value that is not a string.
  if (!value.is_string()) return Err{std::string("invalid type: expected a job state string")};
  const auto& text = value.get_ref<const std::string&>();
  if (const JobState* s = find(text)) return *s;
  std::string expected;
  for (size_t i = 0; i < kLabels.size(); ++i) {
    expected += (i ? ", `" : "`") + std::string(kLabels[i]) + "`";
  }
  return Err{"unknown variant `" + text + "`, expected one of " + expected};
}

// With mask "01100000", Running (index 2) is contained and Failed (index 5) is not. A mask too
// short to reach the index does not contain the state.
bool in_mask(std::string_view mask_bits, JobState state) {
  auto i = static_cast<size_t>(state);
  return i < mask_bits.size() && mask_bits[i] == '1';
}

}  // namespace qel::job_state
