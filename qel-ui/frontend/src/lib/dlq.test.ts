import { describe, expect, it } from "vitest";
import { bulkFilterBody, canActOnMatching, filterLabel, largestQueues, rowCount } from "./dlq";
import { parseSearch } from "./search";

describe("dead-letter bulk actions", () => {
  it.each([
    ["", false, {}, ""],
    ["kind:", false, {}, ""],
    ["foo bar", false, {}, ""],
    ["kind:send_email", true, { kind: "send_email" }, "kind:send_email"],
    ["tag:x queue:mail", true, { queue: "mail", tag: "x" }, "queue:mail tag:x"],
    ["queue:a kind:b queue:c", true, { kind: "b", queue: "c" }, "kind:b queue:c"],
  ])("search %j: offered %s, body %j, named %j", (text, offered, body, label) => {
    const filters = parseSearch(text);
    expect(canActOnMatching(filters)).toBe(offered);
    expect(bulkFilterBody(filters)).toEqual(body);
    expect("all" in bulkFilterBody(filters)).toBe(false);
    expect(filterLabel(filters)).toBe(label);
  });

  it("names the five fullest queues in the server's order", () => {
    const by_queue = ["a", "b", "c", "d", "e", "f"].map((queue, i) => ({ queue, count: 10 - i }));
    expect(largestQueues({ total: 45, by_queue }).map((q) => q.queue)).toEqual(["a", "b", "c", "d", "e"]);
    expect(largestQueues(undefined)).toEqual([]);
    expect([rowCount(1), rowCount(0), rowCount(3)]).toEqual(["1 row", "0 rows", "3 rows"]);
  });
});

describe("routes the front end leaves alone", () => {
  it("never asks to move jobs into the dead-letter queue, nor calls the callback routes", () => {
    const sources = import.meta.glob<string>(["../**/*.ts", "../**/*.tsx", "!../**/*.test.ts"], {
      query: "?raw",
      import: "default",
      eager: true,
    });
    expect(Object.keys(sources).length).toBeGreaterThan(20);
    for (const [file, text] of Object.entries(sources)) {
      expect(text.includes("bulk-move"), file).toBe(false);
      expect(text.includes("/callbacks"), file).toBe(false);
    }
  });
});
