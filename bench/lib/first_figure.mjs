// Time from navigation start to the first figure a page shows, in Debian's
// Chromium, for several systems measured the same way in one run.
//
//   node bench/lib/first_figure.mjs --spec FILE [--rounds R] [--reloads W] [--chromium PATH]
//
// FILE is JSON: {"pages": [{"name": ..., "sides": [{"system", "url", "figure", "empty"?}, ...]}]}.
// `figure` is a CSS selector; the first element it matches whose text holds a
// digit is the figure (`empty`, if given, is the page's own text for "no
// rows", which counts as its answer). The moment taken is the first frame in
// which that element is laid out and visible, seen by the page itself: a
// server-rendered page whose stylesheet is still loading has its figure in
// the document but not yet on the screen, and a busy machine's slow
// screenshots do not stretch the figure.
//
// Each round opens every side in a fresh browser context (empty cache, no
// open connection): the first navigation is the cold figure, then W reloads
// are the warm ones. The sides take turns going first from round to round.
// Other hosts than the one measured are refused at once (the browser resolves
// no other name), so that a web font on the internet neither delays a side
// nor fails it by chance. Prints the median cold and warm figure of each
// side, the ratio of the first side to each other one, and what each side's
// median cold load fetched before its figure.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { parseArgs } from 'node:util';

