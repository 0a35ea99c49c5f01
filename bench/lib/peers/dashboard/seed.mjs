// Seeds the pg-boss schema with N jobs through pg-boss's own client, in the
// mix of states the qel side of the first-data benchmark holds: 3/7
// completed, 1/7 each failed, cancelled, created (waiting) and active,
// spread over 20 queues. States are reached as its users reach them: jobs
// are inserted, fetched, then completed, failed or cancelled; the waiting
// seventh is inserted at a lower priority, so that the fetches leave it
// alone. Each queue is filled a chunk at a time, so that every state is
// spread over the whole creation order, as it is on the qel side. Ends with
// one supervise pass, which caches the per-queue counts the dashboard reads.
//
//   node seed.mjs URL N [CONCURRENCY]
import { createRequire } from 'node:module';
const require = createRequire(process.cwd() + '/');
const { PgBoss } = await import(require.resolve('pg-boss'));

const [url, nArg, concurrencyArg] = process.argv.slice(2);
const total = Number(nArg);
const concurrency = Number(concurrencyArg || 4);
const queues = 20;
const chunk = 7000;

const boss = new PgBoss({ connectionString: url, max: concurrency + 2, schedule: false, supervise: false });
boss.on('error', (e) => console.error(e));
await boss.start();

const names = Array.from({ length: queues }, (_, q) => `queue_${q}`);
// No retries, so that a failure is final, and active jobs that stay active
// for the whole run instead of expiring under the next supervise pass.
for (const name of names) await boss.createQueue(name, { retryLimit: 0, expireInSeconds: 23 * 3600 });

async function fill(q) {
  const name = names[q];
  // Job numbers n with n % queues == q, as the qel side spreads them.
  const mine = [];
  for (let n = q; n < total; n += queues) mine.push(n);
  for (let at = 0; at < mine.length; at += chunk) {
    const part = mine.slice(at, at + chunk);
    const rows = part.map((n, i) => ({ data: { n }, priority: i % 7 === 5 ? 0 : 1 }));
    for (let i = 0; i < rows.length; i += 1000) await boss.insert(name, rows.slice(i, i + 1000));
    const fetched = [];
    const wanted = rows.filter((r) => r.priority === 1).length;
    while (fetched.length < wanted) {
      const jobs = await boss.fetch(name, { batchSize: Math.min(1000, wanted - fetched.length) });
      if (!jobs.length) throw new Error(`${name}: fetch found nothing with ${wanted - fetched.length} still due`);
      fetched.push(...jobs);
    }
    // Of every six fetched: three complete, one fails, one is cancelled, one stays active.
    const by = (k) => fetched.filter((_, i) => i % 6 === k || (k === 0 && (i % 6 === 1 || i % 6 === 2)));
    const ids = (jobs) => jobs.map((j) => j.id);
    for (const [action, jobs] of [['complete', by(0)], ['fail', by(3)], ['cancel', by(4)]]) {
      for (let i = 0; i < jobs.length; i += 1000) {
        const slice = jobs.slice(i, i + 1000);
        if (action === 'complete') await boss.complete(name, ids(slice), { ok: true });
        else if (action === 'fail') await boss.fail(name, ids(slice), { message: `failed ${slice[0].data.n}` });
        else await boss.cancel(name, ids(slice));
      }
    }
  }
}

let next = 0;
await Promise.all(Array.from({ length: concurrency }, async () => {
  while (next < queues) await fill(next++);
}));
await boss.supervise();
await boss.stop({ graceful: false, wait: false }).catch(() => {});
process.exit(0);
