import { Link, useParams } from "react-router-dom";
import { useCron, useDeadLetters, useQueue, useQueueRuntime } from "../api/queries";
import type { QueueRuntimeConfig } from "../api/types";
import { QueueActions } from "../components/QueueActions";
import { Badge, Card, Field, Mono, Notice, PageHeader } from "../components/ui";
import { HistoryChart } from "../components/HistoryChart";
import { ErrorPage } from "../components/NotFound";
import { describeError } from "../lib/api-error";
import { cronText } from "../lib/cron-text";
import { count, duration, when } from "../lib/format";
import { formatJobsAddress } from "../lib/paging";
import { capacityText, dlqPolicyText, rateLimitText } from "../lib/queues";
import { formatSearch } from "../lib/search";
import { ConfigState } from "./Queues";

const orDash = (value: number | null | undefined) => (value === null || value === undefined ? "—" : count(value));

function RuntimeConfig({ config }: { config: QueueRuntimeConfig }) {
  return (
    <dl className="grid grid-cols-2 gap-4 md:grid-cols-3">
      <Field label="Mode">{config.mode === "weighted" ? "weighted" : "hard reserved"}</Field>
      <Field label="Capacity">{capacityText(config)}</Field>
      <Field label="Weight">{orDash(config.weight)}</Field>
      <Field label="Global max workers">{orDash(config.global_max_workers)}</Field>
      <Field label="Poll interval">{count(config.poll_interval_ms)} ms</Field>
      <Field label="Deadline">{duration(config.deadline_duration_secs)}</Field>
      <Field label="Priority aging">{duration(config.priority_aging_interval_secs)}</Field>
      <Field label="Claimers">{orDash(config.claimers)}</Field>
      <Field label="Claim batch size">{orDash(config.claim_batch_size)}</Field>
      <Field label="Rate limit">{rateLimitText(config)}</Field>
      <Field label="Dead-letter policy">{dlqPolicyText(config)}</Field>
    </dl>
  );
}

function Schedules({ queue }: { queue: string }) {
  const cron = useCron({ poll: false });
  const schedules = cron.data?.filter((c) => c.queue === queue) ?? [];
  if (schedules.length === 0) return null;
  const now = Date.now();
  return (
    <Card title="Cron schedules">
      <ul className="divide-y text-sm">
        {schedules.map((s) => (
          <li key={s.name} className="flex flex-wrap items-center justify-between gap-2 py-2">
            <span>
              <span className="font-medium">{s.name}</span>{" "}
              <span className="text-muted-foreground">{cronText(s.cron_expr)}</span>{" "}
              <Mono className="text-xs text-muted-foreground">
                ({s.cron_expr}, {s.timezone})
              </Mono>
            </span>
            <span className="text-xs text-muted-foreground">
              {s.paused_at ? (
                <Badge tone="warning">paused</Badge>
              ) : s.next_fire_at ? (
                `next ${when(s.next_fire_at, now)}`
              ) : (
                "no next fire time"
              )}
            </span>
          </li>
        ))}
      </ul>
    </Card>
  );
}

