import type { CronJobView, QueueOverview, QueueRuntimeSummary, RuntimeInstance, RuntimeOverview } from "../api/types";

export interface AttentionItem {
  text: string;
  /** The instance or queue page that explains it, when there is one. */
  link?: string;
}

/** A worker instance by its host name, else the start of its id. */
export function instanceName(instance: Pick<RuntimeInstance, "hostname" | "instance_id">): string {
  return instance.hostname ? instance.hostname : instance.instance_id.slice(0, 8);
}

/** A live instance that reports itself unhealthy. */
export const isDegraded = (instance: Pick<RuntimeInstance, "stale" | "healthy">) =>
  !instance.stale && !instance.healthy;

/** What across the cluster an operator should look at, most basic first. */
export function clusterAttention(
  overview: Pick<RuntimeOverview, "live_instances" | "leader_instances" | "instances">,
  queues: readonly Pick<QueueRuntimeSummary, "queue" | "config_mismatch">[],
): AttentionItem[] {
  const items: AttentionItem[] = [];
  if (overview.live_instances === 0) items.push({ text: "No live worker instance is reporting." });
  if (overview.leader_instances !== 1) {
    items.push({ text: `Expected exactly one maintenance leader, found ${overview.leader_instances}.` });
  }
  for (const instance of overview.instances) {
    if (isDegraded(instance)) {
      items.push({
        text: `Instance ${instanceName(instance)} reports itself degraded.`,
        link: `/runtime/${encodeURIComponent(instance.instance_id)}`,
      });
    }
  }
  for (const queue of queues) {
    if (queue.config_mismatch) {
      items.push({
        text: `Queue ${queue.queue} runs with different configurations on different instances.`,
        link: `/queues/${encodeURIComponent(queue.queue)}`,
      });
    }
  }
  return items;
}

/** What one instance reports amiss about itself. */
export function instanceAttention(instance: RuntimeInstance): string[] {
  const items: string[] = [];
  if (instance.stale) items.push("Stale: it has not reported within its liveness window.");
  if (instance.shutting_down) items.push("Shutting down.");
  if (!instance.stale && !instance.healthy) items.push("Reports itself degraded.");
  if (!instance.postgres_connected) items.push("Not connected to PostgreSQL.");
  if (!instance.poll_loop_alive) items.push("Its poll loop is not running.");
  if (!instance.heartbeat_alive) items.push("Its heartbeat loop is not running.");
  if (instance.leader && !instance.maintenance_alive) items.push("Leader, but its maintenance loop is not running.");
  return items;
}

/** Instances the runtime page lists: live ones, or all with `lifecycle=all`. */
export function listedInstances<T extends Pick<RuntimeInstance, "stale">>(instances: readonly T[], all: boolean): T[] {
  return all ? [...instances] : instances.filter((instance) => !instance.stale);
}

export const showsAllInstances = (params: URLSearchParams) => params.get("lifecycle") === "all";

/** How loud an item of the dashboard's attention strip is. */
export type AttentionTone = "destructive" | "warning";

export interface DashboardAttentionItem extends AttentionItem {
  tone: AttentionTone;
}

/** Lag at which a queue is flagged whatever the others do, and at which it is red. */
export const LAG_WARN_SECONDS = 300;
export const LAG_ALARM_SECONDS = 1800;
/** Lag this many times the median of the queues that have lag is flagged too (from 30 s up). */
export const LAG_OUTLIER_FACTOR = 10;
const LAG_OUTLIER_FLOOR_SECONDS = 30;
/** A schedule not fired this long after its time is overdue. */
export const CRON_OVERDUE_MS = 2 * 60_000;

