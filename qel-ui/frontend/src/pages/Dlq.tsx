import { useMemo } from "react";
import { Link, useSearchParams } from "react-router-dom";
import { usePurgeMatching, useRetryMatching } from "../api/actions";
import { useCanAct, useDeadLetters, useDlq, useDlqDepth } from "../api/queries";
import { ConfirmButton } from "../components/ConfirmDialog";
import { Pager } from "../components/Pager";
import { SearchBox } from "../components/SearchBox";
import { Badge, Mono, PageHeader, QueryView, Table, Td, Th } from "../components/ui";
import { describeError } from "../lib/api-error";
import { canActOnMatching, filterLabel, largestQueues } from "../lib/dlq";
import { lastError } from "../lib/jobs";
import { count, when } from "../lib/format";
import {
  dlqQuery,
  formatDlqAddress,
  nextDlqPage,
  parseDlqAddress,
  withDlqChange,
  type DlqAddress,
} from "../lib/paging";
import { formatSearch, type SearchFilters } from "../lib/search";

function MatchingActions({ filters }: { filters: SearchFilters }) {
  const retry = useRetryMatching();
  const purge = usePurgeMatching();
  const label = filterLabel(filters);
  const busy = retry.isPending || purge.isPending;
  return (
    <>
      <ConfirmButton
        size="md"
        disabled={busy}
        title="Retry matching rows?"
        description={
          <>
            Every dead-letter row matching <Mono>{label}</Mono> goes back to its queue as an available job, not only the
            rows on this page.
          </>
        }
        confirmLabel="Retry matching"
        onConfirm={() => retry.mutate(filters)}
      >
        Retry matching
      </ConfirmButton>
      <ConfirmButton
        size="md"
        disabled={busy}
        title="Purge matching rows?"
        description={
          <>
            Every dead-letter row matching <Mono>{label}</Mono> is deleted for good, not only the rows on this page.
            This cannot be undone.
          </>
        }
        confirmLabel="Purge matching"
        onConfirm={() => purge.mutate(filters)}
      >
        Purge matching
      </ConfirmButton>
    </>
  );
}

function Depth({ onQueue }: { onQueue: (queue: string) => void }) {
  const depth = useDlqDepth();
  const top = largestQueues(depth.data);
  return (
    <div className="mb-4 flex flex-wrap items-center gap-2 text-sm" data-testid="dlq-depth">
      <span className="text-muted-foreground">Depth</span>
      <Badge tone={depth.data && depth.data.total > 0 ? "destructive" : "muted"}>
        {depth.isError ? "unknown" : count(depth.data?.total)}
      </Badge>
      {top.length > 0 && <span className="ml-2 text-muted-foreground">Largest queues</span>}
      {top.map((q) => (
        <button
          key={q.queue}
          type="button"
          onClick={() => onQueue(q.queue)}
          className="inline-flex h-6 items-center gap-1.5 rounded-full border px-2.5 text-xs hover:bg-accent"
        >
          {q.queue}
          <span className="tabular-nums text-muted-foreground">{count(q.count)}</span>
        </button>
      ))}
    </div>
  );
}

const TITLE = "Dead Letter Queue";

export function Dlq() {
  const deadLetters = useDeadLetters();
  if (deadLetters === false) {
    return (
      <>
        <PageHeader title={TITLE} />
        <div className="rounded-lg border bg-card px-6 py-10 text-center" data-testid="dlq-none">
          <p className="text-sm">This installation keeps no dead letters.</p>
          <p className="mx-auto mt-2 max-w-prose text-sm text-muted-foreground">
            Dead letters are kept by the queue-storage engine only. The canonical engine in use here leaves a job that
            failed for good in the jobs table, in the failed state.
          </p>
          <Link to="/jobs?state=failed" className="mt-4 inline-block text-sm underline underline-offset-4">
            Show failed jobs
          </Link>
        </div>
      </>
    );
  }
  return <DeadLetters />;
}

function DeadLetters() {
  const [params, setParams] = useSearchParams();
  const address = useMemo(() => parseDlqAddress(params), [params]);
  const rows = useDlq(dlqQuery(address));
  // Hidden, not disabled, while the server is read-only or has not said yet.
  const canAct = useCanAct();
  const now = Date.now();
  const go = (next: DlqAddress) => setParams(formatDlqAddress(next));
  const next = rows.data ? nextDlqPage(address, rows.data) : null;
  const paged = address.beforeId !== null || address.beforeDlqAt !== null;

  return (
    <>
      <PageHeader
        title={TITLE}
        subtitle="Jobs that failed for good and were set aside"
        actions={canAct && canActOnMatching(address.filters) && <MatchingActions filters={address.filters} />}
      />
      <Depth onQueue={(queue) => go(withDlqChange(address, { filters: { ...address.filters, queue } }))} />
      <SearchBox filters={address.filters} onChange={(filters) => go(withDlqChange(address, { filters }))} />
      <div className="mt-4 rounded-lg border bg-card">
        <QueryView
          query={rows}
          failed={`Failed to load dead-letter rows. ${rows.isError ? describeError(rows.error) : ""}`}
          empty="No dead-letter rows match."
        >
          {(data) => (
            <Table
              head={
                <tr>
                  <Th>ID</Th>
                  <Th>Kind</Th>
                  <Th>Queue</Th>
                  <Th>Reason</Th>
                  <Th>Attempts</Th>
                  <Th>Dead-lettered</Th>
                </tr>
              }
            >
              {data.map((row) => (
                <tr key={row.id} data-testid={`dlq-row-${row.id}`}>
                  <Td>
                    <Link to={`/dlq/${row.id}`} className="font-mono text-[0.8125rem] hover:underline">
                      #{row.id}
                    </Link>
                  </Td>
                  <Td>
                    <Mono>{row.kind}</Mono>
                    {lastError(row) && (
                      <div
                        className="mt-0.5 max-w-[24rem] truncate font-mono text-xs text-destructive"
                        title={lastError(row) ?? undefined}
                        data-testid="row-error"
                      >
                        {lastError(row)?.split("\n", 1)[0]}
                      </div>
                    )}
                  </Td>
                  <Td>
                    <Link
                      to={`/dlq?${formatDlqAddress(withDlqChange(address, { filters: { queue: row.queue } }))}`}
                      className="hover:underline"
                    >
                      {row.queue}
                    </Link>
                  </Td>
                  <Td className="max-w-xs">
                    <span className="block truncate" title={row.dlq_reason}>
                      {row.dlq_reason}
                    </span>
                  </Td>
                  <Td className="tabular-nums">
                    {row.attempt}/{row.max_attempts}
                  </Td>
                  <Td className="whitespace-nowrap text-xs text-muted-foreground">
                    <span title={row.dlq_at}>{when(row.dlq_at, now)}</span>
                  </Td>
                </tr>
              ))}
            </Table>
          )}
        </QueryView>
      </div>
      <Pager
        limit={address.limit}
        onLimit={(limit) => go(withDlqChange(address, { limit }))}
        onFirst={paged ? () => go({ ...address, beforeId: null, beforeDlqAt: null }) : null}
        onNext={next ? () => go(next) : null}
      />
      {formatSearch(address.filters) === "" && canAct && (
        <p className="mt-2 text-xs text-muted-foreground">
          Filter by kind, queue or tag to retry or purge matching rows.
        </p>
      )}
    </>
  );
}