export function Queue() {
  const { name = "" } = useParams();
  const queue = useQueue(name);
  const runtime = useQueueRuntime({ poll: false });
  const rt = runtime.data?.find((r) => r.queue === name);
  const q = queue.data;
  const now = Date.now();
  const filter = formatSearch({ queue: name });
  const deadLetters = useDeadLetters();

  if (queue.isError && !q) {
    return (
      <ErrorPage title={`Queue ${name} cannot be shown`} back={{ to: "/queues", label: "Back to Queues" }}>
        <p>{describeError(queue.error)}</p>
      </ErrorPage>
    );
  }
  if (!q) return <Notice>Loading…</Notice>;

  const stats: [string, number][] = [
    ["Queued", q.total_queued],
    ["Available", q.available],
    ["Running", q.running],
    ["Scheduled", q.scheduled],
    ["Retryable", q.retryable],
    ["Waiting", q.waiting_external],
    ["Failed", q.failed],
    ["Completed/hr", q.completed_last_hour],
  ];

  return (
    <>
      <PageHeader
        title={
          <span className="flex flex-wrap items-center gap-3">
            <span className="break-all font-mono">{q.queue}</span>
            {q.display_name && q.display_name !== q.queue && (
              <span className="text-xl text-muted-foreground">{q.display_name}</span>
            )}
            {q.paused && <Badge tone="warning">paused</Badge>}
          </span>
        }
        subtitle={
          <span className="flex flex-wrap gap-3">
            <Mono>{q.queue}</Mono>
            <Link
              to={`/jobs?${formatJobsAddress({ state: null, filters: { queue: name }, beforeId: null, limit: 50 })}`}
              className="underline underline-offset-2"
            >
              Jobs
            </Link>
            {deadLetters && (
              <Link to={`/dlq?${new URLSearchParams({ q: filter })}`} className="underline underline-offset-2">
                Dead-letter rows
              </Link>
            )}
          </span>
        }
        actions={<QueueActions queue={q.queue} paused={q.paused} />}
      />
      <div className="grid grid-cols-2 gap-3 md:grid-cols-4">
        {stats.map(([label, value]) => (
          <div key={label} className="rounded-lg border bg-card p-3">
            <div className="text-xs text-muted-foreground">{label}</div>
            <div className="mt-1 text-2xl font-semibold tabular-nums">{count(value)}</div>
          </div>
        ))}
      </div>
      <div className="mt-6">
        <HistoryChart queue={q.queue} />
      </div>
      <div className="mt-6 grid gap-6 lg:grid-cols-2">
        <Card title="Descriptor">
          {q.descriptor_last_seen_at === null && q.description === null && q.owner === null ? (
            <p className="text-sm text-muted-foreground">No descriptor for this queue.</p>
          ) : (
            <dl className="grid grid-cols-2 gap-4">
              <Field label="Description">{q.description ?? "—"}</Field>
              <Field label="Owner">{q.owner ?? "—"}</Field>
              <Field label="Documentation">
                {q.docs_url ? (
                  <a href={q.docs_url} target="_blank" rel="noreferrer" className="underline underline-offset-2">
                    {q.docs_url}
                  </a>
                ) : (
                  "—"
                )}
              </Field>
              <Field label="Tags">
                {q.tags.length ? (
                  <span className="flex flex-wrap gap-1">
                    {q.tags.map((t) => (
                      <Badge key={t}>{t}</Badge>
                    ))}
                  </span>
                ) : (
                  "—"
                )}
              </Field>
              <Field label="Last synchronised">
                {q.descriptor_last_seen_at ? when(q.descriptor_last_seen_at, now) : "—"}
              </Field>
              <Field label="Status">
                <span className="flex gap-1">
                  {q.descriptor_stale ? <Badge tone="warning">stale</Badge> : <Badge tone="success">current</Badge>}
                  {q.descriptor_mismatch && <Badge tone="destructive">mismatch</Badge>}
                </span>
              </Field>
            </dl>
          )}
          <div className="mt-4 text-sm text-muted-foreground">Lag: {duration(q.lag_seconds)}</div>
        </Card>
        <Card title="Runtime" actions={<ConfigState runtime={rt} />}>
          {runtime.isError ? (
            <Notice tone="error">Failed to load queue runtime.</Notice>
          ) : !rt ? (
            <p className="text-sm text-muted-foreground">No worker reports this queue.</p>
          ) : (
            <>
              <dl className="mb-4 grid grid-cols-3 gap-4">
                <Field label="Instances">
                  {rt.live_instances} live, {rt.stale_instances} stale
                </Field>
                <Field label="Healthy">{rt.healthy_instances}</Field>
                <Field label="In flight">{count(rt.total_in_flight)}</Field>
                {rt.overflow_held_total !== null && (
                  <Field label="Overflow held">{count(rt.overflow_held_total)}</Field>
                )}
              </dl>
              {rt.config && <RuntimeConfig config={rt.config} />}
            </>
          )}
        </Card>
      </div>
      <div className="mt-6">
        <Schedules queue={q.queue} />
      </div>
    </>
  );
}
