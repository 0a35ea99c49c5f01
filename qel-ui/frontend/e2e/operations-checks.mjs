// Drives Debian's Chromium through the cron, dead-letter, batch-operation
// and runtime pages of a running `qel serve`, checking each against the
// API's own answers. None of these pages needs the job routes.
//
//   node e2e/operations-checks.mjs --base URL --screenshots DIR [--read-only]
//   node e2e/operations-checks.mjs --base URL --screenshots DIR --transition
//
// The first form wants a database in queue storage that holds dead-letter
// rows in the queues mail, billing and reports, cron schedules (one of them
// paused), available jobs in the queue default and runtime instances with
// two leaders, a degraded one, a stale one and a queue whose configuration
// differs between them. Its actions change that database.
//
// The second form walks the storage card through a transition that the
// caller makes: before each step it prints "step: NAME" and waits for a
// line on standard input, sent once the database is in that state.
import { expect, startChecks, stepper } from "./harness.mjs";

const run = await startChecks("operations-checks.mjs --base URL --screenshots DIR [--read-only | --transition]", {
  transition: { type: "boolean", default: false },
});
const { base, page, api, check, toast, options } = run;

const isStorage = (url) => url.pathname === "/api/storage";
const dialog = () => page.getByRole("alertdialog");
const rowsOf = (testIdPrefix) => page.locator(`[data-testid^="${testIdPrefix}"]`);

async function shownIds(prefix) {
  const ids = await rowsOf(prefix).evaluateAll((rows, p) => rows.map((r) => r.dataset.testid.slice(p.length)), prefix);
  return ids.map(Number);
}

/** The dead-letter page's rows, once they equal the API's answer for the same query. */
async function expectDlqRows(search, query) {
  const expected = (await api("GET", `/dlq?${query}`)).map((r) => r.id);
  await page.goto(`${base}/dlq${search}`);
  await page.getByRole("heading", { name: "Dead Letter Queue" }).waitFor({ timeout: 10000 });
  if (expected.length > 0) await page.getByTestId(`dlq-row-${expected[0]}`).waitFor({ timeout: 10000 });
  else await page.getByText("No dead-letter rows match.").waitFor({ timeout: 10000 });
  const shown = await shownIds("dlq-row-");
  expect(JSON.stringify(shown) === JSON.stringify(expected), `rows ${shown}, API ${expected}`);
  return expected;
}

async function storageCardHidden() {
  await page.goto(`${base}/runtime`);
  await page.getByTestId("cluster-summary").locator("text=/[0-9]/").first().waitFor({ timeout: 10000 });
  await page.waitForTimeout(500);
  expect((await page.getByTestId("storage-card").count()) === 0, "the storage card is shown");
}

/** The storage card, once it shows the state the API reports. */
async function storageCard(state) {
  // The server's report is cached for a moment after the database moved on.
  let report = await api("GET", "/storage?history=true");
  for (let i = 0; i < 20 && report.state !== state; i += 1) {
    await page.waitForTimeout(500);
    report = await api("GET", "/storage?history=true");
  }
  expect(report.state === state, `the API reports ${report.state}, expected ${state}`);
  await page.getByTestId("storage-state").getByText(state, { exact: true }).waitFor({ timeout: 20000 });
  return report;
}

async function gateShows(title, blockers) {
  const gate = page.getByTestId("storage-gate");
  await gate.getByText(title).waitFor({ timeout: 20000 });
  if (blockers.length === 0) {
    await gate.getByText("All gates satisfied. Operator can proceed when ready.").waitFor({ timeout: 20000 });
  } else {
    for (const blocker of blockers) await gate.getByText(blocker, { exact: true }).waitFor({ timeout: 20000 });
  }
}

const noteShows = (text) => page.getByTestId("storage-note").getByText(text).waitFor({ timeout: 20000 });

