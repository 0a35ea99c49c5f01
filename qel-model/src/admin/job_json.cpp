/*
 * Each function builds a JsonWriter over the caller's string and lets the item's own write_json
 * fill it, the page forms going through one shared array helper.
 */
#include "admin/job_json.h"

namespace qel::admin {
namespace {

template <class T, class WriteOne>
void append_array(std::string& out, const std::vector<T>& items, WriteOne&& write_one) {
  // One writer spans the whole array, because the commas between items are left to it: the loop
  // writes none.
  JsonWriter w(out);
  w.begin_array();
  for (const T& item : items) write_one(w, item);
  w.end_array();
}

void write_job(JsonWriter& w, const JobRow& job) { job.write_json(w); }

void write_detail(JsonWriter& w, const JobDetail& detail) { detail.write_json(w); }

}  // namespace

void append_job_json(std::string& out, const JobRow& job) {
  JsonWriter w(out);
  job.write_json(w);
}

void append_jobs_json(std::string& out, const std::vector<JobRow>& jobs) { append_array(out, jobs, write_job); }

void append_job_detail_json(std::string& out, const JobDetail& detail) {
  JsonWriter w(out);
  detail.write_json(w);
}

void append_job_details_json(std::string& out, const std::vector<JobDetail>& details) {
  append_array(out, details, write_detail);
}

// JobDump::write_json first builds the whole tree with to_json, then hands it to the writer as a
// single value.
void append_job_dump_json(std::string& out, const JobDump& dump, JsonLayout layout) {
  JsonWriter w(out, layout);
  dump.write_json(w);
}

}  // namespace qel::admin
