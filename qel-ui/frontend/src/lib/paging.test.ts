import { describe, expect, it } from "vitest";
import { clampLimit, parsePositiveInt } from "./limits";
import {
  errorGroupLink,
  formatJobsAddress,
  jobsQuery,
  dlqQuery,
  formatDlqAddress,
  nextDlqPage,
  nextJobsPage,
  parseDlqAddress,
  parseJobsAddress,
  withDlqChange,
  withJobsChange,
} from "./paging";

const params = (text: string) => new URLSearchParams(text);

describe("limits", () => {
  it.each([
    [0, 1],
    [-5, 1],
    [1, 1],
    [50, 50],
    [1000, 1000],
    [1001, 1000],
    [5000, 1000],
    [12.7, 12],
    [Number.POSITIVE_INFINITY, 1000],
    [Number.NaN, 1],
  ])("clampLimit(%s) = %i", (limit, clamped) => {
    expect(clampLimit(limit)).toBe(clamped);
  });

  it.each([
    ["20", 20],
    ["0", null],
    ["-3", null],
    ["abc", null],
    ["1.5", null],
    ["1e3", null],
    ["", null],
    [" 5", null],
    [null, null],
    ["99999999999999999999", null],
  ])("parsePositiveInt(%j) = %s", (text, value) => {
    expect(parsePositiveInt(text)).toBe(value);
  });
});

describe("jobs address", () => {
  it.each([
    ["", { state: null, filters: {}, beforeId: null, limit: 50 }, ""],
    ["state=failed", { state: "failed", filters: {}, beforeId: null, limit: 50 }, "state=failed"],
    ["state=paused", { state: null, filters: {}, beforeId: null, limit: 50 }, ""],
    [
      "q=queue%3Aa+kind%3Ab+queue%3Ac",
      { state: null, filters: { kind: "b", queue: "c" }, beforeId: null, limit: 50 },
      "q=kind%3Ab+queue%3Ac",
    ],
    ["before_id=120&limit=20", { state: null, filters: {}, beforeId: 120, limit: 20 }, "before_id=120&limit=20"],
    ["limit=50", { state: null, filters: {}, beforeId: null, limit: 50 }, ""],
    ["limit=5000", { state: null, filters: {}, beforeId: null, limit: 1000 }, "limit=1000"],
    ["limit=0", { state: null, filters: {}, beforeId: null, limit: 50 }, ""],
    ["limit=abc&before_id=x", { state: null, filters: {}, beforeId: null, limit: 50 }, ""],
  ])("%j", (search, address, written) => {
    const parsed = parseJobsAddress(params(search));
    expect(parsed).toEqual(address);
    expect(formatJobsAddress(parsed).toString()).toBe(written);
  });

  it("asks the server with the filters and a limit within 1..1000", () => {
    const address = parseJobsAddress(params("state=failed&q=kind%3Ak+tag%3At&before_id=9&limit=100"));
    expect(jobsQuery(address).toString()).toBe("state=failed&kind=k&tag=t&before_id=9&limit=100");
    expect(jobsQuery({ ...address, limit: 4000 }).get("limit")).toBe("1000");
    expect(jobsQuery({ ...address, limit: 0 }).get("limit")).toBe("1");
  });

  it("changing state, search or page size starts at the first page", () => {
    const address = parseJobsAddress(params("state=failed&before_id=9"));
    expect(withJobsChange(address, { state: "running" })).toEqual({ ...address, state: "running", beforeId: null });
    expect(withJobsChange(address, { filters: { tag: "t" } }).beforeId).toBeNull();
    expect(withJobsChange(address, { limit: 20 }).beforeId).toBeNull();
  });

  it("offers the next page only after a full one, below its last id", () => {
    const address = parseJobsAddress(params("limit=3"));
    const rows = [{ id: 30 }, { id: 20 }, { id: 10 }];
    expect(nextJobsPage(address, rows)).toEqual({ ...address, beforeId: 10 });
    expect(nextJobsPage(address, rows.slice(0, 2))).toBeNull();
    expect(nextJobsPage(address, [])).toBeNull();
  });
});

