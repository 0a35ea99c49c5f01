// Runs each peer through its own Node client on its own database: creates
// its schema, enqueues JOBS jobs in batches of 1,000 the way its users do,
// then drains them with WORKERS workers of BATCH jobs each. Prints one line
// per peer: "<peer> enqueue <rows/s> drain <jobs/s>". Run with the server
// logging statements once, this is also how the replayed SQL was captured.
//
//   node own_clients.mjs PEER URL JOBS WORKERS BATCH
import { createRequire } from 'node:module';
const require = createRequire(process.cwd() + '/');
const [peer, url, jobsArg, workersArg, batchArg] = process.argv.slice(2);
const jobs = Number(jobsArg), workers = Number(workersArg), batch = Number(batchArg);
const now = () => Number(process.hrtime.bigint()) / 1e9;

async function pgBoss() {
  const { PgBoss } = await import(require.resolve('pg-boss'));
  const boss = new PgBoss({ connectionString: url, max: workers + 4, schedule: false, supervise: false });
  boss.on('error', e => console.error(e));
  await boss.start();
  await boss.createQueue('bench');
  let t = now();
  for (let i = 0; i < jobs; i += 1000) {
    const rows = [];
    for (let j = i; j < Math.min(jobs, i + 1000); j++) rows.push({ data: { n: j } });
    await boss.insert('bench', rows);
  }
  const enqueue = jobs / (now() - t);
  let done = 0;
  t = now();
  const finished = new Promise(resolve => {
    for (let w = 0; w < workers; w++) {
      boss.work('bench', { batchSize: batch, pollingIntervalSeconds: 0.5 }, async list => {
        done += list.length;
        if (done >= jobs) resolve();
      });
    }
  });
  await finished;
  const drain = jobs / (now() - t);
  await boss.stop({ graceful: false, wait: false }).catch(() => {});
  return [enqueue, drain];
}

async function graphileWorker() {
  const gw = await import(require.resolve('graphile-worker'));
  await gw.runMigrations({ connectionString: url });
  const utils = await gw.makeWorkerUtils({ connectionString: url });
  let t = now();
  for (let i = 0; i < jobs; i += 1000) {
    const specs = [];
    for (let j = i; j < Math.min(jobs, i + 1000); j++) specs.push({ identifier: 'bench', payload: { n: j } });
    await utils.addJobs(specs);
  }
  const enqueue = jobs / (now() - t);
  await utils.release();
  let done = 0, resolveDone;
  const finished = new Promise(r => { resolveDone = r; });
  t = now();
  const runner = await gw.run({
    connectionString: url, concurrency: workers, maxPoolSize: workers + 2, noHandleSignals: true,
    pollInterval: 500, logger: new gw.Logger(() => () => {}),
    preset: { worker: { getJobBatchSize: batch, completeJobBatchDelay: batch > 1 ? 1 : -1 } },
    taskList: { bench: async () => { if (++done >= jobs) resolveDone(); } },
  });
  await finished;
  const drain = jobs / (now() - t);
  await runner.stop();
  return [enqueue, drain];
}

const [enqueue, drain] = peer === 'pg-boss' ? await pgBoss() : await graphileWorker();
console.log(`${peer} enqueue ${Math.round(enqueue)} drain ${Math.round(drain)}`);
process.exit(0);
