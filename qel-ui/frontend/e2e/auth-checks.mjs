// Signing in to the web UI of a `qel serve` that has accounts: the login
// page, a viewer's disabled actions (and the server's own refusal of them),
// an operator's retry as the Audit page shows it, and logout ending the
// session. axe-core, 390 px and screenshots at 1,440 and 390 px in both
// themes for the login and Audit pages (each check leaves a screenshot named
// after it).
//
//   node e2e/auth-checks.mjs --base URL --screenshots DIR --token OPERATOR_TOKEN \
//     --viewer NAME --operator NAME --password PASSWORD
//
// Both principals have the one password. The database must hold a failed
// job; the operator retries it ("changed: ID available").
import { expect, startChecks } from "./harness.mjs";

const run = await startChecks(
  "auth-checks.mjs --base URL --screenshots DIR --token T --viewer NAME --operator NAME --password P",
  { viewer: { type: "string" }, operator: { type: "string" }, password: { type: "string" } },
);
const { base, page, api, check, options, finish, expectingFailedLoads, noConsoleErrors } = run;
const { setTheme, axeFindings, settled } = run;
const { viewer, operator, password } = options;
expect(viewer && operator && password && options.token, "--viewer, --operator, --password and --token are required");

const failed = await api("GET", "/jobs?state=failed&limit=5");
const queues = await api("GET", "/queues");
expect(failed.length >= 1 && queues.length >= 1, "the database needs a failed job and a queue");
const job = failed[0];
const VIEWER_BANNER = `Signed in as ${viewer}, a viewer: actions are disabled`;
const WIDTHS = [
  [1440, 900],
  [390, 844],
];

/** The accessible text of the focused element, or its id when it has none. */
const focusedId = () => page.evaluate(() => document.activeElement?.id ?? "");

/** The login page, as a caller without a session meets it at `path`. */
async function loginPage(path = "/") {
  // A read asked for before the page knew the caller (the dashboard's counts) is refused.
  await expectingFailedLoads(async () => {
    await page.goto(`${base}${path}`);
    await page.getByRole("heading", { name: "Sign in", level: 1 }).waitFor({ timeout: 10000 });
  });
}

async function signIn(name, secret = password) {
  await page.getByLabel("Name").fill(name);
  await page.getByLabel("Password").fill(secret);
  await page.getByLabel("Password").press("Enter");
}

/** A request the page itself makes, with its cookie: status and body. */
const fromPage = (method, path) =>
  expectingFailedLoads(() =>
    page.evaluate(
      async ([m, p]) => {
        const response = await fetch(p, { method: m });
        return { status: response.status, body: await response.text() };
      },
      [method, path],
    ),
  );

/** Every width and theme: axe-core, no sideways scrolling, and one screenshot each. */
async function everyWidthAndTheme(name, open) {
  for (const [width, height] of WIDTHS) {
    await page.setViewportSize({ width, height });
    for (const theme of ["light", "dark"]) {
      await check(`${name}: ${theme} at ${width} px passes axe-core and fits`, async () => {
        await setTheme(theme);
        await open();
        const findings = await axeFindings();
        expect(findings.length === 0, findings.join(" | "));
        expect(await page.evaluate(() => document.querySelectorAll("h1").length === 1), "not exactly one h1");
        const [scroll, client] = await page.evaluate(() => [
          document.documentElement.scrollWidth,
          document.documentElement.clientWidth,
        ]);
        expect(scroll <= client, `${scroll} px wide in a ${client} px window`);
      });
    }
  }
  await page.setViewportSize({ width: 1400, height: 900 });
  await setTheme("light");
}

await check("login page: shown in place of the page asked for, focus in the name field", async () => {
  await loginPage(`/jobs/${job.id}`);
  expect(new URL(page.url()).pathname === `/jobs/${job.id}`, `address changed to ${page.url()}`);
  expect((await focusedId()) === "login-name", `focus is on "${await focusedId()}"`);
  expect((await page.locator("nav[aria-label=Main]").count()) === 0, "the sidebar shows before sign-in");
});

await check("login page: a wrong password shows the server's answer and keeps the name", async () => {
  await loginPage();
  await expectingFailedLoads(async () => {
    await signIn(viewer, "not the password at all");
    const error = page.getByTestId("login-error");
    await error.getByText("wrong name or password").waitFor({ timeout: 10000 });
  });
  expect((await page.getByLabel("Name").inputValue()) === viewer, "the name was cleared");
  expect((await page.getByLabel("Password").inputValue()) === "", "the password was kept");
  expect((await focusedId()) === "login-password", `focus is on "${await focusedId()}"`);
});

await everyWidthAndTheme("login page", () => loginPage());

await check("viewer: signs in with Enter and sees actions disabled under a banner of their own", async () => {
  await loginPage(`/jobs/${job.id}`);
  await signIn(viewer);
  // The page asked for shows once signed in.
  await page.getByRole("button", { name: "Retry" }).waitFor({ timeout: 10000 });
  await page.getByText(VIEWER_BANNER, { exact: true }).waitFor();
  expect((await page.getByTestId("read-only-banner").count()) === 0, "the read-only banner shows too");
  expect(await page.getByRole("button", { name: "Retry" }).isDisabled(), "Retry is enabled");
  expect((await page.getByTestId("account-name").innerText()) === viewer, "the sidebar does not name the viewer");
  expect((await page.getByTestId("account-role").innerText()) === "viewer", "the sidebar does not say viewer");
  expect((await page.getByRole("link", { name: "Audit" }).count()) === 0, "the sidebar links the audit trail");
  await page.goto(`${base}/queues`);
  await page.getByTestId(`queue-${queues[0].queue}`).waitFor({ timeout: 10000 });
  for (const name of ["Pause", "Drain"]) {
    const states = await Promise.all(
      (await page.getByRole("button", { name, exact: true }).all()).map((b) => b.isDisabled()),
    );
    expect(states.length > 0 && states.every(Boolean), `${name}: disabled ${states}`);
  }
});

