// What every browser check script shares: its command line, one Chromium
// page with its console watched, the API beside it, and one line and one
// screenshot per check.
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import { chromium } from "playwright-core";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

export async function startChecks(usage, extraOptions = {}) {
  const { values: options } = parseArgs({
    options: {
      base: { type: "string" },
      screenshots: { type: "string" },
      "read-only": { type: "boolean", default: false },
      chromium: { type: "string", default: "/usr/bin/chromium" },
      // On a server with accounts the checks' own API calls carry a token.
      token: { type: "string" },
      ...extraOptions,
    },
  });
  if (!options.base || !options.screenshots) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  const base = options.base.replace(/\/+$/, "");
  mkdirSync(options.screenshots, { recursive: true });

  const browser = await chromium.launch({ executablePath: options.chromium, args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  // Every Content-Security-Policy violation of any document the checks open:
  // reported by the page itself (the event fires before the console says it).
  const policyViolations = [];
  await context.exposeBinding("__qelPolicyViolation", ({ page: from }, text) =>
    policyViolations.push(`${from.url()}: ${text}`),
  );
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__qelPolicyViolation(`${e.violatedDirective} blocked ${e.blockedURI || "inline"} (${e.sourceFile}:${e.lineNumber})`),
    );
  });
  const page = await context.newPage();
  const consoleErrors = [];
  // Answers a check provokes on purpose (a refused or failing route) are not faults of the page.
  let expectedFailures = 0;
  page.on("console", (message) => {
    if (message.text().includes("Content Security Policy")) policyViolations.push(`${page.url()}: ${message.text()}`);
    if (message.type() !== "error") return;
    if (expectedFailures > 0 && message.text().startsWith("Failed to load resource")) return;
    consoleErrors.push(`${page.url()}: ${message.text()}`);
  });
  page.on("pageerror", (error) => consoleErrors.push(`${page.url()}: ${error}`));
  const requests = [];
  page.on("request", (request) => requests.push(`${request.method()} ${new URL(request.url()).pathname}`));

  let failures = 0;
  const run = {
    options,
    base,
    page,
    consoleErrors,
    /** Every Content-Security-Policy violation reported so far. */
    policyViolations,
    /** Every request the page made: "METHOD /path". */
    requests,

    async api(method, p, body) {
      const response = await fetch(`${base}/api${p}`, {
        method,
        headers: {
          "Content-Type": "application/json",
          ...(options.token ? { Authorization: `Bearer ${options.token}` } : {}),
        },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await response.text();
      if (!response.ok) throw new Error(`${method} ${p}: ${response.status} ${text}`);
      return JSON.parse(text);
    },

    async check(name, body) {
      try {
        await body();
        console.log(`ok   ${name}`);
      } catch (error) {
        failures += 1;
        console.log(`FAIL ${name}: ${error.message.split("\n")[0]}`);
      }
      await run.shot(name);
    },

    /** A screenshot of the page as it is now, named after `name`. */
    async shot(name) {
      const file = name
        .replace(/[^a-z0-9]+/gi, "-")
        .replace(/^-|-$/g, "")
        .toLowerCase();
      await page.screenshot({ path: path.join(options.screenshots, `${file}.png`), fullPage: true }).catch(() => {});
    },

    /** Runs `body` while failed loads in the console are expected. */
    async expectingFailedLoads(body) {
      expectedFailures += 1;
      try {
        return await body();
      } finally {
        expectedFailures -= 1;
      }
    },

    /** The theme the next page loads in. */
    async setTheme(theme) {
      await page.evaluate((t) => localStorage.setItem("theme", t), theme);
    },

    /** The page's serious and critical axe-core findings, one line each. */
    async axeFindings() {
      // Evaluated through the debugging protocol, which the page's policy does not govern.
      await page.evaluate(AXE);
      return page.evaluate(async () => {
        const outcome = await window.axe.run(document, {
          runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
        });
        return outcome.violations
          .filter((v) => v.impact === "serious" || v.impact === "critical")
          .map((v) => `${v.id} (${v.nodes.length}): ${v.nodes[0].target.join(" ")} ${v.nodes[0].failureSummary ?? ""}`);
      });
    },

    /** Opens `path` and waits until the page shows its heading and is done loading. */
    async settled(p) {
      await page.goto(`${base}${p}`);
      await page.locator("main h1").first().waitFor({ timeout: 10000 });
      await page
        .getByText("Loading…")
        .first()
        .waitFor({ state: "detached", timeout: 10000 })
        .catch(() => {});
      await page.waitForTimeout(300);
    },

    async toast(text) {
      await page.getByText(text, { exact: false }).first().waitFor({ timeout: 10000 });
    },

    async noConsoleErrors() {
      await run.check("no console error was logged", async () => {
        expect(consoleErrors.length === 0, consoleErrors.join(" | "));
      });
    },

    async finish() {
      // Whatever a script checked, nothing it opened broke the front end's policy.
      await run.check("no Content-Security-Policy violation was reported", async () => {
        expect(policyViolations.length === 0, [...new Set(policyViolations)].join(" | "));
      });
      await browser.close();
      console.log(`${failures === 0 ? "all checks passed" : `${failures} check(s) failed`}`);
      process.exit(failures === 0 ? 0 : 1);
    },
  };
  return run;
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

/**
 * A step done by the caller: prints "step: NAME" and waits for a line on
 * standard input, which the caller writes once the step is done.
 */
export function stepper() {
  const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
  return async (name) => {
    console.log(`step: ${name}`);
    const { done } = await lines.next();
    expect(!done, "standard input closed");
  };
}
