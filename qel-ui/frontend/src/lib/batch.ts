import type { BatchOperation, BatchOperationKind, BatchOperationState } from "../api/types";

/** What the batch form holds, as typed. */
export interface BatchForm {
  op: BatchOperationKind;
  queue: string;
  kind: string;
  ids: string;
  priority: string;
  destination: string;
}

export const EMPTY_BATCH_FORM: BatchForm = {
  op: "set_priority",
  queue: "",
  kind: "",
  ids: "",
  priority: "1",
  destination: "",
};

/** A priority the server accepts: a whole number from 1 to 4. */
function priorityOf(text: string): number | null {
  const trimmed = text.trim();
  if (!/^[0-9]+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return value >= 1 && value <= 4 ? value : null;
}

/**
 * The ids filter, written as comma-separated job ids; blanks between commas
 * are skipped. Null when an entry is not a whole number.
 */
export function parseIds(text: string): number[] | null {
  const ids: number[] = [];
  for (const part of text.split(",")) {
    const entry = part.trim();
    if (entry === "") continue;
    if (!/^[0-9]+$/.test(entry)) return null;
    const id = Number(entry);
    if (!Number.isSafeInteger(id)) return null;
    ids.push(id);
  }
  return ids;
}

/**
 * Why the form cannot be sent yet, or null when it can: setting a priority
 * needs one from 1 to 4; moving needs a destination queue and, if a
 * priority is given, one from 1 to 4.
 */
export function batchFormProblem(form: BatchForm): string | null {
  if (parseIds(form.ids) === null) return "Job ids must be whole numbers separated by commas.";
  if (form.op === "set_priority") {
    return priorityOf(form.priority) === null ? "Priority must be a whole number from 1 to 4." : null;
  }
  if (form.destination.trim() === "") return "Name the destination queue.";
  if (form.priority.trim() !== "" && priorityOf(form.priority) === null) {
    return "Priority must be blank or a whole number from 1 to 4.";
  }
  return null;
}

export const batchFormValid = (form: BatchForm) => batchFormProblem(form) === null;

export interface BatchPayload {
  op_kind: BatchOperationKind;
  filter: { queue?: string; kind?: string; ids?: number[] };
  spec: { priority: number } | { queue: string; priority?: number };
  submitted_by: "ui";
}

/** The body of the preview and submit requests, for a valid form. */
export function batchPayload(form: BatchForm): BatchPayload {
  const filter: BatchPayload["filter"] = {};
  const queue = form.queue.trim();
  const kind = form.kind.trim();
  const ids = parseIds(form.ids) ?? [];
  if (queue !== "") filter.queue = queue;
  if (kind !== "") filter.kind = kind;
  if (ids.length > 0) filter.ids = ids;
  const priority = priorityOf(form.priority);
  const spec: BatchPayload["spec"] =
    form.op === "set_priority"
      ? { priority: priority as number }
      : { queue: form.destination.trim(), ...(priority === null ? {} : { priority }) };
  return { op_kind: form.op, filter, spec, submitted_by: "ui" };
}

export const previewMessage = (matched: number) => `Preview matched ${matched} job(s)`;

export const shortId = (id: string) => id.slice(0, 8);

const CANCELLABLE: readonly BatchOperationState[] = ["pending", "scanning", "running"];

export function canCancelBatch(state: BatchOperationState): boolean {
  return CANCELLABLE.includes(state);
}

/** Jobs handled so far, over the number matched once the runner has counted them. */
export function batchProgress(op: Pick<BatchOperation, "processed" | "skipped" | "errored" | "total_matched">): string {
  const done = op.processed + op.skipped + op.errored;
  return op.total_matched === null ? String(done) : `${done} / ${op.total_matched}`;
}

/** The change an operation makes, in a few words. */
export function batchChange(op: Pick<BatchOperation, "op_kind" | "spec">): string {
  const priority = op.spec.priority;
  if (op.op_kind === "set_priority") return `priority → ${priority}`;
  return `queue → ${op.spec.queue}` + (priority == null ? "" : `, priority ${priority}`);
}

/** The filter of an operation as search text ("queue:mail kind:x ids:1,2"). */
export function batchFilterText(filter: BatchOperation["filter"]): string {
  const parts: string[] = [];
  for (const key of ["queue", "kind", "tag", "state"] as const) {
    const value = filter[key];
    if (value != null) parts.push(`${key}:${value}`);
  }
  if (filter.ids && filter.ids.length > 0) parts.push(`ids:${filter.ids.join(",")}`);
  return parts.length > 0 ? parts.join(" ") : "all jobs";
}
