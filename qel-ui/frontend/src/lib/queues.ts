import type { QueueOverview, QueueRuntimeConfig, QueueRuntimeSummary } from "../api/types";

/** The queues with the most work waiting or failed, busiest first, ties by name. */
export function busiestQueues(queues: readonly QueueOverview[], n: number): QueueOverview[] {
  const load = (q: QueueOverview) => q.total_queued + q.failed;
  return [...queues]
    .sort((a, b) => load(b) - load(a) || (a.queue < b.queue ? -1 : a.queue > b.queue ? 1 : 0))
    .slice(0, n);
}

export function runtimeByQueue(
  summaries: readonly QueueRuntimeSummary[] | undefined,
): Map<string, QueueRuntimeSummary> {
  return new Map((summaries ?? []).map((s) => [s.queue, s]));
}

/** Worker capacity as the runtimes report it: "min–max", "max", or its weight. */
export function capacityText(config: QueueRuntimeConfig | null | undefined): string {
  if (!config) return "—";
  const { min_workers: min, max_workers: max, weight } = config;
  if (max !== null && min !== null) return `${min}–${max} workers`;
  if (max !== null) return `${max} workers`;
  if (weight !== null) return `weight ${weight}`;
  return config.mode === "weighted" ? "weighted" : "hard reserved";
}

export function rateLimitText(config: QueueRuntimeConfig | null | undefined): string {
  if (!config?.rate_limit) return "none";
  return `${config.rate_limit.max_rate}/s, burst ${config.rate_limit.burst}`;
}

export function dlqPolicyText(config: QueueRuntimeConfig | null | undefined): string {
  if (!config || config.dlq_enabled === null) return "dead letters unknown";
  return config.dlq_enabled ? "dead letters on" : "dead letters off";
}

/** Path of a page named by a queue (or any name): the name is one percent-encoded segment. */
export function namedPath(base: string, name: string, ...rest: string[]): string {
  return [base, encodeURIComponent(name), ...rest].join("/");
}