if (options.transition) {
  const step = stepper();

  await check("storage card: hidden while canonical", storageCardHidden);

  await check("dead-letter page without queue storage says why it has no rows", async () => {
    await run.expectingFailedLoads(async () => {
      await page.goto(`${base}/dlq`);
      await page.getByTestId("dlq-none").getByText("This installation keeps no dead letters.").waitFor({ timeout: 10000 });
      expect((await page.getByRole("link", { name: /^Dead letters/ }).count()) === 0, "the sidebar offers dead letters");
      await page.goto(`${base}/runtime`);
      await page.getByTestId("cluster-summary").waitFor();
    });
  });

  await step("prepared");
  await check("storage card: prepared, entering gate, missing schema, reversible", async () => {
    await page.goto(`${base}/runtime`);
    const report = await storageCard("prepared");
    await gateShows("Enter-mixed-transition readiness", report.enter_mixed_transition_blockers);
    await page
      .getByTestId("storage-schema-missing")
      .getByText(`qel storage prepare-queue-storage-schema --schema ${report.prepared_queue_storage_schema}`)
      .waitFor();
    await noteShows("Reversible");
  });

  await step("mixed");
  await check("storage card: mixed transition shows the finalize gate with its blockers", async () => {
    const report = await storageCard("mixed_transition");
    expect(report.finalize_blockers.length > 0, "the database should block finalizing");
    await gateShows("Finalize readiness", report.finalize_blockers);
    await noteShows("Restore-only");
  });

  await step("drained");
  await check("storage card: the backlog sparkline follows the draining backlog", async () => {
    const report = await api("GET", "/storage?history=true");
    await page
      .getByTestId("storage-backlog")
      .getByText(String(report.canonical_live_backlog))
      .waitFor({ timeout: 20000 });
    await page.getByTestId("backlog-sparkline").waitFor({ timeout: 20000 });
  });

  await step("clear");
  await check("storage card: every gate open", async () => {
    await gateShows("Finalize readiness", []);
    await page.getByTestId("backlog-sparkline").waitFor();
  });

  await step("finalized");
  await check("storage card: finalized", async () => {
    await storageCard("active");
    await noteShows("Finalized");
    expect((await page.getByTestId("storage-gate").count()) === 0, "a gate after finalizing");
    expect((await page.getByTestId("backlog-sparkline").count()) === 0, "a sparkline after finalizing");
  });

  await run.noConsoleErrors();
  await run.finish();
}

const readOnly = options["read-only"];

await check("dead-letter page lists the rows of /api/dlq", async () => {
  await expectDlqRows("", "limit=50");
  const depth = await api("GET", "/dlq/depth");
  const badge = page.getByTestId("dlq-depth");
  await badge.getByText(String(depth.total), { exact: true }).waitFor({ timeout: 10000 });
  for (const q of depth.by_queue.slice(0, 5))
    await badge.getByRole("button", { name: new RegExp(`^${q.queue}`) }).waitFor();
});

await check("dead-letter page: a limit that is not a positive integer uses 50", async () => {
  for (const limit of ["0", "-3", "abc", "2.5"]) await expectDlqRows(`?limit=${limit}`, "limit=50");
});

await check("dead-letter page pages on the last row's id and time", async () => {
  const first = await expectDlqRows("?limit=2", "limit=2");
  const last = (await api("GET", "/dlq?limit=2"))[1];
  await page.getByRole("button", { name: "Next page" }).click();
  await page.waitForURL((url) => url.searchParams.get("before_id") === String(last.id));
  const url = new URL(page.url());
  expect(
    url.searchParams.get("before_dlq_at") === last.dlq_at,
    `before_dlq_at=${url.searchParams.get("before_dlq_at")}`,
  );
  const next = (
    await api(
      "GET",
      `/dlq?${new URLSearchParams({ limit: "2", before_id: String(last.id), before_dlq_at: last.dlq_at })}`,
    )
  ).map((r) => r.id);
  await page.getByTestId(`dlq-row-${next[0]}`).waitFor({ timeout: 10000 });
  const shown = await shownIds("dlq-row-");
  expect(JSON.stringify(shown) === JSON.stringify(next), `rows ${shown}, API ${next}`);
  expect(!shown.some((id) => first.includes(id)), "a row repeats on the next page");
  await page.getByRole("button", { name: "Back to first" }).click();
  await page.getByTestId(`dlq-row-${first[0]}`).waitFor();
});

const matching = ["Retry matching", "Purge matching"];

