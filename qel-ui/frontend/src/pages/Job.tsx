import { useEffect } from "react";
import { Link, useNavigate, useParams } from "react-router-dom";
import { useCancelJob, useRetryJob } from "../api/actions";
import { useCanAct, useJob } from "../api/queries";
import type { Descriptor, JobDetail } from "../api/types";
import { ActionGroup } from "../components/ActionGroup";
import { ConfirmButton } from "../components/ConfirmDialog";
import { Badge, Button, Card, Field, Json, Mono, Notice, PageHeader, StateBadge } from "../components/ui";
import { ApiError, describeError } from "../lib/api-error";
import { ErrorPage } from "../components/NotFound";
import { absoluteTime, when } from "../lib/format";
import { canCancel, canRetry, displayKind, dlqInfo, errorText, errorsNewestFirst, jobTimeline } from "../lib/jobs";
import { namedPath } from "../lib/queues";

function When({ at, now }: { at: string | null; now: number }) {
  if (!at) return <span className="text-muted-foreground">—</span>;
  return <span title={at}>{when(at, now)}</span>;
}

function DescriptorLine({ descriptor }: { descriptor: Descriptor | null }) {
  if (!descriptor) return null;
  return (
    <div className="mt-1 space-y-0.5 text-xs text-muted-foreground">
      {descriptor.description && <p>{descriptor.description}</p>}
      {descriptor.owner && <p>Owner: {descriptor.owner}</p>}
      {descriptor.docs_url && (
        <a href={descriptor.docs_url} target="_blank" rel="noreferrer" className="underline underline-offset-2">
          Documentation
        </a>
      )}
    </div>
  );
}

function ErrorEntry({ entry }: { entry: unknown }) {
  const fields =
    entry !== null && typeof entry === "object" && !Array.isArray(entry) ? (entry as Record<string, unknown>) : {};
  const trace = typeof fields.trace === "string" ? fields.trace : null;
  return (
    <li className="py-2.5">
      <div className="flex flex-wrap items-center gap-2 text-xs text-muted-foreground">
        {typeof fields.attempt === "number" && <span>Attempt {fields.attempt}</span>}
        {typeof fields.at === "string" && <span title={fields.at}>{absoluteTime(fields.at)}</span>}
      </div>
      <p className="mt-1 whitespace-pre-wrap break-words font-mono text-xs text-destructive">{errorText(entry)}</p>
      {trace && (
        <details className="mt-1">
          <summary className="cursor-pointer text-xs text-muted-foreground">Trace</summary>
          <pre className="mt-1 overflow-auto rounded bg-muted p-2 font-mono text-xs">{trace}</pre>
        </details>
      )}
    </li>
  );
}

/** The error history of a job, newest first. */
export function ErrorsCard({ errors }: { errors: unknown[] | null }) {
  const entries = errorsNewestFirst(errors);
  return (
    <Card title={`Errors (${entries.length})`}>
      {entries.length === 0 ? (
        <p className="text-sm text-muted-foreground">No errors recorded.</p>
      ) : (
        <ul className="divide-y">
          {entries.map((entry, i) => (
            <ErrorEntry key={i} entry={entry} />
          ))}
        </ul>
      )}
    </Card>
  );
}

function JobActions({ job }: { job: JobDetail }) {
  const canAct = useCanAct();
  const retry = useRetryJob();
  const cancel = useCancelJob();
  return (
    <ActionGroup className="gap-2">
      {canRetry(job.state) && (
        <Button variant="default" disabled={!canAct || retry.isPending} onClick={() => retry.mutate(job.id)}>
          Retry
        </Button>
      )}
      {canCancel(job.state) && (
        <ConfirmButton
          size="md"
          disabled={!canAct || cancel.isPending}
          title={`Cancel job ${job.id}?`}
          description={job.state === "running" ? "The worker running it is told to stop." : "The job will not run."}
          confirmLabel="Cancel job"
          onConfirm={() => cancel.mutate(job.id)}
        >
          Cancel
        </ConfirmButton>
      )}
    </ActionGroup>
  );
}

