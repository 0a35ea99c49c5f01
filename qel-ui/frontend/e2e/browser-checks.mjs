// Drives Debian's Chromium through the web UI of a running `qel serve` and
// checks each page against the API's own answers.
//
//   node e2e/browser-checks.mjs --base http://127.0.0.1:3000 --screenshots DIR [--read-only]
//
// The database behind the server must hold at least six failed and two
// available jobs. Actions change it: run the writable checks on a database of
// their own. Prints one line per check, a "changed: ID STATE" line for every
// job an action changed and "drained: QUEUE" for a drained queue (so that the
// caller can look at the database itself), and at the end the time from
// navigation to the dashboard's first data. Exits 1 when a check failed.
import { expect, startChecks } from "./harness.mjs";

const run = await startChecks("browser-checks.mjs --base URL --screenshots DIR [--read-only]");
const { base, page, api, check, shot, toast, options, expectingFailedLoads, noConsoleErrors, finish } = run;
const readOnly = options["read-only"];
const figures = {};

/** Milliseconds from navigation to the dashboard's first count. */
async function timeToDashboardData() {
  const started = Date.now();
  await page.goto(`${base}/`);
  await page.getByTestId("count-available").locator("text=/[0-9]/").first().waitFor({ timeout: 10000 });
  return Date.now() - started;
}

const failed = await api("GET", "/jobs?state=failed&limit=10");
const available = await api("GET", "/jobs?state=available&limit=5");
const queues = await api("GET", "/queues");
expect(
  failed.length >= 6 && available.length >= 2 && queues.length >= 1,
  "the database needs failed and available jobs",
);
/** The dashboard and the pages of jobs, kinds and queues. */
const jobAndQueuePages = [
  "/",
  "/jobs",
  `/jobs/${failed[0].id}`,
  "/kinds",
  "/queues",
  `/queues/${encodeURIComponent(queues[0].queue)}`,
];
const READ_ONLY_BANNER = "Connected to a read-only database. Dashboard queries work, but admin actions are disabled.";

/** Waits until the job's state, as the API reads it from the database, is `expected`. */
async function jobState(id, expected) {
  let state;
  for (let i = 0; i < 50; i += 1) {
    state = (await api("GET", `/jobs/${id}`)).state;
    if (state === expected) break;
    await page.waitForTimeout(100);
  }
  expect(state === expected, `job ${id} is ${state}, not ${expected}`);
  console.log(`changed: ${id} ${state}`);
}

