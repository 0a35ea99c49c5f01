import type { DlqInfo, JobDetail } from "../api/types";
import type { JobState } from "./constants";

const RETRYABLE: readonly JobState[] = ["failed", "cancelled", "waiting_external"];
const FINISHED: readonly JobState[] = ["completed", "failed", "cancelled"];

/** The server retries only jobs that have stopped without completing, or wait outside. */
export function canRetry(state: JobState): boolean {
  return RETRYABLE.includes(state);
}

/** Cancelling a finished job is refused by the server. */
export function canCancel(state: JobState): boolean {
  return !FINISHED.includes(state);
}

export function retryableIds(jobs: readonly Pick<JobDetail, "id" | "state">[]): number[] {
  return jobs.filter((job) => canRetry(job.state)).map((job) => job.id);
}

export function cancellableIds(jobs: readonly Pick<JobDetail, "id" | "state">[]): number[] {
  return jobs.filter((job) => canCancel(job.state)).map((job) => job.id);
}

/** The dead-letter row of a job; a view without the member has none. */
export function dlqInfo(job: Pick<JobDetail, "dlq">): DlqInfo | null {
  return job.dlq ?? null;
}

export interface JobTime {
  label: "finalized" | "started" | "created";
  at: string | null;
}

/** The one time a job row shows: when it ended, else when it started, else when it was made. */
export function jobTime(job: Pick<JobDetail, "state" | "finalized_at" | "attempted_at" | "created_at">): JobTime {
  if (FINISHED.includes(job.state)) return { label: "finalized", at: job.finalized_at ?? job.created_at };
  if (job.state === "running" || job.state === "waiting_external") {
    return { label: "started", at: job.attempted_at ?? job.created_at };
  }
  return { label: "created", at: job.created_at };
}

/** Priority 2 is the usual one; a row shows it only when it says something. */
export function showsPriority(job: Pick<JobDetail, "priority" | "original_priority">): boolean {
  return job.priority !== 2 || job.priority !== job.original_priority;
}

export function displayKind(job: Pick<JobDetail, "kind" | "kind_descriptor">): string {
  const name = job.kind_descriptor?.display_name;
  return name ? name : job.kind;
}

/** The text of one error-history entry: its `error` member, else the entry as JSON. */
export function errorText(entry: unknown): string {
  if (entry !== null && typeof entry === "object" && !Array.isArray(entry)) {
    const error = (entry as Record<string, unknown>).error;
    if (typeof error === "string") return error;
  }
  return typeof entry === "string" ? entry : JSON.stringify(entry);
}

/** The error history is appended to; the newest entry is the last one. */
export function errorsNewestFirst(errors: readonly unknown[] | null | undefined): unknown[] {
  return errors ? [...errors].reverse() : [];
}

export function lastError(job: Pick<JobDetail, "errors">): string | null {
  const errors = job.errors;
  if (!errors || errors.length === 0) return null;
  return errorText(errors[errors.length - 1]);
}

/** The states whose rows say why: the first line of the last error. */
const SAYS_WHY = new Set(["failed", "retryable", "cancelled"]);

export function listError(job: Pick<JobDetail, "errors" | "state">): string | null {
  if (!SAYS_WHY.has(job.state)) return null;
  const text = lastError(job);
  if (text === null) return null;
  return text.split("\n", 1)[0].trim() || null;
}

/** The display name where it says more than the machine name, shown second. */
export function displayName(descriptor: { display_name?: string | null } | null, name: string): string | null {
  const shown = descriptor?.display_name;
  return shown && shown !== name ? shown : null;
}

export interface TimelineEvent {
  label: string;
  at: string;
  detail?: string;
}

function entryTime(entry: unknown): string | null {
  if (entry !== null && typeof entry === "object" && !Array.isArray(entry)) {
    const at = (entry as Record<string, unknown>).at;
    if (typeof at === "string") return at;
  }
  return null;
}

/** What happened to a job, oldest first, from its timestamps and error history. */
export function jobTimeline(job: JobDetail): TimelineEvent[] {
  const events: TimelineEvent[] = [{ label: "Created", at: job.created_at }];
  if (job.run_at && job.run_at !== job.created_at) {
    events.push({
      label: job.state === "scheduled" || job.state === "retryable" ? "Runs at" : "Run at",
      at: job.run_at,
    });
  }
  if (job.attempted_at) events.push({ label: `Attempt ${job.attempt} started`, at: job.attempted_at });
  for (const entry of job.errors ?? []) {
    const at = entryTime(entry);
    if (at) events.push({ label: "Error", at, detail: errorText(entry) });
  }
  if (job.heartbeat_at) events.push({ label: "Last heartbeat", at: job.heartbeat_at });
  if (job.finalized_at) events.push({ label: `Finalized (${job.state})`, at: job.finalized_at });
  return events
    .map((event, index) => ({ event, index, time: Date.parse(event.at) }))
    .sort((a, b) => a.time - b.time || a.index - b.index)
    .map(({ event }) => event);
}
