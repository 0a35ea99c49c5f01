// Job views as JSON, appended straight to the caller's buffer: pages of
// job rows and job views for the HTTP answers, one job dump for the
// command line. Stored JSON (args, metadata, errors, progress) is copied as
// the database sent it; member order and number forms are those of the
// tree forms (JobRow::to_json, JobDetail::to_json, JobDump::to_json), byte
// for byte.
#pragma once

#include <string>
#include <vector>

#include "admin/descriptors.h"
#include "admin/job_dump.h"
#include "job/job_row.h"
#include "util/json_writer.h"

namespace qel::admin {

// One job row, compact: {"id":..,..,"progress":..}.
void append_job_json(std::string& out, const JobRow& job);
// A page of job rows, compact: [{...},{...}]; "[]" for none.
void append_jobs_json(std::string& out, const std::vector<JobRow>& jobs);
// One job view (the row's members, "original_priority", the descriptors,
// "dlq" when present), compact.
void append_job_detail_json(std::string& out, const JobDetail& detail);
// A page of job views, compact: [{...},{...}]; "[]" for none.
void append_job_details_json(std::string& out, const std::vector<JobDetail>& details);
// One job dump ("job", "summary", "timeline", "dlq" when present); the
// command line prints it in the pretty layout.
void append_job_dump_json(std::string& out, const JobDump& dump, JsonLayout layout = JsonLayout::Pretty);

}  // namespace qel::admin
