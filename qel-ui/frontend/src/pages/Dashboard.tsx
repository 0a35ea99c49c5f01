import { Link } from "react-router-dom";
import {
  useCron,
  useDeadLetters,
  useDlqDepth,
  useJobs,
  useQueueRuntime,
  useQueues,
  useRuntime,
  useStats,
  useTimeseries,
  useTopErrors,
} from "../api/queries";
import type { DlqDepth } from "../api/types";
import { HistoryChart } from "../components/HistoryChart";
import { Sparkline } from "../components/Sparkline";
import { Badge, Card, Mono, Notice, PageHeader, QueryView, Table, Td, Th, cx } from "../components/ui";
import { DASHBOARD_FAILURES, DASHBOARD_QUEUES, JOB_STATES, type JobState } from "../lib/constants";
import { count, duration, when } from "../lib/format";
import { dashboardAttention, depthGrowth, lagSeverity } from "../lib/attention";
import { lastError } from "../lib/jobs";
import { errorGroupLink } from "../lib/paging";
import { busiestQueues, namedPath } from "../lib/queues";
import { minuteSeries } from "../lib/timeseries";

const CARD_STATES: { state: JobState; label: string; tone: string }[] = [
  { state: "available", label: "Available", tone: "text-info" },
  { state: "running", label: "Running", tone: "text-foreground" },
  { state: "failed", label: "Failed", tone: "text-destructive" },
  { state: "scheduled", label: "Scheduled", tone: "text-muted-foreground" },
  { state: "waiting_external", label: "Waiting", tone: "text-info" },
];

const FAILED_QUERY = new URLSearchParams({ state: "failed", limit: String(DASHBOARD_FAILURES) });

function StateCards() {
  const stats = useStats();
  const series = useTimeseries();
  const queues = useQueues();
  const now = Date.now();
  const completedLastHour = queues.data?.reduce((sum, q) => sum + q.completed_last_hour, 0);
  const total = stats.data ? JOB_STATES.reduce((sum, s) => sum + (stats.data[s] ?? 0), 0) : undefined;
  if (stats.isError && stats.data === undefined) return <Notice tone="error">Failed to load statistics.</Notice>;
  return (
    <div className="grid grid-cols-2 gap-3 md:grid-cols-4 xl:grid-cols-7">
      {CARD_STATES.map(({ state, label, tone }) => (
        <Link
          key={state}
          to={`/jobs?state=${state}`}
          className="rounded-lg border bg-card p-3 transition-colors hover:bg-accent"
          data-testid={`count-${state}`}
        >
          <div className="text-xs text-muted-foreground">{label}</div>
          <div className="mt-1 text-2xl font-semibold tabular-nums">{count(stats.data?.[state])}</div>
          <Sparkline
            values={series.data ? minuteSeries(series.data, state, now) : []}
            className={cx("mt-1 h-7 w-full", tone)}
          />
        </Link>
      ))}
      <div className="rounded-lg border bg-card p-3" data-testid="count-completed-hour">
        <div className="text-xs text-muted-foreground">Completed/hr</div>
        <div className="mt-1 text-2xl font-semibold tabular-nums">{count(completedLastHour)}</div>
        <Sparkline
          values={series.data ? minuteSeries(series.data, "completed", now) : []}
          className="mt-1 h-7 w-full text-success"
        />
      </div>
      <div className="rounded-lg border bg-card p-3" data-testid="count-total">
        <div className="text-xs text-muted-foreground">Total jobs</div>
        <div className="mt-1 text-2xl font-semibold tabular-nums">{count(total)}</div>
        <div className="mt-1 text-xs text-muted-foreground">
          {queues.data ? `across ${queues.data.length} ${queues.data.length === 1 ? "queue" : "queues"}` : ""}
        </div>
      </div>
    </div>
  );
}

function RuntimeCard() {
  const runtime = useRuntime();
  const now = Date.now();
  return (
    <Card
      title="Runtime"
      actions={
        <Link to="/runtime" className="text-xs text-muted-foreground hover:underline">
          Details
        </Link>
      }
    >
      <QueryView query={runtime} failed="Failed to load runtime.">
        {(data) => (
          <>
            <dl className="grid grid-cols-4 gap-2 text-center">
              {(
                [
                  ["Live", data.live_instances],
                  ["Healthy", data.healthy_instances],
                  ["Leader", data.leader_instances],
                  ["Stale", data.stale_instances],
                ] as const
              ).map(([label, value]) => (
                <div key={label}>
                  <dt className="text-xs text-muted-foreground">{label}</dt>
                  <dd className="text-xl font-semibold tabular-nums">{value}</dd>
                </div>
              ))}
            </dl>
            <ul className="mt-4 divide-y text-sm">
              {data.instances.length === 0 && (
                <li className="py-2 text-muted-foreground">No worker instances have reported.</li>
              )}
              {data.instances.slice(0, 8).map((instance) => (
                <li key={instance.instance_id} className="flex items-center justify-between gap-2 py-1.5">
                  <span className="min-w-0 truncate">
                    <Mono>{instance.hostname ?? instance.instance_id.slice(0, 8)}</Mono>
                    <span className="text-muted-foreground">
                      {" "}
                      · pid {instance.pid} · {instance.version}
                    </span>
                  </span>
                  <span className="flex shrink-0 items-center gap-1.5">
                    {instance.leader && <Badge tone="success">leader</Badge>}
                    {instance.stale ? (
                      <Badge tone="warning">stale</Badge>
                    ) : (
                      !instance.healthy && <Badge tone="destructive">degraded</Badge>
                    )}
                    <span className="text-xs text-muted-foreground">{when(instance.last_seen_at, now)}</span>
                  </span>
                </li>
              ))}
            </ul>
          </>
        )}
      </QueryView>
    </Card>
  );
}

