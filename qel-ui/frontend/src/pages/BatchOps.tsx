import { useState, type ReactNode } from "react";
import { useCancelBatch, usePreviewBatch, useSubmitBatch } from "../api/actions";
import { useBatchOperations, useCanAct } from "../api/queries";
import type { BatchOperation, BatchOperationKind, BatchPreview } from "../api/types";
import { ConfirmButton } from "../components/ConfirmDialog";
import { Badge, Button, Card, INPUT, Mono, PageHeader, QueryView, Table, Td, Th } from "../components/ui";
import {
  EMPTY_BATCH_FORM,
  batchChange,
  batchFilterText,
  batchFormProblem,
  batchPayload,
  batchProgress,
  canCancelBatch,
  previewMessage,
  shortId,
  type BatchForm,
} from "../lib/batch";
import { when } from "../lib/format";

function Labelled({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <label className="block min-w-0 text-sm">
      <span className="mb-1 block text-xs text-muted-foreground">{label}</span>
      {children}
      {hint && <span className="mt-1 block text-xs text-muted-foreground">{hint}</span>}
    </label>
  );
}

function TextField({
  label,
  hint,
  placeholder,
  value,
  onChange,
}: {
  label: string;
  hint?: string;
  placeholder?: string;
  value: string;
  onChange: (value: string) => void;
}) {
  return (
    <Labelled label={label} hint={hint}>
      <input
        aria-label={label}
        className={INPUT}
        placeholder={placeholder}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
    </Labelled>
  );
}

function NewOperation() {
  const [form, setForm] = useState<BatchForm>(EMPTY_BATCH_FORM);
  const [preview, setPreview] = useState<BatchPreview | null>(null);
  const canAct = useCanAct();
  const previewing = usePreviewBatch();
  const submitting = useSubmitBatch();
  const problem = batchFormProblem(form);
  const set = (change: Partial<BatchForm>) => {
    setForm({ ...form, ...change });
    setPreview(null);
  };
  const busy = previewing.isPending || submitting.isPending;
  const disabled = !canAct || problem !== null || busy;
  return (
    <Card title="New operation">
      <form
        className="space-y-4"
        onSubmit={(event) => {
          event.preventDefault();
          if (!disabled) submitting.mutate(batchPayload(form), { onSuccess: () => setPreview(null) });
        }}
      >
        <div className="grid gap-4 md:grid-cols-3">
          <Labelled label="Operation">
            <select
              aria-label="Operation"
              className={INPUT}
              value={form.op}
              onChange={(event) => set({ op: event.target.value as BatchOperationKind })}
            >
              <option value="set_priority">Set priority</option>
              <option value="move_queue">Move queue</option>
            </select>
          </Labelled>
          <TextField
            label="Priority"
            hint={form.op === "move_queue" ? "1 to 4, or blank to keep each job's own" : "1 (highest) to 4"}
            value={form.priority}
            onChange={(priority) => set({ priority })}
          />
          {form.op === "move_queue" && (
            <TextField
              label="Destination queue"
              value={form.destination}
              onChange={(destination) => set({ destination })}
            />
          )}
        </div>
        <div className="grid gap-4 md:grid-cols-3">
          <TextField label="Queue filter" value={form.queue} onChange={(queue) => set({ queue })} />
          <TextField label="Kind filter" value={form.kind} onChange={(kind) => set({ kind })} />
          <TextField
            label="Job ids"
            hint="Comma-separated"
            placeholder="e.g. 12, 15, 40"
            value={form.ids}
            onChange={(ids) => set({ ids })}
          />
        </div>
        <p className="text-xs text-muted-foreground">
          Only available and scheduled jobs are changed. Worker runtimes carry the operation out.
        </p>
        <div className="flex flex-wrap items-center gap-2">
          <Button
            disabled={disabled}
            onClick={() => previewing.mutate(batchPayload(form), { onSuccess: (result) => setPreview(result) })}
          >
            Preview
          </Button>
          <Button type="submit" variant="default" disabled={disabled}>
            Submit
          </Button>
          {problem && <span className="text-xs text-destructive">{problem}</span>}
          {preview && (
            <span className="text-sm" data-testid="preview-result">
              {previewMessage(preview.total_matched)}
              {preview.sample.length > 0 && (
                <span className="text-muted-foreground">
                  {" "}
                  (first ids {preview.sample.map((job) => job.id).join(", ")})
                </span>
              )}
            </span>
          )}
        </div>
      </form>
    </Card>
  );
}

const STATE_TONES: Partial<Record<BatchOperation["state"], "warning" | "destructive" | "success">> = {
  running: "warning",
  scanning: "warning",
  cancelling: "warning",
  failed: "destructive",
  completed: "success",
};

function OperationRow({ op, now }: { op: BatchOperation; now: number }) {
  const canAct = useCanAct();
  const cancel = useCancelBatch();
  return (
    <tr data-testid={`batch-${op.id}`}>
      <Td>
        <Mono>{shortId(op.id)}</Mono>
      </Td>
      <Td>
        <div>{op.op_kind === "set_priority" ? "Set priority" : "Move queue"}</div>
        <div className="text-xs text-muted-foreground">
          {batchChange(op)} · {batchFilterText(op.filter)}
        </div>
      </Td>
      <Td>
        <Badge tone={STATE_TONES[op.state] ?? "muted"}>{op.state}</Badge>
      </Td>
      <Td className="tabular-nums">{batchProgress(op)}</Td>
      <Td className="tabular-nums">
        {op.errored}
        {op.last_error && (
          <span className="ml-2 text-xs text-destructive" title={op.last_error}>
            {op.last_error.length > 40 ? `${op.last_error.slice(0, 40)}…` : op.last_error}
          </span>
        )}
      </Td>
      <Td className="whitespace-nowrap text-xs text-muted-foreground">
        <span title={op.submitted_at}>{when(op.submitted_at, now)}</span>
        {op.submitted_by && <span> by {op.submitted_by}</span>}
      </Td>
      <Td className="text-right">
        {canCancelBatch(op.state) && (
          <ConfirmButton
            disabled={!canAct || cancel.isPending}
            title={`Cancel batch operation ${shortId(op.id)}?`}
            description={
              <>
                It stops changing the jobs matched by <Mono>{batchFilterText(op.filter)}</Mono> ({batchChange(op)});
                jobs already changed stay as they are.
              </>
            }
            confirmLabel="Cancel operation"
            onConfirm={() => cancel.mutate(op.id)}
          >
            Cancel
          </ConfirmButton>
        )}
      </Td>
    </tr>
  );
}

export function BatchOps() {
  const ops = useBatchOperations();
  const now = Date.now();
  return (
    <>
      <PageHeader title="Batch Operations" subtitle="Change the priority or queue of every job a filter selects" />
      <NewOperation />
      <div className="mt-6 rounded-lg border bg-card">
        <QueryView query={ops} failed="Failed to load batch operations." empty="No batch operations yet.">
          {(data) => (
            <Table
              head={
                <tr>
                  <Th>ID</Th>
                  <Th>Kind</Th>
                  <Th>State</Th>
                  <Th>Progress</Th>
                  <Th>Errors</Th>
                  <Th>Submitted</Th>
                  <Th />
                </tr>
              }
            >
              {data.map((op) => (
                <OperationRow key={op.id} op={op} now={now} />
              ))}
            </Table>
          )}
        </QueryView>
      </div>
    </>
  );
}
