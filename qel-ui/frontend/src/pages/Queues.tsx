import { Link } from "react-router-dom";
import { useQueueRuntime, useQueues } from "../api/queries";
import type { QueueRuntimeSummary } from "../api/types";
import { QueueActions } from "../components/QueueActions";
import { Badge, PageHeader, QueryView, Table, Td, Th, cx } from "../components/ui";
import { count, duration } from "../lib/format";
import { capacityText, dlqPolicyText, namedPath, rateLimitText, runtimeByQueue } from "../lib/queues";

export function ConfigState({ runtime }: { runtime: QueueRuntimeSummary | undefined }) {
  if (!runtime) return <Badge>no workers</Badge>;
  if (runtime.config_mismatch) return <Badge tone="destructive">mismatch</Badge>;
  return <Badge tone="success">consistent</Badge>;
}

export function Queues() {
  const queues = useQueues();
  const runtime = useQueueRuntime();
  const byQueue = runtimeByQueue(runtime.data);
  return (
    <>
      <PageHeader title="Queues" subtitle="Counts, lag and how the workers run each queue" />
      <div className="rounded-lg border bg-card">
        <QueryView query={queues} failed="Failed to load queues." empty="No queues yet.">
          {(data) => (
            <Table
              head={
                <tr>
                  <Th>Queue</Th>
                  <Th className="text-right">Available</Th>
                  <Th className="text-right">Running</Th>
                  <Th className="text-right">Scheduled</Th>
                  <Th className="text-right">Retryable</Th>
                  <Th className="text-right">Waiting</Th>
                  <Th className="text-right">Failed</Th>
                  <Th className="text-right">Lag</Th>
                  <Th>Workers</Th>
                  <Th>Policy</Th>
                  <Th />
                </tr>
              }
            >
              {data.map((q) => {
                const rt = byQueue.get(q.queue);
                return (
                  <tr key={q.queue} data-testid={`queue-${q.queue}`}>
                    <Td>
                      <Link
                        to={namedPath("/queues", q.queue)}
                        className="font-mono text-[0.8125rem] font-medium hover:underline"
                      >
                        {q.queue}
                      </Link>
                      {q.display_name && q.display_name !== q.queue && (
                        <div className="text-xs text-muted-foreground">{q.display_name}</div>
                      )}
                      {q.paused && (
                        <div className="mt-0.5">
                          <Badge tone="warning">paused</Badge>
                        </div>
                      )}
                    </Td>
                    <Td className="text-right tabular-nums">{count(q.available)}</Td>
                    <Td className="text-right tabular-nums">{count(q.running)}</Td>
                    <Td className="text-right tabular-nums">{count(q.scheduled)}</Td>
                    <Td className="text-right tabular-nums">{count(q.retryable)}</Td>
                    <Td className="text-right tabular-nums">{count(q.waiting_external)}</Td>
                    <Td className={cx("text-right tabular-nums", q.failed > 0 && "text-destructive")}>
                      {count(q.failed)}
                    </Td>
                    <Td className="text-right tabular-nums">{duration(q.lag_seconds)}</Td>
                    <Td className="whitespace-nowrap">
                      <div className="tabular-nums">
                        {rt ? `${rt.healthy_instances}/${rt.instance_count} healthy` : "—"}
                      </div>
                      <div className="mt-0.5">
                        <ConfigState runtime={rt} />
                      </div>
                    </Td>
                    <Td className="whitespace-nowrap text-xs text-muted-foreground">
                      <div>{capacityText(rt?.config)}</div>
                      <div>rate {rateLimitText(rt?.config)}</div>
                      <div>{dlqPolicyText(rt?.config)}</div>
                    </Td>
                    <Td>
                      <QueueActions queue={q.queue} paused={q.paused} />
                    </Td>
                  </tr>
                );
              })}
            </Table>
          )}
        </QueryView>
      </div>
    </>
  );
}