if (readOnly) {
  await check("read-only: dead-letter actions are hidden, other actions disabled", async () => {
    await expectDlqRows("?q=queue%3Amail", "queue=mail&limit=50");
    await page
      .getByText("Connected to a read-only database. Dashboard queries work, but admin actions are disabled.")
      .waitFor();
    for (const name of matching) expect((await page.getByRole("button", { name }).count()) === 0, `${name} is shown`);
    await run.shot("read-only dead-letter page");
    const id = (await api("GET", "/dlq?limit=1"))[0].id;
    await page.goto(`${base}/dlq/${id}`);
    await page.getByTestId("dlq-reason").waitFor({ timeout: 10000 });
    for (const name of ["Retry", "Purge"])
      expect((await page.getByRole("button", { name }).count()) === 0, `${name} is shown`);
    await run.shot("read-only dead-letter row page");
    await page.goto(`${base}/cron`);
    await page.getByRole("button", { name: "Trigger now" }).first().waitFor({ timeout: 10000 });
    expect(await page.getByRole("button", { name: "Trigger now" }).first().isDisabled(), "Trigger now is enabled");
    await page.goto(`${base}/batch-ops`);
    await page.getByRole("button", { name: "Preview" }).waitFor({ timeout: 10000 });
    expect(await page.getByRole("button", { name: "Submit" }).isDisabled(), "Submit is enabled");
  });
} else {
  await check("a job in the dead-letter queue opens on its dead-letter page", async () => {
    const [row] = await api("GET", "/dlq?limit=1");
    const job = await fetch(`${base}/api/jobs/${row.id}`);
    if (job.status === 501) {
      console.log("skip: this server has no job routes yet");
      return;
    }
    await page.goto(`${base}/jobs/${row.id}`);
    await page.waitForURL(`${base}/dlq/${row.id}`, { timeout: 10000 });
    await page.getByTestId("dlq-reason").waitFor({ timeout: 10000 });
  });

  await check("dead-letter page: bulk actions only with a filter", async () => {
    await expectDlqRows("", "limit=50");
    await page.getByText("Filter by kind, queue or tag").waitFor();
    for (const name of matching)
      expect((await page.getByRole("button", { name }).count()) === 0, `${name} without a filter`);
    await expectDlqRows("?q=queue%3Amail", "queue=mail&limit=50");
    for (const name of matching) await page.getByRole("button", { name }).waitFor();
  });

  await check("Retry matching asks first, names the filter and moves the rows back", async () => {
    const rows = await expectDlqRows("?q=queue%3Amail", "queue=mail&limit=50");
    await page.getByRole("button", { name: "Retry matching" }).click();
    await dialog().getByText("queue:mail").waitFor();
    await run.shot("dead-letter retry matching dialog");
    await dialog().getByRole("button", { name: "Cancel" }).click();
    await page.waitForTimeout(300);
    expect((await api("GET", "/dlq?queue=mail")).length === rows.length, "cancelling the dialog changed rows");
    await page.getByRole("button", { name: "Retry matching" }).click();
    await dialog().getByRole("button", { name: "Retry matching" }).click();
    await toast(`Retried ${rows.length} rows from the dead-letter queue`);
    expect((await api("GET", "/dlq?queue=mail")).length === 0, "rows of mail are still dead letters");
    await page.getByText("No dead-letter rows match.").waitFor({ timeout: 10000 });
    console.log(`retried: ${rows.join(",")}`);
  });

  await check("Purge matching asks first, names the filter and deletes the rows", async () => {
    const rows = await expectDlqRows("?q=kind%3Acharge_card", "kind=charge_card&limit=50");
    await page.getByRole("button", { name: "Purge matching" }).click();
    await dialog().getByText("kind:charge_card").waitFor();
    await dialog().getByRole("button", { name: "Purge matching" }).click();
    await toast(`Purged ${rows.length} rows from the dead-letter queue`);
    expect((await api("GET", "/dlq?kind=charge_card")).length === 0, "rows of charge_card remain");
  });

  await check("dead-letter row page shows the row; Retry goes to the job", async () => {
    const [row, other] = await api("GET", "/dlq?queue=reports");
    await page.goto(`${base}/dlq/${row.id}`);
    await page.getByTestId("dlq-reason").getByText(row.dlq_reason).waitFor({ timeout: 10000 });
    await page.getByText("Original run lease").waitFor();
    await page
      .getByText(JSON.stringify(row.args, null, 2).split("\n")[1].trim())
      .first()
      .waitFor();
    await run.shot("dead-letter row page");
    // The job page asks the job routes, which may not answer in this build.
    await run.expectingFailedLoads(async () => {
      await page.getByRole("button", { name: "Retry", exact: true }).click();
      await toast(`Retried job ${row.id}`);
      await page.waitForURL(`${base}/jobs/${row.id}`);
      await page.goto(`${base}/dlq/${other.id}`);
      await page.getByTestId("dlq-reason").waitFor({ timeout: 10000 });
    });
    expect((await api("GET", `/dlq/${row.id}`)) === null, "the row is still a dead letter");
    console.log(`retried: ${row.id}`);

    await page.getByRole("button", { name: "Purge" }).click();
    await dialog().getByText(`Purge job ${other.id}?`).waitFor();
    await dialog().getByRole("button", { name: "Purge" }).click();
    await toast(`Purged job ${other.id}`);
    await page.waitForURL(`${base}/dlq`);
    expect((await api("GET", `/dlq/${other.id}`)) === null, "the purged row is still there");
  });
}

