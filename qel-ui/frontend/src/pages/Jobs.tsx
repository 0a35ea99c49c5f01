import { useEffect, useMemo, useState } from "react";
import { Link, useSearchParams } from "react-router-dom";
import { useBulkCancel, useBulkRetry } from "../api/actions";
import { useCanAct, useJobsPage, useQueues, useStats } from "../api/queries";
import type { JobDetail } from "../api/types";
import { ConfirmButton } from "../components/ConfirmDialog";
import { Pager } from "../components/Pager";
import { QueueActions } from "../components/QueueActions";
import { SearchBox } from "../components/SearchBox";
import { Badge, Button, Mono, PageHeader, QueryView, StateBadge, Table, Td, Th, cx } from "../components/ui";
import { JOB_STATES, type JobState } from "../lib/constants";
import { count, when } from "../lib/format";
import { cancellableIds, displayName, jobTime, listError, retryableIds } from "../lib/jobs";
import {
  formatJobsAddress,
  jobsQuery,
  nextJobsPage,
  parseJobsAddress,
  searchesJobs,
  withJobsChange,
  type JobsAddress,
} from "../lib/paging";

const CHIP_STATES: (JobState | null)[] = [
  null,
  "available",
  "running",
  "scheduled",
  "retryable",
  "failed",
  "completed",
  "cancelled",
  "waiting_external",
];

const chipLabel = (state: JobState | null) =>
  state === null ? "all" : state === "waiting_external" ? "waiting" : state;

function StateChips({ address, onChange }: { address: JobsAddress; onChange: (state: JobState | null) => void }) {
  const stats = useStats();
  const total = stats.data ? JOB_STATES.reduce((sum, s) => sum + (stats.data[s] ?? 0), 0) : undefined;
  return (
    <div className="flex flex-wrap gap-1.5" role="tablist">
      {CHIP_STATES.map((state) => {
        const active = address.state === state;
        const n = state === null ? total : stats.data?.[state];
        return (
          <button
            key={chipLabel(state)}
            type="button"
            role="tab"
            aria-selected={active}
            onClick={() => onChange(state)}
            className={cx(
              "inline-flex h-7 items-center gap-1.5 rounded-full border px-3 text-xs",
              active ? "border-primary bg-primary text-primary-foreground" : "hover:bg-accent",
            )}
          >
            {chipLabel(state)}
            <span className={cx("tabular-nums", active ? "opacity-80" : "text-muted-foreground")}>{count(n)}</span>
          </button>
        );
      })}
    </div>
  );
}

function JobRowView({
  job,
  selected,
  onToggle,
  now,
}: {
  job: JobDetail;
  selected: boolean;
  onToggle: () => void;
  now: number;
}) {
  const time = jobTime(job);
  const error = listError(job);
  const name = displayName(job.kind_descriptor, job.kind);
  return (
    <tr className={cx(selected && "bg-accent/60")}>
      <Td className="w-8">
        <input
          type="checkbox"
          checked={selected}
          onChange={onToggle}
          aria-label={`Select job ${job.id}`}
          className="mt-0.5"
        />
      </Td>
      <Td>
        <Link to={`/jobs/${job.id}`} className="font-mono text-[0.8125rem] font-medium hover:underline">
          {job.kind}
        </Link>
        <div className="text-xs text-muted-foreground">
          <Mono>#{job.id}</Mono>
          {name && <span> · {name}</span>}
        </div>
        {error && (
          <div
            className="mt-0.5 max-w-[28rem] truncate font-mono text-xs text-destructive"
            title={error}
            data-testid="row-error"
          >
            {error}
          </div>
        )}
      </Td>
      <Td>
        <StateBadge state={job.state} />
      </Td>
      <Td className="text-muted-foreground">{job.queue}</Td>
      <Td className="tabular-nums">
        <span title={`original priority ${job.original_priority}`}>
          p{job.priority}
          {job.priority !== job.original_priority && (
            <span className="text-muted-foreground"> (was {job.original_priority})</span>
          )}
        </span>
      </Td>
      <Td className="tabular-nums text-muted-foreground">
        {job.attempt}/{job.max_attempts}
      </Td>
      <Td>
        <div className="flex flex-wrap gap-1">
          {job.tags.slice(0, 3).map((tag) => (
            <Badge key={tag}>{tag}</Badge>
          ))}
          {job.tags.length > 3 && <span className="text-xs text-muted-foreground">+{job.tags.length - 3}</span>}
        </div>
      </Td>
      <Td className="whitespace-nowrap text-xs text-muted-foreground">
        <span title={time.at ?? undefined}>
          {time.label} {when(time.at, now)}
        </span>
      </Td>
    </tr>
  );
}

