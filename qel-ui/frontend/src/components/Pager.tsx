import { PAGE_SIZES } from "../lib/constants";
import { Button } from "./ui";

/** Rows per page, and the way back to the newest rows or on to older ones. */
export function Pager({
  limit,
  onLimit,
  onFirst,
  onNext,
}: {
  limit: number;
  onLimit: (limit: number) => void;
  /** Offered while the page is not the first. */
  onFirst: (() => void) | null;
  /** Offered while there may be older rows. */
  onNext: (() => void) | null;
}) {
  return (
    <div className="mt-3 flex flex-wrap items-center justify-between gap-2 text-sm">
      <label className="flex items-center gap-2 text-muted-foreground">
        Rows per page
        <select
          value={limit}
          onChange={(event) => onLimit(Number(event.target.value))}
          className="h-8 rounded-md border bg-background px-2 text-foreground"
        >
          {[...new Set([...PAGE_SIZES, limit])]
            .sort((a, b) => a - b)
            .map((size) => (
              <option key={size} value={size}>
                {size}
              </option>
            ))}
        </select>
      </label>
      <div className="flex items-center gap-2">
        {onFirst && (
          <Button size="sm" onClick={onFirst}>
            Back to first
          </Button>
        )}
        {onNext && (
          <Button size="sm" onClick={onNext}>
            Next page
          </Button>
        )}
      </div>
    </div>
  );
}