await check("cron page shows each schedule's next fire time as /api/cron gives it", async () => {
  const schedules = await api("GET", "/cron");
  await page.goto(`${base}/cron`);
  await page.getByRole("heading", { name: "Cron Schedules" }).waitFor();
  for (const s of schedules) {
    const next = page.getByTestId(`cron-${s.name}`).getByTestId("next-fire");
    await next.waitFor({ timeout: 10000 });
    const text = await next.innerText();
    if (s.paused_at) {
      // A paused schedule fires at no time: it says so in place of one.
      expect(text.includes("Paused"), `${s.name}: "${text}", paused`);
    } else if (s.next_fire_at === null) {
      expect(text.includes("cannot be computed"), `${s.name}: "${text}", API null`);
    } else {
      // "in 4m · 18:50 UTC", the exact instant in its title.
      expect(/ · (\d{4}-\d\d-\d\d )?\d\d:\d\d UTC/.test(text), `${s.name}: "${text}" is not "in … · HH:MM UTC"`);
      const at = await next.locator("[title]").getAttribute("title");
      if (at !== s.next_fire_at) {
        // The page polls; a schedule may have moved on between the two reads.
        const again = (await api("GET", "/cron")).find((c) => c.name === s.name).next_fire_at;
        expect(at === again, `${s.name}: "${at}", API ${s.next_fire_at} then ${again}`);
      }
    }
  }
  const first = schedules[0];
  await page.getByTestId(`cron-${first.name}`).getByRole("button", { name: first.name }).click();
  await page.getByText("Arguments").waitFor();
});

if (!readOnly) {
  await check("Trigger now, Pause and Resume change the schedule", async () => {
    const s = (await api("GET", "/cron")).find((c) => c.paused_at === null);
    const row = page.getByTestId(`cron-${s.name}`);
    await page.goto(`${base}/cron`);
    await row.getByRole("button", { name: "Trigger now" }).click();
    await toast(`Triggered ${s.name}: job`);
    const id = (await page.getByText(`Triggered ${s.name}: job`).first().innerText()).match(/job (\d+)/)[1];
    console.log(`triggered: ${s.name} ${id}`);
    await row.getByRole("button", { name: "Pause" }).click();
    await toast(`Paused schedule ${s.name}`);
    expect((await api("GET", "/cron")).find((c) => c.name === s.name).paused_at !== null, "not paused");
    await row.getByText("paused", { exact: true }).waitFor();
    await row.getByRole("button", { name: "Resume" }).click();
    await toast(`Resumed schedule ${s.name}`);
    expect((await api("GET", "/cron")).find((c) => c.name === s.name).paused_at === null, "still paused");
  });

  await check("batch operations: the form's rules, preview and submit, then cancel", async () => {
    await page.goto(`${base}/batch-ops`);
    await page.getByRole("heading", { name: "Batch Operations" }).waitFor();
    const preview = page.getByRole("button", { name: "Preview" });
    const priority = page.getByLabel("Priority", { exact: true });
    await priority.fill("5");
    await page.getByText("Priority must be a whole number from 1 to 4.").waitFor();
    expect(await preview.isDisabled(), "Preview enabled with priority 5");
    await page.getByLabel("Operation").selectOption("move_queue");
    await priority.fill("");
    expect(await preview.isDisabled(), "Preview enabled without a destination");
    await page.getByLabel("Destination queue").fill("slow");
    expect(!(await preview.isDisabled()), "a blank priority refused for a move");
    await page.getByLabel("Operation").selectOption("set_priority");
    await priority.fill("1");
    await page.getByLabel("Queue filter").fill("default");

    const body = { op_kind: "set_priority", filter: { queue: "default" }, spec: { priority: 1 }, submitted_by: "ui" };
    const expected = (await api("POST", "/batch-ops/preview", body)).total_matched;
    expect(expected > 0, "no jobs in the queue default");
    await preview.click();
    await toast(`Preview matched ${expected} job(s)`);
    await page.getByTestId("preview-result").getByText(`Preview matched ${expected} job(s)`).waitFor();
    await run.shot("batch operations preview");

    await page.getByRole("button", { name: "Submit" }).click();
    await toast("Submitted batch operation ");
    const id = (await api("GET", "/batch-ops?limit=1"))[0].id;
    await page
      .getByText(`Submitted batch operation ${id.slice(0, 8)}`)
      .first()
      .waitFor();
    const row = page.getByTestId(`batch-${id}`);
    await row.waitFor({ timeout: 10000 });
    await row.getByText("pending").waitFor();
    await row.getByRole("button", { name: "Cancel" }).click();
    await dialog().getByText("queue:default").waitFor();
    await dialog().getByRole("button", { name: "Cancel operation" }).click();
    await toast(`Cancelling batch operation ${id.slice(0, 8)}`);
    expect((await api("GET", `/batch-ops/${id}`)).state === "cancelling", "not cancelling");
    await row.getByText("cancelling").waitFor({ timeout: 10000 });
    expect((await row.getByRole("button", { name: "Cancel" }).count()) === 0, "Cancel offered while cancelling");
  });
}