const { values: options } = parseArgs({
  options: {
    spec: { type: 'string' },
    rounds: { type: 'string', default: '5' },
    reloads: { type: 'string', default: '3' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    frontend: { type: 'string', default: 'qel-ui/frontend' },
  },
});
if (!options.spec) {
  console.error('usage: first_figure.mjs --spec FILE [--rounds R] [--reloads W] [--chromium PATH]');
  process.exit(2);
}
// playwright-core comes with the front end's packages.
const require = createRequire(path.resolve(options.frontend) + '/');
const { chromium } = require('playwright-core');

const spec = JSON.parse(readFileSync(options.spec, 'utf8'));
const rounds = Math.max(1, Number.parseInt(options.rounds, 10) || 5);
const reloads = Math.max(0, Number.parseInt(options.reloads, 10) || 0);

const browser = await chromium.launch({
  executablePath: options.chromium,
  args: ['--no-sandbox', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost'],
});

function watchForFigure({ figure, empty }) {
  const found = () => {
    for (const element of document.querySelectorAll(figure)) {
      if (/[0-9]/.test(element.textContent ?? '')) return element;
    }
    const main = document.querySelector('main');
    return empty && main?.textContent?.includes(empty) ? main : null;
  };
  const shown = (element) =>
    element.isConnected && element.checkVisibility() && element.getBoundingClientRect().height > 0;
  // Frames run only once the page may render (its blocking stylesheets
  // loaded), so the first frame that finds the figure laid out is the one
  // that paints it.
  const onFrame = () => {
    const element = found();
    if (element && shown(element)) window.__firstFigure = performance.now();
    else requestAnimationFrame(onFrame);
  };
  new MutationObserver((_, observer) => {
    if (found()) {
      window.__figureInDocument = performance.now();
      observer.disconnect();
      requestAnimationFrame(onFrame);
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
}

/** One navigation (or reload) of `page`: the figure's time and what was fetched before it. */
async function measure(page, navigate) {
  await navigate();
  const handle = await page.waitForFunction(() => window.__firstFigure ?? null, null, { timeout: 60000, polling: 50 });
  const at = await handle.jsonValue();
  const fetched = await page.evaluate((until) => {
    const nav = performance.getEntriesByType('navigation')[0];
    const entries = [nav, ...performance.getEntriesByType('resource')].filter((e) => e.responseEnd <= until);
    return {
      document: {
        firstByte: Math.round(nav.responseStart),
        // Scripts run (a module script runs before this event) ...
        scriptsRun: Math.round(nav.domContentLoadedEventEnd),
        // ... and the figure written into the document, before it is shown.
        inDocument: Math.round(window.__figureInDocument),
      },
      requests: entries.map((e) => {
        const url = new URL(e.name);
        return {
          path: url.pathname + url.search,
          start: Math.round(e.startTime),
          took: Math.round(e.responseEnd - e.startTime),
          wire: e.transferSize,
          body: e.encodedBodySize,
          size: e.decodedBodySize,
          status: e.responseStatus,
        };
      }),
    };
  }, at);
  // Let the page finish its start before the next reload, so that one load's
  // stragglers do not queue behind the next.
  await page.waitForLoadState('load').catch(() => {});
  await page.waitForTimeout(300);
  return { ms: Math.round(at), ...fetched };
}

async function runSide(side) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript(watchForFigure, { figure: side.figure, empty: side.empty ?? null });
  const page = await context.newPage();
  try {
    const cold = await measure(page, () => page.goto(side.url, { waitUntil: 'commit' }));
    const warm = [];
    for (let i = 0; i < reloads; i += 1) warm.push(await measure(page, () => page.reload({ waitUntil: 'commit' })));
    return { cold, warm };
  } finally {
    await context.close();
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : Math.round((sorted[mid - 1] + sorted[mid]) / 2);
};
const kb = (bytes) => (bytes / 1024).toFixed(1);

let failed = false;
for (const { name, sides } of spec.pages) {
  const results = sides.map(() => ({ cold: [], warm: [], error: null }));
  for (let round = 0; round < rounds; round += 1) {
    const order = sides.map((_, i) => i);
    if (round % 2) order.reverse();
    for (const i of order) {
      if (results[i].error) continue;
      try {
        const { cold, warm } = await runSide(sides[i]);
        results[i].cold.push(cold);
        results[i].warm.push(...warm);
      } catch (error) {
        results[i].error = error.message.split('\n')[0];
      }
    }
  }
  console.log(`== ${name} (median of ${rounds} cold loads and ${rounds * reloads} reloads)`);
  const figures = results.map((r) => ({
    cold: r.cold.length ? median(r.cold.map((x) => x.ms)) : null,
    warm: r.warm.length ? median(r.warm.map((x) => x.ms)) : null,
  }));
  const width = Math.max(...sides.map((s) => s.system.length));
  sides.forEach((side, i) => {
    const label = side.system.padEnd(width);
    if (results[i].error) {
      failed = true;
      console.log(`${label}  failed: ${results[i].error}`);
      return;
    }
    let line = `${label}  cold ${String(figures[i].cold).padStart(5)} ms (${results[i].cold.map((x) => x.ms).join(', ')})`;
    if (figures[i].warm != null) line += `  warm ${String(figures[i].warm).padStart(5)} ms`;
    if (i > 0 && figures[0].cold && figures[i].cold) {
      line += `  | ${sides[0].system}/${side.system}: cold ${(figures[0].cold / figures[i].cold).toFixed(2)}x`;
      if (figures[0].warm && figures[i].warm) line += `, warm ${(figures[0].warm / figures[i].warm).toFixed(2)}x`;
    }
    console.log(line);
  });
  // What the median cold load of each side fetched before its figure: the
  // document first, then its assets and API requests in the order they started.
  sides.forEach((side, i) => {
    const cold = results[i].cold;
    if (!cold.length) return;
    const typical = [...cold].sort((a, b) => a.ms - b.ms)[Math.floor((cold.length - 1) / 2)];
    const { firstByte, scriptsRun, inDocument } = typical.document;
    console.log(
      `  ${side.system}, cold load of ${typical.ms} ms: first byte of the page at ${firstByte} ms, ` +
        `figure in the document at ${inDocument} ms, ` +
        (scriptsRun ? `DOMContentLoaded done at ${scriptsRun} ms` : 'DOMContentLoaded not yet done'),
    );
    for (const r of typical.requests) {
      let sizes = r.wire ? `${kb(r.wire)} KB on the wire, ${kb(r.size)} KB unpacked` : 'from cache';
      if (r.status === 0 && !r.size) sizes = 'refused (another host)';
      console.log(`    ${r.path}: started ${r.start} ms, took ${r.took} ms, ${sizes}`);
    }
  });
}
await browser.close();
process.exit(failed ? 1 : 0);
