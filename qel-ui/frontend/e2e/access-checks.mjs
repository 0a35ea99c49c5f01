// What an operator with a keyboard, a phone or a screen reader meets in the
// web UI of a running `qel serve`: axe-core on every page in both themes,
// every confirm dialog done with Tab, Enter and Escape only (focus asserted
// after each), every page at 390 px without sideways scrolling, and, with
// --outage, the last figures kept under one banner while the database is away.
//
//   node e2e/access-checks.mjs --base URL --screenshots DIR [--outage | --pages-only]
//
// --pages-only runs the checks that change nothing (axe-core and 390 px on
// every page), for a second database in the other storage engine, whose
// dead-letter row page joins the pages.
// The database must hold failed jobs and a queue with available jobs; the
// keyboard checks pause, resume and drain that queue, and retry and cancel a
// failed job ("changed: ID STATE" lines). With --outage the script prints
// "step: outage" and "step: recover" and reads a line from standard input
// after each, once the caller took the database away and brought it back.
import { expect, startChecks, stepper } from "./harness.mjs";

const run = await startChecks("access-checks.mjs --base URL --screenshots DIR [--outage | --pages-only]", {
  outage: { type: "boolean", default: false },
  "pages-only": { type: "boolean", default: false },
});
const { base, page, api, check, shot, options, finish, expectingFailedLoads, setTheme, axeFindings, settled } = run;

const failed = await api("GET", "/jobs?state=failed&limit=5");
const queues = await api("GET", "/queues");
const busy = queues.find((q) => q.total_queued > 0);
expect(failed.length >= 2 && busy, "the database needs failed jobs and a queue with jobs");
const PAGES = [
  "/",
  "/jobs",
  "/jobs?state=failed",
  `/jobs/${failed[0].id}`,
  "/jobs/987654321",
  "/kinds",
  "/queues",
  `/queues/${encodeURIComponent(busy.queue)}`,
  "/runtime",
  "/cron",
  "/batch-ops",
  "/dlq",
  "/no/such/page",
];
// Queue storage keeps dead letters: one row's page is checked too.
const storage = await api("GET", "/storage").catch(() => null);
if (storage?.active_engine === "queue_storage") {
  const dead = await api("GET", "/dlq?limit=1");
  if (dead.length > 0) PAGES.push(`/dlq/${dead[0].id}`);
}

for (const theme of ["light", "dark"]) {
  await page.goto(`${base}/`);
  await setTheme(theme);
  for (const path of PAGES) {
    await check(`axe: ${theme} ${path} has no serious or critical finding`, async () => {
      await expectingFailedLoads(() => settled(path));
      expect(await page.evaluate(() => document.querySelectorAll("h1").length === 1), "not exactly one h1");
      const findings = await axeFindings();
      expect(findings.length === 0, findings.join(" | "));
    });
  }
}
await setTheme("light");

/** The accessible text of the focused element. */
const focused = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el && el !== document.body ? (el.getAttribute("aria-label") ?? el.textContent ?? "").trim() : "<body>";
  });
const focusInDialog = () => page.evaluate(() => !!document.activeElement?.closest("[role=alertdialog],[role=dialog]"));

/** Presses Tab until the focused control's text is `text`. */
async function tabTo(text, limit = 80) {
  for (let i = 0; i < limit; i += 1) {
    if ((await focused()) === text) return;
    await page.keyboard.press("Tab");
  }
  throw new Error(`Tab never reached "${text}" (last: "${await focused()}")`);
}

async function waitFocus(text) {
  for (let i = 0; i < 100; i += 1) {
    if ((await focused()) === text) return;
    await page.waitForTimeout(100);
  }
  throw new Error(`focus is on "${await focused()}", not "${text}"`);
}

if (!options["pages-only"]) {
  await check("keyboard: the skip link leads to the main content", async () => {
    await settled("/");
    await page.keyboard.press("Tab");
    expect((await focused()) === "Skip to main content", `first stop is "${await focused()}"`);
    await page.keyboard.press("Enter");
    expect(await page.evaluate(() => document.activeElement?.id === "main"), "main did not take focus");
  });

  await check("keyboard: every focus stop shows a ring", async () => {
    await settled(`/queues/${encodeURIComponent(busy.queue)}`);
    await page.locator("body").focus();
    const bare = [];
    for (let i = 0; i < 25; i += 1) {
      await page.keyboard.press("Tab");
      const seen = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        const style = getComputedStyle(el);
        const ring = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
        const shadow = style.boxShadow !== "none";
        const within = el.closest(".focus-within\\:ring-2");
        return ring || shadow || within ? null : el.outerHTML.slice(0, 80);
      });
      if (seen) bare.push(seen);
    }
    expect(bare.length === 0, bare.join(" | "));
  });

  await check("keyboard: pause and resume keep focus on the control that replaces them", async () => {
    await settled(`/queues/${encodeURIComponent(busy.queue)}`);
    await tabTo("Pause");
    await page.keyboard.press("Enter");
    await waitFocus("Resume");
    await page.keyboard.press("Enter");
    await waitFocus("Pause");
  });

  await check("keyboard: the drain dialog takes focus, holds it, and gives it back", async () => {
    await settled(`/queues/${encodeURIComponent(busy.queue)}`);
    await tabTo("Drain");
    await page.keyboard.press("Enter");
    await page.getByRole("alertdialog").waitFor();
    expect(await focusInDialog(), `focus is on "${await focused()}", outside the dialog`);
    for (let i = 0; i < 4; i += 1) {
      await page.keyboard.press("Tab");
      expect(await focusInDialog(), `Tab ${i + 1} left the dialog for "${await focused()}"`);
    }
    await page.keyboard.press("Escape");
    await page.getByRole("alertdialog").waitFor({ state: "detached" });
    await waitFocus("Drain");
    // Now for real: Tab to the confirming button, Enter.
    await page.keyboard.press("Enter");
    await page.getByRole("alertdialog").waitFor();
    await tabTo("Drain", 5);
    expect(await focusInDialog(), "the confirming button is not the dialog's");
    await page.keyboard.press("Enter");
    await page.getByRole("alertdialog").waitFor({ state: "detached" });
    await waitFocus("Drain");
    console.log(`drained: ${busy.queue}`);
  });

  await check("keyboard: retry, then cancel through its dialog, focus following the swapped controls", async () => {
    const job = failed[1];
    await settled(`/jobs/${job.id}`);
    await tabTo("Retry");
    await page.keyboard.press("Enter");
    await waitFocus("Cancel");
    console.log(`changed: ${job.id} available`);
    await page.keyboard.press("Enter");
    await page.getByRole("alertdialog").waitFor();
    expect(await focusInDialog(), "the cancel dialog did not take focus");
    await tabTo("Cancel job", 5);
    await page.keyboard.press("Enter");
    await page.getByRole("alertdialog").waitFor({ state: "detached" });
    await waitFocus("Retry");
    console.log(`changed: ${job.id} cancelled`);
  });
}

