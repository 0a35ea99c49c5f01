import { useMutation, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { capabilitiesQuery } from "./queries";
import { post } from "./client";
import type { Capabilities, Session } from "./types";

/**
 * A change of who is signed in: what was read for the one before is
 * dropped (nothing of it shows to the next), the capabilities are set to
 * what is known now and then read again from the server.
 */
async function follow(client: QueryClient, who: Pick<Capabilities, "principal" | "role">) {
  // The page for the new caller is chosen before the old one's reads go, so
  // that none of them is asked again under the wrong principal.
  client.setQueryData<Capabilities>(capabilitiesQuery.queryKey, (old) => (old ? { ...old, ...who } : old));
  client.removeQueries({ predicate: (query) => query.queryKey[0] !== capabilitiesQuery.queryKey[0] });
  await client.invalidateQueries({ queryKey: capabilitiesQuery.queryKey });
}

export function useLogin() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (credentials: { name: string; password: string }) => post<Session>("/auth/login", credentials),
    onSuccess: (session) => follow(client, { principal: session.name, role: session.role }),
  });
}

export function useLogout() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: () => post<{ ok: boolean }>("/auth/logout"),
    onSuccess: () => follow(client, { principal: null, role: null }),
  });
}

/**
 * An answer of 401 to a signed-in page means that its session ended (it
 * expired, or the principal logged out everywhere): the capabilities are
 * read again, and name nobody, so the login page shows.
 */
export function onUnauthorized(client: QueryClient) {
  const current = client.getQueryData<Capabilities>(capabilitiesQuery.queryKey);
  // Not read yet (it is on its way), or already nobody: nothing to ask again.
  if (current === undefined || current.principal === null) return;
  void client.invalidateQueries({ queryKey: capabilitiesQuery.queryKey });
}