await check("viewer: a direct POST gets 403 and changes nothing", async () => {
  const answer = await fromPage("POST", `/api/jobs/${job.id}/retry`);
  expect(answer.status === 403, `status ${answer.status}`);
  expect(JSON.parse(answer.body).error === "this action needs the operator role", answer.body);
  expect((await api("GET", `/jobs/${job.id}`)).state === "failed", "the job changed");
});

await check("viewer: the Audit page says it is for operators", async () => {
  await expectingFailedLoads(async () => {
    await page.goto(`${base}/audit`);
    await page.getByText("The audit trail is for operators only.").waitFor({ timeout: 10000 });
  });
});

await check("logout ends the session, not only the cookie", async () => {
  await page.goto(`${base}/`);
  const [cookie] = await page.context().cookies(base);
  expect(cookie, "no session cookie after sign-in");
  await page.getByTestId("logout").click();
  await page.getByRole("heading", { name: "Sign in", level: 1 }).waitFor({ timeout: 10000 });
  expect((await page.context().cookies(base)).length === 0, "the cookie is still set");
  const mine = await fromPage("GET", "/api/auth/session");
  expect(mine.status === 401, `the session answers ${mine.status}`);
  // The cookie as it was, sent again: its session is over.
  const replayed = await fetch(`${base}/api/stats`, { headers: { Cookie: `${cookie.name}=${cookie.value}` } });
  expect(replayed.status === 401, `an old cookie gets ${replayed.status}`);
  await loginPage("/jobs");
});

await check("operator: retries a job, and the Audit page shows it first", async () => {
  await loginPage(`/jobs/${job.id}`);
  await signIn(operator);
  const retry = page.getByRole("button", { name: "Retry" });
  await retry.waitFor({ timeout: 10000 });
  expect((await page.getByTestId("viewer-banner").count()) === 0, "the viewer banner shows to an operator");
  await retry.click();
  await run.toast(`Retried job ${job.id}`);
  expect((await api("GET", `/jobs/${job.id}`)).state === "available", "the job was not retried");
  console.log(`changed: ${job.id} available`);
  await page.getByRole("link", { name: "Audit" }).click();
  await page.waitForURL(/\/audit$/);
  const first = page.getByTestId("audit-row").first();
  await first.waitFor({ timeout: 10000 });
  const text = await first.innerText();
  for (const part of [operator, "POST /api/jobs/{id}/retry", `/api/jobs/${job.id}/retry`, "ok"]) {
    expect(text.includes(part), `the newest row lacks "${part}": ${text.replace(/\s+/g, " ")}`);
  }
  const rows = await first.locator("td").allInnerTexts();
  expect(rows[5].trim() === "1", `rows affected: ${rows[5]}`);
});

await check("audit page: a principal's link filters to their rows; pages go on to older rows", async () => {
  await page.goto(`${base}/audit`);
  await page.getByTestId("audit-row").first().getByRole("link", { name: operator, exact: true }).click();
  await page.waitForURL((url) => url.searchParams.get("principal") === operator);
  await page.getByTestId("audit-row").first().waitFor({ timeout: 10000 });
  const principals = await page.locator("[data-testid=audit-row] td:nth-child(2) a").allInnerTexts();
  expect(principals.length >= 2 && principals.every((p) => p === operator), `principals ${principals}`);
  const listed = await api("GET", `/audit?principal=${operator}&limit=2`);
  await page.goto(`${base}/audit?principal=${operator}&limit=1`);
  await page.getByTestId("audit-row").first().waitFor({ timeout: 10000 });
  await page.getByRole("button", { name: "Next page" }).click();
  await page.waitForURL((url) => url.searchParams.get("before_id") === String(listed.entries[0].id));
  await page.getByTestId("audit-row").filter({ hasText: listed.entries[1].action }).waitFor({ timeout: 10000 });
  await page.getByRole("button", { name: "Back to first" }).click();
  await page.waitForURL((url) => !url.searchParams.has("before_id"));
});

await everyWidthAndTheme("audit page", () => settled("/audit"));

await check("audit page: rows are stacked cards at 390 px", async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  await settled("/audit");
  const display = await page
    .locator("[data-testid=audit-row] td")
    .first()
    .evaluate((td) => getComputedStyle(td).display);
  expect(display === "grid", `cells are laid out as ${display}`);
  await page.setViewportSize({ width: 1400, height: 900 });
});

await check("operator: logs out from the sidebar", async () => {
  await settled("/");
  await page.getByTestId("logout").click();
  await page.getByRole("heading", { name: "Sign in", level: 1 }).waitFor({ timeout: 10000 });
  expect(new URL(page.url()).pathname === "/", `left on ${page.url()}`);
});

await noConsoleErrors();
await finish();
