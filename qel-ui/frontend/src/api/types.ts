import type { JobState } from "../lib/constants";

/** Timestamps are RFC 3339 text in UTC. */
export type Timestamp = string;

export type Role = "viewer" | "operator";

/**
 * What the front end may do. `principal` and `role` are there only once the
 * server has accounts: null for a caller who has not signed in.
 */
export interface Capabilities {
  read_only: boolean;
  poll_interval_ms: number;
  principal?: string | null;
  role?: Role | null;
}

/** The signed-in principal, as login answers it. */
export interface Session {
  name: string;
  role: Role;
}

/** One row of the audit trail. */
export interface AuditEntry {
  id: number;
  at: Timestamp;
  principal: string;
  /** "principal" (signed in or by token), "os_user" (the command line) or "anonymous". */
  principal_kind: string;
  client_address: string | null;
  /** "auth.login", or the method and route pattern of an API action ("POST /api/jobs/{id}/retry"). */
  action: string;
  target: unknown;
  rows_affected: number | null;
  outcome: "ok" | "refused" | "failed";
  detail: string | null;
  /** Failed logins of one name, address and minute share a row. */
  attempts: number;
}

export interface AuditPage {
  entries: AuditEntry[];
  next_before_id: number | null;
}

export type Stats = Partial<Record<JobState, number>>;

export interface TimeseriesBucket {
  bucket: Timestamp;
  state: JobState;
  count: number;
}

export type HistoryRange = "1h" | "24h" | "7d";

/** How attempts ended per bucket; only buckets with outcomes are listed. */
export interface JobHistory {
  range: HistoryRange;
  bucket_minutes: number;
  from: Timestamp;
  until: Timestamp;
  complete: boolean;
  buckets: HistoryBucket[];
}

export interface HistoryBucket {
  start: Timestamp;
  completed: number;
  failed: number;
  retried: number;
  cancelled: number;
}

export interface TopErrors {
  since: Timestamp;
  examined: number;
  complete: boolean;
  groups: ErrorGroup[];
}

export interface ErrorGroup {
  error: string | null;
  count: number;
  sample_job_id: number;
  last_seen: Timestamp;
}

export interface Descriptor {
  display_name: string | null;
  description: string | null;
  owner: string | null;
  docs_url: string | null;
  tags: string[];
  extra: unknown;
}

/** A descriptor as the overviews carry it, with how current it is. */
export interface DescriptorStatus extends Descriptor {
  descriptor_last_seen_at: Timestamp | null;
  descriptor_stale: boolean;
  descriptor_mismatch: boolean;
}

export interface DlqInfo {
  reason: string;
  dlq_at: Timestamp;
  original_run_lease: number;
}

/** One job as the server's job row writer gives it. */
export interface JobRow {
  id: number;
  kind: string;
  queue: string;
  args: unknown;
  state: JobState;
  priority: number;
  attempt: number;
  run_lease: number;
  max_attempts: number;
  run_at: Timestamp | null;
  heartbeat_at: Timestamp | null;
  deadline_at: Timestamp | null;
  attempted_at: Timestamp | null;
  finalized_at: Timestamp | null;
  created_at: Timestamp;
  errors: unknown[] | null;
  metadata: unknown;
  tags: string[];
  unique_key: unknown;
  unique_states: string | null;
  callback_id: string | null;
  callback_timeout_at: Timestamp | null;
  callback_filter: string | null;
  callback_on_complete: string | null;
  callback_on_fail: string | null;
  callback_transform: string | null;
  progress: unknown;
}

export interface JobDetail extends JobRow {
  original_priority: number;
  queue_descriptor: Descriptor | null;
  kind_descriptor: Descriptor | null;
  /** Left out of the answer when the job has no dead-letter row. */
  dlq?: DlqInfo | null;
}

export interface QueueOverview extends DescriptorStatus {
  queue: string;
  total_queued: number;
  scheduled: number;
  available: number;
  retryable: number;
  running: number;
  failed: number;
  waiting_external: number;
  completed_last_hour: number;
  lag_seconds: number | null;
  paused: boolean;
}

export interface RateLimitSnapshot {
  max_rate: number;
  burst: number;
}

