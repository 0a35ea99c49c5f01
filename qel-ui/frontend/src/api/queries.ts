import { useQuery, type UseQueryResult } from "@tanstack/react-query";
import { ApiError } from "../lib/api-error";
import { BATCH_LIST_LIMIT, BATCH_POLL, CAPABILITIES_FRESH, SLOW } from "../lib/constants";
import { canAct, jobPolling, listPolling, pollInterval, storagePolling } from "../lib/polling";
import { answer, get } from "./client";
import type {
  AuditPage,
  BatchOperation,
  Capabilities,
  CronJobView,
  DlqDepth,
  DlqRow,
  JobDetail,
  KindOverview,
  QueueOverview,
  QueueRuntimeSummary,
  RuntimeOverview,
  Stats,
  StorageStatusReport,
  HistoryRange,
  JobHistory,
  TimeseriesBucket,
  TopErrors,
} from "./types";

export const capabilitiesQuery = {
  queryKey: ["capabilities"],
  queryFn: () => get<Capabilities>("/capabilities"),
  staleTime: CAPABILITIES_FRESH,
};

export const statsQuery = { queryKey: ["stats"], queryFn: () => get<Stats>("/stats") };

export function useCapabilities(): UseQueryResult<Capabilities> {
  return useQuery(capabilitiesQuery);
}

/** The interval every polled list uses, from the server once it has answered. */
export function usePollInterval(): number {
  return pollInterval(useCapabilities().data?.poll_interval_ms);
}

export function useCanAct(): boolean {
  return canAct(useCapabilities().data);
}

export function useRuntime() {
  return useQuery({ queryKey: ["runtime"], queryFn: () => get<RuntimeOverview>("/runtime"), ...usePolling() });
}

/** The storage report, or null when the server has none (404). */
export function useStorage() {
  const interval = usePollInterval();
  return useQuery({
    queryKey: ["storage", "with-history"],
    queryFn: async () => {
      try {
        return await get<StorageStatusReport>("/storage", new URLSearchParams({ history: "true" }));
      } catch (error) {
        if (error instanceof ApiError && error.status === 404) return null;
        throw error;
      }
    },
    refetchInterval: (query) => storagePolling(interval, query.state.data),
    staleTime: Math.floor(interval / 2),
    retry: false,
  });
}

export function useStats() {
  return useQuery({ ...statsQuery, ...usePolling() });
}

export function useTimeseries() {
  return useQuery({
    queryKey: ["stats", "timeseries", 60],
    queryFn: () => get<TimeseriesBucket[]>("/stats/timeseries", new URLSearchParams({ minutes: "60" })),
    ...usePolling(),
  });
}

/** Outcomes over a range, for the whole system or one queue or kind. */
export function useHistory(range: HistoryRange, scope: { queue?: string; kind?: string } = {}) {
  const params = new URLSearchParams({ range });
  if (scope.queue !== undefined) params.set("queue", scope.queue);
  if (scope.kind !== undefined) params.set("kind", scope.kind);
  return useQuery({
    queryKey: ["stats", "history", range, scope.queue ?? null, scope.kind ?? null],
    queryFn: () => get<JobHistory>("/stats/history", params),
    ...usePolling(),
  });
}

/** The last hour's failures grouped by their first line. */
export function useTopErrors() {
  return useQuery({
    queryKey: ["stats", "top-errors"],
    queryFn: () => get<TopErrors>("/stats/top-errors"),
    ...usePolling(),
  });
}

/** Polling at the server's interval, or only freshness where a page reads once. */
function usePolling(poll = true) {
  const polling = listPolling(usePollInterval());
  return poll ? polling : { ...polling, refetchInterval: false as const };
}

/** Whether the server's database answers, as /readyz says; the reason when it does not. */
export interface Readiness {
  ready: boolean;
  reason: string | null;
}

export function useReadiness() {
  return useQuery({
    queryKey: ["readyz"],
    queryFn: async (): Promise<Readiness> => {
      const response = await fetch("/readyz");
      if (response.ok) return { ready: true, reason: null };
      const body: unknown = await response.json().catch(() => null);
      const error = body !== null && typeof body === "object" ? (body as { error?: unknown }).error : undefined;
      return { ready: false, reason: typeof error === "string" ? error : `HTTP ${response.status}` };
    },
    ...usePolling(),
    retry: false,
  });
}

export function useQueues(options: { poll?: boolean } = {}) {
  return useQuery({
    queryKey: ["queues"],
    queryFn: () => get<QueueOverview[]>("/queues"),
    ...usePolling(options.poll),
  });
}

export function useQueueRuntime(options: { poll?: boolean } = {}) {
  return useQuery({
    queryKey: ["queue-runtime"],
    queryFn: () => get<QueueRuntimeSummary[]>("/queues/runtime"),
    ...usePolling(options.poll),
  });
}

