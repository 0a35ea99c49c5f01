import { Link, useSearchParams } from "react-router-dom";
import { useQueueRuntime, useRuntime } from "../api/queries";
import type { QueueRuntimeSummary, RuntimeInstance } from "../api/types";
import { StorageCard } from "../components/StorageCard";
import { Badge, Card, Mono, Notice, PageHeader, QueryView, Table, Td, Th, cx } from "../components/ui";
import { clusterAttention, instanceName, isDegraded, listedInstances, showsAllInstances } from "../lib/attention";
import { count, when } from "../lib/format";
import { capacityText, dlqPolicyText, namedPath, rateLimitText } from "../lib/queues";

export function InstanceHealth({ instance }: { instance: RuntimeInstance }) {
  return (
    <span className="flex flex-wrap gap-1">
      {instance.leader && <Badge tone="success">leader</Badge>}
      {instance.stale ? (
        <Badge tone="warning">stale</Badge>
      ) : isDegraded(instance) ? (
        <Badge tone="destructive">degraded</Badge>
      ) : (
        <Badge tone="success">healthy</Badge>
      )}
      {instance.shutting_down && <Badge tone="warning">shutting down</Badge>}
    </span>
  );
}

function Attention() {
  const runtime = useRuntime();
  const queues = useQueueRuntime();
  if (!runtime.data) return null;
  const items = clusterAttention(runtime.data, queues.data ?? []);
  return (
    <Card title="Attention">
      {items.length === 0 ? (
        <p className="text-sm text-muted-foreground">Nothing needs attention.</p>
      ) : (
        <ul className="space-y-1.5 text-sm" data-testid="attention">
          {items.map((item) => (
            <li key={item.text} className="flex items-start gap-2">
              <span className="mt-1.5 h-1.5 w-1.5 shrink-0 rounded-full bg-warning" />
              {item.link ? (
                <Link to={item.link} className="hover:underline">
                  {item.text}
                </Link>
              ) : (
                item.text
              )}
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

function Instances() {
  const runtime = useRuntime();
  const [params, setParams] = useSearchParams();
  const all = showsAllInstances(params);
  const now = Date.now();
  const toggle = (
    <div className="flex rounded-md border p-0.5 text-xs" role="tablist">
      {([false, true] as const).map((value) => (
        <button
          key={String(value)}
          type="button"
          role="tab"
          aria-selected={all === value}
          onClick={() => setParams(value ? { lifecycle: "all" } : {})}
          className={cx("rounded px-2.5 py-1", all === value ? "bg-accent font-medium" : "text-muted-foreground")}
        >
          {value ? "All" : "Live"}
        </button>
      ))}
    </div>
  );
  return (
    <Card title="Instances" actions={toggle}>
      <QueryView query={runtime} failed="Failed to load runtime instances.">
        {(data) => {
          const instances = listedInstances(data.instances, all);
          if (instances.length === 0) {
            return <Notice>{all ? "No worker instances have reported." : "No live worker instances."}</Notice>;
          }
          return (
            <Table
              head={
                <tr>
                  <Th>Instance</Th>
                  <Th>Version</Th>
                  <Th>Storage</Th>
                  <Th>Status</Th>
                  <Th className="text-right">Queues</Th>
                  <Th className="text-right">In flight</Th>
                  <Th>Last seen</Th>
                </tr>
              }
            >
              {instances.map((instance) => (
                <tr key={instance.instance_id} data-testid={`instance-${instance.instance_id}`}>
                  <Td>
                    <Link to={`/runtime/${instance.instance_id}`} className="font-medium hover:underline">
                      {instanceName(instance)}
                    </Link>
                    <div className="text-xs text-muted-foreground">
                      pid {instance.pid} · <Mono className="text-xs">{instance.instance_id.slice(0, 8)}</Mono>
                    </div>
                  </Td>
                  <Td>
                    <Mono>{instance.version}</Mono>
                  </Td>
                  <Td className="text-xs">
                    <div>{instance.storage_capability}</div>
                    <div className="text-muted-foreground">role {instance.transition_role}</div>
                  </Td>
                  <Td>
                    <InstanceHealth instance={instance} />
                  </Td>
                  <Td className="text-right tabular-nums">{instance.queues.length}</Td>
                  <Td className="text-right tabular-nums">
                    {count(instance.queues.reduce((sum, q) => sum + q.in_flight, 0))}
                  </Td>
                  <Td className="whitespace-nowrap text-xs text-muted-foreground">
                    <span title={instance.last_seen_at}>{when(instance.last_seen_at, now)}</span>
                  </Td>
                </tr>
              ))}
            </Table>
          );
        }}
      </QueryView>
    </Card>
  );
}

function QueueRuntimeRow({ summary }: { summary: QueueRuntimeSummary }) {
  return (
    <tr data-testid={`queue-runtime-${summary.queue}`}>
      <Td>
        <Link to={namedPath("/queues", summary.queue)} className="font-medium hover:underline">
          {summary.queue}
        </Link>
        {summary.config_mismatch && (
          <span className="ml-2">
            <Badge tone="destructive">mismatch</Badge>
          </span>
        )}
      </Td>
      <Td className="text-right tabular-nums">
        {summary.live_instances}/{summary.instance_count}
      </Td>
      <Td className="text-right tabular-nums">{summary.healthy_instances}</Td>
      <Td className="text-right tabular-nums">{count(summary.total_in_flight)}</Td>
      <Td className="text-right tabular-nums">
        {summary.overflow_held_total === null ? "—" : count(summary.overflow_held_total)}
      </Td>
      <Td className="text-xs">
        <div>
          {summary.config ? (summary.config.mode === "weighted" ? "weighted" : "hard reserved") : "—"} ·{" "}
          {capacityText(summary.config)}
        </div>
        <div className="text-muted-foreground">
          rate {rateLimitText(summary.config)} · {dlqPolicyText(summary.config)}
        </div>
      </Td>
    </tr>
  );
}

function QueueRuntime() {
  const queues = useQueueRuntime();
  return (
    <Card title="Queue runtime">
      <QueryView query={queues} failed="Failed to load queue runtime." empty="No worker reports any queue.">
        {(data) => (
          <Table
            head={
              <tr>
                <Th>Queue</Th>
                <Th className="text-right">Live</Th>
                <Th className="text-right">Healthy</Th>
                <Th className="text-right">In flight</Th>
                <Th className="text-right">Held</Th>
                <Th>Configuration</Th>
              </tr>
            }
          >
            {data.map((summary) => (
              <QueueRuntimeRow key={summary.queue} summary={summary} />
            ))}
          </Table>
        )}
      </QueryView>
    </Card>
  );
}

function ClusterSummary() {
  const runtime = useRuntime();
  const data = runtime.data;
  const figures: [string, number | undefined][] = [
    ["Instances", data?.total_instances],
    ["Live", data?.live_instances],
    ["Healthy", data?.healthy_instances],
    ["Leaders", data?.leader_instances],
    ["Stale", data?.stale_instances],
  ];
  return (
    <div className="grid grid-cols-2 gap-3 md:grid-cols-5" data-testid="cluster-summary">
      {figures.map(([label, value]) => (
        <div key={label} className="rounded-lg border bg-card p-3">
          <div className="text-xs text-muted-foreground">{label}</div>
          <div className="mt-1 text-2xl font-semibold tabular-nums">{runtime.isError ? "—" : count(value)}</div>
        </div>
      ))}
    </div>
  );
}

export function Runtime() {
  return (
    <>
      <PageHeader
        title="Runtime"
        subtitle="Worker runtime instances, the storage engine and what each queue runs with"
      />
      <div className="space-y-6">
        <Attention />
        <StorageCard />
        <ClusterSummary />
        <Instances />
        <QueueRuntime />
      </div>
    </>
  );
}
