import { describe, expect, it } from "vitest";
import {
  EMPTY_BATCH_FORM,
  batchChange,
  batchFilterText,
  batchFormProblem,
  batchFormValid,
  batchPayload,
  batchProgress,
  canCancelBatch,
  parseIds,
  previewMessage,
  shortId,
  type BatchForm,
} from "./batch";

const form = (fields: Partial<BatchForm>): BatchForm => ({ ...EMPTY_BATCH_FORM, ...fields });

describe("batch form validity", () => {
  it.each<[Partial<BatchForm>, boolean]>([
    [{}, true],
    [{ priority: "4" }, true],
    [{ priority: " 3 " }, true],
    [{ priority: "0" }, false],
    [{ priority: "5" }, false],
    [{ priority: "" }, false],
    [{ priority: "2.5" }, false],
    [{ priority: "-1" }, false],
    [{ priority: "abc" }, false],
    [{ op: "move_queue", destination: "mail" }, true],
    [{ op: "move_queue", destination: "mail", priority: "" }, true],
    [{ op: "move_queue", destination: "mail", priority: "  " }, true],
    [{ op: "move_queue", destination: "mail", priority: "4" }, true],
    [{ op: "move_queue", destination: "mail", priority: "9" }, false],
    [{ op: "move_queue", destination: "" }, false],
    [{ op: "move_queue", destination: "   " }, false],
    [{ ids: "1, 2,3" }, true],
    [{ ids: "1,,2," }, true],
    [{ ids: "1,x" }, false],
    [{ ids: "1.5" }, false],
  ])("%j valid: %s", (fields, valid) => {
    expect(batchFormValid(form(fields))).toBe(valid);
    expect(batchFormProblem(form(fields)) === null).toBe(valid);
  });

  it.each([
    ["", []],
    ["7", [7]],
    [" 1 , 2 ,3 ", [1, 2, 3]],
    ["1,,2,", [1, 2]],
    ["1;2", null],
    ["-4", null],
    ["99999999999999999999", null],
  ])("ids %j read as %j", (text, ids) => {
    expect(parseIds(text)).toEqual(ids);
  });
});

describe("batch payload", () => {
  it.each<[Partial<BatchForm>, unknown]>([
    [{}, { op_kind: "set_priority", filter: {}, spec: { priority: 1 }, submitted_by: "ui" }],
    [
      { queue: " mail ", kind: "send_email", ids: "3, 4", priority: "2" },
      {
        op_kind: "set_priority",
        filter: { queue: "mail", kind: "send_email", ids: [3, 4] },
        spec: { priority: 2 },
        submitted_by: "ui",
      },
    ],
    [
      { op: "move_queue", queue: "mail", destination: " slow ", priority: "" },
      { op_kind: "move_queue", filter: { queue: "mail" }, spec: { queue: "slow" }, submitted_by: "ui" },
    ],
    [
      { op: "move_queue", kind: "k", destination: "slow", priority: "3", ids: " , " },
      { op_kind: "move_queue", filter: { kind: "k" }, spec: { queue: "slow", priority: 3 }, submitted_by: "ui" },
    ],
  ])("%j", (fields, payload) => {
    expect(batchPayload(form(fields))).toEqual(payload);
  });

  it("messages and labels", () => {
    expect(previewMessage(0)).toBe("Preview matched 0 job(s)");
    expect(previewMessage(12)).toBe("Preview matched 12 job(s)");
    expect(shortId("0f8fad5b-d9cb-469f-a165-70867728950e")).toBe("0f8fad5b");
  });
});

describe("batch operations table", () => {
  it.each([
    ["pending", true],
    ["scanning", true],
    ["running", true],
    ["cancelling", false],
    ["completed", false],
    ["cancelled", false],
    ["failed", false],
  ] as const)("%s can be cancelled: %s", (state, cancellable) => {
    expect(canCancelBatch(state)).toBe(cancellable);
  });

  it.each([
    [{ processed: 0, skipped: 0, errored: 0, total_matched: null }, "0"],
    [{ processed: 5, skipped: 2, errored: 1, total_matched: null }, "8"],
    [{ processed: 5, skipped: 2, errored: 1, total_matched: 40 }, "8 / 40"],
    [{ processed: 0, skipped: 0, errored: 0, total_matched: 0 }, "0 / 0"],
  ])("progress of %j is %j", (op, text) => {
    expect(batchProgress(op)).toBe(text);
  });

  it("describes the change and the filter", () => {
    expect(batchChange({ op_kind: "set_priority", spec: { priority: 1 } })).toBe("priority → 1");
    expect(batchChange({ op_kind: "move_queue", spec: { queue: "slow", priority: null } })).toBe("queue → slow");
    expect(batchChange({ op_kind: "move_queue", spec: { queue: "slow", priority: 4 } })).toBe(
      "queue → slow, priority 4",
    );
    expect(batchFilterText({ kind: "k", queue: "mail", ids: [1, 2], tag: null })).toBe("queue:mail kind:k ids:1,2");
    expect(batchFilterText({ kind: null, queue: null, ids: [] })).toBe("all jobs");
  });
});
