import { useMutation, useQueryClient, type QueryKey } from "@tanstack/react-query";
import { toast } from "sonner";
import { describeError } from "../lib/api-error";
import { previewMessage, shortId, type BatchPayload } from "../lib/batch";
import { bulkFilterBody, rowCount } from "../lib/dlq";
import { namedPath } from "../lib/queues";
import type { SearchFilters } from "../lib/search";
import { del, patch, post } from "./client";
import type { BatchOperation, BatchPreview, JobDetail, JobRow } from "./types";

/**
 * An admin action: on success the keys it affects are refreshed and a toast
 * confirms it; on failure a toast names what failed and why.
 */
export function useAction<TArgs, TResult>(options: {
  run: (args: TArgs) => Promise<TResult>;
  success: (result: TResult, args: TArgs) => string;
  failure: string;
  refresh: (args: TArgs) => QueryKey[];
}) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: options.run,
    onSuccess: async (result, args) => {
      toast.success(options.success(result, args));
      await Promise.all(options.refresh(args).map((queryKey) => client.invalidateQueries({ queryKey })));
    },
    onError: (error) => {
      toast.error(options.failure, { description: describeError(error) });
    },
  });
}

const JOB_KEYS = (id?: number): QueryKey[] => [
  ["jobs"],
  ["stats"],
  ["queues"],
  ...(id === undefined ? [["job"]] : [["job", String(id)]]),
];

export function useRetryJob() {
  return useAction({
    run: (id: number) => post<JobDetail>(`/jobs/${id}/retry`),
    success: (_, id) => `Retried job ${id}`,
    failure: "Failed to retry job",
    refresh: JOB_KEYS,
  });
}

export function useCancelJob() {
  return useAction({
    run: (id: number) => post<JobDetail>(`/jobs/${id}/cancel`),
    success: (_, id) => `Cancelled job ${id}`,
    failure: "Failed to cancel job",
    refresh: JOB_KEYS,
  });
}

const jobCount = (n: number) => (n === 1 ? "1 job" : `${n} jobs`);

export function useBulkRetry() {
  return useAction({
    run: (ids: number[]) => post<JobDetail[]>("/jobs/bulk-retry", { ids }),
    success: (jobs) => `Retried ${jobCount(jobs.length)}`,
    failure: "Failed to retry jobs",
    refresh: () => JOB_KEYS(),
  });
}

export function useBulkCancel() {
  return useAction({
    run: (ids: number[]) => post<JobDetail[]>("/jobs/bulk-cancel", { ids }),
    success: (jobs) => `Cancelled ${jobCount(jobs.length)}`,
    failure: "Failed to cancel jobs",
    refresh: () => JOB_KEYS(),
  });
}

const QUEUE_KEYS = (queue: string): QueryKey[] => [
  ["queues"],
  ["queue", queue],
  ["queue-runtime"],
  ["stats"],
  ["jobs"],
];

function useQueueAction<TResult>(
  verb: "pause" | "resume" | "drain",
  body: unknown,
  success: (result: TResult, queue: string) => string,
) {
  return useAction({
    run: (queue: string) => post<TResult>(namedPath("/queues", queue, verb), body),
    success,
    failure: `Failed to ${verb} queue`,
    refresh: QUEUE_KEYS,
  });
}

export const usePauseQueue = () => useQueueAction("pause", { paused_by: "ui" }, (_, queue) => `Paused queue ${queue}`);

export const useResumeQueue = () => useQueueAction("resume", undefined, (_, queue) => `Resumed queue ${queue}`);

export const useDrainQueue = () =>
  useQueueAction<{ drained: number }>(
    "drain",
    undefined,
    (result, queue) => `Drained ${jobCount(result.drained)} from queue ${queue}`,
  );

const CRON_KEYS = (): QueryKey[] => [["cron"], ["jobs"], ["stats"], ["queues"]];

export function useTriggerCron() {
  return useAction({
    run: (name: string) => post<JobRow>(namedPath("/cron", name, "trigger")),
    success: (job, name) => `Triggered ${name}: job ${job.id} enqueued`,
    failure: "Failed to trigger schedule",
    refresh: CRON_KEYS,
  });
}

export function usePauseCron() {
  return useAction({
    run: (name: string) => post<{ ok: boolean }>(namedPath("/cron", name, "pause"), { paused_by: null }),
    success: (_, name) => `Paused schedule ${name}`,
    failure: "Failed to pause schedule",
    refresh: CRON_KEYS,
  });
}

export function useResumeCron() {
  return useAction({
    run: (name: string) => post<{ ok: boolean }>(namedPath("/cron", name, "resume")),
    success: (_, name) => `Resumed schedule ${name}`,
    failure: "Failed to resume schedule",
    refresh: CRON_KEYS,
  });
}

const DLQ_KEYS = (id?: number): QueryKey[] => [
  ["dlq"],
  ["dlq-depth"],
  ["jobs"],
  ["stats"],
  ...(id === undefined
    ? [["dlq-job"], ["job"]]
    : [
        ["dlq-job", String(id)],
        ["job", String(id)],
      ]),
];

export function useRetryDlqRow() {
  return useAction({
    run: (id: number) => post<JobRow | null>(`/dlq/${id}/retry`, {}),
    success: (job, id) => (job ? `Retried job ${id}` : `Job ${id} was no longer in the dead-letter queue`),
    failure: "Failed to retry dead-letter row",
    refresh: DLQ_KEYS,
  });
}

export function usePurgeDlqRow() {
  return useAction({
    run: (id: number) => del<{ count: number }>(`/dlq/${id}`),
    success: (result, id) => (result.count > 0 ? `Purged job ${id}` : `Job ${id} was already gone`),
    failure: "Failed to purge dead-letter row",
    refresh: DLQ_KEYS,
  });
}

export function useRetryMatching() {
  return useAction({
    run: (filters: SearchFilters) => post<{ count: number }>("/dlq/bulk-retry", bulkFilterBody(filters)),
    success: (result) => `Retried ${rowCount(result.count)} from the dead-letter queue`,
    failure: "Failed to retry dead-letter rows",
    refresh: () => DLQ_KEYS(),
  });
}

export function usePurgeMatching() {
  return useAction({
    run: (filters: SearchFilters) => post<{ count: number }>("/dlq/bulk-purge", bulkFilterBody(filters)),
    success: (result) => `Purged ${rowCount(result.count)} from the dead-letter queue`,
    failure: "Failed to purge dead-letter rows",
    refresh: () => DLQ_KEYS(),
  });
}

const BATCH_KEYS = (): QueryKey[] => [["batch-ops"]];

export function usePreviewBatch() {
  return useAction({
    run: (payload: BatchPayload) => post<BatchPreview>("/batch-ops/preview", payload),
    success: (preview) => previewMessage(preview.total_matched),
    failure: "Failed to preview batch operation",
    refresh: () => [],
  });
}

export function useSubmitBatch() {
  return useAction({
    run: (payload: BatchPayload) => post<BatchOperation>("/batch-ops", payload),
    success: (op) => `Submitted batch operation ${shortId(op.id)}`,
    failure: "Failed to submit batch operation",
    refresh: () => [...BATCH_KEYS(), ["jobs"], ["stats"], ["queues"]],
  });
}

export function useCancelBatch() {
  return useAction({
    run: (id: string) => patch<BatchOperation>(`/batch-ops/${encodeURIComponent(id)}`, { state: "cancelling" }),
    success: (op) => `Cancelling batch operation ${shortId(op.id)}`,
    failure: "Failed to cancel batch operation",
    refresh: BATCH_KEYS,
  });
}
