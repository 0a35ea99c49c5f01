import { useState } from "react";
import { Link } from "react-router-dom";
import { usePauseCron, useResumeCron, useTriggerCron } from "../api/actions";
import { useCanAct, useCron } from "../api/queries";
import type { CronJobView } from "../api/types";
import { ChevronIcon } from "../components/icons";
import { Badge, Button, Field, Json, Mono, PageHeader, QueryView, cx } from "../components/ui";
import { cronText } from "../lib/cron-text";
import { absoluteTime, when } from "../lib/format";
import { namedPath } from "../lib/queues";

function When({ at, now, none }: { at: string | null; now: number; none: string }) {
  if (!at) return <span className="text-muted-foreground">{none}</span>;
  return <span title={absoluteTime(at)}>{when(at, now)}</span>;
}

function ScheduleActions({ schedule }: { schedule: CronJobView }) {
  const canAct = useCanAct();
  const trigger = useTriggerCron();
  const pause = usePauseCron();
  const resume = useResumeCron();
  const busy = trigger.isPending || pause.isPending || resume.isPending;
  return (
    <div className="flex w-44 items-center justify-end gap-1.5">
      <Button size="sm" disabled={!canAct || busy} onClick={() => trigger.mutate(schedule.name)}>
        Trigger now
      </Button>
      {schedule.paused_at ? (
        <Button size="sm" disabled={!canAct || busy} onClick={() => resume.mutate(schedule.name)}>
          Resume
        </Button>
      ) : (
        <Button size="sm" disabled={!canAct || busy} onClick={() => pause.mutate(schedule.name)}>
          Pause
        </Button>
      )}
    </div>
  );
}

function Schedule({ schedule, now }: { schedule: CronJobView; now: number }) {
  const [open, setOpen] = useState(false);
  const text = cronText(schedule.cron_expr);
  return (
    <li data-testid={`cron-${schedule.name}`}>
      <div className="flex flex-wrap items-center gap-x-4 gap-y-2 px-4 py-3">
        <button
          type="button"
          aria-expanded={open}
          onClick={() => setOpen(!open)}
          className="flex min-w-0 flex-1 items-center gap-3 text-left"
        >
          <ChevronIcon className={cx("shrink-0 text-muted-foreground transition-transform", open && "rotate-90")} />
          <span className="min-w-0">
            <span className="flex flex-wrap items-center gap-2">
              <span className="font-medium">{schedule.name}</span>
              {schedule.paused_at && <Badge tone="warning">paused</Badge>}
            </span>
            <span className="block text-sm text-muted-foreground">
              {text}
              {text !== schedule.cron_expr && <Mono className="ml-2 text-xs">{schedule.cron_expr}</Mono>}
              <span className="ml-2 text-xs">{schedule.timezone}</span>
            </span>
          </span>
        </button>
        <div className="w-56 text-xs" data-testid="next-fire">
          <div className="text-muted-foreground">Next fire</div>
          {schedule.paused_at ? (
            <span>Paused</span>
          ) : schedule.next_fire_at ? (
            <span title={schedule.next_fire_at}>{when(schedule.next_fire_at, now)}</span>
          ) : (
            <span className="text-muted-foreground">cannot be computed</span>
          )}
        </div>
        <div className="w-32 text-xs">
          <div className="text-muted-foreground">Last run</div>
          <span title={schedule.last_enqueued_at ?? undefined}>{when(schedule.last_enqueued_at, now)}</span>
        </div>
        <ScheduleActions schedule={schedule} />
      </div>
      {open && (
        <div className="border-t bg-muted/30 px-4 py-4 pl-10">
          <dl className="grid grid-cols-2 gap-4 md:grid-cols-4">
            <Field label="Kind">
              <Mono>{schedule.kind}</Mono>
            </Field>
            <Field label="Queue">
              <Link to={namedPath("/queues", schedule.queue)} className="underline underline-offset-2">
                {schedule.queue}
              </Link>
            </Field>
            <Field label="Priority">{schedule.priority}</Field>
            <Field label="Max attempts">{schedule.max_attempts}</Field>
            <Field label="Missed fires">{schedule.missed_fire_policy === "catch_up" ? "catch up" : "coalesce"}</Field>
            <Field label="Next fire">
              {schedule.paused_at ? "Paused" : <When at={schedule.next_fire_at} now={now} none="—" />}
            </Field>
            <Field label="Last enqueued">
              <When at={schedule.last_enqueued_at} now={now} none="never" />
            </Field>
            <Field label="Paused">
              {schedule.paused_at ? (
                <>
                  {when(schedule.paused_at, now)}
                  {schedule.paused_by && <span className="text-muted-foreground"> by {schedule.paused_by}</span>}
                </>
              ) : (
                "no"
              )}
            </Field>
            <Field label="Tags">
              {schedule.tags.length === 0 ? (
                "—"
              ) : (
                <span className="flex flex-wrap gap-1">
                  {schedule.tags.map((tag) => (
                    <Badge key={tag}>{tag}</Badge>
                  ))}
                </span>
              )}
            </Field>
            <Field label="Created">{when(schedule.created_at, now)}</Field>
            <Field label="Updated">{when(schedule.updated_at, now)}</Field>
          </dl>
          <div className="mt-4 grid gap-4 md:grid-cols-2">
            <div>
              <div className="mb-1 text-xs text-muted-foreground">Arguments</div>
              <Json value={schedule.args} />
            </div>
            <div>
              <div className="mb-1 text-xs text-muted-foreground">Metadata</div>
              <Json value={schedule.metadata} />
            </div>
          </div>
        </div>
      )}
    </li>
  );
}

export function Cron() {
  const cron = useCron();
  const now = Date.now();
  return (
    <>
      <PageHeader
        title="Cron Schedules"
        subtitle="Schedules that worker runtimes fire; trigger one by hand at any time"
      />
      <div className="rounded-lg border bg-card">
        <QueryView query={cron} failed="Failed to load cron schedules." empty="No cron schedules.">
          {(schedules) => (
            <ul className="divide-y">
              {schedules.map((schedule) => (
                <Schedule key={schedule.name} schedule={schedule} now={now} />
              ))}
            </ul>
          )}
        </QueryView>
      </div>
    </>
  );
}
