// Drives Debian's Chromium through the web UI of a running `qel serve` and
// checks each page against the API's own answers.
//
//   node e2e/browser-checks.mjs --base http://127.0.0.1:3000 --screenshots DIR [--read-only]
//
// The database behind the server must hold failed and available jobs in at
// least one queue. Actions change it: run the writable checks on a database
// of their own. Exits 1 on the first failed check; prints one line per check
// and, at the end, the time from navigation to the dashboard's first data.
import { expect, startChecks } from "./harness.mjs";

const { base, page, api, check, toast, options, noConsoleErrors, finish } = await startChecks(
  "browser-checks.mjs --base URL --screenshots DIR [--read-only]",
);
const readOnly = options["read-only"];
const figures = {};

/** Milliseconds from navigation to the dashboard's first count. */
async function timeToDashboardData() {
  const started = Date.now();
  await page.goto(`${base}/`);
  await page.getByTestId("count-available").locator("text=/[0-9]/").first().waitFor({ timeout: 10000 });
  return Date.now() - started;
}

const failed = await api("GET", "/jobs?state=failed&limit=5");
const available = await api("GET", "/jobs?state=available&limit=5");
const queues = await api("GET", "/queues");
expect(
  failed.length >= 2 && available.length >= 1 && queues.length >= 1,
  "the database needs failed and available jobs",
);

await check("dashboard shows the counts of /api/stats", async () => {
  figures.dashboardFirstDataMs = await timeToDashboardData();
  const stats = await api("GET", "/stats");
  for (const state of ["available", "running", "failed", "scheduled", "waiting_external"]) {
    const shown = (await page.getByTestId(`count-${state}`).innerText()).replace(/[^0-9\n]/g, " ");
    const expected = (stats[state] ?? 0).toLocaleString("en-US").replace(/,/g, "");
    expect(shown.replace(/\s+/g, "").includes(expected), `${state}: page shows "${shown.trim()}", API ${expected}`);
  }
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
  const rows = await page.locator("tbody tr").count();
  expect(rows === expected.length, `${rows} rows, API ${expected.length}`);
  const states = await page.locator("tbody tr td:nth-child(3)").allInnerTexts();
  expect(
    states.every((s) => s.trim() === "failed"),
    `states ${[...new Set(states)].join(", ")}`,
  );
});

await check("search text becomes chips and the address", async () => {
  await page.goto(`${base}/jobs`);
  const box = page.getByLabel("Filter", { exact: true });
  await box.waitFor();
  await page.locator("tbody tr").first().waitFor({ timeout: 10000 });
  await page.keyboard.press("/");
  expect(await box.evaluate((el) => el === document.activeElement), "/ does not focus the search box");
  await box.fill(`queue:a kind:b queue:${queues[0].queue}`);
  await box.press("Enter");
  await page.getByTestId("chip-queue").waitFor();
  const q = new URL(page.url()).searchParams.get("q");
  expect(q === `kind:b queue:${queues[0].queue}`, `address q=${q}`);
  await box.press("Backspace");
  await page.getByTestId("chip-queue").waitFor({ state: "detached" });
  await box.press("Backspace");
  await page.getByTestId("chip-kind").waitFor({ state: "detached" });
});

await check("a deep link opens the job page", async () => {
  await page.goto(`${base}/jobs/${failed[0].id}`);
  await page.getByText(`#${failed[0].id}`).first().waitFor({ timeout: 10000 });
});

await check("kinds page lists every kind", async () => {
  const kinds = await api("GET", "/kinds");
  await page.goto(`${base}/kinds`);
  await page.locator("tbody tr").first().waitFor({ timeout: 10000 });
  expect((await page.locator("tbody tr").count()) === kinds.length, "row count differs from /api/kinds");
});

await check("queues page lists every queue", async () => {
  await page.goto(`${base}/queues`);
  for (const q of queues) await page.getByTestId(`queue-${q.queue}`).waitFor({ timeout: 10000 });
});

await check("queue page shows its queue", async () => {
  await page.goto(`${base}/queues/${encodeURIComponent(queues[0].queue)}`);
  await page.getByText("Runtime", { exact: true }).first().waitFor({ timeout: 10000 });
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
  await button.click();
});

if (readOnly) {
  await check("read-only: banner shown and admin buttons disabled", async () => {
    await page.goto(`${base}/jobs/${failed[0].id}`);
    await page
      .getByText("Connected to a read-only database. Dashboard queries work, but admin actions are disabled.")
      .waitFor({ timeout: 10000 });
    expect(await page.getByRole("button", { name: "Retry" }).isDisabled(), "Retry is enabled");
    await page.goto(`${base}/queues`);
    await page.getByTestId(`queue-${queues[0].queue}`).waitFor();
    expect(await page.getByRole("button", { name: "Drain" }).first().isDisabled(), "Drain is enabled");
  });
} else {
  await check("retrying a failed job from its page changes its state", async () => {
    const id = failed[0].id;
    await page.goto(`${base}/jobs/${id}`);
    await page.getByRole("button", { name: "Retry" }).click();
    await toast(`Retried job ${id}`);
    const job = await api("GET", `/jobs/${id}`);
    expect(job.state !== "failed", `job ${id} is still failed`);
  });

  await check("cancelling a job asks first and changes its state", async () => {
    const id = available[0].id;
    await page.goto(`${base}/jobs/${id}`);
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Cancel job" }).click();
    await toast(`Cancelled job ${id}`);
    expect((await api("GET", `/jobs/${id}`)).state === "cancelled", `job ${id} is not cancelled`);
  });

  await check("selecting jobs pauses updates; bulk retry retries them", async () => {
    await page.goto(`${base}/jobs?state=failed`);
    await page.locator("tbody tr").first().waitFor({ timeout: 10000 });
    const id = Number((await page.locator("tbody tr").first().innerText()).match(/#(\d+)/)[1]);
    await page.locator("tbody tr").first().getByRole("checkbox").check();
    await page.getByText("Updates paused").waitFor();
    await page
      .getByTestId("bulk-bar")
      .getByRole("button", { name: /^Retry/ })
      .click();
    await toast("Retried 1 job");
    expect((await api("GET", `/jobs/${id}`)).state !== "failed", `job ${id} is still failed`);
  });

  await check("pause, resume and drain a queue", async () => {
    const name = queues[0].queue;
    await page.goto(`${base}/queues/${encodeURIComponent(name)}`);
    await page.getByRole("button", { name: "Pause" }).click();
    await toast(`Paused queue ${name}`);
    expect((await api("GET", `/queues/${encodeURIComponent(name)}`)).paused, "queue not paused");
    await page.getByRole("button", { name: "Resume" }).click();
    await toast(`Resumed queue ${name}`);
    expect(!(await api("GET", `/queues/${encodeURIComponent(name)}`)).paused, "queue still paused");
    await page.getByRole("button", { name: "Drain" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Drain" }).click();
    await toast("Drained");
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
