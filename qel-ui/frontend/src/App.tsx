import { lazy, useState, type ComponentType } from "react";
import { Route, Routes } from "react-router-dom";
import { useCapabilities } from "./api/queries";
import { Layout } from "./components/Layout";
import { Login } from "./components/Login";
import { needsLogin } from "./lib/access";
import { NotFound } from "./components/NotFound";
import { reloadForMissingChunk } from "./lib/chunk-reload";
import { Dashboard } from "./pages/Dashboard";

/**
 * A page loaded on first visit; a chunk gone after an upgrade reloads the page once.
 * `preload` fetches it ahead: a page whose chunk is in by the time it first
 * renders renders at once, without the suspended render and its fallback.
 */
function page<K extends string>(load: () => Promise<Record<K, ComponentType>>, name: K) {
  let loaded: ComponentType | undefined;
  const fetch = async () => (loaded = (await load())[name]);
  const Lazy = lazy(async () => {
    try {
      return { default: await fetch() };
    } catch (error) {
      if (reloadForMissingChunk()) return new Promise<never>(() => {});
      throw error;
    }
  });
  function Page() {
    // Chosen once per mount: switching from the lazy wrapper to the loaded
    // page later would mount the page again and lose its state.
    const [Shown] = useState<ComponentType>(() => loaded ?? Lazy);
    return <Shown />;
  }
  return Object.assign(Page, { preload: () => fetch().then(() => undefined) });
}

const Audit = page(() => import("./pages/Audit"), "Audit");
const BatchOps = page(() => import("./pages/BatchOps"), "BatchOps");
const Cron = page(() => import("./pages/Cron"), "Cron");
const Dlq = page(() => import("./pages/Dlq"), "Dlq");
const DlqRow = page(() => import("./pages/DlqRow"), "DlqRow");
const Job = page(() => import("./pages/Job"), "Job");
const Jobs = page(() => import("./pages/Jobs"), "Jobs");
const Kinds = page(() => import("./pages/Kinds"), "Kinds");
const Queue = page(() => import("./pages/Queue"), "Queue");
const Queues = page(() => import("./pages/Queues"), "Queues");
const Runtime = page(() => import("./pages/Runtime"), "Runtime");
const RuntimeInstance = page(() => import("./pages/RuntimeInstance"), "RuntimeInstance");

/** Loads the page of a path ahead of the first render (the pages a first screen is measured on). */
export function preloadPage(pathname: string): Promise<void> {
  return pathname === "/jobs" ? Jobs.preload() : Promise.resolve();
}

export function App() {
  const { data: capabilities } = useCapabilities();
  // A server with accounts shows nothing of its own to a caller not signed in.
  if (needsLogin(capabilities)) return <Login />;
  return (
    <Routes>
      <Route element={<Layout />}>
        {/* The first screen most loads open is in the entry chunk. */}
        <Route index element={<Dashboard />} />
        <Route path="jobs" element={<Jobs />} />
        <Route path="jobs/:id" element={<Job />} />
        <Route path="kinds" element={<Kinds />} />
        <Route path="queues" element={<Queues />} />
        <Route path="queues/:name" element={<Queue />} />
        <Route path="cron" element={<Cron />} />
        <Route path="dlq" element={<Dlq />} />
        <Route path="dlq/:id" element={<DlqRow />} />
        <Route path="batch-ops" element={<BatchOps />} />
        <Route path="runtime" element={<Runtime />} />
        <Route path="runtime/:instanceId" element={<RuntimeInstance />} />
        <Route path="audit" element={<Audit />} />
        <Route path="*" element={<NotFound />} />
      </Route>
    </Routes>
  );
}