export interface QueueRuntimeConfig {
  mode: "weighted" | "hard_reserved";
  max_workers: number | null;
  min_workers: number | null;
  weight: number | null;
  global_max_workers: number | null;
  poll_interval_ms: number;
  deadline_duration_secs: number;
  priority_aging_interval_secs: number;
  claimers: number | null;
  claim_batch_size: number | null;
  dlq_enabled: boolean | null;
  rate_limit: RateLimitSnapshot | null;
}

export interface QueueRuntimeSummary {
  queue: string;
  instance_count: number;
  live_instances: number;
  stale_instances: number;
  healthy_instances: number;
  total_in_flight: number;
  overflow_held_total: number | null;
  config_mismatch: boolean;
  config: QueueRuntimeConfig | null;
}

export interface QueueRuntimeSnapshot {
  queue: string;
  in_flight: number;
  overflow_held: number | null;
  config: QueueRuntimeConfig;
}

export interface RuntimeInstance {
  instance_id: string;
  hostname: string | null;
  pid: number;
  version: string;
  storage_capability: string;
  transition_role: string;
  started_at: Timestamp;
  last_seen_at: Timestamp;
  snapshot_interval_ms: number;
  stale: boolean;
  healthy: boolean;
  postgres_connected: boolean;
  poll_loop_alive: boolean;
  heartbeat_alive: boolean;
  maintenance_alive: boolean;
  shutting_down: boolean;
  leader: boolean;
  global_max_workers: number | null;
  queues: QueueRuntimeSnapshot[];
}

export interface RuntimeOverview {
  total_instances: number;
  live_instances: number;
  stale_instances: number;
  healthy_instances: number;
  leader_instances: number;
  instances: RuntimeInstance[];
}

export interface StorageStatusReport {
  current_engine: string;
  active_engine: string;
  prepared_engine: string | null;
  state: string;
  transition_epoch: number;
  details: unknown;
  entered_at: Timestamp;
  updated_at: Timestamp;
  finalized_at: Timestamp | null;
  canonical_live_backlog: number;
  prepared_queue_storage_schema: string | null;
  prepared_schema_ready: boolean;
  live_runtime_capability_counts: Record<string, number>;
  can_enter_mixed_transition: boolean;
  enter_mixed_transition_blockers: string[];
  can_finalize: boolean;
  finalize_blockers: string[];
  history?: { at: Timestamp; canonical_live_backlog: number }[];
}

export interface KindOverview extends DescriptorStatus {
  kind: string;
  job_count: number;
  queue_count: number;
  completed_last_hour: number;
}

export interface CronJobView {
  name: string;
  cron_expr: string;
  timezone: string;
  kind: string;
  queue: string;
  args: unknown;
  priority: number;
  max_attempts: number;
  tags: string[];
  metadata: unknown;
  missed_fire_policy: string;
  last_enqueued_at: Timestamp | null;
  created_at: Timestamp;
  updated_at: Timestamp;
  paused_at: Timestamp | null;
  paused_by: string | null;
  next_fire_at: Timestamp | null;
}

/** A dead-letter row: the job as it was when it failed for good, and why. */
export interface DlqRow extends JobRow {
  dlq_reason: string;
  dlq_at: Timestamp;
  original_run_lease: number;
}

export interface DlqDepth {
  total: number;
  by_queue: { queue: string; count: number }[];
}

export type BatchOperationState =
  "pending" | "scanning" | "running" | "cancelling" | "completed" | "cancelled" | "failed";

export type BatchOperationKind = "set_priority" | "move_queue";

export interface BatchOperationFilter {
  kind?: string | null;
  queue?: string | null;
  ids?: number[] | null;
  tag?: string | null;
  state?: string | null;
  created_at_gte?: Timestamp | null;
  created_at_lt?: Timestamp | null;
}

export interface BatchOperation {
  id: string;
  op_kind: BatchOperationKind;
  filter: BatchOperationFilter;
  spec: { priority?: number | null; queue?: string };
  state: BatchOperationState;
  submitted_by: string | null;
  submitted_at: Timestamp;
  started_at: Timestamp | null;
  finalized_at: Timestamp | null;
  cursor: unknown;
  total_matched: number | null;
  processed: number;
  skipped: number;
  errored: number;
  last_error: string | null;
  runner_instance: string | null;
  retention_until: Timestamp | null;
  updated_at: Timestamp;
}

export interface BatchPreview {
  total_matched: number;
  sample: JobRow[];
}
