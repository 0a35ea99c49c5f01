import { PAGE_SIZE_DEFAULT, isJobState, type JobState } from "./constants";
import { clampLimit, parsePositiveInt } from "./limits";
import { argsObject, formatSearch, parseSearch, type SearchFilters } from "./search";

/** What the jobs page keeps in its address. */
export interface JobsAddress {
  state: JobState | null;
  filters: SearchFilters;
  beforeId: number | null;
  limit: number;
}

function readLimit(text: string | null): number {
  const limit = parsePositiveInt(text);
  return limit === null ? PAGE_SIZE_DEFAULT : clampLimit(limit);
}

export function parseJobsAddress(params: URLSearchParams): JobsAddress {
  const state = params.get("state");
  return {
    state: state !== null && isJobState(state) ? state : null,
    filters: parseSearch(params.get("q") ?? "", "jobs"),
    beforeId: parsePositiveInt(params.get("before_id")),
    limit: readLimit(params.get("limit")),
  };
}

/** The address of a jobs page; defaults are left out. */
export function formatJobsAddress(address: JobsAddress): URLSearchParams {
  const params = new URLSearchParams();
  if (address.state) params.set("state", address.state);
  const q = formatSearch(address.filters);
  if (q) params.set("q", q);
  if (address.beforeId !== null) params.set("before_id", String(address.beforeId));
  if (address.limit !== PAGE_SIZE_DEFAULT) params.set("limit", String(clampLimit(address.limit)));
  return params;
}

/** Query of GET /api/jobs for a page. */
export function jobsQuery(address: JobsAddress): URLSearchParams {
  const params = new URLSearchParams();
  if (address.state) params.set("state", address.state);
  for (const key of ["kind", "queue", "tag"] as const) {
    const value = address.filters[key];
    if (value !== undefined) params.set(key, value);
  }
  const { args, error, since, until } = address.filters;
  if (args) params.set("args", JSON.stringify(argsObject(args)));
  if (error !== undefined) params.set("error", error);
  if (since !== undefined) params.set("since", since);
  if (until !== undefined) params.set("until", until);
  if (address.beforeId !== null) params.set("before_id", String(address.beforeId));
  params.set("limit", String(clampLimit(address.limit)));
  return params;
}

/** Whether the page searches, so that its window may stop short of the oldest job. */
export function searchesJobs(address: JobsAddress): boolean {
  const { args, error, since, until } = address.filters;
  return args !== undefined || error !== undefined || since !== undefined || until !== undefined;
}

/** Changing what is listed starts again from the newest rows. */
export function withJobsChange(address: JobsAddress, change: Partial<Omit<JobsAddress, "beforeId">>): JobsAddress {
  return { ...address, ...change, beforeId: null };
}

/** A full page may have more behind it: the next one starts below its last id. */
export function nextJobsPage(address: JobsAddress, rows: readonly { id: number }[]): JobsAddress | null {
  if (rows.length === 0 || rows.length < clampLimit(address.limit)) return null;
  return { ...address, beforeId: rows[rows.length - 1].id };
}

/** What the dead-letter page keeps in its address. */
export interface DlqAddress {
  filters: SearchFilters;
  beforeId: number | null;
  beforeDlqAt: string | null;
  limit: number;
}

export function parseDlqAddress(params: URLSearchParams): DlqAddress {
  return {
    filters: parseSearch(params.get("q") ?? ""),
    beforeId: parsePositiveInt(params.get("before_id")),
    beforeDlqAt: params.get("before_dlq_at") || null,
    limit: readLimit(params.get("limit")),
  };
}

/** Dead-letter rows page on (dlq_at, id): offered when a whole page came back. */
export function nextDlqPage(address: DlqAddress, rows: readonly { id: number; dlq_at: string }[]): DlqAddress | null {
  if (rows.length === 0 || rows.length < clampLimit(address.limit)) return null;
  const last = rows[rows.length - 1];
  return { ...address, beforeId: last.id, beforeDlqAt: last.dlq_at };
}

/** The address of a dead-letter page; defaults are left out. */
export function formatDlqAddress(address: DlqAddress): URLSearchParams {
  const params = new URLSearchParams();
  const q = formatSearch(address.filters);
  if (q) params.set("q", q);
  if (address.beforeId !== null) params.set("before_id", String(address.beforeId));
  if (address.beforeDlqAt !== null) params.set("before_dlq_at", address.beforeDlqAt);
  if (address.limit !== PAGE_SIZE_DEFAULT) params.set("limit", String(clampLimit(address.limit)));
  return params;
}

/** Query of GET /api/dlq for a page. */
export function dlqQuery(address: DlqAddress): URLSearchParams {
  const params = new URLSearchParams();
  for (const key of ["kind", "queue", "tag"] as const) {
    const value = address.filters[key];
    if (value !== undefined) params.set(key, value);
  }
  if (address.beforeId !== null) params.set("before_id", String(address.beforeId));
  if (address.beforeDlqAt !== null) params.set("before_dlq_at", address.beforeDlqAt);
  params.set("limit", String(clampLimit(address.limit)));
  return params;
}

/** Changing the search or the page size starts again from the newest rows. */
export function withDlqChange(
  address: DlqAddress,
  change: Partial<Omit<DlqAddress, "beforeId" | "beforeDlqAt">>,
): DlqAddress {
  return { ...address, ...change, beforeId: null, beforeDlqAt: null };
}

/**
 * The jobs list of one group of the top errors: the jobs whose last error
 * holds the group's first line; the failed jobs for a group without text.
 */
export function errorGroupLink(error: string | null): string {
  const address: JobsAddress =
    error === null
      ? { state: "failed", filters: {}, beforeId: null, limit: PAGE_SIZE_DEFAULT }
      : { state: null, filters: { error }, beforeId: null, limit: PAGE_SIZE_DEFAULT };
  return `/jobs?${formatJobsAddress(address).toString()}`;
}
