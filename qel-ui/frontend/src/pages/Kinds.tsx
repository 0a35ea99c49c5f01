import { Link, useSearchParams } from "react-router-dom";
import { useKinds } from "../api/queries";
import { HistoryChart } from "../components/HistoryChart";
import { Badge, FOCUS_RING, PageHeader, QueryView, Table, Td, Th, cx } from "../components/ui";
import { count, when } from "../lib/format";
import { formatJobsAddress } from "../lib/paging";

const jobsOfKind = (kind: string) =>
  `/jobs?${formatJobsAddress({ state: null, filters: { kind }, beforeId: null, limit: 50 })}`;

/** The chart of one kind, or of every kind, chosen in the page's address. */
function KindHistory({ kinds }: { kinds: readonly string[] }) {
  const [params, setParams] = useSearchParams();
  const chosen = params.get("kind") ?? undefined;
  const choose = (kind: string) => {
    const next = new URLSearchParams(params);
    if (kind === "") next.delete("kind");
    else next.set("kind", kind);
    setParams(next, { replace: true });
  };
  return (
    <div className="mb-6">
      <label className="mb-2 flex flex-wrap items-center gap-2 text-sm">
        <span className="text-muted-foreground">Chart of</span>
        <select
          value={chosen ?? ""}
          onChange={(e) => choose(e.target.value)}
          className={cx("h-8 max-w-full rounded-md border bg-background px-2 font-mono text-xs", FOCUS_RING)}
          data-testid="kind-chart-select"
        >
          <option value="">every kind</option>
          {chosen !== undefined && !kinds.includes(chosen) && <option value={chosen}>{chosen}</option>}
          {kinds.map((kind) => (
            <option key={kind} value={kind}>
              {kind}
            </option>
          ))}
        </select>
      </label>
      <HistoryChart
        kind={chosen}
        title={chosen === undefined ? "Completions and failures, every kind" : `Completions and failures of ${chosen}`}
      />
    </div>
  );
}

export function Kinds() {
  const kinds = useKinds();
  const now = Date.now();
  return (
    <>
      <PageHeader
        title="Job Kinds"
        subtitle="Every kind seen in jobs, declared by a descriptor or reported by a worker"
      />
      <KindHistory kinds={kinds.data?.map((k) => k.kind) ?? []} />
      <div className="rounded-lg border bg-card">
        <QueryView query={kinds} failed="Failed to load kinds." empty="No job kinds yet.">
          {(data) => (
            <Table
              head={
                <tr>
                  <Th>Kind</Th>
                  <Th className="text-right">Jobs</Th>
                  <Th className="text-right">Queues</Th>
                  <Th className="text-right">Completed/hr</Th>
                  <Th>Owner</Th>
                  <Th>Descriptor</Th>
                </tr>
              }
            >
              {data.map((kind) => (
                <tr key={kind.kind}>
                  <Td>
                    <Link to={jobsOfKind(kind.kind)} className="font-mono text-[0.8125rem] font-medium hover:underline">
                      {kind.kind}
                    </Link>
                    {kind.display_name && kind.display_name !== kind.kind && (
                      <div className="text-xs text-muted-foreground">{kind.display_name}</div>
                    )}
                    {kind.description && (
                      <div className="mt-0.5 max-w-md text-xs text-muted-foreground">{kind.description}</div>
                    )}
                  </Td>
                  <Td className="text-right tabular-nums">{count(kind.job_count)}</Td>
                  <Td className="text-right tabular-nums">{count(kind.queue_count)}</Td>
                  <Td className="text-right tabular-nums">{count(kind.completed_last_hour)}</Td>
                  <Td className="text-muted-foreground">{kind.owner ?? "—"}</Td>
                  <Td>
                    <div className="flex flex-wrap items-center gap-1.5">
                      {kind.descriptor_last_seen_at === null ? (
                        <Badge>none</Badge>
                      ) : kind.descriptor_stale ? (
                        <Badge tone="warning">stale</Badge>
                      ) : (
                        <Badge tone="success">current</Badge>
                      )}
                      {kind.descriptor_mismatch && <Badge tone="destructive">mismatch</Badge>}
                      {kind.descriptor_last_seen_at && (
                        <span className="text-xs text-muted-foreground">{when(kind.descriptor_last_seen_at, now)}</span>
                      )}
                    </div>
                  </Td>
                </tr>
              ))}
            </Table>
          )}
        </QueryView>
      </div>
    </>
  );
}
