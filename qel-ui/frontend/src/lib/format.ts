import { dateTime, shortTime } from "./time";

const UNITS: [number, string][] = [
  [86400, "d"],
  [3600, "h"],
  [60, "m"],
  [1, "s"],
];

/** "3m ago" or "in 2h" for a timestamp against `now` (milliseconds). */
export function relativeTime(at: string | null | undefined, now: number): string {
  if (!at) return "—";
  const time = Date.parse(at);
  if (Number.isNaN(time)) return at;
  const seconds = Math.round((time - now) / 1000);
  const magnitude = Math.abs(seconds);
  if (magnitude < 1) return "just now";
  const [size, unit] = UNITS.find(([s]) => magnitude >= s) ?? UNITS[UNITS.length - 1];
  const amount = Math.floor(magnitude / size);
  return seconds < 0 ? `${amount}${unit} ago` : `in ${amount}${unit}`;
}

/** A span of seconds in its two largest units ("1h 5m", "42s"). */
export function duration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "—";
  let rest = Math.max(0, Math.floor(seconds));
  if (rest === 0) return "0s";
  const parts: string[] = [];
  for (const [size, unit] of UNITS) {
    if (rest >= size && parts.length < 2) {
      parts.push(`${Math.floor(rest / size)}${unit}`);
      rest %= size;
    }
  }
  return parts.join(" ");
}

/** "2026-12-18 03:12:04 UTC", in the zone the operator chose. */
export function absoluteTime(at: string | null | undefined): string {
  if (!at) return "—";
  return dateTime(at);
}

/** "in 4m · 18:50 UTC": how far off, then when, in the chosen zone. */
export function when(at: string | null | undefined, now: number): string {
  if (!at) return "—";
  if (Number.isNaN(Date.parse(at))) return at;
  return `${relativeTime(at, now)} · ${shortTime(at, now)}`;
}

// One formatter for every count on a page: `toLocaleString` with a locale
// builds a new one per call, which is what a page full of counts waited for.
const COUNT_FORMAT = new Intl.NumberFormat("en-US");

export function count(n: number | null | undefined): string {
  return typeof n === "number" ? COUNT_FORMAT.format(n) : "—";
}

export function pretty(value: unknown): string {
  return JSON.stringify(value, null, 2) ?? "null";
}
