import { useSyncExternalStore } from "react";

/** Times are shown in UTC or in the browser's zone, always naming the zone. */
export type Zone = "utc" | "local";

const KEY = "time-zone";
const listeners = new Set<() => void>();

function stored(): Zone {
  try {
    return localStorage.getItem(KEY) === "local" ? "local" : "utc";
  } catch {
    return "utc";
  }
}

let current: Zone = typeof window === "undefined" ? "utc" : stored();

export function currentZone(): Zone {
  return current;
}

export function setZone(zone: Zone) {
  current = zone;
  try {
    localStorage.setItem(KEY, zone);
  } catch {
    // storage may be disabled: the choice lasts for this page
  }
  listeners.forEach((listener) => listener());
}

export function useTimeZone(): [Zone, (zone: Zone) => void] {
  const zone = useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => current,
  );
  return [zone, setZone];
}

// Making a formatter costs as much as forty uses of one, and a list
// page formats a hundred times or more per render: one per zone and form.
const formats = new Map<string, Intl.DateTimeFormat>();

function formatFor(zone: Zone, withSeconds: boolean): Intl.DateTimeFormat {
  const key = `${zone} ${withSeconds}`;
  let format = formats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat("en-GB", {
      timeZone: zone === "utc" ? "UTC" : undefined,
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      second: withSeconds ? "2-digit" : undefined,
      hourCycle: "h23",
      timeZoneName: "short",
    });
    formats.set(key, format);
  }
  return format;
}

function parts(at: Date, zone: Zone, withSeconds: boolean) {
  const format = formatFor(zone, withSeconds);
  const out: Record<string, string> = {};
  for (const p of format.formatToParts(at)) out[p.type] = p.value;
  return out;
}

function toDate(at: string | number | Date): Date | null {
  const date = at instanceof Date ? at : new Date(at);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** "03:12:04 UTC": a time of day with its zone. */
export function clockTime(at: string | number | Date, zone: Zone = current): string {
  const date = toDate(at);
  if (!date) return String(at);
  const p = parts(date, zone, true);
  return `${p.hour}:${p.minute}:${p.second} ${p.timeZoneName}`;
}

/** "2026-12-18 03:12:04 UTC": the one absolute form of every page. */
export function dateTime(at: string | number | Date, zone: Zone = current): string {
  const date = toDate(at);
  if (!date) return String(at);
  const p = parts(date, zone, true);
  return `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute}:${p.second} ${p.timeZoneName}`;
}

/** "18:50 UTC" today, "2026-12-17 18:50 UTC" on another day (in that zone). */
export function shortTime(at: string | number | Date, now: number, zone: Zone = current): string {
  const date = toDate(at);
  if (!date) return String(at);
  const p = parts(date, zone, false);
  const today = parts(new Date(now), zone, false);
  const day =
    p.year === today.year && p.month === today.month && p.day === today.day ? "" : `${p.year}-${p.month}-${p.day} `;
  return `${day}${p.hour}:${p.minute} ${p.timeZoneName}`;
}
