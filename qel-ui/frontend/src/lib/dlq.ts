import type { DlqDepth } from "../api/types";
import { formatSearch, hasFilters, type SearchFilters } from "./search";

/** How many of the fullest queues the dead-letter page names beside its depth. */
export const DLQ_TOP_QUEUES = 5;

/**
 * The body of a bulk retry or purge: the page's own filter and nothing
 * more, so that these buttons can never reach rows the operator does not
 * see listed (no `all`).
 */
export function bulkFilterBody(filters: SearchFilters): SearchFilters {
  const body: SearchFilters = {};
  for (const key of ["kind", "queue", "tag"] as const) {
    if (filters[key] !== undefined) body[key] = filters[key];
  }
  return body;
}

/** "Retry matching" and "Purge matching" are offered only with a filter. */
export const canActOnMatching = (filters: SearchFilters) => hasFilters(filters);

/** The filter as the confirm dialogs name it. */
export const filterLabel = (filters: SearchFilters) => formatSearch(filters);

/** The queues with the most dead-letter rows, as the server orders them. */
export function largestQueues(depth: DlqDepth | undefined, n = DLQ_TOP_QUEUES): DlqDepth["by_queue"] {
  return (depth?.by_queue ?? []).slice(0, n);
}

export const rowCount = (n: number) => (n === 1 ? "1 row" : `${n} rows`);
