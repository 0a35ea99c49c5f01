import { describe, expect, it } from "vitest";
import { clockTime, dateTime, shortTime } from "./time";

describe("times with their zone", () => {
  const at = "2026-12-18T03:12:04.500Z";
  it("names the zone in every form", () => {
    expect(clockTime(at, "utc")).toBe("03:12:04 UTC");
    expect(dateTime(at, "utc")).toBe("2026-12-18 03:12:04 UTC");
    expect(shortTime(at, Date.parse("2026-12-18T10:00:00Z"), "utc")).toBe("03:12 UTC");
    expect(shortTime(at, Date.parse("2026-12-19T10:00:00Z"), "utc")).toBe("2026-12-18 03:12 UTC");
  });
  it("passes text it cannot read through", () => {
    expect(dateTime("not a time", "utc")).toBe("not a time");
  });
});
