import { ApiError } from "./api-error";

/** Why the figures stopped coming, or null when the failure is not an outage. */
export function outageReason(error: unknown): string | null {
  if (error instanceof ApiError) {
    if (error.status === 503 && error.message === "database unavailable") return "database unreachable";
    if (error.status === 503 && error.message.startsWith("database busy")) return "database busy";
    // A proxy in front of the server that cannot reach it.
    if (error.status === 502 || error.status === 504) return "server not answering";
    return null;
  }
  // fetch rejects only when no answer came at all.
  if (error instanceof TypeError) return "server not answering";
  return null;
}

export interface QueryTrace {
  dataUpdatedAt: number;
  errorUpdatedAt: number;
  error: unknown;
}

export interface Outage {
  /** When the last answer with data came, 0 when none ever did. */
  since: number;
  reason: string;
}

/**
 * An outage while the latest outcome of any read is an outage failure newer
 * than the latest answer with data: one read that answers again ends it.
 */
export function currentOutage(queries: QueryTrace[]): Outage | null {
  let since = 0;
  let failedAt = 0;
  let reason: string | null = null;
  for (const q of queries) {
    since = Math.max(since, q.dataUpdatedAt);
    const why = q.error === null || q.error === undefined ? null : outageReason(q.error);
    if (why && q.errorUpdatedAt > failedAt) {
      failedAt = q.errorUpdatedAt;
      reason = why;
    }
  }
  if (reason === null || failedAt <= since) return null;
  return { since, reason };
}

/** What the readiness badge says: short on a phone, the probe's reason in its title. */
export function readinessView(
  readiness: { ready: boolean; reason: string | null } | undefined,
  failed: boolean,
): { ready: boolean; label: string; detail: string } | null {
  if (failed) {
    return { ready: false, label: "Server not answering", detail: "The readiness probe got no answer." };
  }
  if (readiness === undefined) return null;
  if (readiness.ready) return { ready: true, label: "Database ready", detail: "The database answers." };
  return { ready: false, label: "Database unreachable", detail: readiness.reason ?? "The database does not answer." };
}