/** The ids of the rows the jobs page lists, top to bottom. */
async function listedIds() {
  const texts = await page.locator("tbody tr").allInnerTexts();
  return texts.map((text) => Number(text.match(/#(\d+)/)?.[1]));
}

await check("dashboard shows the counts of /api/stats", async () => {
  figures.dashboardFirstDataMs = await timeToDashboardData();
  const stats = await api("GET", "/stats");
  for (const state of ["available", "running", "failed", "scheduled", "waiting_external"]) {
    const shown = (await page.getByTestId(`count-${state}`).locator("div").nth(1).innerText()).replace(/,/g, "");
    expect(shown === String(stats[state]), `${state}: page shows "${shown}", API ${stats[state]}`);
  }
  const total = Object.values(stats).reduce((sum, n) => sum + n, 0);
  const shownTotal = (await page.getByTestId("count-total").locator("div").nth(1).innerText()).replace(/,/g, "");
  expect(shownTotal === String(total), `total: page shows "${shownTotal}", API ${total}`);
  // The newest failures with their last error, and the busiest queues.
  await page.getByRole("link", { name: new RegExp(`#${failed[0].id}$`) }).waitFor({ timeout: 10000 });
  const lastError = failed[0].errors.at(-1).error;
  await page.getByText(lastError, { exact: true }).first().waitFor();
  for (const q of queues.slice(0, 10))
    await page
      .getByRole("link", { name: q.queue })
      .first()
      .waitFor();
});

await check("the dashboard puts what needs attention above the totals", async () => {
  const runtime = await api("GET", "/runtime");
  expect(runtime.live_instances === 0, "the seeded database has no live worker");
  await page.goto(`${base}/`);
  const strip = page.getByTestId("attention-strip");
  await strip.getByText("No live worker instance is reporting.").waitFor({ timeout: 10000 });
  const first = await page.evaluate(() => {
    const strip = document.querySelector('[data-testid="attention-strip"]');
    const totals = document.querySelector('[data-testid="count-total"]');
    return Boolean(strip && totals && strip.compareDocumentPosition(totals) & Node.DOCUMENT_POSITION_FOLLOWING);
  });
  expect(first, "the attention strip is not above the totals");
  const alarm = await strip.locator('li[data-tone="destructive"]').count();
  expect(alarm >= 1, "a missing worker is not an alarm");
});

/** The figures a history answer adds up to, as the chart's summary words them. */
async function historyWords(query) {
  const history = await api("GET", `/stats/history?${query}`);
  let completed = 0;
  let failures = 0;
  for (const b of history.buckets) {
    completed += b.completed;
    failures += b.failed + b.retried;
  }
  return `${completed.toLocaleString("en-US")} completed and ${failures.toLocaleString("en-US")} failed attempts`;
}

/** Switches the chart in `scope` to each range and checks what it says against the API. */
async function checkCharts(scope, query) {
  const chart = scope.getByTestId("history-chart");
  for (const [label, range] of [
    ["24 h", "24h"],
    ["7 d", "7d"],
    ["1 h", "1h"],
  ]) {
    await scope.getByRole("button", { name: label, exact: true }).click();
    await scope.locator(`[data-testid="history-chart"][data-range="${range}"]`).waitFor({ timeout: 10000 });
    const pressed = await scope.getByRole("button", { name: label, exact: true }).getAttribute("aria-pressed");
    expect(pressed === "true", `${label} is not pressed`);
    const words = await historyWords(`range=${range}${query}`);
    const summary = await chart.getByTestId("history-summary").innerText();
    expect(summary.includes(words), `${range}: the summary says "${summary}", the API ${words}`);
    // The picture is named by the summary, and both lines are drawn.
    const named = await chart.locator("svg[role=img]").evaluate((svg) => {
      const label = document.getElementById(svg.getAttribute("aria-labelledby"));
      return label?.textContent ?? "";
    });
    expect(named === summary, "the chart's picture is not named by its summary");
    expect((await chart.locator("polyline").count()) === 2, "the chart does not draw two lines");
  }
}

await check("charts show completions and failures over each range", async () => {
  await page.goto(`${base}/`);
  await checkCharts(page, "");
  const queue = "mail";
  await page.goto(`${base}/queues/${queue}`);
  await checkCharts(page, `&queue=${queue}`);
  await page.goto(`${base}/kinds?kind=send_email`);
  await checkCharts(page, "&kind=send_email");
});

await check("a top error opens the jobs whose last error holds its line", async () => {
  await page.goto(`${base}/`);
  const top = await api("GET", "/stats/top-errors");
  expect(top.groups.length > 0, "no failures in the last hour");
  const first = top.groups[0];
  const link = page.getByTestId("top-error-link").first();
  await link.waitFor({ timeout: 10000 });
  expect((await link.innerText()) === first.error, `the first group reads "${await link.innerText()}"`);
  await link.click();
  await page.waitForURL(/\/jobs\?/);
  await page.locator("tbody tr").first().waitFor({ timeout: 10000 });
  const ids = await listedIds();
  expect(ids.includes(first.sample_job_id), `the list lacks the sample job ${first.sample_job_id}: ${ids}`);
  const errors = await page.getByTestId("row-error").allInnerTexts();
  expect(
    errors.length === ids.length && errors.every((e) => e.toLowerCase().includes(first.error.toLowerCase())),
    `rows' errors ${errors.join(" | ")}`,
  );
});

await check("jobs page lists the failed jobs", async () => {
  await page.goto(`${base}/jobs?state=failed`);
  const expected = await api("GET", "/jobs?state=failed&limit=50");
  await page
    .getByRole("link", { name: new RegExp(`#?${expected[0].id}`) })
    .first()
    .waitFor({ timeout: 10000 })
    .catch(() => {});
  await page.locator("tbody tr").first().waitFor({ timeout: 10000 });
  const ids = await listedIds();
  expect(
    JSON.stringify(ids) === JSON.stringify(expected.map((job) => job.id)),
    `rows ${ids.join(",")}, API ${expected.map((job) => job.id).join(",")}`,
  );
  const states = await page.locator("tbody tr td:nth-child(3)").allInnerTexts();
  expect(
    states.every((s) => s.trim() === "failed"),
    `states ${[...new Set(states)].join(", ")}`,
  );
});

await check("jobs page pages through older rows", async () => {
  await page.goto(`${base}/jobs?state=failed&limit=5`);
  await page.locator("tbody tr").first().waitFor({ timeout: 10000 });
  const first = await listedIds();
  expect(JSON.stringify(first) === JSON.stringify(failed.slice(0, 5).map((j) => j.id)), `first page ${first}`);
  await page.getByRole("button", { name: "Next page" }).click();
  await page.waitForURL(/before_id=/);
  expect(new URL(page.url()).searchParams.get("before_id") === String(first[4]), `address ${page.url()}`);
  // The older page replaces the rows once its answer is in.
  await page
    .locator("tbody tr")
    .first()
    .filter({ hasText: `#${failed[5].id}` })
    .waitFor({ timeout: 10000 });
  const second = await listedIds();
  expect(second[0] === failed[5].id, `second page starts at ${second[0]}, expected ${failed[5].id}`);
  await page.getByRole("button", { name: "Back to first" }).click();
  await page.waitForURL((url) => !url.searchParams.has("before_id"));
});

await check("search text becomes chips and the address", async () => {
  await page.goto(`${base}/jobs`);
  const box = page.getByLabel("Search jobs", { exact: true });
  await box.waitFor();
  await page.locator("tbody tr").first().waitFor({ timeout: 10000 });
  await page.keyboard.press("/");
  expect(await box.evaluate((el) => el === document.activeElement), "/ does not focus the search box");
  await box.fill(`queue:a kind:b queue:${queues[0].queue}`);
  await box.press("Enter");
  await page.getByTestId("chip-queue").waitFor();
  const q = new URL(page.url()).searchParams.get("q");
  expect(q === `kind:b queue:${queues[0].queue}`, `address q=${q}`);
  // With a queue filter the page offers that queue's actions.
  await page.getByRole("button", { name: "Drain" }).waitFor();
  await box.press("Backspace");
  await page.getByTestId("chip-queue").waitFor({ state: "detached" });
  await box.press("Backspace");
  await page.getByTestId("chip-kind").waitFor({ state: "detached" });
});

await check("search opens a pasted job id and finds jobs by arguments and error text", async () => {
  const job = failed[0];
  await page.goto(`${base}/jobs`);
  const box = page.getByLabel("Search jobs", { exact: true });
  await page.locator("tbody tr").first().waitFor({ timeout: 10000 });
  await box.fill(` #${failed[1].id} `);
  await box.press("Enter");
  await page.waitForURL(`${base}/jobs/${failed[1].id}`);
  await page.getByText(`#${failed[1].id}`).first().waitFor({ timeout: 10000 });

  // Each search lists exactly what the API answers for its terms.
  const [key, value] = Object.entries(job.args)[0] ?? [];
  expect(key !== undefined, "the failed job has no arguments to search by");
  const searches = [
    { typed: `error:${JSON.stringify(job.errors.at(-1).error)}`, query: { error: job.errors.at(-1).error } },
    { typed: `args.${key}:${JSON.stringify(value)}`, query: { args: JSON.stringify({ [key]: value }) } },
  ];
  for (const { typed, query } of searches) {
    await page.goto(`${base}/jobs`);
    await page.locator("tbody tr").first().waitFor({ timeout: 10000 });
    await box.fill(typed);
    await box.press("Enter");
    await page.waitForURL((url) => url.searchParams.get("q") === typed);
    const expected = (await api("GET", `/jobs?${new URLSearchParams({ ...query, limit: "50" })}`)).map((j) => j.id);
    expect(expected.includes(job.id), `the API does not find job ${job.id} by ${typed}`);
    await page.locator("tbody tr", { hasText: `#${job.id}` }).first().waitFor({ timeout: 10000 });
    const listed = await listedIds();
    expect(JSON.stringify(listed) === JSON.stringify(expected), `${typed}: listed ${listed}, API ${expected}`);
  }
  await box.press("Escape");
  await shot("jobs-search");
});

await check("a deep link opens the job page", async () => {
  const job = failed[0];
  await page.goto(`${base}/jobs/${job.id}`);
  await page.getByText(`#${job.id}`).first().waitFor({ timeout: 10000 });
  await page.getByText(`${job.attempt} of ${job.max_attempts}`).waitFor();
  await page.getByText(`Errors (${job.errors.length})`).waitFor();
  await page.getByText(job.errors.at(-1).error).first().waitFor();
});

await check("an unknown job shows a heading and the way back", async () => {
  await expectingFailedLoads(async () => {
    await page.goto(`${base}/jobs/999999999`);
    await page.getByRole("heading", { level: 1, name: "No job 999999999" }).waitFor({ timeout: 10000 });
    await page.getByRole("link", { name: "Back to Jobs" }).click();
    await page.waitForURL(`${base}/jobs`);
  });
});

await check("kinds page lists every kind", async () => {
  const kinds = await api("GET", "/kinds");
  await page.goto(`${base}/kinds`);
  await page.locator("tbody tr").first().waitFor({ timeout: 10000 });
  expect((await page.locator("tbody tr").count()) === kinds.length, "row count differs from /api/kinds");
  for (const kind of kinds) {
    const row = page.locator("tbody tr", { hasText: kind.kind });
    const cells = await row.locator("td").allInnerTexts();
    expect(
      cells[1].replace(/,/g, "") === String(kind.job_count),
      `${kind.kind}: ${cells[1]} jobs, API ${kind.job_count}`,
    );
  }
  await page.getByRole("link", { name: kinds[0].kind, exact: true }).click();
  await page.getByTestId("chip-kind").waitFor();
  expect(new URL(page.url()).searchParams.get("q") === `kind:${kinds[0].kind}`, `address ${page.url()}`);
});

await check("queues page lists every queue", async () => {
  await page.goto(`${base}/queues`);
  for (const q of queues) {
    await page.getByTestId(`queue-${q.queue}`).waitFor({ timeout: 10000 });
    const cells = await page.getByTestId(`queue-${q.queue}`).locator("td").allInnerTexts();
    const shown = cells
      .slice(1, 7)
      .map((c) => c.replace(/,/g, ""))
      .join(" ");
    const api = [q.available, q.running, q.scheduled, q.retryable, q.waiting_external, q.failed].join(" ");
    expect(shown === api, `${q.queue}: page shows ${shown}, API ${api}`);
  }
});

await check("queue page shows its queue", async () => {
  const q = queues[0];
  await page.goto(`${base}/queues/${encodeURIComponent(q.queue)}`);
  await page.getByText("Runtime", { exact: true }).first().waitFor({ timeout: 10000 });
  await page.getByRole("heading", { name: q.queue }).waitFor();
  if (q.description) await page.getByText(q.description).first().waitFor();
  const queued = await page.getByText("Queued", { exact: true }).locator("xpath=..").innerText();
  expect(queued.includes(q.total_queued.toLocaleString("en-US")), `queued shows ${queued}`);
});

await check("an unknown path shows the not-found page", async () => {
  await page.goto(`${base}/no/such/page`);
  await page.getByText("Page not found").waitFor({ timeout: 10000 });
  await page.getByText("404").waitFor();
});

await check("the not-found page leads back to the dashboard", async () => {
  await page.getByRole("link", { name: "Go to Dashboard" }).click();
  await page.getByTestId("count-available").waitFor();
});

await check("the theme button cycles and persists", async () => {
  await page.goto(`${base}/`);
  const button = page.getByRole("button", { name: /^Theme:/ });
  const cycle = [];
  for (let i = 0; i < 3; i += 1) {
    await button.click();
    cycle.push(
      await page.evaluate(() => [localStorage.getItem("theme"), document.documentElement.classList.contains("dark")]),
    );
  }
  expect(
    JSON.stringify(cycle) ===
      JSON.stringify([
        ["light", false],
        ["dark", true],
        ["system", false],
      ]),
    JSON.stringify(cycle),
  );
  await button.click();
  await button.click();
  await page.reload();
  expect(await page.evaluate(() => document.documentElement.classList.contains("dark")), "dark theme lost on reload");
  // The pages in the dark theme, for whoever looks at the screenshots.
  await page.getByTestId("count-available").locator("text=/[0-9]/").first().waitFor({ timeout: 10000 });
  await shot("dark dashboard");
  for (const [name, path, ready] of [
    ["dark jobs", "/jobs?state=failed", "tbody tr"],
    ["dark job", `/jobs/${failed[1].id}`, "text=Timeline"],
    ["dark queues", "/queues", "tbody tr"],
  ]) {
    await page.goto(`${base}${path}`);
    await page.locator(ready).first().waitFor({ timeout: 10000 });
    await shot(name);
  }
  await page.goto(`${base}/`);
  await button.click();
  expect((await page.evaluate(() => localStorage.getItem("theme"))) === "system", "theme not back to system");
});

await check("every page runs under the front end's policy, in both themes", async () => {
  const dlq = await api("GET", "/dlq?limit=1").catch(() => []);
  const paths = [
    ...jobAndQueuePages,
    "/cron",
    "/dlq",
    // A dead-letter row and a runtime instance that may not exist: their pages then show the error.
    `/dlq/${dlq[0]?.id ?? 1}`,
    "/batch-ops",
    "/runtime",
    "/runtime/00000000-0000-0000-0000-000000000000",
    "/no/such/page",
  ];
  const before = run.policyViolations.length;
  await expectingFailedLoads(async () => {
    for (const theme of ["light", "dark"]) {
      await page.goto(`${base}/`);
      await page.evaluate((t) => localStorage.setItem("theme", t), theme);
      for (const path of paths) {
        const response = await page.goto(`${base}${path}`);
        const policy = response.headers()["content-security-policy"] ?? "";
        expect(/script-src 'self' 'sha256-/.test(policy), `${path}: policy "${policy}"`);
        await page.locator("main").first().waitFor({ timeout: 10000 });
        // Let the page's own requests settle, so that what they render is checked too.
        await page.waitForLoadState("networkidle").catch(() => {});
        const dark = await page.evaluate(() => document.documentElement.classList.contains("dark"));
        expect(dark === (theme === "dark"), `${path}: dark is ${dark} in the ${theme} theme`);
      }
    }
    // Only the inline theme script can darken a page whose bundle never loads.
    await page.route("**/assets/*.js", (route) => route.abort());
    try {
      await page.goto(`${base}/jobs`);
      const [dark, color] = await page.evaluate(() => [
        document.documentElement.classList.contains("dark"),
        document.querySelector('meta[name="theme-color"]').getAttribute("content"),
      ]);
      expect(dark && color !== "#ffffff", `without the bundle: dark ${dark}, theme color ${color}`);
    } finally {
      await page.unroute("**/assets/*.js");
    }
    await page.goto(`${base}/`);
    await page.evaluate(() => localStorage.setItem("theme", "system"));
  });
  const found = run.policyViolations.slice(before);
  expect(found.length === 0, [...new Set(found)].join(" | "));
});

if (readOnly) {
  await check("read-only: the banner on every page", async () => {
    for (const path of jobAndQueuePages) {
      await page.goto(`${base}${path}`);
      await page.getByText(READ_ONLY_BANNER).waitFor({ timeout: 10000 });
    }
  });

  await check("read-only: admin buttons disabled", async () => {
    await page.goto(`${base}/jobs/${failed[0].id}`);
    await page.getByText(READ_ONLY_BANNER).waitFor({ timeout: 10000 });
    expect(await page.getByRole("button", { name: "Retry" }).isDisabled(), "Retry is enabled");
    await page.goto(`${base}/jobs/${available[0].id}`);
    await page.getByText(`#${available[0].id}`).first().waitFor({ timeout: 10000 });
    expect(await page.getByRole("button", { name: "Cancel" }).isDisabled(), "Cancel is enabled");
    await page.goto(`${base}/jobs?state=failed`);
    await page.locator("tbody tr").first().getByRole("checkbox").check();
    const bar = page.getByTestId("bulk-bar");
    expect(await bar.getByRole("button", { name: /^Retry/ }).isDisabled(), "bulk Retry is enabled");
    expect(await bar.getByRole("button", { name: /^Cancel/ }).isDisabled(), "bulk Cancel is enabled");
    await page.goto(`${base}/queues`);
    await page.getByTestId(`queue-${queues[0].queue}`).waitFor();
    for (const name of ["Pause", "Drain"]) {
      const buttons = page.getByRole("button", { name, exact: true });
      const states = await Promise.all((await buttons.all()).map((b) => b.isDisabled()));
      expect(states.length === queues.length && states.every(Boolean), `${name}: disabled ${states}`);
    }
    await page.goto(`${base}/queues/${encodeURIComponent(queues[0].queue)}`);
    await page.getByText("Runtime", { exact: true }).first().waitFor({ timeout: 10000 });
    expect(await page.getByRole("button", { name: "Pause" }).isDisabled(), "Pause is enabled on the queue page");
    expect(await page.getByRole("button", { name: "Drain" }).isDisabled(), "Drain is enabled on the queue page");
  });
} else {
  await check("retrying a failed job from its page changes its state", async () => {
    const id = failed[0].id;
    await page.goto(`${base}/jobs/${id}`);
    await page.getByRole("button", { name: "Retry" }).click();
    await toast(`Retried job ${id}`);
    await jobState(id, "available");
    // The page follows the change: the job is no longer retryable.
    await page.getByRole("button", { name: "Retry" }).waitFor({ state: "detached", timeout: 10000 });
  });

  await check("cancelling a job asks first and changes its state", async () => {
    const id = available[0].id;
    await page.goto(`${base}/jobs/${id}`);
    await page.getByRole("button", { name: "Cancel" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor();
    await shot("cancel confirm dialog");
    await dialog.getByRole("button", { name: "Cancel job" }).click();
    await toast(`Cancelled job ${id}`);
    await jobState(id, "cancelled");
  });

  await check("selecting jobs pauses updates; bulk retry retries them", async () => {
    await page.goto(`${base}/jobs?state=failed`);
    await page.locator("tbody tr").first().waitFor({ timeout: 10000 });
    const ids = (await listedIds()).slice(0, 2);
    for (const row of (await page.locator("tbody tr").all()).slice(0, 2)) await row.getByRole("checkbox").check();
    await page.getByText("Updates paused").waitFor();
    await shot("jobs selected");
    await page.getByTestId("bulk-bar").getByRole("button", { name: "Retry (2)" }).click();
    await toast("Retried 2 jobs");
    for (const id of ids) await jobState(id, "available");
    // The selection is cleared and the list follows again without the retried rows.
    await page.getByTestId("bulk-bar").waitFor({ state: "detached" });
    await page.waitForFunction((gone) => !gone.some((id) => document.body.innerText.includes(`#${id}\n`)), ids);
  });

  await check("bulk cancel asks first and cancels the selected jobs", async () => {
    await page.goto(`${base}/jobs?state=available`);
    await page.locator("tbody tr").first().waitFor({ timeout: 10000 });
    const [id] = await listedIds();
    await page.locator("tbody tr").first().getByRole("checkbox").check();
    await page.getByTestId("bulk-bar").getByRole("button", { name: "Cancel (1)" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Cancel jobs" }).click();
    await toast("Cancelled 1 job");
    await jobState(id, "cancelled");
  });

  await check("pause, resume and drain a queue", async () => {
    const name = queues.find((q) => q.available > 0)?.queue ?? queues[0].queue;
    const path = `/queues/${encodeURIComponent(name)}`;
    await page.goto(`${base}${path}`);
    await page.getByRole("button", { name: "Pause" }).click();
    await toast(`Paused queue ${name}`);
    expect((await api("GET", path)).paused, "queue not paused");
    await page.getByText("paused", { exact: true }).first().waitFor();
    await page.getByRole("button", { name: "Resume" }).click();
    await toast(`Resumed queue ${name}`);
    expect(!(await api("GET", path)).paused, "queue still paused");
    const waiting = await api("GET", `/jobs?queue=${encodeURIComponent(name)}&state=available&limit=1000`);
    await page.getByRole("button", { name: "Drain" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Drain" }).click();
    await toast(`Drained ${waiting.length === 1 ? "1 job" : `${waiting.length} jobs`} from queue ${name}`);
    const left = await api("GET", `/jobs?queue=${encodeURIComponent(name)}&state=available&limit=1`);
    expect(left.length === 0, `queue ${name} still has available jobs`);
    console.log(`drained: ${name}`);
  });

  await check("pause and resume from the queues page", async () => {
    const name = queues[0].queue;
    await page.goto(`${base}/queues`);
    const row = page.getByTestId(`queue-${name}`);
    await row.getByRole("button", { name: "Pause" }).click();
    await toast(`Paused queue ${name}`);
    await row.getByText("paused", { exact: true }).waitFor();
    await row.getByRole("button", { name: "Resume" }).click();
    await toast(`Resumed queue ${name}`);
    await row.getByRole("button", { name: "Pause" }).waitFor();
    expect(!(await api("GET", `/queues/${encodeURIComponent(name)}`)).paused, "queue still paused");
  });
}

await noConsoleErrors();

// Once more with the browser warmed up: the figure an operator sees on opening the UI again.
figures.dashboardFirstDataWarmMs = await timeToDashboardData().catch(() => undefined);
console.log(
  `dashboard first data: ${figures.dashboardFirstDataMs} ms after navigation (browser cold), ` +
    `${figures.dashboardFirstDataWarmMs} ms (warm)`,
);
await finish();
