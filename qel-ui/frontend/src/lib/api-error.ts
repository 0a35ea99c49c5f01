/** An answer outside 2xx, carrying the message that the operator sees. */
export class ApiError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

/**
 * The message of a failed answer: the `error` member of a JSON object body,
 * else the status text (a body that is not JSON, such as the plain-text
 * refusal of a malformed request, says nothing the operator can act on in
 * a toast).
 */
export function errorMessage(status: number, statusText: string, body: string): string {
  try {
    const parsed: unknown = JSON.parse(body);
    if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) {
      const error = (parsed as Record<string, unknown>).error;
      if (typeof error === "string" && error !== "") return error;
    }
  } catch {
    // not JSON: fall through to the status text
  }
  if (statusText.trim() !== "") return statusText;
  return `Request failed with status ${status}`;
}

/** What an unknown thrown value says, for "Error: {}" lines and toasts. */
export function describeError(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return String(error);
}
