import { describe, expect, it } from "vitest";
import type { JobHistory } from "../api/types";
import { historyPoints, historySummary, isHistoryRange, linePoints } from "./history";

const base: JobHistory = {
  range: "1h",
  bucket_minutes: 1,
  from: "2026-12-18T03:00:00Z",
  until: "2026-12-18T03:59:30Z",
  complete: true,
  buckets: [
    { start: "2026-12-18T03:02:00Z", completed: 5, failed: 1, retried: 2, cancelled: 4 },
    { start: "2026-12-18T03:59:00Z", completed: 1, failed: 0, retried: 0, cancelled: 0 },
    // outside the window: ignored
    { start: "2026-12-18T02:59:00Z", completed: 9, failed: 9, retried: 9, cancelled: 0 },
  ],
};

describe("historyPoints", () => {
  it("fills every bucket of the window, failures being failed and retried attempts", () => {
    const points = historyPoints(base);
    expect(points).toHaveLength(60);
    expect(points[2]).toEqual({ start: Date.parse("2026-12-18T03:02:00Z"), completed: 5, failures: 3 });
    expect(points[59].completed).toBe(1);
    expect(points.reduce((s, p) => s + p.completed + p.failures, 0)).toBe(9);
  });

  it.each([
    ["a bucket of 15 minutes", { range: "24h", bucket_minutes: 15, from: "2026-12-17T04:00:00Z" }, 96],
    ["an hour's buckets", { range: "7d", bucket_minutes: 60, from: "2026-12-11T04:00:00Z" }, 168],
    ["an unreadable window", { from: "not a time" }, 0],
    ["a window that ends before it starts", { until: "2026-12-18T02:00:00Z" }, 0],
  ] as const)("%s", (_, change, length) => {
    expect(historyPoints({ ...base, ...change } as JobHistory)).toHaveLength(length);
  });
});

describe("historySummary", () => {
  it("names the totals, the peak and an incomplete read", () => {
    const points = historyPoints(base);
    const text = historySummary({ ...base, complete: false }, points, Date.parse("2026-12-18T04:00:00Z"));
    expect(text).toContain("Over the last hour: 6 completed and 3 failed attempts, per minute.");
    expect(text).toContain("Most failures: 3 in the minute from");
    expect(text).toContain("stopped at its bound");
  });

  it("leaves the peak out when nothing failed", () => {
    const quiet = { ...base, buckets: [] };
    expect(historySummary(quiet, historyPoints(quiet), 0)).toBe(
      "Over the last hour: 0 completed and 0 failed attempts, per minute.",
    );
  });
});

describe("ranges and lines", () => {
  it("knows the three ranges", () => {
    expect(["1h", "24h", "7d", "30d", null].map(isHistoryRange)).toEqual([true, true, true, false, false]);
  });
  it("draws from the bottom to the maximum", () => {
    expect(linePoints([0, 5, 10], 100, 50, 10)).toBe("0.0,50.0 50.0,25.0 100.0,0.0");
    expect(linePoints([], 100, 50, 10)).toBe("");
  });
});
