import { describe, expect, it } from "vitest";
import {
  applySearch,
  formatSearch,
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
