import type { QueueRuntimeSummary, RuntimeInstance, RuntimeOverview } from "../api/types";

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
