import { MAX_SUGGESTIONS } from "./constants";

/** The filters that the search box of the jobs and dead-letter pages sets. */
export interface SearchFilters {
  kind?: string;
  queue?: string;
  tag?: string;
}

export type FilterKey = keyof SearchFilters;

/** Order in which filters are written back and chips are shown. */
export const FILTER_KEYS: readonly FilterKey[] = ["kind", "queue", "tag"];

/**
 * Reads search text: tokens "kind:x", "queue:x" and "tag:x" set their filter,
 * a later token of the same key wins, a prefix with nothing after it and any
 * other token are ignored.
 */
export function parseSearch(text: string): SearchFilters {
  const filters: SearchFilters = {};
  for (const token of text.split(/\s+/)) {
    for (const key of FILTER_KEYS) {
      const prefix = `${key}:`;
      if (token.startsWith(prefix) && token.length > prefix.length) {
        filters[key] = token.slice(prefix.length);
      }
    }
  }
  return filters;
}

/** The text kept in the address: kind, queue, tag, single spaces between. */
export function formatSearch(filters: SearchFilters): string {
  return FILTER_KEYS.filter((key) => filters[key] !== undefined && filters[key] !== "")
    .map((key) => `${key}:${filters[key]}`)
    .join(" ");
}

/** Typed text applied on top of the filters already set. */
export function applySearch(filters: SearchFilters, typed: string): SearchFilters {
  return { ...filters, ...parseSearch(typed) };
}

export function removeFilter(filters: SearchFilters, key: FilterKey): SearchFilters {
  const next = { ...filters };
  delete next[key];
  return next;
}

/** Backspace in an empty box removes the last chip: tag, then queue, then kind. */
export function removeLastFilter(filters: SearchFilters): SearchFilters {
  for (const key of [...FILTER_KEYS].reverse()) {
    if (filters[key] !== undefined) return removeFilter(filters, key);
  }
  return filters;
}

export function hasFilters(filters: SearchFilters): boolean {
  return FILTER_KEYS.some((key) => filters[key] !== undefined);
}

export interface Suggestion {
  /** Text the suggestion puts into effect. */
  value: string;
  /** A bare prefix only fills the box; a full token is applied. */
  isPrefix: boolean;
}

/**
 * Up to MAX_SUGGESTIONS for the text being typed: after "kind:" or "queue:"
 * the known names that contain the rest (case-insensitive); for any other
 * text the prefixes of the filters not set yet.
 */
export function suggest(
  typed: string,
  filters: SearchFilters,
  names: { kinds: readonly string[]; queues: readonly string[] },
): Suggestion[] {
  const text = typed.trimStart();
  for (const [key, list] of [
    ["kind", names.kinds],
    ["queue", names.queues],
  ] as const) {
    const prefix = `${key}:`;
    if (text.startsWith(prefix)) {
      const needle = text.slice(prefix.length).toLowerCase();
      return list
        .filter((name) => name.toLowerCase().includes(needle))
        .slice(0, MAX_SUGGESTIONS)
        .map((name) => ({ value: `${prefix}${name}`, isPrefix: false }));
    }
  }
  if (text.startsWith("tag:")) return [];
  return FILTER_KEYS.filter((key) => filters[key] === undefined).map((key) => ({
    value: `${key}:`,
    isPrefix: true,
  }));
}

export function searchPlaceholder(filters: SearchFilters): string {
  return hasFilters(filters) ? "Add filter..." : "Filter by kind:, queue:, tag: ...  (press /)";
}