describe("dead-letter address", () => {
  it.each([
    ["", 50],
    ["limit=20", 20],
    ["limit=0", 50],
    ["limit=-1", 50],
    ["limit=2.5", 50],
    ["limit=x", 50],
    ["limit=3000", 1000],
    ["limit=", 50],
    ["limit=1e2", 50],
    ["limit=%2B5", 50],
    ["limit=1", 1],
    ["limit=1000", 1000],
  ])("%j uses limit %i", (search, limit) => {
    const address = parseDlqAddress(params(search));
    expect(address.limit).toBe(limit);
    expect(dlqQuery(address).get("limit")).toBe(String(limit));
  });

  it.each([
    ["", "", "limit=50"],
    ["limit=50", "", "limit=50"],
    ["limit=0", "", "limit=50"],
    ["limit=20&q=tag%3Ax+kind%3Ak", "q=kind%3Ak+tag%3Ax&limit=20", "kind=k&tag=x&limit=20"],
    [
      "q=queue%3Amail&before_id=5&before_dlq_at=2025-01-01T00%3A00%3A00Z",
      "q=queue%3Amail&before_id=5&before_dlq_at=2025-01-01T00%3A00%3A00Z",
      "queue=mail&before_id=5&before_dlq_at=2025-01-01T00%3A00%3A00Z&limit=50",
    ],
    ["before_id=abc&before_dlq_at=", "", "limit=50"],
  ])("%j is kept as %j and asks %j", (search, written, query) => {
    const address = parseDlqAddress(params(search));
    expect(formatDlqAddress(address).toString()).toBe(written);
    expect(dlqQuery(address).toString()).toBe(query);
  });

  it("changing the search or the page size drops the cursor", () => {
    const address = parseDlqAddress(params("q=kind%3Ak&before_id=5&before_dlq_at=2025-01-01T00%3A00%3A00Z"));
    expect(withDlqChange(address, { filters: { queue: "q" } })).toEqual({
      filters: { queue: "q" },
      beforeId: null,
      beforeDlqAt: null,
      limit: 50,
    });
    expect(withDlqChange(address, { limit: 20 })).toMatchObject({ beforeId: null, beforeDlqAt: null, limit: 20 });
  });

  it("pages on the last row's id and dead-letter time", () => {
    const address = parseDlqAddress(params("q=queue%3Amail&limit=2"));
    expect(address.filters).toEqual({ queue: "mail" });
    const rows = [
      { id: 8, dlq_at: "2025-01-02T00:00:00Z" },
      { id: 5, dlq_at: "2025-01-01T00:00:00Z" },
    ];
    expect(nextDlqPage(address, rows)).toEqual({ ...address, beforeId: 5, beforeDlqAt: "2025-01-01T00:00:00Z" });
    expect(nextDlqPage(address, rows.slice(1))).toBeNull();
    const paged = parseDlqAddress(params("before_id=5&before_dlq_at=2025-01-01T00%3A00%3A00Z"));
    expect([paged.beforeId, paged.beforeDlqAt]).toEqual([5, "2025-01-01T00:00:00Z"]);
  });
});

describe("errorGroupLink", () => {
  it.each([
    ["a plain line", 'TimeoutError: upstream "mail" did not answer', null],
    ["a line with blanks and quotes", 'KeyError: "user id" missing', null],
    ["no error text", null, "failed"],
  ] as const)("%s opens the jobs whose last error holds it", (_, error, state) => {
    const link = errorGroupLink(error);
    expect(link.startsWith("/jobs?")).toBe(true);
    const address = parseJobsAddress(new URLSearchParams(link.slice("/jobs?".length)));
    expect(address.state).toBe(state);
    expect(address.filters.error).toBe(error ?? undefined);
    if (error !== null) expect(jobsQuery(address).get("error")).toBe(error);
  });
});