export function useQueue(name: string) {
  return useQuery({
    queryKey: ["queue", name],
    queryFn: () => get<QueueOverview>(`/queues/${encodeURIComponent(name)}`),
  });
}

/** A page of jobs; `selectedCount` above 0 holds it still. */
export function useJobs(query: URLSearchParams, selectedCount = 0) {
  const interval = usePollInterval();
  const polling = listPolling(interval, selectedCount);
  return useQuery({
    queryKey: ["jobs", Object.fromEntries(query)],
    queryFn: () => get<JobDetail[]>("/jobs", query),
    ...polling,
    refetchOnWindowFocus: selectedCount > 0 ? false : "always",
  });
}

/** A page of jobs and, for a search whose window stopped short, the id to continue below. */
export interface JobsPage {
  jobs: JobDetail[];
  resumeBeforeId: number | null;
}

/** One page of the jobs list, as the page asks for it (and as it is asked for before the first render). */
export function jobsPageQuery(query: URLSearchParams) {
  return {
    queryKey: ["jobs", Object.fromEntries(query), "page"],
    queryFn: async (): Promise<JobsPage> => {
      const { data, headers } = await answer<JobDetail[]>("GET", "/jobs", undefined, query);
      const resume = Number(headers.get("Qel-Search-Resume-Before-Id") ?? NaN);
      return { jobs: data, resumeBeforeId: Number.isSafeInteger(resume) ? resume : null };
    },
  };
}

export function useJobsPage(query: URLSearchParams, selectedCount = 0) {
  const interval = usePollInterval();
  const polling = listPolling(interval, selectedCount);
  return useQuery({
    ...jobsPageQuery(query),
    ...polling,
    refetchOnWindowFocus: selectedCount > 0 ? false : "always",
  });
}

export function useJob(id: string) {
  return useQuery({
    queryKey: ["job", id],
    queryFn: () => get<JobDetail>(`/jobs/${encodeURIComponent(id)}`),
    ...jobPolling(),
  });
}

export function useKinds() {
  return useQuery({ queryKey: ["kinds"], queryFn: () => get<KindOverview[]>("/kinds"), ...usePolling() });
}

export function useCron(options: { poll?: boolean } = {}) {
  return useQuery({ queryKey: ["cron"], queryFn: () => get<CronJobView[]>("/cron"), ...usePolling(options.poll) });
}

/** Names for the search box's suggestions. */
export function useDistinctNames() {
  const kinds = useQuery({
    queryKey: ["distinct-kinds"],
    queryFn: () => get<string[]>("/stats/kinds"),
    staleTime: SLOW,
  });
  const queues = useQuery({
    queryKey: ["distinct-queues"],
    queryFn: () => get<string[]>("/stats/queues"),
    staleTime: SLOW,
  });
  return { kinds: kinds.data ?? [], queues: queues.data ?? [] };
}

/** A page of dead-letter rows. */
export function useDlq(query: URLSearchParams) {
  return useQuery({
    queryKey: ["dlq", Object.fromEntries(query)],
    queryFn: () => get<DlqRow[]>("/dlq", query),
    ...usePolling(),
  });
}

/**
 * Whether this installation keeps dead letters: only queue storage does.
 * Undefined until the storage report says which engine is active.
 */
export function useDeadLetters(): boolean | undefined {
  const storage = useStorage();
  if (storage.data === undefined) return undefined;
  return storage.data !== null && storage.data.active_engine === "queue_storage";
}

export function useDlqDepth(enabled = true) {
  return useQuery({ queryKey: ["dlq-depth"], queryFn: () => get<DlqDepth>("/dlq/depth"), ...usePolling(), enabled });
}

/** One dead-letter row, or null when the job has none. */
export function useDlqJob(id: string) {
  return useQuery({
    queryKey: ["dlq-job", id],
    queryFn: () => get<DlqRow | null>(`/dlq/${encodeURIComponent(id)}`),
    refetchInterval: SLOW,
    staleTime: Math.floor(SLOW / 2),
  });
}

export function useBatchOperations() {
  return useQuery({
    queryKey: ["batch-ops"],
    queryFn: () => get<BatchOperation[]>("/batch-ops", new URLSearchParams({ limit: String(BATCH_LIST_LIMIT) })),
    refetchInterval: BATCH_POLL,
    staleTime: Math.floor(BATCH_POLL / 2),
  });
}

/** A page of the audit trail, newest first. */
export function useAuditPage(query: URLSearchParams) {
  return useQuery({
    queryKey: ["audit", Object.fromEntries(query)],
    queryFn: () => get<AuditPage>("/audit", query),
    ...usePolling(),
  });
}
