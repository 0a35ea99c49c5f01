import { describe, expect, it } from "vitest";
import type { RuntimeInstance } from "../api/types";
import {
  clusterAttention,
  dashboardAttention,
  depthGrowth,
  instanceAttention,
  instanceName,
  lagSeverity,
  listedInstances,
  showsAllInstances,
} from "./attention";

function instance(fields: Partial<RuntimeInstance>): RuntimeInstance {
  return {
    instance_id: "6a2f41a3-c54c-4e7a-9a35-3f1d5c1e2b77",
    hostname: "worker-1",
    pid: 1,
    version: "1.0",
    storage_capability: "queue_storage",
    transition_role: "auto",
    started_at: "2025-01-01T00:00:00Z",
    last_seen_at: "2025-01-01T00:00:00Z",
    snapshot_interval_ms: 1000,
    stale: false,
    healthy: true,
    postgres_connected: true,
    poll_loop_alive: true,
    heartbeat_alive: true,
    maintenance_alive: true,
    shutting_down: false,
    leader: false,
    global_max_workers: null,
    queues: [],
    ...fields,
  };
}

const overview = (instances: RuntimeInstance[]) => ({
  live_instances: instances.filter((i) => !i.stale).length,
  leader_instances: instances.filter((i) => !i.stale && i.leader).length,
  instances,
});

describe("cluster attention", () => {
  it.each<[string, RuntimeInstance[], { queue: string; config_mismatch: boolean }[], string[]]>([
    ["one healthy leader", [instance({ leader: true })], [{ queue: "a", config_mismatch: false }], []],
    [
      "nothing reporting",
      [],
      [],
      ["No live worker instance is reporting.", "Expected exactly one maintenance leader, found 0."],
    ],
    [
      "only a stale leader",
      [instance({ leader: true, stale: true })],
      [],
      ["No live worker instance is reporting.", "Expected exactly one maintenance leader, found 0."],
    ],
    [
      "two leaders",
      [instance({ leader: true }), instance({ leader: true, hostname: "worker-2" })],
      [],
      ["Expected exactly one maintenance leader, found 2."],
    ],
    [
      "a degraded live instance and a mismatched queue",
      [
        instance({ leader: true }),
        instance({ healthy: false, hostname: null }),
        instance({ healthy: false, stale: true }),
      ],
      [
        { queue: "mail", config_mismatch: true },
        { queue: "ok", config_mismatch: false },
      ],
      [
        "Instance 6a2f41a3 reports itself degraded.",
        "Queue mail runs with different configurations on different instances.",
      ],
    ],
  ])("%s", (_, instances, queues, texts) => {
    expect(clusterAttention(overview(instances), queues).map((item) => item.text)).toEqual(texts);
  });

  it("links a degraded instance and a mismatched queue to their pages", () => {
    const items = clusterAttention(overview([instance({ leader: true, healthy: false })]), [
      { queue: "a b", config_mismatch: true },
    ]);
    expect(items.map((item) => item.link)).toEqual(["/runtime/6a2f41a3-c54c-4e7a-9a35-3f1d5c1e2b77", "/queues/a%20b"]);
  });
});

describe("one instance", () => {
  it.each<[Partial<RuntimeInstance>, string[]]>([
    [{}, []],
    [{ stale: true, healthy: false }, ["Stale: it has not reported within its liveness window."]],
    [
      { healthy: false, postgres_connected: false, poll_loop_alive: false },
      ["Reports itself degraded.", "Not connected to PostgreSQL.", "Its poll loop is not running."],
    ],
    [{ shutting_down: true, heartbeat_alive: false }, ["Shutting down.", "Its heartbeat loop is not running."]],
    [{ maintenance_alive: false }, []],
    [{ leader: true, maintenance_alive: false }, ["Leader, but its maintenance loop is not running."]],
  ])("%j", (fields, texts) => {
    expect(instanceAttention(instance(fields))).toEqual(texts);
  });

  it("is named by its host, else by the start of its id", () => {
    expect(instanceName(instance({}))).toBe("worker-1");
    expect(instanceName(instance({ hostname: null }))).toBe("6a2f41a3");
  });

  it("the list shows live instances unless all are asked for", () => {
    const all = [instance({ pid: 1 }), instance({ pid: 2, stale: true })];
    expect(listedInstances(all, false).map((i) => i.pid)).toEqual([1]);
    expect(listedInstances(all, true).map((i) => i.pid)).toEqual([1, 2]);
    expect(showsAllInstances(new URLSearchParams("lifecycle=all"))).toBe(true);
    expect(showsAllInstances(new URLSearchParams("lifecycle=live"))).toBe(false);
    expect(showsAllInstances(new URLSearchParams(""))).toBe(false);
  });
});