/** Lag coloured by how far it is past the thresholds or above the other queues. */
function lagTone(lag: number | null, all: readonly (number | null)[]): string | undefined {
  const severity = lagSeverity(lag, all);
  return severity === "destructive"
    ? "font-medium text-destructive"
    : severity === "warning"
      ? "text-warning"
      : undefined;
}

function QueuesCard() {
  const queues = useQueues();
  return (
    <Card
      title="Busiest queues"
      actions={
        <Link to="/queues" className="text-xs text-muted-foreground hover:underline">
          All queues
        </Link>
      }
    >
      <QueryView query={queues} failed="Failed to load queues." empty="No queues yet.">
        {(data) => (
          <Table
            head={
              <tr>
                <Th>Queue</Th>
                <Th className="text-right">Available</Th>
                <Th className="text-right">Running</Th>
                <Th className="text-right">Scheduled</Th>
                <Th className="text-right">Failed</Th>
                <Th className="text-right">Lag</Th>
              </tr>
            }
          >
            {busiestQueues(data, DASHBOARD_QUEUES).map((q) => (
              <tr key={q.queue}>
                <Td>
                  <Link to={namedPath("/queues", q.queue)} className="font-mono text-[0.8125rem] hover:underline">
                    {q.queue}
                  </Link>
                  {q.display_name && q.display_name !== q.queue && (
                    <span className="ml-2 text-xs text-muted-foreground">{q.display_name}</span>
                  )}
                  {q.paused && (
                    <span className="ml-2">
                      <Badge tone="warning">paused</Badge>
                    </span>
                  )}
                </Td>
                <Td className="text-right tabular-nums">{count(q.available)}</Td>
                <Td className="text-right tabular-nums">{count(q.running)}</Td>
                <Td className="text-right tabular-nums">{count(q.scheduled)}</Td>
                <Td className={cx("text-right tabular-nums", q.failed > 0 && "text-destructive")}>{count(q.failed)}</Td>
                <Td
                  className={cx(
                    "text-right tabular-nums",
                    lagTone(
                      q.lag_seconds,
                      data.map((other) => other.lag_seconds),
                    ),
                  )}
                >
                  {duration(q.lag_seconds)}
                </Td>
              </tr>
            ))}
          </Table>
        )}
      </QueryView>
    </Card>
  );
}

function FailuresCard() {
  const failed = useJobs(FAILED_QUERY);
  const now = Date.now();
  return (
    <Card
      title="Recent failures"
      actions={
        <Link to="/jobs?state=failed" className="text-xs text-muted-foreground hover:underline">
          All failed
        </Link>
      }
    >
      <QueryView query={failed} failed="Failed to load jobs." empty="No failed jobs.">
        {(data) => (
          <ul className="divide-y">
            {data.slice(0, DASHBOARD_FAILURES).map((job) => (
              <li key={job.id} className="py-2">
                <div className="flex items-center justify-between gap-2 text-sm">
                  <Link to={`/jobs/${job.id}`} className="min-w-0 truncate font-medium hover:underline">
                    <Mono>{job.kind}</Mono> <Mono className="text-muted-foreground">#{job.id}</Mono>
                  </Link>
                  <span className="shrink-0 text-xs text-muted-foreground">
                    {job.queue} · {when(job.finalized_at, now)}
                  </span>
                </div>
                {lastError(job) && (
                  <p className="mt-0.5 truncate font-mono text-xs text-destructive">{lastError(job)}</p>
                )}
              </li>
            ))}
          </ul>
        )}
      </QueryView>
    </Card>
  );
}

