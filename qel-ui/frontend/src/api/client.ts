import { ApiError, errorMessage } from "../lib/api-error";

type Method = "GET" | "POST" | "PATCH" | "DELETE";

/**
 * One request to the admin API under "/api" on this origin. An answer
 * outside 2xx becomes an ApiError carrying the server's message.
 */
export async function api<T>(method: Method, path: string, body?: unknown, query?: URLSearchParams): Promise<T> {
  return (await answer<T>(method, path, body, query)).data;
}

/** The same, with the answer's headers beside its body. */
export async function answer<T>(
  method: Method,
  path: string,
  body?: unknown,
  query?: URLSearchParams,
): Promise<{ data: T; headers: Headers }> {
  const search = query && query.toString() ? `?${query.toString()}` : "";
  const response = await fetch(`/api${path}${search}`, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new ApiError(response.status, errorMessage(response.status, response.statusText, text));
  return { data: (text === "" ? null : JSON.parse(text)) as T, headers: response.headers };
}

export const get = <T>(path: string, query?: URLSearchParams) => api<T>("GET", path, undefined, query);
export const post = <T>(path: string, body?: unknown) => api<T>("POST", path, body);
export const patch = <T>(path: string, body?: unknown) => api<T>("PATCH", path, body);
export const del = <T>(path: string) => api<T>("DELETE", path);
