import { PAGE_SIZE_DEFAULT } from "./constants";
import { clampLimit, parsePositiveInt } from "./limits";

/** How far back the audit page looks, kept in its address by name. */
export const AUDIT_WINDOWS = [
  { key: "", label: "Any time", seconds: null },
  { key: "1h", label: "Last hour", seconds: 3600 },
  { key: "24h", label: "Last 24 hours", seconds: 86400 },
  { key: "7d", label: "Last 7 days", seconds: 7 * 86400 },
  { key: "30d", label: "Last 30 days", seconds: 30 * 86400 },
] as const;

export type AuditWindow = (typeof AUDIT_WINDOWS)[number]["key"];

/** What the audit page keeps in its address. */
export interface AuditAddress {
  principal: string;
  action: string;
  window: AuditWindow;
  beforeId: number | null;
  limit: number;
}

function readWindow(text: string | null): AuditWindow {
  return AUDIT_WINDOWS.find((w) => w.key === text)?.key ?? "";
}

export function parseAuditAddress(params: URLSearchParams): AuditAddress {
  const limit = parsePositiveInt(params.get("limit"));
  return {
    principal: (params.get("principal") ?? "").trim(),
    action: (params.get("action") ?? "").trim(),
    window: readWindow(params.get("since")),
    beforeId: parsePositiveInt(params.get("before_id")),
    limit: limit === null ? PAGE_SIZE_DEFAULT : clampLimit(limit),
  };
}

/** The address of an audit page; defaults are left out. */
export function formatAuditAddress(address: AuditAddress): URLSearchParams {
  const params = new URLSearchParams();
  if (address.principal) params.set("principal", address.principal);
  if (address.action) params.set("action", address.action);
  if (address.window) params.set("since", address.window);
  if (address.beforeId !== null) params.set("before_id", String(address.beforeId));
  if (address.limit !== PAGE_SIZE_DEFAULT) params.set("limit", String(clampLimit(address.limit)));
  return params;
}

/**
 * Query of GET /api/audit for a page. The window is counted back from `now`,
 * which the caller holds still while the address stays the same.
 */
export function auditQuery(address: AuditAddress, now: number): URLSearchParams {
  const params = new URLSearchParams();
  if (address.principal) params.set("principal", address.principal);
  if (address.action) params.set("action", address.action);
  const seconds = AUDIT_WINDOWS.find((w) => w.key === address.window)?.seconds ?? null;
  if (seconds !== null) params.set("since", new Date(now - seconds * 1000).toISOString());
  if (address.beforeId !== null) params.set("before_id", String(address.beforeId));
  params.set("limit", String(clampLimit(address.limit)));
  return params;
}

/** Changing what is listed starts again from the newest rows. */
export function withAuditChange(address: AuditAddress, change: Partial<Omit<AuditAddress, "beforeId">>): AuditAddress {
  return { ...address, ...change, beforeId: null };
}

/** The server says where the next page starts, once a whole page came back. */
export function nextAuditPage(address: AuditAddress, nextBeforeId: number | null): AuditAddress | null {
  return nextBeforeId === null ? null : { ...address, beforeId: nextBeforeId };
}

/**
 * What a row acted on, in one line: the path an API action was called on
 * (the request target of a refused one), with its body when it had one;
 * anything else (a command line's arguments, a login's name) as compact JSON.
 */
export function targetText(target: unknown): string {
  if (target === null || target === undefined) return "—";
  if (typeof target === "object" && !Array.isArray(target)) {
    const { path, body, target: refused } = target as { path?: unknown; body?: unknown; target?: unknown };
    if (typeof path === "string") return body === undefined ? path : `${path} ${JSON.stringify(body)}`;
    if (typeof refused === "string") return refused;
  }
  return typeof target === "string" ? target : JSON.stringify(target);
}

/** Who acted, as the list names them. */
export function principalKindLabel(kind: string): string | null {
  if (kind === "os_user") return "OS user";
  if (kind === "anonymous") return "anonymous";
  return null;
}
