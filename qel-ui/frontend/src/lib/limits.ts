import { LIST_LIMIT_MAX } from "./constants";

/** Keeps a list limit within 1..LIST_LIMIT_MAX, the range every list read serves. */
export function clampLimit(limit: number): number {
  if (!Number.isFinite(limit)) return limit > 0 ? LIST_LIMIT_MAX : 1;
  return Math.min(LIST_LIMIT_MAX, Math.max(1, Math.trunc(limit)));
}

/** A positive integer written in decimal digits only, else null. */
export function parsePositiveInt(text: string | null | undefined): number | null {
  if (text == null || !/^[0-9]+$/.test(text)) return null;
  const value = Number(text);
  return Number.isSafeInteger(value) && value > 0 ? value : null;
}