await page.setViewportSize({ width: 390, height: 844 });

for (const theme of ["light", "dark"]) {
  await setTheme(theme);
  for (const path of PAGES) {
    await check(`phone: ${theme} ${path} does not scroll sideways at 390 px`, async () => {
      await expectingFailedLoads(() => settled(path));
      const [scroll, width] = await page.evaluate(() => [
        document.documentElement.scrollWidth,
        document.documentElement.clientWidth,
      ]);
      expect(scroll <= width, `${scroll} px wide in a ${width} px window`);
    });
  }
}
await setTheme("light");

await check("phone: the sidebar is a closed drawer behind the menu button", async () => {
  await settled("/");
  expect((await page.locator("nav[aria-label=Main]").count()) === 0, "the navigation shows without the menu");
  await tabTo("Menu");
  await page.keyboard.press("Enter");
  await page.getByTestId("drawer").waitFor();
  expect(await focusInDialog(), "the drawer did not take focus");
  await shot("phone drawer open");
  await page.keyboard.press("Escape");
  await page.getByTestId("drawer").waitFor({ state: "detached" });
  expect((await focused()) === "Menu", `after Escape focus is on "${await focused()}"`);
  await page.getByTestId("menu-button").click();
  await page.getByTestId("drawer").getByRole("link", { name: "Jobs" }).click();
  await page.waitForURL(/\/jobs$/);
  await page.getByTestId("drawer").waitFor({ state: "detached" });
});

await check("phone: table rows are stacked cards labelled by their column", async () => {
  await settled("/jobs?state=failed");
  await page.locator("tbody tr").first().waitFor();
  const display = await page
    .locator("tbody tr td")
    .first()
    .evaluate((td) => getComputedStyle(td).display);
  expect(display === "grid", `cells are laid out as ${display}`);
  const label = await page.locator("tbody tr td[data-label]").count();
  expect(label > 0, "no cell carries its column's label");
});
await page.setViewportSize({ width: 1400, height: 900 });

if (options.outage) {
  const step = stepper();
  let shown;
  await check("outage: the dashboard's figures before", async () => {
    await settled("/");
    await page.getByTestId("count-available").locator("text=/[0-9]/").first().waitFor({ timeout: 10000 });
    shown = await page.getByTestId("count-available").innerText();
  });
  await step("outage");
  await check("outage: the last figures stay, greyed, under one banner", async () => {
    await expectingFailedLoads(async () => {
      await page.getByRole("button", { name: "Refresh" }).click();
      const banner = page.getByTestId("outage-banner");
      await banner.waitFor({ timeout: 20000 });
      const text = await banner.innerText();
      expect(/^No answer since \d\d:\d\d:\d\d \S+ — database unreachable — retrying$/.test(text), `banner: ${text}`);
      expect((await page.getByTestId("count-available").innerText()) === shown, "the figures changed");
      expect((await page.locator("main").getAttribute("data-stale")) === "true", "the figures are not greyed");
      expect((await page.getByText("Failed to load").count()) === 0, "a card shows a failure in place of its figures");
      expect((await page.getByTestId("outage-banner").count()) === 1, "more than one banner");
      // The server's own probe says the same, apart from the banner.
      await page.locator('[data-testid="readiness"][data-ready="false"]').waitFor({ timeout: 20000 });
      const readiness = await page.getByTestId("readiness").innerText();
      expect(readiness === "Database unreachable", `readiness: ${readiness}`);
    });
  });
  await step("recover");
  await check("outage: the banner goes once the database answers again", async () => {
    await expectingFailedLoads(async () => {
      await page.getByRole("button", { name: "Refresh" }).click();
      await page.getByTestId("outage-banner").waitFor({ state: "detached", timeout: 30000 });
      expect((await page.locator("main").getAttribute("data-stale")) === null, "the figures stay greyed");
      await page.locator('[data-testid="readiness"][data-ready="true"]').waitFor({ timeout: 20000 });
    });
  });
}

await finish();
