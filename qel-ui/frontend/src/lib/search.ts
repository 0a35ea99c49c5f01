import { MAX_SUGGESTIONS } from "./constants";

/**
 * The filters that the search box of the jobs and dead-letter pages sets.
 * The jobs page also searches: argument values by key (the text of each
 * value, read as JSON where it is JSON, so `42` is a number and `"42"` a
 * string), the last error's text, and bounds of the creation time (RFC 3339).
 */
export interface SearchFilters {
  kind?: string;
  queue?: string;
  tag?: string;
  args?: Record<string, string>;
  error?: string;
  since?: string;
  until?: string;
}

/** Which tokens a box reads: the plain filters, or those and the search terms. */
export type SearchScope = "plain" | "jobs";

export const TERM_KEYS = ["error", "since", "until"] as const;
type TermKey = (typeof TERM_KEYS)[number];

export type FilterKey = "kind" | "queue" | "tag";

/** Order in which filters are written back and chips are shown. */
export const FILTER_KEYS: readonly FilterKey[] = ["kind", "queue", "tag"];

/**
 * Reads search text: tokens "kind:x", "queue:x" and "tag:x" set their filter,
 * a later token of the same key wins, a prefix with nothing after it and any
 * other token are ignored.
 */
export function parseSearch(text: string, scope: SearchScope = "plain", now = Date.now()): SearchFilters {
  const filters: SearchFilters = {};
  for (const token of tokens(text)) {
    for (const key of FILTER_KEYS) {
      const prefix = `${key}:`;
      if (token.startsWith(prefix) && token.length > prefix.length) {
        filters[key] = token.slice(prefix.length);
      }
    }
    if (scope !== "jobs") continue;
    const arg = /^args\.([^:\s]+):(.+)$/.exec(token);
    if (arg) filters.args = { ...filters.args, [arg[1]]: arg[2] };
    for (const key of TERM_KEYS) {
      const prefix = `${key}:`;
      if (!token.startsWith(prefix) || token.length === prefix.length) continue;
      const value = unquote(token.slice(prefix.length));
      const read = key === "error" ? (value === "" ? undefined : value) : readTime(value, now);
      if (read !== undefined) filters[key] = read;
    }
  }
  return filters;
}

/** Words split at blanks outside double quotes; a quoted part stays as written. */
function tokens(text: string): string[] {
  return text.match(/(?:"(?:[^"\\]|\\.)*"?|[^\s"])+/g) ?? [];
}

/** A double-quoted text without its quotes (escapes read as JSON), else the text. */
function unquote(text: string): string {
  if (text.length >= 2 && text.startsWith('"') && text.endsWith('"')) {
    try {
      const value: unknown = JSON.parse(text);
      if (typeof value === "string") return value;
    } catch {
      // not a JSON string: taken as written
    }
  }
  return text;
}

const UNIT_MS: Record<string, number> = { m: 60_000, h: 3_600_000, d: 86_400_000 };

/** "15m", "2h" or "7d" before now, or a date and time; as RFC 3339 in UTC. */
export function readTime(text: string, now = Date.now()): string | undefined {
  const ago = /^(\d{1,6})([mhd])$/.exec(text);
  const at = ago ? now - Number(ago[1]) * UNIT_MS[ago[2]] : Date.parse(text);
  return Number.isFinite(at) ? new Date(at).toISOString() : undefined;
}

/** A value written back so that it reads the same: quoted when it holds a blank or a quote. */
function quoteIfNeeded(text: string): string {
  return /[\s"]/.test(text) ? JSON.stringify(text) : text;
}

/** The text kept in the address: the filters, then the search terms, single spaces between. */
export function formatSearch(filters: SearchFilters): string {
  return searchTokens(filters)
    .map((token) => token.text)
    .join(" ");
}

/** One chip of the box: its key (for removal) and its text. */
export interface SearchToken {
  key: FilterKey | TermKey | `args.${string}`;
  text: string;
}

export function searchTokens(filters: SearchFilters): SearchToken[] {
  const out: SearchToken[] = [];
  for (const key of FILTER_KEYS) {
    const value = filters[key];
    if (value !== undefined && value !== "") out.push({ key, text: `${key}:${value}` });
  }
  for (const [name, value] of Object.entries(filters.args ?? {})) {
    out.push({ key: `args.${name}`, text: `args.${name}:${value}` });
  }
  for (const key of TERM_KEYS) {
    const value = filters[key];
    if (value !== undefined && value !== "") out.push({ key, text: `${key}:${quoteIfNeeded(value)}` });
  }
  return out;
}

/** Typed text applied on top of the filters already set. */
export function applySearch(filters: SearchFilters, typed: string, scope: SearchScope = "plain"): SearchFilters {
  const read = parseSearch(typed, scope);
  const args = read.args || filters.args ? { ...filters.args, ...read.args } : undefined;
  return { ...filters, ...read, ...(args ? { args } : {}) };
}

/** The object of argument values the API matches by containment; "a.b" nests. */
export function argsObject(args: Record<string, string>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [path, raw] of Object.entries(args)) {
    let value: unknown;
    try {
      value = JSON.parse(raw);
    } catch {
      value = raw;
    }
    const names = path.split(".");
    let at = out;
    names.slice(0, -1).forEach((name) => {
      const inner = at[name];
      const object =
        inner !== null && typeof inner === "object" && !Array.isArray(inner) ? (inner as Record<string, unknown>) : {};
      at[name] = object;
      at = object;
    });
    at[names[names.length - 1]] = value;
  }
  return out;
}

/** A pasted job id ("6326" or "#6326"), which opens that job. */
export function jobIdOf(text: string): string | null {
  const found = /^#?(\d{1,18})$/.exec(text.trim());
  return found ? found[1] : null;
}

export function removeFilter(filters: SearchFilters, key: SearchToken["key"]): SearchFilters {
  const next = { ...filters };
  if (key.startsWith("args.")) {
    const args = { ...next.args };
    delete args[key.slice("args.".length)];
    if (Object.keys(args).length > 0) next.args = args;
    else delete next.args;
  } else {
    delete next[key as FilterKey | TermKey];
  }
  return next;
}

/** Backspace in an empty box removes the last chip: the last term, ..., tag, then queue, then kind. */
export function removeLastFilter(filters: SearchFilters): SearchFilters {
  const all = searchTokens(filters);
  return all.length > 0 ? removeFilter(filters, all[all.length - 1].key) : filters;
}

export function hasFilters(filters: SearchFilters): boolean {
  return searchTokens(filters).length > 0;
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
  scope: SearchScope = "plain",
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
  if (text.startsWith("tag:") || /^(args\.|error:|since:|until:)/.test(text)) return [];
  const prefixes: string[] = FILTER_KEYS.filter((key) => filters[key] === undefined).map((key) => `${key}:`);
  if (scope === "jobs") {
    prefixes.push("args.", ...TERM_KEYS.filter((key) => filters[key] === undefined).map((key) => `${key}:`));
  }
  return prefixes.map((value) => ({ value, isPrefix: true }));
}

export function searchPlaceholder(filters: SearchFilters, scope: SearchScope = "plain"): string {
  if (hasFilters(filters)) return "Add filter...";
  return scope === "jobs"
    ? 'Job id, kind:, queue:, tag:, args.KEY:VALUE, error:"text", since:1h ...  (press /)'
    : "Filter by kind:, queue:, tag: ...  (press /)";
}
