import { describe, expect, it } from "vitest";
import {
  applySearch,
  argsObject,
  formatSearch,
  jobIdOf,
  parseSearch,
  removeLastFilter,
  searchPlaceholder,
  suggest,
  type SearchFilters,
} from "./search";

describe("parseSearch and formatSearch", () => {
  it.each<[string, SearchFilters, string]>([
    ["", {}, ""],
    ["kind:send_email", { kind: "send_email" }, "kind:send_email"],
    ["queue:a kind:b queue:c", { kind: "b", queue: "c" }, "kind:b queue:c"],
    ["kind:", {}, ""],
    ["kind: queue:x", { queue: "x" }, "queue:x"],
    ["tag:billing  queue:mail\tkind:k", { kind: "k", queue: "mail", tag: "billing" }, "kind:k queue:mail tag:billing"],
    ["hello kind:x world", { kind: "x" }, "kind:x"],
    ["KIND:x Queue:y", {}, ""],
    ["kind:a:b", { kind: "a:b" }, "kind:a:b"],
    ["  tag:t  ", { tag: "t" }, "tag:t"],
  ])("%j", (text, filters, address) => {
    expect(parseSearch(text)).toEqual(filters);
    expect(formatSearch(parseSearch(text))).toBe(address);
  });

  it("typed text adds to the chips, a later token of the same key wins", () => {
    expect(applySearch({ kind: "a", tag: "t" }, "kind:b queue:q")).toEqual({ kind: "b", queue: "q", tag: "t" });
    expect(applySearch({ kind: "a" }, "plain words")).toEqual({ kind: "a" });
  });
});

describe("removeLastFilter", () => {
  it.each<[SearchFilters, SearchFilters]>([
    [
      { kind: "k", queue: "q", tag: "t" },
      { kind: "k", queue: "q" },
    ],
    [{ kind: "k", queue: "q" }, { kind: "k" }],
    [{ kind: "k" }, {}],
    [{ kind: "k", tag: "t" }, { kind: "k" }],
    [{}, {}],
  ])("%j", (filters, left) => {
    expect(removeLastFilter(filters)).toEqual(left);
  });
});

describe("suggest", () => {
  const names = {
    kinds: ["send_email", "SendSms", "bill", "email_digest", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"],
    queues: ["default", "mail", "Mailers"],
  };
  it.each<[string, SearchFilters, string[]]>([
    ["kind:EMAIL", {}, ["kind:send_email", "kind:email_digest"]],
    ["kind:s", {}, ["kind:send_email", "kind:SendSms", "kind:email_digest"]],
    ["queue:mail", {}, ["queue:mail", "queue:Mailers"]],
    ["queue:nothing", {}, []],
    [
      "kind:a",
      {},
      ["kind:send_email", "kind:email_digest", "kind:a1", "kind:a2", "kind:a3", "kind:a4", "kind:a5", "kind:a6"],
    ],
    ["", {}, ["kind:", "queue:", "tag:"]],
    ["foo", { kind: "x" }, ["queue:", "tag:"]],
    ["", { kind: "x", queue: "y", tag: "z" }, []],
    ["tag:abc", {}, []],
  ])("%j with %j", (typed, filters, expected) => {
    expect(suggest(typed, filters, names).map((s) => s.value)).toEqual(expected);
  });

  it("marks bare prefixes so that Enter only fills the box", () => {
    expect(suggest("", {}, names).every((s) => s.isPrefix)).toBe(true);
    expect(suggest("kind:bill", {}, names)).toEqual([{ value: "kind:bill", isPrefix: false }]);
  });

  it("placeholder", () => {
    expect(searchPlaceholder({})).toBe("Filter by kind:, queue:, tag: ...  (press /)");
    expect(searchPlaceholder({ tag: "t" })).toBe("Add filter...");
  });
});

describe("job search terms", () => {
  const now = Date.parse("2026-01-02T03:00:00Z");
  it.each<[string, SearchFilters, string]>([
    ["args.user_id:42", { args: { user_id: "42" } }, "args.user_id:42"],
    [
      'args.user_id:"42" args.to.host:mx',
      { args: { user_id: '"42"', "to.host": "mx" } },
      'args.user_id:"42" args.to.host:mx',
    ],
    ['error:"smtp timeout: 50%"', { error: "smtp timeout: 50%" }, 'error:"smtp timeout: 50%"'],
    ["error:Boom kind:k", { kind: "k", error: "Boom" }, "kind:k error:Boom"],
    ['error:"say \\"hi\\""', { error: 'say "hi"' }, 'error:"say \\"hi\\""'],
    [
      "since:1h until:15m",
      { since: "2026-01-02T02:00:00.000Z", until: "2026-01-02T02:45:00.000Z" },
      "since:2026-01-02T02:00:00.000Z until:2026-01-02T02:45:00.000Z",
    ],
    ["since:2026-01-01T00:00:00Z", { since: "2026-01-01T00:00:00.000Z" }, "since:2026-01-01T00:00:00.000Z"],
    ["since:whenever error:", {}, ""],
  ])("%j", (text, filters, address) => {
    expect(parseSearch(text, "jobs", now)).toEqual(filters);
    expect(formatSearch(filters)).toBe(address);
    // What the address keeps reads back the same.
    expect(parseSearch(address, "jobs", now)).toEqual(filters);
  });

  it("leaves search terms to the jobs page", () => {
    expect(parseSearch("args.a:1 error:x since:1h kind:k")).toEqual({ kind: "k" });
  });

  it("sends argument values as JSON where they are JSON, nesting dotted keys", () => {
    expect(argsObject({ user_id: "42", name: '"42"', "to.host": "mx", "to.port": "25", ok: "true" })).toEqual({
      user_id: 42,
      name: "42",
      to: { host: "mx", port: 25 },
      ok: true,
    });
  });

  it.each<[string, string | null]>([
    ["6326", "6326"],
    [" #6326 ", "6326"],
    ["63a", null],
    ["kind:6326", null],
    ["", null],
  ])("job id of %j", (text, id) => {
    expect(jobIdOf(text)).toBe(id);
  });

  it("removes chips from the last term back", () => {
    const filters: SearchFilters = { kind: "k", args: { a: "1" }, error: "x" };
    expect(removeLastFilter(filters)).toEqual({ kind: "k", args: { a: "1" } });
    expect(removeLastFilter({ kind: "k", args: { a: "1" } })).toEqual({ kind: "k" });
    expect(applySearch({ args: { a: "1" } }, "args.b:2", "jobs")).toEqual({ args: { a: "1", b: "2" } });
  });
});
