import { describe, expect, it } from "vitest";
import type { RuntimeOverview, StorageStatusReport } from "../api/types";
import { busiestQueues, capacityText, namedPath } from "./queues";
import { workerStatus } from "./runtime";
import { isDark, nextTheme, readTheme, themeColor } from "./theme";
import { minuteSeries } from "./timeseries";
import { duration, relativeTime } from "./format";
import type { QueueOverview, QueueRuntimeConfig } from "../api/types";

const overview = (live: number): RuntimeOverview => ({
  total_instances: live + 1,
  live_instances: live,
  stale_instances: 1,
  healthy_instances: live,
  leader_instances: 1,
  instances: [],
});
const storage = (state: string, active_engine: string) => ({ state, active_engine }) as StorageStatusReport;

describe("worker status line", () => {
  it.each<[{ data?: RuntimeOverview; isError: boolean }, StorageStatusReport | null | undefined, string]>([
    [{ isError: true }, undefined, "Runtime API unreachable"],
    [{ isError: false }, undefined, ""],
    [{ data: overview(0), isError: false }, storage("mixed_transition", "queue_storage"), "No live workers"],
    [{ data: overview(1), isError: false }, null, "1 live worker"],
    [{ data: overview(3), isError: false }, storage("canonical", "canonical"), "3 live workers"],
    [{ data: overview(2), isError: false }, storage("active", "queue_storage"), "2 live workers · queue_storage"],
    [
      { data: overview(2), isError: false },
      storage("mixed_transition", "canonical"),
      "2 live workers · mixed transition",
    ],
  ])("%#", (runtime, report, line) => {
    expect(workerStatus(runtime, report)).toBe(line);
  });
});

describe("theme", () => {
  it("cycles system, light, dark and back", () => {
    expect([nextTheme("system"), nextTheme("light"), nextTheme("dark")]).toEqual(["light", "dark", "system"]);
  });
  it.each([
    [null, "system"],
    ["dark", "dark"],
    ["light", "light"],
    ["purple", "system"],
  ])("stored %j reads as %s", (stored, theme) => {
    expect(readTheme(stored)).toBe(theme);
  });
  it.each([
    ["system", true, true],
    ["system", false, false],
    ["dark", false, true],
    ["light", true, false],
  ] as const)("%s with a dark preference %s is dark: %s", (theme, prefers, dark) => {
    expect(isDark(theme, prefers)).toBe(dark);
  });
  it("theme colour follows the palette", () => {
    expect(themeColor(false)).toBe("#ffffff");
    expect(themeColor(true)).toBe("oklch(0.17 0.006 285.885)");
  });
});

describe("dashboard figures", () => {
  it("takes the busiest queues by queued plus failed jobs", () => {
    const q = (queue: string, total_queued: number, failed: number) =>
      ({ queue, total_queued, failed }) as QueueOverview;
    const queues = [q("a", 1, 0), q("b", 5, 5), q("c", 0, 20), q("d", 10, 0), q("e", 1, 0)];
    expect(busiestQueues(queues, 3).map((x) => x.queue)).toEqual(["c", "b", "d"]);
    expect(busiestQueues(queues, 10).map((x) => x.queue)).toEqual(["c", "b", "d", "a", "e"]);
  });

  it("spreads time-series buckets over the last hour's minutes", () => {
    const now = Date.parse("2025-01-01T12:00:30Z");
    const buckets = [
      { bucket: "2025-01-01T12:00:00Z", state: "failed" as const, count: 2 },
      { bucket: "2025-01-01T11:59:00Z", state: "failed" as const, count: 1 },
      { bucket: "2025-01-01T11:59:00Z", state: "running" as const, count: 9 },
      { bucket: "2025-01-01T11:01:00Z", state: "failed" as const, count: 4 },
      { bucket: "2025-01-01T11:00:00Z", state: "failed" as const, count: 100 },
    ];
    const series = minuteSeries(buckets, "failed", now);
    expect(series).toHaveLength(60);
    expect(series[59]).toBe(2);
    expect(series[58]).toBe(1);
    expect(series[0]).toBe(4);
    expect(series.reduce((a, b) => a + b, 0)).toBe(7);
  });
});

describe("formatting", () => {
  const now = Date.parse("2025-01-01T12:00:00Z");
  it.each([
    ["2025-01-01T11:59:30Z", "30s ago"],
    ["2025-01-01T11:55:00Z", "5m ago"],
    ["2025-01-01T09:00:00Z", "3h ago"],
    ["2024-12-30T12:00:00Z", "2d ago"],
    ["2025-01-01T12:10:00Z", "in 10m"],
    ["2025-01-01T12:00:00Z", "just now"],
    [null, "—"],
    ["garbage", "garbage"],
  ])("relativeTime(%j)", (at, text) => {
    expect(relativeTime(at, now)).toBe(text);
  });
  it.each([
    [0, "0s"],
    [42.9, "42s"],
    [3900, "1h 5m"],
    [90061, "1d 1h"],
    [null, "—"],
  ])("duration(%s)", (seconds, text) => {
    expect(duration(seconds)).toBe(text);
  });
  it("queue names become one path segment", () => {
    expect(namedPath("/queues", "mail/high prio")).toBe("/queues/mail%2Fhigh%20prio");
    expect(namedPath("/api/queues", "a?b", "pause")).toBe("/api/queues/a%3Fb/pause");
  });
  it("capacity reads the runtime configuration", () => {
    const config = { mode: "weighted", max_workers: 10, min_workers: 2, weight: null } as QueueRuntimeConfig;
    expect(capacityText(config)).toBe("2–10 workers");
    expect(capacityText({ ...config, min_workers: null })).toBe("10 workers");
    expect(capacityText({ ...config, min_workers: null, max_workers: null, weight: 3 })).toBe("weight 3");
    expect(capacityText(null)).toBe("—");
  });
});