function JobView({ job }: { job: JobDetail }) {
  const now = Date.now();
  return (
    <>
      <PageHeader
        title={
          <span className="flex flex-wrap items-center gap-3">
            <span className="break-all font-mono">{job.kind}</span>
            {displayKind(job) !== job.kind && <span className="text-xl text-muted-foreground">{displayKind(job)}</span>}
            <Mono className="text-lg text-muted-foreground">#{job.id}</Mono>
            <StateBadge state={job.state} />
          </span>
        }
        subtitle={
          <>
            Queue{" "}
            <Link to={namedPath("/queues", job.queue)} className="underline underline-offset-2">
              {job.queue}
            </Link>
          </>
        }
        actions={<JobActions job={job} />}
      />
      <div className="grid gap-6 lg:grid-cols-3">
        <div className="space-y-6 lg:col-span-2">
          <Card title="Details">
            <dl className="grid grid-cols-2 gap-4 md:grid-cols-3">
              <Field label="Kind">
                <Mono>{job.kind}</Mono>
                <DescriptorLine descriptor={job.kind_descriptor} />
              </Field>
              <Field label="Queue">
                <Mono>{job.queue}</Mono>
                <DescriptorLine descriptor={job.queue_descriptor} />
              </Field>
              <Field label="State">
                <StateBadge state={job.state} />
              </Field>
              <Field label="Priority">
                {job.priority}
                {job.priority !== job.original_priority && (
                  <span className="text-muted-foreground"> (originally {job.original_priority})</span>
                )}
              </Field>
              <Field label="Attempt">
                {job.attempt} of {job.max_attempts}
              </Field>
              <Field label="Run lease">
                <Mono>{job.run_lease}</Mono>
              </Field>
              <Field label="Created">
                <When at={job.created_at} now={now} />
              </Field>
              <Field label="Run at">
                <When at={job.run_at} now={now} />
              </Field>
              <Field label="Attempted">
                <When at={job.attempted_at} now={now} />
              </Field>
              <Field label="Heartbeat">
                <When at={job.heartbeat_at} now={now} />
              </Field>
              <Field label="Deadline">
                <When at={job.deadline_at} now={now} />
              </Field>
              <Field label="Finalized">
                <When at={job.finalized_at} now={now} />
              </Field>
              <Field label="Tags">
                {job.tags.length === 0 ? (
                  <span className="text-muted-foreground">—</span>
                ) : (
                  <span className="flex flex-wrap gap-1">
                    {job.tags.map((tag) => (
                      <Badge key={tag}>{tag}</Badge>
                    ))}
                  </span>
                )}
              </Field>
              <Field label="Unique key">{job.unique_key == null ? "—" : <Mono>{String(job.unique_key)}</Mono>}</Field>
              <Field label="Unique states">{job.unique_states ?? "—"}</Field>
            </dl>
          </Card>
          <Card title="Arguments">
            <Json value={job.args} />
          </Card>
          <Card title="Metadata">
            <Json value={job.metadata} />
          </Card>
          <ErrorsCard errors={job.errors} />
        </div>
        <div className="space-y-6">
          <Card title="Timeline">
            <ol className="relative space-y-3 border-l pl-4">
              {jobTimeline(job).map((event, i) => (
                <li key={i} className="text-sm">
                  <span className="absolute -left-[4.5px] mt-1.5 h-2 w-2 rounded-full bg-muted-foreground/60" />
                  <div className="font-medium">{event.label}</div>
                  <div className="text-xs text-muted-foreground" title={event.at}>
                    {absoluteTime(event.at)}
                  </div>
                  {event.detail && (
                    <div className="mt-0.5 truncate font-mono text-xs text-destructive">{event.detail}</div>
                  )}
                </li>
              ))}
            </ol>
          </Card>
          {job.progress != null && (
            <Card title="Progress">
              <Json value={job.progress} />
            </Card>
          )}
          {job.callback_id && (
            <Card title="Callback">
              <dl className="space-y-3">
                <Field label="Callback id">
                  <Mono>{job.callback_id}</Mono>
                </Field>
                <Field label="Times out">
                  <When at={job.callback_timeout_at} now={now} />
                </Field>
                <Field label="Filter">{job.callback_filter ? <Mono>{job.callback_filter}</Mono> : "—"}</Field>
                <Field label="On complete">
                  {job.callback_on_complete ? <Mono>{job.callback_on_complete}</Mono> : "—"}
                </Field>
                <Field label="On fail">{job.callback_on_fail ? <Mono>{job.callback_on_fail}</Mono> : "—"}</Field>
                <Field label="Transform">{job.callback_transform ? <Mono>{job.callback_transform}</Mono> : "—"}</Field>
              </dl>
            </Card>
          )}
        </div>
      </div>
    </>
  );
}

export function Job() {
  const { id = "" } = useParams();
  const job = useJob(id);
  const navigate = useNavigate();
  const inDlq = job.data ? dlqInfo(job.data) !== null : false;

  // A job in the dead-letter queue is shown by that queue's page.
  useEffect(() => {
    if (inDlq) navigate(`/dlq/${encodeURIComponent(id)}`, { replace: true });
  }, [inDlq, id, navigate]);

  if (job.isError && job.data === undefined) {
    const missing = job.error instanceof ApiError && (job.error.status === 404 || job.error.status === 400);
    return (
      <ErrorPage
        title={missing ? `No job ${id}` : "The job cannot be shown"}
        back={{ to: "/jobs", label: "Back to Jobs" }}
      >
        <p>{missing ? "No job has this id: it may have been pruned." : describeError(job.error)}</p>
      </ErrorPage>
    );
  }
  if (!job.data || inDlq) return <Notice>Loading…</Notice>;
  return <JobView job={job.data} />;
}
