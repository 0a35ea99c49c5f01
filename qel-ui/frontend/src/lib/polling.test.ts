import { describe, expect, it } from "vitest";
import { DEFAULT, FAST } from "./constants";
import { canAct, freshFor, jobPolling, listPolling, pollInterval, storagePolling } from "./polling";

describe("polling", () => {
  it.each([
    [undefined, DEFAULT],
    [null, DEFAULT],
    [30000, 30000],
    [5001, 5001],
    [0, DEFAULT],
    [-1, DEFAULT],
    [Number.NaN, DEFAULT],
  ])("interval from the server's %s is %i", (server, interval) => {
    expect(pollInterval(server)).toBe(interval);
  });

  it.each([
    [30000, 15000],
    [5000, 2500],
    [5001, 2500],
    [2000, 1000],
    [1, 0],
  ])("an answer polled every %i ms is fresh for %i ms", (interval, fresh) => {
    expect(freshFor(interval)).toBe(fresh);
  });

  it("a server interval of 30 s sets every list, but not the job page", () => {
    expect(listPolling(pollInterval(30000))).toEqual({ refetchInterval: 30000, staleTime: 15000 });
    expect(jobPolling()).toEqual({ refetchInterval: FAST, staleTime: 1000 });
  });

  it("a selection holds the list still until it is cleared", () => {
    expect(listPolling(5000, 3).refetchInterval).toBe(false);
    expect(listPolling(5000, 0).refetchInterval).toBe(5000);
  });

  it("a storage 404 (no report) stops its polling", () => {
    expect(storagePolling(5000, null)).toBe(false);
    expect(storagePolling(5000, undefined)).toBe(5000);
    expect(storagePolling(5000, { state: "canonical" })).toBe(5000);
  });
});

describe("admin actions", () => {
  it.each([
    [undefined, false],
    [{ read_only: true }, false],
    [{ read_only: false }, true],
    [{ read_only: false, role: "operator" }, true],
    [{ read_only: false, role: "viewer" }, false],
    [{ read_only: false, role: null }, false],
    [{ read_only: true, role: "operator" }, false],
  ])("capabilities %j allow actions: %s", (capabilities, allowed) => {
    expect(canAct(capabilities)).toBe(allowed);
  });
});
