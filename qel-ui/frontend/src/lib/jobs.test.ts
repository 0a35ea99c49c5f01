import { describe, expect, it } from "vitest";
import type { JobDetail } from "../api/types";
import { JOB_STATES, type JobState } from "./constants";
import {
  canCancel,
  canRetry,
  cancellableIds,
  dlqInfo,
  errorsNewestFirst,
  jobTime,
  jobTimeline,
  lastError,
  retryableIds,
  showsPriority,
  listError,
  displayName,
} from "./jobs";

function job(fields: Partial<JobDetail>): JobDetail {
  return {
    id: 1,
    kind: "k",
    queue: "q",
    args: {},
    state: "available",
    priority: 2,
    attempt: 0,
    run_lease: 0,
    max_attempts: 25,
    run_at: null,
    heartbeat_at: null,
    deadline_at: null,
    attempted_at: null,
    finalized_at: null,
    created_at: "2025-01-01T00:00:00Z",
    errors: null,
    metadata: {},
    tags: [],
    unique_key: null,
    unique_states: null,
    callback_id: null,
    callback_timeout_at: null,
    callback_filter: null,
    callback_on_complete: null,
    callback_on_fail: null,
    callback_transform: null,
    progress: null,
    original_priority: 2,
    queue_descriptor: null,
    kind_descriptor: null,
    ...fields,
  };
}

describe("actions by state", () => {
  const table: [JobState, boolean, boolean][] = [
    ["scheduled", false, true],
    ["available", false, true],
    ["running", false, true],
    ["completed", false, false],
    ["retryable", false, true],
    ["failed", true, false],
    ["cancelled", true, false],
    ["waiting_external", true, true],
  ];
  it("covers every state", () => {
    expect(table.map(([state]) => state)).toEqual([...JOB_STATES]);
  });
  it.each(table)("%s: retry %s, cancel %s", (state, retry, cancel) => {
    expect(canRetry(state)).toBe(retry);
    expect(canCancel(state)).toBe(cancel);
  });
  it("bulk actions send only the selected jobs they apply to", () => {
    const selected = JOB_STATES.map((state, i) => job({ id: i + 1, state }));
    expect(retryableIds(selected)).toEqual([6, 7, 8]);
    expect(cancellableIds(selected)).toEqual([1, 2, 3, 5, 8]);
  });
});

describe("job view members", () => {
  it("a missing dlq member means none", () => {
    expect(dlqInfo(job({}))).toBeNull();
    expect(dlqInfo(job({ dlq: null }))).toBeNull();
    const info = { reason: "max_attempts", dlq_at: "2025-01-01T00:00:00Z", original_run_lease: 3 };
    expect(dlqInfo(job({ dlq: info }))).toEqual(info);
  });

  it.each<[Partial<JobDetail>, boolean]>([
    [{ priority: 2, original_priority: 2 }, false],
    [{ priority: 1, original_priority: 1 }, true],
    [{ priority: 2, original_priority: 4 }, true],
    [{ priority: 4, original_priority: 2 }, true],
  ])("priority shown for %j: %s", (fields, shown) => {
    expect(showsPriority(job(fields))).toBe(shown);
  });

  it.each<[JobState, string, string]>([
    ["completed", "finalized", "2025-01-01T00:03:00Z"],
    ["failed", "finalized", "2025-01-01T00:03:00Z"],
    ["cancelled", "finalized", "2025-01-01T00:03:00Z"],
    ["running", "started", "2025-01-01T00:02:00Z"],
    ["waiting_external", "started", "2025-01-01T00:02:00Z"],
    ["available", "created", "2025-01-01T00:00:00Z"],
    ["scheduled", "created", "2025-01-01T00:00:00Z"],
    ["retryable", "created", "2025-01-01T00:00:00Z"],
  ])("%s shows its %s time", (state, label, at) => {
    const j = job({ state, attempted_at: "2025-01-01T00:02:00Z", finalized_at: "2025-01-01T00:03:00Z" });
    expect(jobTime(j)).toEqual({ label, at });
  });

  it("errors: the last entry is the newest", () => {
    const errors = [
      { at: "2025-01-01T00:01:00Z", attempt: 1, error: "first" },
      { at: "2025-01-01T00:02:00Z", attempt: 2, error: "second" },
    ];
    expect(lastError(job({ errors }))).toBe("second");
    expect(lastError(job({ errors: [] }))).toBeNull();
    expect(lastError(job({ errors: null }))).toBeNull();
    expect(lastError(job({ errors: [{ code: 7 }] }))).toBe('{"code":7}');
    expect(errorsNewestFirst(errors).map((e) => (e as { error: string }).error)).toEqual(["second", "first"]);
    expect(errorsNewestFirst(null)).toEqual([]);
  });

  it("timeline runs oldest first through attempts, errors and the end", () => {
    const j = job({
      state: "failed",
      attempt: 2,
      created_at: "2025-01-01T00:00:00Z",
      attempted_at: "2025-01-01T00:02:00Z",
      finalized_at: "2025-01-01T00:03:00Z",
      errors: [
        { at: "2025-01-01T00:01:00Z", error: "boom" },
        { at: "2025-01-01T00:02:30Z", error: "boom again" },
        { error: "no time" },
      ],
    });
    expect(jobTimeline(j).map((e) => e.label)).toEqual([
      "Created",
      "Error",
      "Attempt 2 started",
      "Error",
      "Finalized (failed)",
    ]);
  });
});

describe("listError", () => {
  const entry = (error: string) => ({ at: "2026-12-18T03:00:00Z", attempt: 1, error });
  it.each([
    [
      "failed shows the first line of the last error",
      "failed",
      [entry("old"), entry("smtp refused\n  at send()")],
      "smtp refused",
    ],
    ["retryable too", "retryable", [entry("timeout")], "timeout"],
    ["cancelled too", "cancelled", [entry("stopped by operator")], "stopped by operator"],
    ["completed says nothing", "completed", [entry("flaky once")], null],
    ["no errors recorded", "failed", null, null],
    ["a blank first line", "failed", [entry("\nsecond")], null],
  ])("%s", (_name, state, errors, expected) => {
    expect(listError({ state: state as JobState, errors })).toBe(expected);
  });
});

describe("displayName", () => {
  it.each([
    [{ display_name: "Send email" }, "send_email", "Send email"],
    [{ display_name: "send_email" }, "send_email", null],
    [{ display_name: null }, "send_email", null],
    [null, "send_email", null],
  ])("%j for %s", (descriptor, name, expected) => {
    expect(displayName(descriptor, name)).toBe(expected);
  });
});
