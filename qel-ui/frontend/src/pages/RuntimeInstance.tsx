import { Link, useParams } from "react-router-dom";
import { useRuntime } from "../api/queries";
import { Badge, Card, Field, Mono, Notice, PageHeader, Table, Td, Th } from "../components/ui";
import { ErrorPage } from "../components/NotFound";
import { describeError } from "../lib/api-error";
import { instanceAttention, instanceName } from "../lib/attention";
import { absoluteTime, count, duration, when } from "../lib/format";
import { capacityText, dlqPolicyText, namedPath, rateLimitText } from "../lib/queues";
import { InstanceHealth } from "./Runtime";

export function RuntimeInstance() {
  const { instanceId = "" } = useParams();
  const runtime = useRuntime();
  if (runtime.isError && !runtime.data) {
    return (
      <ErrorPage title="The worker instances cannot be shown" back={{ to: "/runtime", label: "Back to Runtime" }}>
        <p>{describeError(runtime.error)}</p>
      </ErrorPage>
    );
  }
  if (!runtime.data) return <Notice>Loading…</Notice>;
  const instance = runtime.data.instances.find((i) => i.instance_id === instanceId);
  if (!instance) {
    return (
      <ErrorPage title="Unknown worker instance" back={{ to: "/runtime?lifecycle=all", label: "All instances" }}>
        <p>No worker instance {instanceId} has reported.</p>
      </ErrorPage>
    );
  }
  const now = Date.now();
  const attention = instanceAttention(instance);
  const loops: [string, boolean][] = [
    ["PostgreSQL connected", instance.postgres_connected],
    ["Poll loop", instance.poll_loop_alive],
    ["Heartbeat loop", instance.heartbeat_alive],
    ["Maintenance loop", instance.maintenance_alive],
  ];
  return (
    <>
      <PageHeader
        title={
          <span className="flex flex-wrap items-center gap-3">
            {instanceName(instance)} <InstanceHealth instance={instance} />
          </span>
        }
        subtitle={
          <span className="flex flex-wrap gap-3">
            <Mono>{instance.instance_id}</Mono>
            <Link to="/runtime" className="underline underline-offset-2">
              Runtime
            </Link>
          </span>
        }
      />
      <div className="grid items-start gap-6 lg:grid-cols-3">
        <Card title="Summary" className="lg:col-span-2">
          <dl className="grid grid-cols-2 gap-4 md:grid-cols-3">
            <Field label="Host">{instance.hostname ?? "—"}</Field>
            <Field label="Process id">{instance.pid}</Field>
            <Field label="Version">
              <Mono>{instance.version}</Mono>
            </Field>
            <Field label="Storage capability">{instance.storage_capability}</Field>
            <Field label="Transition role">{instance.transition_role}</Field>
            <Field label="Global max workers">
              {instance.global_max_workers === null ? "—" : count(instance.global_max_workers)}
            </Field>
            <Field label="Started">
              <span title={instance.started_at}>{absoluteTime(instance.started_at)}</span>
            </Field>
            <Field label="Last seen">
              <span title={instance.last_seen_at}>{when(instance.last_seen_at, now)}</span>
            </Field>
            <Field label="Reports every">{duration(instance.snapshot_interval_ms / 1000)}</Field>
          </dl>
        </Card>
        <div className="space-y-6">
          <Card title="Attention">
            {attention.length === 0 ? (
              <p className="text-sm text-muted-foreground">Nothing needs attention.</p>
            ) : (
              <ul className="list-disc space-y-1 pl-5 text-sm" data-testid="instance-attention">
                {attention.map((text) => (
                  <li key={text}>{text}</li>
                ))}
              </ul>
            )}
          </Card>
          <Card title="Loop health">
            <ul className="space-y-1.5 text-sm">
              {loops.map(([label, ok]) => (
                <li key={label} className="flex items-center justify-between">
                  {label}
                  <Badge tone={ok ? "success" : "destructive"}>{ok ? "alive" : "down"}</Badge>
                </li>
              ))}
              <li className="flex items-center justify-between">
                Shutting down
                <Badge tone={instance.shutting_down ? "warning" : "muted"}>
                  {instance.shutting_down ? "yes" : "no"}
                </Badge>
              </li>
            </ul>
          </Card>
        </div>
      </div>
      <div className="mt-6">
        <Card title="Queues">
          {instance.queues.length === 0 ? (
            <p className="text-sm text-muted-foreground">This instance reports no queues.</p>
          ) : (
            <Table
              head={
                <tr>
                  <Th>Queue</Th>
                  <Th className="text-right">In flight</Th>
                  <Th className="text-right">Held</Th>
                  <Th>Capacity</Th>
                  <Th>Rate limit</Th>
                  <Th>Dead letters</Th>
                </tr>
              }
            >
              {instance.queues.map((q, i) => (
                <tr key={`${q.queue}-${i}`}>
                  <Td>
                    <Link to={namedPath("/queues", q.queue)} className="font-medium hover:underline">
                      {q.queue}
                    </Link>
                  </Td>
                  <Td className="text-right tabular-nums">{count(q.in_flight)}</Td>
                  <Td className="text-right tabular-nums">{q.overflow_held === null ? "—" : count(q.overflow_held)}</Td>
                  <Td className="text-xs">{capacityText(q.config)}</Td>
                  <Td className="text-xs">{rateLimitText(q.config)}</Td>
                  <Td className="text-xs">{dlqPolicyText(q.config)}</Td>
                </tr>
              ))}
            </Table>
          )}
        </Card>
      </div>
    </>
  );
}
