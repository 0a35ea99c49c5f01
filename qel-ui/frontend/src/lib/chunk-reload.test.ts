import { describe, expect, it } from "vitest";
import { shouldReload, type ReloadStore } from "./chunk-reload";

function memory(initial: string | null = null): ReloadStore & { value: string | null } {
  return {
    value: initial,
    get() {
      return this.value;
    },
    set(v) {
      this.value = v;
    },
  };
}

describe("shouldReload", () => {
  it.each([
    ["never reloaded", null, 100_000, true],
    ["reloaded a second ago", "99000", 100_000, false],
    ["reloaded over a minute ago", "30000", 100_000, true],
    ["an unreadable note", "x", 100_000, true],
  ])("%s", (_name, stored, now, expected) => {
    const store = memory(stored);
    expect(shouldReload(store, now)).toBe(expected);
    if (expected) expect(store.value).toBe(String(now));
  });
});