function median(values: readonly number[]): number | null {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

/** How a queue's lag reads against the thresholds and the other queues (`allLags` holds its own): null when fine. */
export function lagSeverity(lag: number | null, allLags: readonly (number | null)[]): AttentionTone | null {
  if (lag === null) return null;
  if (lag >= LAG_ALARM_SECONDS) return "destructive";
  if (lag >= LAG_WARN_SECONDS) return "warning";
  // The other queues: every lag but one occurrence of this one.
  const rest = [...allLags];
  rest.splice(rest.indexOf(lag), 1);
  const others = median(rest.filter((l): l is number => l !== null && l > 0));
  if (others !== null && lag >= LAG_OUTLIER_FLOOR_SECONDS && lag >= LAG_OUTLIER_FACTOR * others) return "warning";
  return null;
}

/** Dead-letter depth seen over time: how much it grew in the window, and per minute. */
export interface Growth {
  added: number;
  minutes: number;
}

/** Growth between the oldest and newest of the samples (time in ms, depth). */
export function depthGrowth(samples: readonly { at: number; total: number }[]): Growth | null {
  if (samples.length < 2) return null;
  const first = samples[0];
  const last = samples[samples.length - 1];
  const added = last.total - first.total;
  return added > 0 ? { added, minutes: Math.max((last.at - first.at) / 60_000, 1 / 60) } : null;
}

function seconds(value: number): string {
  if (value < 90) return `${Math.round(value)}s`;
  if (value < 5400) return `${Math.round(value / 60)}m`;
  return `${(value / 3600).toFixed(1)}h`;
}

const queueLink = (queue: string) => `/queues/${encodeURIComponent(queue)}`;

/**
 * What the dashboard puts first: the cluster's own trouble, queues with work
 * and no healthy worker, lag far above the threshold or the other queues,
 * dead letters piling up, schedules that did not fire, paused queues. Red
 * items before amber ones, each in the order found.
 */
export function dashboardAttention(input: {
  overview?: Pick<RuntimeOverview, "live_instances" | "leader_instances" | "instances">;
  queueRuntime?: readonly Pick<QueueRuntimeSummary, "queue" | "config_mismatch" | "healthy_instances">[];
  queues?: readonly Pick<QueueOverview, "queue" | "available" | "running" | "lag_seconds" | "paused">[];
  cron?: readonly Pick<CronJobView, "name" | "paused_at" | "next_fire_at">[];
  deadLetterGrowth?: Growth | null;
  now: number;
}): DashboardAttentionItem[] {
  const items: DashboardAttentionItem[] = [];
  const { overview, queueRuntime = [], queues = [], cron = [], now } = input;
  if (overview) {
    for (const item of clusterAttention(overview, queueRuntime)) {
      const red = overview.live_instances === 0 || item.text.includes("leader");
      items.push({ ...item, tone: red ? "destructive" : "warning" });
    }
  }
  const healthy = new Map(queueRuntime.map((q) => [q.queue, q.healthy_instances]));
  const lags = queues.map((q) => q.lag_seconds);
  for (const q of queues) {
    if (q.paused) continue;
    // With no live worker at all the cluster's own line says it once.
    if (overview && overview.live_instances > 0 && q.available > 0 && (healthy.get(q.queue) ?? 0) === 0) {
      items.push({
        text: `Queue ${q.queue} has ${q.available} waiting and no healthy worker.`,
        link: queueLink(q.queue),
        tone: "destructive",
      });
    }
    const severity = lagSeverity(q.lag_seconds, lags);
    if (severity && q.lag_seconds !== null) {
      items.push({
        text: `Queue ${q.queue} lags ${seconds(q.lag_seconds)}.`,
        link: queueLink(q.queue),
        tone: severity,
      });
    }
  }
  const growth = input.deadLetterGrowth;
  if (growth) {
    const rate = growth.added / growth.minutes;
    items.push({
      text: `Dead letters grew by ${growth.added} in ${seconds(growth.minutes * 60)} (${rate < 10 ? rate.toFixed(1) : Math.round(rate)}/min).`,
      link: "/dlq",
      tone: "warning",
    });
  }
  for (const schedule of cron) {
    const due = schedule.next_fire_at === null ? NaN : Date.parse(schedule.next_fire_at);
    if (schedule.paused_at === null && Number.isFinite(due) && now - due > CRON_OVERDUE_MS) {
      items.push({
        text: `Cron ${schedule.name} has not fired: due ${seconds((now - due) / 1000)} ago.`,
        link: "/cron",
        tone: "warning",
      });
    }
  }
  for (const q of queues) {
    if (q.paused) {
      items.push({
        text: `Queue ${q.queue} is paused${q.available > 0 ? ` with ${q.available} waiting` : ""}.`,
        link: queueLink(q.queue),
        tone: "warning",
      });
    }
  }
  return [...items.filter((i) => i.tone === "destructive"), ...items.filter((i) => i.tone === "warning")];
}
