import type { RuntimeOverview, StorageStatusReport } from "../api/types";

/**
 * The sidebar's worker line. `storage` is undefined while unknown and null
 * when the server has no storage report.
 */
export function workerStatus(
  runtime: { data?: RuntimeOverview; isError: boolean },
  storage: StorageStatusReport | null | undefined,
): string {
  if (runtime.isError) return "Runtime API unreachable";
  if (!runtime.data) return "";
  const live = runtime.data.live_instances;
  if (live === 0) return "No live workers";
  let line = live === 1 ? "1 live worker" : `${live} live workers`;
  if (storage) {
    if (storage.state === "mixed_transition") line += " · mixed transition";
    else if (storage.active_engine !== "canonical") line += ` · ${storage.active_engine}`;
  }
  return line;
}