await check("batch operations table lists the newest operations", async () => {
  const ops = await api("GET", "/batch-ops?limit=50");
  await page.goto(`${base}/batch-ops`);
  for (const op of ops)
    await page.getByTestId(`batch-${op.id}`).getByText(op.id.slice(0, 8)).waitFor({ timeout: 10000 });
  expect((await rowsOf("batch-").count()) === ops.length + 0, "row count differs from /api/batch-ops");
});

await check("runtime page: attention, cluster, instances and queue runtime", async () => {
  const overview = await api("GET", "/runtime");
  const queues = await api("GET", "/queues/runtime");
  await page.goto(`${base}/runtime`);
  await page
    .getByTestId("attention")
    .getByText(`Expected exactly one maintenance leader, found ${overview.leader_instances}.`)
    .waitFor({ timeout: 10000 });
  const summary = await page.getByTestId("cluster-summary").innerText();
  for (const n of [overview.total_instances, overview.live_instances, overview.healthy_instances]) {
    expect(summary.includes(String(n)), `cluster summary "${summary}" lacks ${n}`);
  }
  for (const q of queues) await page.getByTestId(`queue-runtime-${q.queue}`).waitFor();
  for (const i of overview.instances) {
    const shown = await page.getByTestId(`instance-${i.instance_id}`).count();
    expect(shown === (i.stale ? 0 : 1), `instance ${i.hostname} shown ${shown} times while live listing`);
  }
  await page.getByRole("tab", { name: "All" }).click();
  await page.waitForURL((url) => url.searchParams.get("lifecycle") === "all");
  for (const i of overview.instances) await page.getByTestId(`instance-${i.instance_id}`).waitFor();
  await storageCard("active");
  await noteShows("Finalized");
});

await check("runtime instance page", async () => {
  const overview = await api("GET", "/runtime");
  const instance = overview.instances.find((i) => !i.healthy && !i.stale) ?? overview.instances[0];
  await page.goto(`${base}/runtime/${instance.instance_id}`);
  await page.getByText("Loop health").waitFor({ timeout: 10000 });
  await page.getByText(instance.instance_id).waitFor();
  for (const q of instance.queues) await page.getByRole("link", { name: q.queue, exact: true }).first().waitFor();
  if (!instance.healthy) await page.getByTestId("instance-attention").getByText("Reports itself degraded.").waitFor();
});

await check("storage card: hidden after a 404, which stops its polling", async () => {
  let asked = 0;
  await page.route(isStorage, (route) => {
    asked += 1;
    return route.fulfill({ status: 404, contentType: "application/json", body: '{"error":"no report"}' });
  });
  await run.expectingFailedLoads(async () => {
    await storageCardHidden();
    await page.waitForTimeout(6000);
    await page.unroute(isStorage);
  });
  expect(asked === 1, `/api/storage asked ${asked} times after a 404`);
});

await check("storage card: a failing report says the gates cannot be evaluated", async () => {
  await page.route(isStorage, (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"internal server error"}' }),
  );
  await run.expectingFailedLoads(async () => {
    await page.goto(`${base}/runtime`);
    await page.getByTestId("storage-error").getByText("cannot be evaluated").waitFor({ timeout: 10000 });
    await page.unroute(isStorage);
    await page.goto(`${base}/runtime`);
    await page.getByTestId("storage-card").waitFor({ timeout: 10000 });
  });
});

await check("the pages never ask to move jobs into the dead-letter queue or call the callback routes", async () => {
  const asked = run.requests.filter((r) => r.includes("/api/dlq/bulk-move") || r.includes("/api/callbacks"));
  expect(asked.length === 0, asked.join(", "));
  expect(run.requests.some((r) => r === "POST /api/dlq/bulk-retry") || readOnly, "no bulk retry was seen");
});

await run.noConsoleErrors();
await run.finish();
