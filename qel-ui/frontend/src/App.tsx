import { Route, Routes } from "react-router-dom";
import { Layout } from "./components/Layout";
import { NotFound } from "./components/NotFound";
import { BatchOps } from "./pages/BatchOps";
import { Cron } from "./pages/Cron";
import { Dashboard } from "./pages/Dashboard";
import { Dlq } from "./pages/Dlq";
import { DlqRow } from "./pages/DlqRow";
import { Job } from "./pages/Job";
import { Jobs } from "./pages/Jobs";
import { Kinds } from "./pages/Kinds";
import { Queue } from "./pages/Queue";
import { Queues } from "./pages/Queues";
import { Runtime } from "./pages/Runtime";
import { RuntimeInstance } from "./pages/RuntimeInstance";

export function App() {
  return (
    <Routes>
      <Route element={<Layout />}>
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
        <Route path="*" element={<NotFound />} />
      </Route>
    </Routes>
  );
}
