import { useId, useState } from "react";
import { useHistory } from "../api/queries";
import type { HistoryRange } from "../api/types";
import { HISTORY_RANGES, historyPoints, historySummary, linePoints } from "../lib/history";
import { shortTime } from "../lib/time";
import { Card, FOCUS_RING, QueryView, cx } from "./ui";

const WIDTH = 600;
// Failures are dashed as well as red, so that the lines differ without colour.
const LINES = [
  { key: "completed", stroke: "stroke-success", dash: undefined },
  { key: "failures", stroke: "stroke-destructive", dash: "6 3" },
] as const;
const HEIGHT = 120;

/**
 * Completions and failed attempts per bucket over an hour, a day or a week,
 * for the whole system or one queue or kind. Drawn as two lines in plain
 * SVG; the same figures in words beside it are its text alternative.
 */
export function HistoryChart({
  queue,
  kind,
  title = "Completions and failures",
}: {
  queue?: string;
  kind?: string;
  title?: string;
}) {
  const [range, setRange] = useState<HistoryRange>("1h");
  const history = useHistory(range, { queue, kind });
  const summaryId = useId();
  const now = Date.now();
  return (
    // Its width comes from the page, never from the picture's own proportions
    // (which would widen a grid cell past a phone's screen).
    <Card
      className="min-w-0"
      title={title}
      actions={
        <div role="group" aria-label="Chart range" className="flex rounded-md border" data-testid="history-range">
          {HISTORY_RANGES.map((r) => (
            <button
              key={r.range}
              type="button"
              aria-pressed={r.range === range}
              onClick={() => setRange(r.range)}
              className={cx(
                "h-7 px-2.5 text-xs font-medium first:rounded-l-md last:rounded-r-md",
                FOCUS_RING,
                r.range === range ? "bg-primary text-primary-foreground" : "hover:bg-accent",
              )}
            >
              {r.label}
            </button>
          ))}
        </div>
      }
    >
      <QueryView query={history} failed="Failed to load the history.">
        {(data) => {
          const points = historyPoints(data);
          const max = Math.max(1, ...points.map((p) => Math.max(p.completed, p.failures)));
          const summary = historySummary(data, points, now);
          return (
            <figure className="min-w-0" data-testid="history-chart" data-range={data.range}>
              <div className="flex gap-2">
                <div
                  className="flex w-10 shrink-0 flex-col justify-between text-right text-xs tabular-nums text-muted-foreground"
                  aria-hidden="true"
                >
                  <span>{max.toLocaleString("en-US")}</span>
                  <span>0</span>
                </div>
                <svg
                  viewBox={`0 0 ${WIDTH} ${HEIGHT}`}
                  preserveAspectRatio="none"
                  width="100%"
                  className="h-32 min-w-0 flex-1 overflow-visible"
                  role="img"
                  aria-labelledby={summaryId}
                >
                  <line x1="0" y1={HEIGHT} x2={WIDTH} y2={HEIGHT} className="stroke-border" strokeWidth="1" />
                  <line
                    x1="0"
                    y1="0"
                    x2={WIDTH}
                    y2="0"
                    className="stroke-border"
                    strokeWidth="1"
                    strokeDasharray="4 4"
                  />
                  {LINES.map((line) => (
                    <polyline
                      key={line.key}
                      points={linePoints(
                        points.map((p) => p[line.key]),
                        WIDTH,
                        HEIGHT,
                        max,
                      )}
                      fill="none"
                      className={line.stroke}
                      strokeWidth="2"
                      strokeDasharray={line.dash}
                      vectorEffect="non-scaling-stroke"
                      data-testid={`history-${line.key}`}
                    />
                  ))}
                </svg>
              </div>
              <div className="ml-12 flex justify-between text-xs text-muted-foreground" aria-hidden="true">
                <span>{points.length > 0 ? shortTime(points[0].start, now) : ""}</span>
                <span>{shortTime(data.until, now)}</span>
              </div>
              <figcaption className="mt-2 text-xs text-muted-foreground">
                <span className="mr-3 inline-flex items-center gap-1" aria-hidden="true">
                  <span className="inline-block h-0.5 w-4 bg-success" /> completed
                </span>
                <span className="mr-3 inline-flex items-center gap-1" aria-hidden="true">
                  <span className="inline-block h-0.5 w-4 border-t-2 border-dashed border-destructive" /> failed
                  attempts
                </span>
                <span id={summaryId} className="mt-1 block" data-testid="history-summary">
                  {summary}
                </span>
              </figcaption>
            </figure>
          );
        }}
      </QueryView>
    </Card>
  );
}
