import { Route, Routes } from "react-router-dom";
import { Layout } from "./components/Layout";
import { NotFound } from "./components/NotFound";
import { Dashboard } from "./pages/Dashboard";
import { Job } from "./pages/Job";
import { Jobs } from "./pages/Jobs";
import { Kinds } from "./pages/Kinds";
import { Queue } from "./pages/Queue";
import { Queues } from "./pages/Queues";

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
        <Route path="*" element={<NotFound />} />
      </Route>
    </Routes>
  );
}
