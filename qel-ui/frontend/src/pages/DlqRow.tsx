import { Link, useNavigate, useParams } from "react-router-dom";
import { usePurgeDlqRow, useRetryDlqRow } from "../api/actions";
import { useCanAct, useDlqJob } from "../api/queries";
import type { DlqRow as DlqRowData } from "../api/types";
import { ConfirmButton } from "../components/ConfirmDialog";
import { Badge, Button, Card, Field, Json, Mono, Notice, PageHeader } from "../components/ui";
import { ErrorPage } from "../components/NotFound";
import { describeError } from "../lib/api-error";
import { absoluteTime, when } from "../lib/format";
import { namedPath } from "../lib/queues";
import { ErrorsCard } from "./Job";

// Both actions refresh this row's own query, which then finds no dead letter and
// unmounts these buttons; callbacks given to mutate() would be dropped with them,
// so the navigation hangs off mutateAsync's promise instead. Failures already
// raise a toast from the action itself.
function RowActions({ row }: { row: DlqRowData }) {
  const retry = useRetryDlqRow();
  const purge = usePurgeDlqRow();
  const navigate = useNavigate();
  const busy = retry.isPending || purge.isPending;
  return (
    <>
      <Button
        variant="default"
        disabled={busy}
        onClick={() =>
          retry.mutateAsync(row.id).then(
            (job) => job && navigate(`/jobs/${row.id}`),
            () => undefined,
          )
        }
      >
        Retry
      </Button>
      <ConfirmButton
        size="md"
        disabled={busy}
        title={`Purge job ${row.id}?`}
        description="Its dead-letter row is deleted for good; the job cannot be retried afterwards."
        confirmLabel="Purge"
        onConfirm={() =>
          purge.mutateAsync(row.id).then(
            () => navigate("/dlq"),
            () => undefined,
          )
        }
      >
        Purge
      </ConfirmButton>
    </>
  );
}

function RowView({ row }: { row: DlqRowData }) {
  // Hidden, not disabled, while the server is read-only or has not said yet.
  const canAct = useCanAct();
  const now = Date.now();
  return (
    <>
      <PageHeader
        title={
          <span className="flex flex-wrap items-center gap-3">
            {row.kind} <Mono className="text-lg text-muted-foreground">#{row.id}</Mono>
            <Badge tone="destructive">dead letter</Badge>
          </span>
        }
        subtitle={
          <>
            Queue{" "}
            <Link to={namedPath("/queues", row.queue)} className="underline underline-offset-2">
              {row.queue}
            </Link>
            {" · "}
            <Link to="/dlq" className="underline underline-offset-2">
              Dead Letter Queue
            </Link>
          </>
        }
        actions={canAct && <RowActions row={row} />}
      />
      <div className="grid gap-6 lg:grid-cols-3">
        <div className="space-y-6 lg:col-span-2">
          <Card title="Dead letter">
            <dl className="grid grid-cols-2 gap-4 md:grid-cols-3">
              <Field label="Reason">
                <span data-testid="dlq-reason">{row.dlq_reason}</span>
              </Field>
              <Field label="Dead-lettered">
                <span title={row.dlq_at}>{when(row.dlq_at, now)}</span>
              </Field>
              <Field label="Attempts">
                {row.attempt} of {row.max_attempts}
              </Field>
              <Field label="Original run lease">
                <Mono>{row.original_run_lease}</Mono>
              </Field>
              <Field label="Priority">{row.priority}</Field>
              <Field label="Created">{absoluteTime(row.created_at)}</Field>
            </dl>
          </Card>
          <Card title="Arguments">
            <Json value={row.args} />
          </Card>
          <ErrorsCard errors={row.errors} />
        </div>
        <div className="space-y-6">
          <Card title="Last progress">
            {row.progress == null ? (
              <p className="text-sm text-muted-foreground">No progress reported.</p>
            ) : (
              <Json value={row.progress} />
            )}
          </Card>
          <Card title="Metadata">
            <Json value={row.metadata} />
          </Card>
        </div>
      </div>
    </>
  );
}

export function DlqRow() {
  const { id = "" } = useParams();
  const row = useDlqJob(id);
  if (row.isError && row.data === undefined) {
    return (
      <ErrorPage title="The dead-letter row cannot be shown" back={{ to: "/dlq", label: "Back to dead letters" }}>
        <p>{describeError(row.error)}</p>
      </ErrorPage>
    );
  }
  if (row.data === undefined) return <Notice>Loading…</Notice>;
  if (row.data === null) {
    return (
      <ErrorPage title={`No dead letter ${id}`} back={{ to: `/jobs/${encodeURIComponent(id)}`, label: "Open the job" }}>
        <p>Job {id} is not in the dead-letter queue.</p>
      </ErrorPage>
    );
  }
  return <RowView row={row.data} />;
}