describe("dashboard attention", () => {
  const now = Date.parse("2026-01-01T12:00:00Z");
  const queue = (
    name: string,
    fields: Partial<{ available: number; lag_seconds: number | null; paused: boolean }>,
  ) => ({
    queue: name,
    available: 0,
    running: 0,
    lag_seconds: null,
    paused: false,
    ...fields,
  });
  const leader = overview([instance({ leader: true })]);
  const served = (...names: string[]) => names.map((q) => ({ queue: q, config_mismatch: false, healthy_instances: 1 }));

  it.each<[string, Parameters<typeof dashboardAttention>[0], [string, string][]]>([
    ["all quiet", { overview: leader, queueRuntime: served("a"), queues: [queue("a", { available: 3 })], now }, []],
    [
      "work and no healthy worker, first as it is red",
      {
        overview: leader,
        queueRuntime: served("a"),
        queues: [queue("a", { paused: true }), queue("b", { available: 7 })],
        now,
      },
      [
        ["destructive", "Queue b has 7 waiting and no healthy worker."],
        ["warning", "Queue a is paused."],
      ],
    ],
    [
      "no worker at all is said once",
      { overview: overview([]), queueRuntime: [], queues: [queue("a", { available: 2 })], now },
      [
        ["destructive", "No live worker instance is reporting."],
        ["destructive", "Expected exactly one maintenance leader, found 0."],
      ],
    ],
    [
      "lag past the threshold, and far above the others",
      {
        overview: leader,
        queueRuntime: served("a", "b", "c", "d"),
        queues: [
          queue("a", { lag_seconds: 2 }),
          queue("b", { lag_seconds: 3 }),
          queue("c", { lag_seconds: 45 }),
          queue("d", { lag_seconds: 2400 }),
        ],
        now,
      },
      [
        ["destructive", "Queue d lags 40m."],
        ["warning", "Queue c lags 45s."],
      ],
    ],
    [
      "dead letters growing and a schedule that did not fire",
      {
        overview: leader,
        deadLetterGrowth: { added: 30, minutes: 10 },
        cron: [
          { name: "nightly", paused_at: null, next_fire_at: "2026-01-01T11:50:00Z" },
          { name: "held", paused_at: "2026-01-01T00:00:00Z", next_fire_at: "2026-01-01T11:00:00Z" },
          { name: "soon", paused_at: null, next_fire_at: "2026-01-01T11:59:30Z" },
        ],
        now,
      },
      [
        ["warning", "Dead letters grew by 30 in 10m (3.0/min)."],
        ["warning", "Cron nightly has not fired: due 10m ago."],
      ],
    ],
  ])("%s", (_name, input, expected) => {
    expect(dashboardAttention(input).map((item) => [item.tone, item.text])).toEqual(expected);
  });

  it.each<[number | null, (number | null)[], string | null]>([
    [null, [1, 2], null],
    [20, [1, 1, 20], null],
    [40, [1, 2, 40], "warning"],
    [40, [30, 35, 40], null],
    [300, [300], "warning"],
    [1800, [1800], "destructive"],
  ])("lag %j among %j", (lag, all, severity) => {
    expect(lagSeverity(lag, all)).toBe(severity);
  });

  it("reads growth between the oldest and newest depth only when it grew", () => {
    expect(depthGrowth([{ at: 0, total: 5 }])).toBeNull();
    expect(
      depthGrowth([
        { at: 0, total: 5 },
        { at: 120_000, total: 5 },
      ]),
    ).toBeNull();
    expect(
      depthGrowth([
        { at: 0, total: 5 },
        { at: 60_000, total: 4 },
        { at: 120_000, total: 9 },
      ]),
    ).toEqual({
      added: 4,
      minutes: 2,
    });
  });
});
