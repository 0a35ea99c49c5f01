import { describe, expect, it } from "vitest";
import { ApiError } from "./api-error";
import { currentOutage, outageReason, readinessView } from "./outage";

describe("outageReason", () => {
  it.each([
    ["no answer at all", new TypeError("Failed to fetch"), "server not answering"],
    ["database down", new ApiError(503, "database unavailable"), "database unreachable"],
    ["database busy", new ApiError(503, "database busy: statement timed out"), "database busy"],
    ["proxy without a server", new ApiError(502, "Bad Gateway"), "server not answering"],
    ["read-only refusal", new ApiError(503, "qel serve is connected to a read-only database"), null],
    ["unknown job", new ApiError(404, "job not found"), null],
    ["a fault of the server", new ApiError(500, "internal server error"), null],
  ])("%s", (_name, error, expected) => {
    expect(outageReason(error)).toBe(expected);
  });
});

describe("currentOutage", () => {
  const down = new ApiError(503, "database unavailable");
  it.each([
    ["nothing failed", [{ dataUpdatedAt: 10, errorUpdatedAt: 0, error: null }], null],
    [
      "failed after the last answer",
      [
        { dataUpdatedAt: 10, errorUpdatedAt: 20, error: down },
        { dataUpdatedAt: 12, errorUpdatedAt: 0, error: null },
      ],
      { since: 12, reason: "database unreachable" },
    ],
    [
      "another read answered since",
      [
        { dataUpdatedAt: 10, errorUpdatedAt: 20, error: down },
        { dataUpdatedAt: 25, errorUpdatedAt: 0, error: null },
      ],
      null,
    ],
    ["a refusal is no outage", [{ dataUpdatedAt: 10, errorUpdatedAt: 20, error: new ApiError(404, "x") }], null],
    [
      "the newest failure names the reason",
      [
        { dataUpdatedAt: 10, errorUpdatedAt: 20, error: down },
        { dataUpdatedAt: 0, errorUpdatedAt: 30, error: new TypeError("Failed to fetch") },
      ],
      { since: 10, reason: "server not answering" },
    ],
  ])("%s", (_name, queries, expected) => {
    expect(currentOutage(queries)).toEqual(expected);
  });
});

describe("readiness badge", () => {
  it.each<[Parameters<typeof readinessView>[0], boolean, ReturnType<typeof readinessView>]>([
    [undefined, false, null],
    [{ ready: true, reason: null }, false, { ready: true, label: "Database ready", detail: "The database answers." }],
    [
      { ready: false, reason: "database unavailable: connection refused" },
      false,
      { ready: false, label: "Database unreachable", detail: "database unavailable: connection refused" },
    ],
    [
      { ready: true, reason: null },
      true,
      { ready: false, label: "Server not answering", detail: "The readiness probe got no answer." },
    ],
  ])("%j, failed %j", (readiness, failed, view) => {
    expect(readinessView(readiness, failed)).toEqual(view);
  });
});
