import { useReadiness } from "../api/queries";
import { readinessView } from "../lib/outage";
import { cx } from "./ui";

/**
 * Whether the database answers, from the server's own readiness probe: it
 * can say "unreachable" while cached figures still come, and "reachable"
 * while a slow read fails, so it stands apart from the outage banner.
 */
export function ReadinessBadge() {
  const readiness = useReadiness();
  const view = readinessView(readiness.data, readiness.isError);
  if (view === null) return null;
  return (
    <span
      role="status"
      title={view.detail}
      className="mr-1 inline-flex items-center gap-1.5 rounded-full border px-2 py-0.5 text-xs"
      data-testid="readiness"
      data-ready={view.ready}
    >
      <span aria-hidden="true" className={cx("h-2 w-2 rounded-full", view.ready ? "bg-success" : "bg-destructive")} />
      <span className={cx(view.ready && "sr-only sm:not-sr-only")}>{view.label}</span>
    </span>
  );
}
