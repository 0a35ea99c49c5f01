// How long the dashboard takes to show its counts (or, with --path, a list
// page its first row), from the browser's own navigation start to the first
// figure on the page, and which requests it waited for. Reads only; run it
// against any `qel serve`.
//
//   node e2e/first-data.mjs --base URL --screenshots DIR [--rounds N] [--path /jobs?state=failed]
//
// The first round runs in a fresh browser with nothing cached (cold); the
// others reload the page in the same browser (warm). A reload starts
// TanStack Query afresh, so every round asks the server again.
import { startChecks } from "./harness.mjs";

const { base, page, check, options, finish } = await startChecks(
  "first-data.mjs --base URL --screenshots DIR [--rounds N] [--path PATH]",
  { rounds: { type: "string", default: "5" }, path: { type: "string", default: "/" } },
);
const target = options.path;
const rounds = Math.max(1, Number.parseInt(options.rounds, 10) || 5);

// The moment the first count enters the page, seen by the page itself, so
// that a busy machine's frame rate does not stretch the figure.
await page.addInitScript(() => {
  new MutationObserver((_, observer) => {
    // The dashboard's first count, or a list page's first row (or its
    // answer that nothing matches, on an empty database).
    const card =
      location.pathname === "/"
        ? document.querySelector('[data-testid="count-available"]')
        : document.querySelector("main tbody tr");
    const none = location.pathname !== "/" && document.querySelector("main")?.textContent?.includes("No jobs match.");
    if (none || (card && /[0-9]/.test(card.textContent ?? ""))) {
      window.__firstData = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
});

/** One navigation: milliseconds to the first count, and the requests answered until then. */
async function measure() {
  await page.goto(`${base}${target}`, { waitUntil: "commit" });
  const shownAt = await page.waitForFunction(() => window.__firstData ?? null, null, { timeout: 30000 });
  const firstData = await shownAt.jsonValue();
  const requests = await page.evaluate((until) => {
    return performance
      .getEntriesByType("resource")
      .filter((entry) => entry.responseEnd <= until)
      .map((entry) => ({
        path: new URL(entry.name).pathname + new URL(entry.name).search,
        start: Math.round(entry.startTime),
        took: Math.round(entry.responseEnd - entry.startTime),
      }));
  }, firstData);
  const script = await page.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    return Math.round(nav.domContentLoadedEventEnd);
  });
  return { firstData: Math.round(firstData), script, requests };
}

const results = [];
await check(`${target} shows its first data`, async () => {
  for (let round = 0; round < rounds; round += 1) results.push(await measure());
});

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : Math.round((sorted[mid - 1] + sorted[mid]) / 2);
};
if (results.length > 0) {
  const [cold, ...warm] = results;
  const describe = (result) =>
    result.requests.map((r) => `    ${r.path}: started ${r.start} ms, took ${r.took} ms`).join("\n");
  console.log(`cold: ${cold.firstData} ms (script run by ${cold.script} ms)\n${describe(cold)}`);
  if (warm.length > 0) {
    console.log(
      `warm: median ${median(warm.map((r) => r.firstData))} ms of ${warm.map((r) => r.firstData).join(", ")}`,
    );
    const last = warm[warm.length - 1];
    console.log(`    last round: script run by ${last.script} ms\n${describe(last)}`);
  }
}
await finish();
