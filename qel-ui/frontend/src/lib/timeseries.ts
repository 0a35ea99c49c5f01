import type { TimeseriesBucket } from "../api/types";
import type { JobState } from "./constants";

const MINUTE = 60_000;

/**
 * One count per minute for a state over the last `minutes` minutes, oldest
 * first, ending with the minute that holds `now`; minutes without a bucket
 * count 0.
 */
export function minuteSeries(
  buckets: readonly TimeseriesBucket[],
  state: JobState,
  now: number,
  minutes = 60,
): number[] {
  const series = new Array<number>(minutes).fill(0);
  const last = Math.floor(now / MINUTE);
  for (const bucket of buckets) {
    if (bucket.state !== state) continue;
    const minute = Math.floor(Date.parse(bucket.bucket) / MINUTE);
    const index = minutes - 1 - (last - minute);
    if (index >= 0 && index < minutes) series[index] += bucket.count;
  }
  return series;
}
