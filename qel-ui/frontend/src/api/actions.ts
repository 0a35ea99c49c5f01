import { useMutation, useQueryClient, type QueryKey } from "@tanstack/react-query";
import { toast } from "sonner";
import { describeError } from "../lib/api-error";
import { namedPath } from "../lib/queues";
import { post } from "./client";
import type { JobDetail } from "./types";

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
