/** Polling of the job detail page. */
export const FAST = 2000;
/** Polling interval until the server has told its own. */
export const DEFAULT = 5000;
/** Polling of a dead-letter row; freshness of the kind and queue name lists. */
export const SLOW = 60000;
/** How long the capabilities answer counts as fresh. */
export const CAPABILITIES_FRESH = 60000;

export const PAGE_SIZE_DEFAULT = 50;
/** The batch operations page lists this many of the newest operations, polled this often. */
export const BATCH_LIST_LIMIT = 50;
export const BATCH_POLL = 2000;
export const PAGE_SIZES = [20, 50, 100] as const;
export const MAX_SUGGESTIONS = 8;
export const DASHBOARD_QUEUES = 10;
export const DASHBOARD_FAILURES = 10;
/** The server never returns more rows than this from a list read. */
export const LIST_LIMIT_MAX = 1000;

export const READ_ONLY_BANNER =
  "Connected to a read-only database. Dashboard queries work, but admin actions are disabled.";

export const JOB_STATES = [
  "scheduled",
  "available",
  "running",
  "completed",
  "retryable",
  "failed",
  "cancelled",
  "waiting_external",
] as const;
export type JobState = (typeof JOB_STATES)[number];

export function isJobState(value: string): value is JobState {
  return (JOB_STATES as readonly string[]).includes(value);
}
