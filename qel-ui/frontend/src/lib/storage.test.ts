import { describe, expect, it } from "vitest";
import type { StorageStatusReport } from "../api/types";
import { storagePolling } from "./polling";
import {
  ALL_GATES_SATISFIED,
  BACKLOG_SAMPLES,
  backlogLine,
  boundaryNote,
  missingSchemaCommand,
  sampleBacklog,
  showsStorageCard,
  storageGate,
  type BacklogSamples,
} from "./storage";

function report(fields: Partial<StorageStatusReport>): StorageStatusReport {
  return {
    current_engine: "canonical",
    active_engine: "canonical",
    prepared_engine: null,
    state: "canonical",
    transition_epoch: 1,
    details: {},
    entered_at: "2025-01-01T00:00:00Z",
    updated_at: "2025-01-01T00:00:00Z",
    finalized_at: null,
    canonical_live_backlog: 0,
    prepared_queue_storage_schema: null,
    prepared_schema_ready: false,
    live_runtime_capability_counts: {},
    can_enter_mixed_transition: false,
    enter_mixed_transition_blockers: ["state is 'canonical' (expected 'prepared')"],
    can_finalize: false,
    finalize_blockers: ["state is 'canonical' (expected 'mixed_transition')"],
    ...fields,
  };
}

describe("storage card", () => {
  it.each<[string, StorageStatusReport | null | undefined, boolean]>([
    ["no report (404)", null, false],
    ["not loaded yet", undefined, false],
    ["plain canonical", report({}), false],
    ["prepared engine", report({ state: "prepared", prepared_engine: "queue_storage" }), true],
    ["canonical with a prepared engine", report({ prepared_engine: "queue_storage" }), true],
    ["mixed transition", report({ state: "mixed_transition", active_engine: "queue_storage" }), true],
    ["finalized", report({ state: "active", active_engine: "queue_storage" }), true],
    ["active canonical", report({ state: "active" }), false],
    ["another state", report({ state: "rolling_back" }), true],
  ])("%s: shown %s", (_, r, shown) => {
    expect(showsStorageCard(r)).toBe(shown);
  });

  it("a 404 stops the storage polling and hides the card", () => {
    expect(storagePolling(5000, null)).toBe(false);
    expect(showsStorageCard(null)).toBe(false);
  });

  it.each<[Partial<StorageStatusReport>, string | null, boolean, string[], string]>([
    [
      { state: "prepared", can_enter_mixed_transition: false, enter_mixed_transition_blockers: ["no target"] },
      "Enter-mixed-transition readiness",
      false,
      ["no target"],
      "reversible",
    ],
    [
      { state: "prepared", can_enter_mixed_transition: true, enter_mixed_transition_blockers: [] },
      "Enter-mixed-transition readiness",
      true,
      [],
      "reversible",
    ],
    [
      { state: "mixed_transition", can_finalize: false, finalize_blockers: ["canonical live backlog is 2"] },
      "Finalize readiness",
      false,
      ["canonical live backlog is 2"],
      "restore-only",
    ],
    [
      { state: "mixed_transition", can_finalize: true, finalize_blockers: [] },
      "Finalize readiness",
      true,
      [],
      "restore-only",
    ],
    [{ state: "active", active_engine: "queue_storage" }, null, false, [], "finalized"],
  ])("%j: gate %j", (fields, title, open, blockers, note) => {
    const r = report(fields);
    const gate = storageGate(r);
    if (title === null) expect(gate).toBeNull();
    else expect(gate).toEqual({ title, open, blockers });
    expect(boundaryNote(r)).toBe(note);
  });

  it("names the way forward when every gate is open", () => {
    expect(ALL_GATES_SATISFIED).toBe("All gates satisfied. Operator can proceed when ready.");
  });

  it.each<[Partial<StorageStatusReport>, string | null]>([
    [{}, null],
    [{ prepared_queue_storage_schema: "qel", prepared_schema_ready: true }, null],
    [
      { prepared_queue_storage_schema: "qs_blue", prepared_schema_ready: false },
      "qel storage prepare-queue-storage-schema --schema qs_blue",
    ],
  ])("%j: schema command %j", (fields, command) => {
    expect(missingSchemaCommand(report(fields))).toBe(command);
  });
});

describe("backlog samples", () => {
  const at = (epoch: number, backlog: number, updated = "2025-01-01T00:00:00Z") => ({
    transition_epoch: epoch,
    updated_at: updated,
    canonical_live_backlog: backlog,
  });
  const run = (steps: [ReturnType<typeof at>, number][]) =>
    steps.reduce<BacklogSamples | null>((s, [r, fetched]) => sampleBacklog(s, r, fetched), null);

  it.each<[string, [ReturnType<typeof at>, number][], number[]]>([
    ["the first report", [[at(2, 10), 1]], [10]],
    [
      "appended when it changes",
      [
        [at(2, 10), 1],
        [at(2, 8), 2],
        [at(2, 3), 3],
      ],
      [10, 8, 3],
    ],
    [
      "not appended while it stays",
      [
        [at(2, 10), 1],
        [at(2, 10), 2],
        [at(2, 10), 3],
        [at(2, 9), 4],
      ],
      [10, 9],
    ],
    [
      "the same answer again adds nothing",
      [
        [at(2, 10), 1],
        [at(2, 7), 1],
      ],
      [10],
    ],
    [
      "a later state change is a new report",
      [
        [at(2, 10), 1],
        [at(2, 7, "2025-01-01T00:05:00Z"), 1],
      ],
      [10, 7],
    ],
    [
      "a new epoch starts afresh",
      [
        [at(2, 10), 1],
        [at(2, 8), 2],
        [at(3, 8), 3],
      ],
      [8],
    ],
    [
      "a value seen before may come back",
      [
        [at(2, 1), 1],
        [at(2, 2), 2],
        [at(2, 1), 3],
      ],
      [1, 2, 1],
    ],
  ])("%s", (_, steps, samples) => {
    expect(run(steps)?.samples).toEqual(samples);
  });

  it(`keeps the newest ${BACKLOG_SAMPLES}`, () => {
    let s: BacklogSamples | null = null;
    for (let i = 0; i < BACKLOG_SAMPLES + 30; i += 1) s = sampleBacklog(s, at(5, i), i);
    expect(s?.samples.length).toBe(BACKLOG_SAMPLES);
    expect(s?.samples[0]).toBe(30);
    expect(s?.samples[BACKLOG_SAMPLES - 1]).toBe(BACKLOG_SAMPLES + 29);
  });

  it.each<[string, number[], string, boolean]>([
    ["two samples in the mixed transition", [4, 2], "mixed_transition", true],
    ["one sample", [4], "mixed_transition", false],
    ["prepared", [4, 2], "prepared", false],
    ["finalized", [4, 2], "active", false],
  ])("drawn for %s: %s", (_, samples, state, drawn) => {
    const s: BacklogSamples = { epoch: 1, seen: "", samples };
    expect(backlogLine({ state }, s) !== null).toBe(drawn);
  });
});
