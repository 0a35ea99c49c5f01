import type { Capabilities } from "../api/types";
import { READ_ONLY_BANNER } from "./constants";

type Who = Pick<Capabilities, "read_only" | "principal" | "role"> | undefined;

/**
 * Whether the server wants the caller to sign in first: it has accounts
 * (it names the caller, null for nobody) and this caller is nobody.
 */
export function needsLogin(capabilities: Who): boolean {
  return capabilities !== undefined && capabilities.principal === null;
}

/** The signed-in principal, or null without accounts or before sign-in. */
export function signedIn(capabilities: Who): { name: string; role: string } | null {
  if (!capabilities || typeof capabilities.principal !== "string") return null;
  return { name: capabilities.principal, role: capabilities.role ?? "viewer" };
}

/**
 * Whether the audit trail is the caller's to read: an operator's, or
 * anyone's on a server without accounts (where every caller may act).
 */
export function mayReadAudit(capabilities: Who): boolean {
  if (capabilities === undefined) return false;
  if (capabilities.principal === undefined) return true;
  return capabilities.role === "operator";
}

export function viewerBanner(name: string): string {
  return `Signed in as ${name}, a viewer: actions are disabled`;
}

/**
 * The one line over every page that says why actions are off: a viewer's
 * own, else the read-only database's; null while actions are allowed.
 */
export function actionsOffBanner(capabilities: Who): { text: string; testId: string } | null {
  if (!capabilities) return null;
  if (typeof capabilities.principal === "string" && capabilities.role === "viewer") {
    return { text: viewerBanner(capabilities.principal), testId: "viewer-banner" };
  }
  if (capabilities.read_only) return { text: READ_ONLY_BANNER, testId: "read-only-banner" };
  return null;
}
