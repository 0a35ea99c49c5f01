import { DEFAULT, FAST } from "./constants";

/** The interval every polled list uses: the server's, or DEFAULT until it has answered. */
export function pollInterval(serverInterval: number | undefined | null): number {
  if (typeof serverInterval === "number" && Number.isFinite(serverInterval) && serverInterval > 0) {
    return Math.floor(serverInterval);
  }
  return DEFAULT;
}

/** A polled answer counts as fresh for half its interval, rounded down. */
export function freshFor(interval: number): number {
  return Math.floor(interval / 2);
}

export interface PollOptions {
  refetchInterval: number | false;
  staleTime: number;
}

/** Polling of a list page. While rows are selected the list holds still, so
 * that the selection keeps meaning the rows the operator sees. */
export function listPolling(interval: number, selectedCount = 0): PollOptions {
  return {
    refetchInterval: selectedCount > 0 ? false : interval,
    staleTime: freshFor(interval),
  };
}

/** The job page follows one job closely, whatever the server's interval. */
export function jobPolling(): PollOptions {
  return { refetchInterval: FAST, staleTime: freshFor(FAST) };
}

/**
 * The storage report: a 404 answer means that there is no report (read as
 * null), which stops polling for good instead of asking again.
 */
export function storagePolling(interval: number, data: unknown): number | false {
  return data === null ? false : interval;
}

/**
 * Admin actions are allowed only once the server has said that it is
 * writable and, where it has accounts, that the caller is an operator:
 * while its answer is loading, or when it failed, they stay off.
 */
export function canAct(capabilities: { read_only: boolean; role?: string | null } | undefined): boolean {
  if (capabilities === undefined || capabilities.read_only) return false;
  return capabilities.role === undefined || capabilities.role === "operator";
}
