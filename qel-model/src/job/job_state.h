// The eight states of a job. Their order is the order of the SQL enum
// qel.job_state's labels and fixes which bit of a uniqueness mask stands for
// which state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/types.h"
#include "util/json.h"
#include "util/result.h"

namespace qel {

enum class JobState : std::uint8_t {
  Scheduled = 0,
  Available = 1,
  Running = 2,
  Completed = 3,
  Retryable = 4,
  Failed = 5,
  Cancelled = 6,
  WaitingExternal = 7,
};

inline constexpr std::array<JobState, 8> kAllJobStates = {
    JobState::Scheduled, JobState::Available, JobState::Running,   JobState::Completed,
    JobState::Retryable, JobState::Failed,    JobState::Cancelled, JobState::WaitingExternal};

inline constexpr std::string_view kJobStateTypeName = "qel.job_state";

namespace job_state {

// The text form: the SQL label, JSON string and command-line word.
std::string_view as_str(JobState state);
// The diagnostic name ("WaitingExternal").
std::string_view debug_name(JobState state);
// Exact, case-sensitive match of the text form; the error is
// "unknown job state: {input}".
Result<JobState, std::string> from_str(std::string_view text);
// A label received from a qel.job_state column; the error is the decode
// error "invalid value \"{label}\" for enum JobState".
Result<JobState, std::string> decode(std::string_view label);
// The parameter form: the label, typed as qel.job_state by name.
db::NamedTypeValue bind(JobState state);
// JSON: the text form as a string; reading accepts exactly the eight forms.
Json serialize(JobState state);
Result<JobState, std::string> deserialize(const Json& value);
// Whether the eight-character mask text (bit i from the left stands for the
// state of index i) contains the state.
bool in_mask(std::string_view mask_bits, JobState state);

}  // namespace job_state
}  // namespace qel
