import { describe, expect, it } from "vitest";
import { READ_ONLY_BANNER } from "./constants";
import { actionsOffBanner, mayReadAudit, needsLogin, signedIn } from "./access";

// Without accounts the server leaves `principal` and `role` out; with them,
// an anonymous caller has both null.
const NO_ACCOUNTS = { read_only: false };
const ANONYMOUS = { read_only: false, principal: null, role: null };
const ANN = { read_only: false, principal: "ann", role: "viewer" as const };
const OLLY = { read_only: false, principal: "olly", role: "operator" as const };

describe("access", () => {
  it.each([
    ["not loaded yet", undefined, false, null, false],
    ["no accounts", NO_ACCOUNTS, false, null, true],
    ["anonymous", ANONYMOUS, true, null, false],
    ["a viewer", ANN, false, { name: "ann", role: "viewer" }, false],
    ["an operator", OLLY, false, { name: "olly", role: "operator" }, true],
  ])("%s: login %s, signed in %j, audit %s", (_, capabilities, login, who, audit) => {
    expect(needsLogin(capabilities)).toBe(login);
    expect(signedIn(capabilities)).toEqual(who);
    expect(mayReadAudit(capabilities)).toBe(audit);
  });

  it.each([
    [undefined, null],
    [NO_ACCOUNTS, null],
    [OLLY, null],
    [{ ...NO_ACCOUNTS, read_only: true }, READ_ONLY_BANNER],
    [{ ...OLLY, read_only: true }, READ_ONLY_BANNER],
    [ANN, "Signed in as ann, a viewer: actions are disabled"],
    // A viewer's own banner, not the database's, says why the actions are off.
    [{ ...ANN, read_only: true }, "Signed in as ann, a viewer: actions are disabled"],
  ])("%j shows the banner %s", (capabilities, text) => {
    expect(actionsOffBanner(capabilities)?.text ?? null).toBe(text);
  });
});