/** The last hour's failures grouped by their first line, each opening the jobs it names. */
function TopErrorsCard() {
  const top = useTopErrors();
  const now = Date.now();
  return (
    <Card title="Top errors, last hour" className="min-w-0">
      <QueryView query={top} failed="Failed to load the top errors.">
        {(data) =>
          data.groups.length === 0 ? (
            <Notice>No failures in the last hour.</Notice>
          ) : (
            <ol className="divide-y text-sm" data-testid="top-errors">
              {data.groups.map((group) => (
                <li key={group.error ?? ""} className="flex items-start justify-between gap-3 py-1.5">
                  <Link
                    to={errorGroupLink(group.error)}
                    className="min-w-0 break-words font-mono text-xs hover:underline"
                    data-testid="top-error-link"
                  >
                    {group.error ?? "(no error text)"}
                  </Link>
                  <span className="shrink-0 text-right text-xs text-muted-foreground">
                    <span className="font-semibold tabular-nums text-destructive">{count(group.count)}</span>
                    <span className="sr-only"> failures</span> · {when(group.last_seen, now)}
                  </span>
                </li>
              ))}
            </ol>
          )
        }
      </QueryView>
      {top.data && !top.data.complete && (
        <p className="mt-2 text-xs text-muted-foreground">
          From the newest {count(top.data.examined)} failed and retryable jobs.
        </p>
      )}
    </Card>
  );
}

/** The dead-letter depth, where the engine keeps dead letters. */
function DeadLetterCard() {
  const depth = useDlqDepth();
  const total = depth.data?.total;
  return (
    <Link
      to="/dlq"
      className="flex items-center justify-between gap-3 rounded-lg border bg-card p-3 transition-colors hover:bg-accent"
      data-testid="dlq-card"
    >
      <span>
        <span className="block text-xs text-muted-foreground">Dead letters</span>
        <span className="mt-1 block text-2xl font-semibold tabular-nums">{count(total)}</span>
      </span>
      <span className="text-xs text-muted-foreground">
        {(depth.data?.by_queue ?? [])
          .slice(0, 3)
          .map((q) => `${q.queue} ${count(q.count)}`)
          .join(" · ")}
      </span>
    </Link>
  );
}

/** Dead-letter depths seen this session, the last hour of them, for the growth the strip reports. */
const DEPTH_WINDOW_MS = 60 * 60_000;
const depthSamples: { at: number; total: number }[] = [];

function sampleDepth(depth: DlqDepth | undefined, at: number) {
  if (depth === undefined || at === 0) return;
  const last = depthSamples[depthSamples.length - 1];
  if (last && last.at >= at) return;
  depthSamples.push({ at, total: depth.total });
  while (depthSamples.length > 1 && at - depthSamples[0].at > DEPTH_WINDOW_MS) depthSamples.shift();
}

/** What needs an operator now, first on the page; a quiet line when nothing does. */
function AttentionStrip({ deadLetters }: { deadLetters: boolean | undefined }) {
  const runtime = useRuntime();
  const queueRuntime = useQueueRuntime();
  const queues = useQueues();
  const cron = useCron();
  const depth = useDlqDepth(deadLetters === true);
  sampleDepth(depth.data, depth.dataUpdatedAt);
  if (!runtime.data && !queues.data) return null;
  const items = dashboardAttention({
    overview: runtime.data,
    queueRuntime: queueRuntime.data,
    queues: queues.data,
    cron: cron.data,
    deadLetterGrowth: deadLetters ? depthGrowth(depthSamples) : null,
    now: Date.now(),
  });
  if (items.length === 0) {
    return (
      <p className="mb-4 flex items-center gap-2 text-sm text-muted-foreground" data-testid="attention-strip">
        <span className="h-2 w-2 rounded-full bg-success" aria-hidden="true" />
        Nothing needs attention.
      </p>
    );
  }
  return (
    <section
      aria-labelledby="attention-title"
      className="mb-4 rounded-lg border border-warning/60 bg-card p-3"
      data-testid="attention-strip"
    >
      <h2 id="attention-title" className="mb-2 text-sm font-semibold">
        Needs attention ({items.length})
      </h2>
      <ul className="space-y-1.5 text-sm">
        {items.map((item) => (
          <li key={item.text} className="flex items-start gap-2" data-tone={item.tone}>
            <span
              className={cx(
                "mt-1.5 h-2 w-2 shrink-0 rounded-full",
                item.tone === "destructive" ? "bg-destructive" : "bg-warning",
              )}
              aria-hidden="true"
            />
            <span className="sr-only">{item.tone === "destructive" ? "Alarm:" : "Warning:"}</span>
            {item.link ? (
              <Link to={item.link} className="min-w-0 break-words hover:underline">
                {item.text}
              </Link>
            ) : (
              <span className="min-w-0 break-words">{item.text}</span>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

export function Dashboard() {
  const deadLetters = useDeadLetters();
  return (
    <>
      <PageHeader title="Dashboard" subtitle="The queue at a glance" />
      <AttentionStrip deadLetters={deadLetters} />
      <StateCards />
      {deadLetters && (
        <div className="mt-3">
          <DeadLetterCard />
        </div>
      )}
      <div className="mt-6 grid gap-6 lg:grid-cols-2">
        <HistoryChart />
        <TopErrorsCard />
      </div>
      <div className="mt-6 grid gap-6 lg:grid-cols-2">
        <QueuesCard />
        <RuntimeCard />
      </div>
      <div className="mt-6">
        <FailuresCard />
      </div>
    </>
  );
}