export function Jobs() {
  const [params, setParams] = useSearchParams();
  const address = useMemo(() => parseJobsAddress(params), [params]);
  const [selected, setSelected] = useState<Map<number, JobDetail>>(new Map());
  const jobs = useJobsPage(jobsQuery(address), selected.size);
  const queues = useQueues({ poll: false });
  const canAct = useCanAct();
  const bulkRetry = useBulkRetry();
  const bulkCancel = useBulkCancel();
  const now = Date.now();

  // Whatever changes the listed rows also drops the selection.
  const search = params.toString();
  useEffect(() => setSelected(new Map()), [search]);

  const go = (next: JobsAddress) => setParams(formatJobsAddress(next));
  const rows = jobs.data?.jobs ?? [];
  // A search's window may stop short of the oldest job: the next page then
  // continues the search below where it stopped.
  const resume = jobs.data?.resumeBeforeId ?? null;
  const next = jobs.data
    ? (nextJobsPage(address, rows) ?? (resume !== null ? { ...address, beforeId: resume } : null))
    : null;
  const queueFilter = address.filters.queue;
  const queue = queueFilter !== undefined ? queues.data?.find((q) => q.queue === queueFilter) : undefined;

  const toggle = (job: JobDetail) =>
    setSelected((current) => {
      const copy = new Map(current);
      if (copy.has(job.id)) copy.delete(job.id);
      else copy.set(job.id, job);
      return copy;
    });
  const allSelected = rows.length > 0 && rows.every((job) => selected.has(job.id));
  const toggleAll = () => setSelected(allSelected ? new Map() : new Map(rows.map((job) => [job.id, job])));

  const chosen = [...selected.values()];
  const retryIds = retryableIds(chosen);
  const cancelIds = cancellableIds(chosen);
  const clear = () => setSelected(new Map());

  return (
    <>
      <PageHeader
        title="Jobs"
        subtitle={
          queueFilter !== undefined ? (
            <>
              Queue <Mono>{queueFilter}</Mono>
              {queue?.paused && (
                <span className="ml-2">
                  <Badge tone="warning">paused</Badge>
                </span>
              )}
            </>
          ) : undefined
        }
        actions={
          queueFilter !== undefined && (
            <QueueActions queue={queueFilter} paused={queue ? queue.paused : queues.data ? false : undefined} />
          )
        }
      />
      <div className="space-y-3">
        <StateChips address={address} onChange={(state) => go(withJobsChange(address, { state }))} />
        <SearchBox
          filters={address.filters}
          scope="jobs"
          onChange={(filters) => go(withJobsChange(address, { filters }))}
        />
      </div>

      {selected.size > 0 && (
        <div
          className="mt-4 flex flex-wrap items-center gap-2 rounded-md border bg-muted/60 px-3 py-2 text-sm"
          data-testid="bulk-bar"
        >
          <span className="font-medium">{selected.size} selected</span>
          <Badge tone="warning">Updates paused</Badge>
          <div className="ml-auto flex items-center gap-2">
            <Button
              size="sm"
              disabled={!canAct || retryIds.length === 0 || bulkRetry.isPending}
              onClick={() => bulkRetry.mutate(retryIds, { onSuccess: clear })}
            >
              Retry{retryIds.length > 0 && ` (${retryIds.length})`}
            </Button>
            <ConfirmButton
              disabled={!canAct || cancelIds.length === 0 || bulkCancel.isPending}
              title={`Cancel ${cancelIds.length === 1 ? "1 job" : `${cancelIds.length} jobs`}?`}
              description="Running jobs are told to stop; waiting jobs will not run. Cancelled jobs can be retried later."
              confirmLabel="Cancel jobs"
              onConfirm={() => bulkCancel.mutate(cancelIds, { onSuccess: clear })}
            >
              Cancel{cancelIds.length > 0 && ` (${cancelIds.length})`}
            </ConfirmButton>
            <Button size="sm" variant="ghost" onClick={clear}>
              Clear
            </Button>
          </div>
        </div>
      )}

      <div className="mt-4 rounded-lg border bg-card">
        <QueryView
          query={{ data: jobs.data?.jobs, isError: jobs.isError }}
          failed="Failed to load jobs."
          empty={
            searchesJobs(address) && resume !== null
              ? `No match among the newest jobs searched, down to #${resume}. Next page searches older jobs.`
              : "No jobs match."
          }
        >
          {() => (
            <Table
              head={
                <tr>
                  <Th className="w-8">
                    <input
                      type="checkbox"
                      checked={allSelected}
                      onChange={toggleAll}
                      aria-label="Select all jobs on this page"
                    />
                  </Th>
                  <Th>Kind</Th>
                  <Th>State</Th>
                  <Th>Queue</Th>
                  <Th>Priority</Th>
                  <Th>Attempt</Th>
                  <Th>Tags</Th>
                  <Th>Time</Th>
                </tr>
              }
            >
              {rows.map((job) => (
                <JobRowView
                  key={job.id}
                  job={job}
                  selected={selected.has(job.id)}
                  onToggle={() => toggle(job)}
                  now={now}
                />
              ))}
            </Table>
          )}
        </QueryView>
      </div>

      {resume !== null && rows.length > 0 && (
        <p className="mt-2 text-xs text-muted-foreground" data-testid="search-window">
          Searched down to <Mono>#{resume}</Mono>; Next page searches older jobs.
        </p>
      )}
      <Pager
        limit={address.limit}
        onLimit={(limit) => go(withJobsChange(address, { limit }))}
        onFirst={address.beforeId !== null ? () => go({ ...address, beforeId: null }) : null}
        onNext={next ? () => go(next) : null}
      />
    </>
  );
}
