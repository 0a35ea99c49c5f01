import type { HistoryRange, JobHistory } from "../api/types";
import { count } from "./format";
import { shortTime } from "./time";

export const HISTORY_RANGES: readonly { range: HistoryRange; label: string; span: string }[] = [
  { range: "1h", label: "1 h", span: "the last hour" },
  { range: "24h", label: "24 h", span: "the last 24 hours" },
  { range: "7d", label: "7 d", span: "the last 7 days" },
];

export function isHistoryRange(text: string | null): text is HistoryRange {
  return HISTORY_RANGES.some((r) => r.range === text);
}

/** One bucket of a chart: failures are attempts that failed, retried or not. */
export interface HistoryPoint {
  start: number;
  completed: number;
  failures: number;
}

const MINUTE = 60_000;

/**
 * Every bucket of the answer's window, oldest first, from `from` to the
 * bucket holding `until`; buckets the server left out (no outcomes) count 0.
 */
export function historyPoints(history: JobHistory): HistoryPoint[] {
  const span = history.bucket_minutes * MINUTE;
  const from = Date.parse(history.from);
  const until = Date.parse(history.until);
  if (!(span > 0) || Number.isNaN(from) || Number.isNaN(until) || until < from) return [];
  const total = Math.floor((until - from) / span) + 1;
  const points: HistoryPoint[] = Array.from({ length: total }, (_, i) => ({
    start: from + i * span,
    completed: 0,
    failures: 0,
  }));
  for (const bucket of history.buckets) {
    const index = Math.floor((Date.parse(bucket.start) - from) / span);
    if (index < 0 || index >= total) continue;
    points[index].completed += bucket.completed;
    points[index].failures += bucket.failed + bucket.retried;
  }
  return points;
}

/** The figures a chart shows, in words: its text alternative. */
export function historySummary(history: JobHistory, points: readonly HistoryPoint[], now: number): string {
  const span = HISTORY_RANGES.find((r) => r.range === history.range)?.span ?? history.range;
  const completed = points.reduce((sum, p) => sum + p.completed, 0);
  const failures = points.reduce((sum, p) => sum + p.failures, 0);
  const bucket = history.bucket_minutes === 1 ? "minute" : `${history.bucket_minutes} minutes`;
  let text = `Over ${span}: ${count(completed)} completed and ${count(failures)} failed attempts, per ${bucket}.`;
  const peak = points.reduce<HistoryPoint | null>((best, p) => (p.failures > (best?.failures ?? 0) ? p : best), null);
  if (peak) text += ` Most failures: ${count(peak.failures)} in the ${bucket} from ${shortTime(peak.start, now)}.`;
  if (!history.complete) text += " Not every outcome was counted: the read stopped at its bound.";
  return text;
}

/** SVG points of a line through `values` in a box of `width` × `height`, scaled to `max`. */
export function linePoints(values: readonly number[], width: number, height: number, max: number): string {
  if (values.length === 0) return "";
  const step = values.length > 1 ? width / (values.length - 1) : 0;
  const top = Math.max(1, max);
  return values.map((v, i) => `${(i * step).toFixed(1)},${(height - (v / top) * height).toFixed(1)}`).join(" ");
}
