import { describe, expect, it } from "vitest";
import { cronText } from "./cron-text";

describe("cronText", () => {
  it.each([
    ["* * * * *", "Every minute"],
    ["*/5 * * * *", "Every 5 minutes"],
    ["*/15 * * 1 *", "Every 15 minutes"],
    ["*/0 * * * *", "*/0 * * * *"],
    ["*/5 2 * * *", "*/5 2 * * *"],
    ["7 * * * *", "Every hour at :07"],
    ["30 9 * * *", "Daily at 09:30"],
    ["0 0 * * *", "Daily at 00:00"],
    ["0 9 * * 1", "Mon at 09:00"],
    ["15 18 * * 1,3,5", "Mon, Wed, Fri at 18:15"],
    ["0 8 * * 0,7", "Sun, Sun at 08:00"],
    ["0 8 * * 6", "Sat at 08:00"],
    ["0 8 * * 1-5", "0 8 * * 1-5"],
    ["0 8 * * MON", "0 8 * * MON"],
    ["0 8 * * 8", "0 8 * * 8"],
    ["45 23 1 * *", "Monthly on day 1 at 23:45"],
    ["45 23 31 * *", "Monthly on day 31 at 23:45"],
    ["45 23 32 * *", "45 23 32 * *"],
    ["0 0 1 1 *", "0 0 1 1 *"],
    ["0 9 1 * 1", "0 9 1 * 1"],
    ["60 * * * *", "60 * * * *"],
    ["0 24 * * *", "0 24 * * *"],
    ["0 */2 * * *", "0 */2 * * *"],
    ["0 0 9 * * *", "0 0 9 * * *"],
    ["@daily", "@daily"],
    ["", ""],
    ["  30   9 * *  * ", "Daily at 09:30"],
  ])("%j", (expression, text) => {
    expect(cronText(expression)).toBe(text);
  });
});
