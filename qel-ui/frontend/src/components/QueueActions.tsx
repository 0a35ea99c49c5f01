import { useDrainQueue, usePauseQueue, useResumeQueue } from "../api/actions";
import { useCanAct } from "../api/queries";
import { ActionGroup } from "./ActionGroup";
import { ConfirmButton } from "./ConfirmDialog";
import { Button } from "./ui";

/** Pause or resume, and drain after a confirmation. */
export function QueueActions({ queue, paused }: { queue: string; paused: boolean | undefined }) {
  const canAct = useCanAct();
  const pause = usePauseQueue();
  const resume = useResumeQueue();
  const drain = useDrainQueue();
  const busy = pause.isPending || resume.isPending || drain.isPending;
  return (
    <ActionGroup className="flex-nowrap">
      {paused ? (
        <Button size="sm" disabled={!canAct || busy} onClick={() => resume.mutate(queue)}>
          Resume
        </Button>
      ) : (
        <Button size="sm" disabled={!canAct || busy || paused === undefined} onClick={() => pause.mutate(queue)}>
          Pause
        </Button>
      )}
      <ConfirmButton
        disabled={!canAct || busy}
        title={`Drain queue ${queue}?`}
        description="Every available, scheduled, retryable and waiting job of this queue is cancelled. Running jobs are not touched."
        confirmLabel="Drain"
        onConfirm={() => drain.mutate(queue)}
      >
        Drain
      </ConfirmButton>
    </ActionGroup>
  );
}
