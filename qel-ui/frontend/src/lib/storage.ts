import type { StorageStatusReport } from "../api/types";

/** The newest backlog samples kept for the transition's sparkline. */
export const BACKLOG_SAMPLES = 720;

type Report = Pick<
  StorageStatusReport,
  | "state"
  | "active_engine"
  | "prepared_engine"
  | "transition_epoch"
  | "updated_at"
  | "canonical_live_backlog"
  | "can_enter_mixed_transition"
  | "enter_mixed_transition_blockers"
  | "can_finalize"
  | "finalize_blockers"
  | "prepared_queue_storage_schema"
  | "prepared_schema_ready"
>;

/**
 * The card is for installations that are moving, or have moved, off the
 * canonical engine; a plain canonical one (or no report at all) has
 * nothing to show.
 */
export function showsStorageCard(report: Report | null | undefined): boolean {
  if (!report) return false;
  return (
    report.prepared_engine !== null ||
    (report.state !== "canonical" && report.state !== "active") ||
    report.active_engine !== "canonical"
  );
}

export const ALL_GATES_SATISFIED = "All gates satisfied. Operator can proceed when ready.";

export interface StorageGate {
  title: string;
  open: boolean;
  blockers: string[];
}

/**
 * The gate of the current phase: entering the mixed transition before it,
 * finalizing in it; once finalized there is no gate left.
 */
export function storageGate(report: Report): StorageGate | null {
  if (report.state === "active") return null;
  if (report.state === "mixed_transition") {
    return { title: "Finalize readiness", open: report.can_finalize, blockers: report.finalize_blockers };
  }
  return {
    title: "Enter-mixed-transition readiness",
    open: report.can_enter_mixed_transition,
    blockers: report.enter_mixed_transition_blockers,
  };
}

export type BoundaryNote = "finalized" | "restore-only" | "reversible";

/** How far back the operator can still go from here. */
export function boundaryNote(report: Pick<Report, "state">): BoundaryNote {
  if (report.state === "active") return "finalized";
  if (report.state === "mixed_transition") return "restore-only";
  return "reversible";
}

export const BOUNDARY_TEXTS: Record<BoundaryNote, string> = {
  finalized: "Finalized: abort is no longer available. Only a database restore goes back to the canonical engine.",
  "restore-only":
    "Restore-only: abort is refused once queue-storage work was accepted. Finish with `qel storage finalize` " +
    "when the canonical backlog has drained, or restore the database. Workers of the release before queue " +
    "storage cannot claim its work.",
  reversible: "Reversible: `qel storage abort` returns to the canonical engine until the routing flip.",
};

/** The command that installs a prepared schema that is named but not there yet. */
export function missingSchemaCommand(report: Report): string | null {
  const schema = report.prepared_queue_storage_schema;
  if (schema === null || report.prepared_schema_ready) return null;
  return `qel storage prepare-queue-storage-schema --schema ${schema}`;
}

/** The canonical backlog over one transition epoch. */
export interface BacklogSamples {
  epoch: number;
  /** What identified the last report sampled. */
  seen: string;
  samples: number[];
}

/**
 * Takes the backlog of a report into the samples. A report already seen
 * changes nothing; a new epoch starts afresh; otherwise the backlog is
 * appended only when it differs from the last sample, and only the newest
 * BACKLOG_SAMPLES are kept.
 *
 * `fetchedAt` is when the answer arrived: the report's own `updated_at`
 * moves only when the transition changes state, while the backlog drains
 * in between, so each fetched answer counts as a new report.
 */
export function sampleBacklog(
  current: BacklogSamples | null,
  report: Pick<Report, "transition_epoch" | "updated_at" | "canonical_live_backlog">,
  fetchedAt: number,
): BacklogSamples {
  const seen = `${report.updated_at}@${fetchedAt}`;
  const value = report.canonical_live_backlog;
  if (current === null || current.epoch !== report.transition_epoch) {
    return { epoch: report.transition_epoch, seen, samples: [value] };
  }
  if (current.seen === seen) return current;
  const last = current.samples[current.samples.length - 1];
  if (last === value) return { ...current, seen };
  const samples = [...current.samples, value];
  return { ...current, seen, samples: samples.slice(Math.max(0, samples.length - BACKLOG_SAMPLES)) };
}

/** The sparkline belongs to the mixed transition and needs two points. */
export function backlogLine(report: Pick<Report, "state">, samples: BacklogSamples | null): number[] | null {
  if (report.state !== "mixed_transition" || !samples || samples.samples.length < 2) return null;
  return samples.samples;
}
