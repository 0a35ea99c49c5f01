import { useEffect, useState } from "react";
import { useStorage } from "../api/queries";
import type { StorageStatusReport } from "../api/types";
import { describeError } from "../lib/api-error";
import { count, relativeTime } from "../lib/format";
import {
  ALL_GATES_SATISFIED,
  BOUNDARY_TEXTS,
  backlogLine,
  boundaryNote,
  missingSchemaCommand,
  sampleBacklog,
  showsStorageCard,
  storageGate,
  type BacklogSamples,
} from "../lib/storage";
import { Sparkline } from "./Sparkline";
import { Badge, Card, Field, Mono, cx } from "./ui";

/** The backlog of each report as it arrives, for as long as the page is open. */
function useBacklogSamples(report: StorageStatusReport | null | undefined, fetchedAt: number) {
  const [samples, setSamples] = useState<BacklogSamples | null>(null);
  useEffect(() => {
    if (report) setSamples((current) => sampleBacklog(current, report, fetchedAt));
  }, [report, fetchedAt]);
  return samples;
}

/** Text with `code` spans, as the boundary notes are written. */
function WithCode({ text }: { text: string }) {
  return (
    <>
      {text.split("`").map((part, i) =>
        i % 2 === 1 ? (
          <Mono key={i} className="rounded bg-muted px-1">
            {part}
          </Mono>
        ) : (
          part
        ),
      )}
    </>
  );
}

function ReportView({ report, samples }: { report: StorageStatusReport; samples: BacklogSamples | null }) {
  const now = Date.now();
  const gate = storageGate(report);
  const line = backlogLine(report, samples);
  const schemaCommand = missingSchemaCommand(report);
  const capabilities = Object.entries(report.live_runtime_capability_counts);
  return (
    <div className="space-y-4">
      <dl className="grid grid-cols-2 gap-4 md:grid-cols-4">
        <Field label="Active engine">
          <Mono>{report.active_engine}</Mono>
        </Field>
        <Field label="Prepared engine">{report.prepared_engine ? <Mono>{report.prepared_engine}</Mono> : "—"}</Field>
        <Field label="State">
          <span data-testid="storage-state">
            <Mono>{report.state}</Mono>
          </span>
          <span className="text-muted-foreground"> for {relativeTime(report.entered_at, now).replace(" ago", "")}</span>
        </Field>
        <Field label="Canonical backlog">
          <span className="tabular-nums" data-testid="storage-backlog">
            {count(report.canonical_live_backlog)}
          </span>
          {line && (
            <Sparkline values={line} className="mt-1.5 block h-8 w-40 text-primary" data-testid="backlog-sparkline" />
          )}
        </Field>
      </dl>
      {gate && (
        <div className="rounded-md border p-3" data-testid="storage-gate">
          <div className="flex items-center gap-2 text-sm font-medium">
            {gate.title}
            <Badge tone={gate.open ? "success" : "warning"}>{gate.open ? "ready" : "blocked"}</Badge>
          </div>
          {gate.open ? (
            <p className="mt-1.5 text-sm text-muted-foreground">{ALL_GATES_SATISFIED}</p>
          ) : (
            <ul className="mt-1.5 list-disc space-y-0.5 pl-5 text-sm" data-testid="storage-blockers">
              {gate.blockers.map((blocker) => (
                <li key={blocker}>{blocker}</li>
              ))}
            </ul>
          )}
        </div>
      )}
      {schemaCommand && (
        <p className="text-sm text-warning" data-testid="storage-schema-missing">
          The prepared schema <Mono>{report.prepared_queue_storage_schema}</Mono> is not installed. Run{" "}
          <Mono className="rounded bg-muted px-1">{schemaCommand}</Mono>.
        </p>
      )}
      <div className="flex flex-wrap items-center gap-2 text-sm">
        <span className="text-muted-foreground">Live runtime capabilities</span>
        {capabilities.length === 0 ? (
          <span className="text-muted-foreground">none reporting</span>
        ) : (
          capabilities.map(([capability, n]) => (
            <Badge key={capability}>
              {capability}: {n}
            </Badge>
          ))
        )}
      </div>
      <p
        className={cx("rounded-md bg-muted/60 p-3 text-sm", boundaryNote(report) === "restore-only" && "text-warning")}
        data-testid="storage-note"
      >
        <WithCode text={BOUNDARY_TEXTS[boundaryNote(report)]} />
      </p>
    </div>
  );
}

/**
 * Where the installation stands in its move off the canonical engine.
 * Nothing is shown when the server has no report (404) or the installation
 * never left the canonical engine.
 */
export function StorageCard() {
  const storage = useStorage();
  const samples = useBacklogSamples(storage.data, storage.dataUpdatedAt);
  if (storage.isError && storage.data === undefined) {
    return (
      <Card title="Storage transition">
        <p className="text-sm text-destructive" data-testid="storage-error">
          The readiness gates cannot be evaluated: {describeError(storage.error)}
        </p>
      </Card>
    );
  }
  if (!showsStorageCard(storage.data)) return null;
  return (
    <Card title="Storage transition">
      <div data-testid="storage-card">
        <ReportView report={storage.data as StorageStatusReport} samples={samples} />
      </div>
    </Card>
  );
}
