const DAY_NAMES = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

function fixed(field: string, min: number, max: number): number | null {
  if (!/^[0-9]+$/.test(field)) return null;
  const value = Number(field);
  return value >= min && value <= max ? value : null;
}

const pad = (n: number) => String(n).padStart(2, "0");

/**
 * A five-field cron expression (minute, hour, day of month, month, day of
 * week) in plain words where it has a common shape; anything else is shown
 * as written.
 */
export function cronText(expression: string): string {
  const fields = expression.trim().split(/\s+/);
  if (fields.length !== 5) return expression;
  const [minute, hour, dom, month, dow] = fields;
  const star = (f: string) => f === "*";

  if (fields.every(star)) return "Every minute";

  const step = /^\*\/([0-9]+)$/.exec(minute);
  if (step && star(hour) && star(dom)) {
    const n = Number(step[1]);
    if (n > 0) return `Every ${n} minutes`;
    return expression;
  }

  const m = fixed(minute, 0, 59);
  if (m === null) return expression;
  if (star(hour) && star(dom) && star(month) && star(dow)) return `Every hour at :${pad(m)}`;

  const h = fixed(hour, 0, 23);
  if (h === null || !star(month)) return expression;
  const at = `${pad(h)}:${pad(m)}`;

  if (star(dom) && star(dow)) return `Daily at ${at}`;
  if (star(dom)) {
    const days = dow.split(",").map((d) => fixed(d, 0, 7));
    if (days.some((d) => d === null)) return expression;
    return `${days.map((d) => DAY_NAMES[d as number]).join(", ")} at ${at}`;
  }
  const d = fixed(dom, 1, 31);
  if (d !== null && star(dow)) return `Monthly on day ${d} at ${at}`;
  return expression;
}
