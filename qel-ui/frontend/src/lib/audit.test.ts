import { describe, expect, it } from "vitest";
import { PAGE_SIZE_DEFAULT } from "./constants";
import { auditQuery, formatAuditAddress, nextAuditPage, parseAuditAddress, targetText, withAuditChange } from "./audit";

const NOW = Date.parse("2026-12-18T12:00:00Z");

describe("audit address", () => {
  it.each([
    ["", { principal: "", action: "", window: "", beforeId: null, limit: PAGE_SIZE_DEFAULT }, ""],
    [
      "principal=ann&action=auth.login&since=24h&before_id=42&limit=20",
      { principal: "ann", action: "auth.login", window: "24h", beforeId: 42, limit: 20 },
      "principal=ann&action=auth.login&since=24h&before_id=42&limit=20",
    ],
    // Unknown windows, bad ids and limits fall back to their defaults; a limit is kept within 1..1000.
    [
      "since=2h&before_id=-3&limit=5000",
      { principal: "", action: "", window: "", beforeId: null, limit: 1000 },
      "limit=1000",
    ],
    [
      "principal=%20ann%20&before_id=abc",
      { principal: "ann", action: "", window: "", beforeId: null, limit: 50 },
      "principal=ann",
    ],
  ])("%s reads back and writes %s", (search, address, written) => {
    const parsed = parseAuditAddress(new URLSearchParams(search));
    expect(parsed).toEqual(address);
    expect(formatAuditAddress(parsed).toString()).toBe(written);
  });

  it("asks the API with the window counted back from now and the limit always set", () => {
    const address = parseAuditAddress(new URLSearchParams("principal=olly&since=1h&before_id=9"));
    expect(Object.fromEntries(auditQuery(address, NOW))).toEqual({
      principal: "olly",
      since: "2026-12-18T11:00:00.000Z",
      before_id: "9",
      limit: "50",
    });
    expect(auditQuery(parseAuditAddress(new URLSearchParams()), NOW).toString()).toBe("limit=50");
  });

  it("a change of filter starts from the newest rows; the next page starts where the server says", () => {
    const address = parseAuditAddress(new URLSearchParams("before_id=100"));
    expect(withAuditChange(address, { action: "auth.login" }).beforeId).toBeNull();
    expect(nextAuditPage(address, 51)?.beforeId).toBe(51);
    expect(nextAuditPage(address, null)).toBeNull();
  });
});

describe("audit target", () => {
  it.each([
    [{ path: "/api/jobs/12/retry", params: ["12"] }, "/api/jobs/12/retry"],
    [{ path: "/api/jobs/bulk-retry", body: { ids: [1, 2] } }, '/api/jobs/bulk-retry {"ids":[1,2]}'],
    [{ method: "POST", target: "/api/jobs/12/retry?x=1" }, "/api/jobs/12/retry?x=1"],
    [{ name: "ann" }, '{"name":"ann"}'],
    [["job", "retry", "7"], '["job","retry","7"]'],
    [null, "—"],
  ])("%j reads %s", (target, text) => {
    expect(targetText(target)).toBe(text);
  });
});
