import { forwardRef, useLayoutEffect, useRef, type ButtonHTMLAttributes, type ReactNode } from "react";
import type { JobState } from "../lib/constants";

export function cx(...classes: (string | false | null | undefined)[]): string {
  return classes.filter(Boolean).join(" ");
}

type Variant = "default" | "outline" | "ghost" | "destructive";

const VARIANTS: Record<Variant, string> = {
  default: "bg-primary text-primary-foreground hover:bg-primary/90",
  outline: "border bg-background hover:bg-accent",
  ghost: "hover:bg-accent",
  destructive: "bg-destructive text-white hover:bg-destructive/90",
};

/** The ring every focus stop shows when reached by keyboard. */
export const FOCUS_RING =
  "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-background";

/** A text field or a select of a form. */
export const INPUT =
  "h-8 w-full rounded-md border bg-background px-2.5 text-sm outline-none placeholder:text-muted-foreground focus-visible:ring-2 focus-visible:ring-ring";

type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & { variant?: Variant; size?: "sm" | "md" | "icon" };

// The ref reaches the element, so that dialogs can focus the button and return focus to their trigger.
export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "outline", size = "md", className, ...props },
  ref,
) {
  return (
    <button
      ref={ref}
      type="button"
      className={cx(
        "inline-flex items-center justify-center gap-1.5 rounded-md text-sm font-medium transition-colors",
        FOCUS_RING,
        "disabled:pointer-events-none disabled:opacity-50",
        size === "sm" && "h-7 px-2.5 text-xs",
        size === "md" && "h-8 px-3",
        size === "icon" && "h-8 w-8",
        VARIANTS[variant],
        className,
      )}
      {...props}
    />
  );
});

export function Card({
  title,
  actions,
  children,
  className,
}: {
  title?: ReactNode;
  actions?: ReactNode;
  children: ReactNode;
  className?: string;
}) {
  return (
    <section className={cx("rounded-lg border bg-card", className)}>
      {(title || actions) && (
        <header className="flex items-center justify-between gap-2 border-b px-4 py-2.5">
          <h2 className="text-sm font-semibold">{title}</h2>
          <div className="flex items-center gap-2">{actions}</div>
        </header>
      )}
      <div className="p-4">{children}</div>
    </section>
  );
}

export function PageHeader({
  title,
  subtitle,
  actions,
}: {
  title: ReactNode;
  subtitle?: ReactNode;
  actions?: ReactNode;
}) {
  return (
    <div className="mb-5 flex flex-wrap items-end justify-between gap-3">
      <div className="min-w-0">
        <h1 className="font-serif text-3xl leading-tight tracking-tight">{title}</h1>
        {subtitle && <div className="mt-1 text-sm text-muted-foreground">{subtitle}</div>}
      </div>
      {actions && <div className="flex flex-wrap items-center gap-2">{actions}</div>}
    </div>
  );
}

const STATE_COLOURS: Record<JobState, string> = {
  scheduled: "bg-muted text-muted-foreground",
  available: "bg-info/15 text-info",
  running: "bg-primary/10 text-foreground",
  completed: "bg-success/15 text-success",
  retryable: "bg-warning/15 text-warning",
  failed: "bg-destructive/15 text-destructive",
  cancelled: "bg-muted text-muted-foreground",
  waiting_external: "bg-info/10 text-info",
};

export function StateBadge({ state }: { state: JobState }) {
  return (
    <span
      className={cx(
        "inline-flex items-center rounded px-1.5 py-0.5 font-sans text-xs font-medium",
        STATE_COLOURS[state],
      )}
    >
      {state}
    </span>
  );
}

export function Badge({
  children,
  tone = "muted",
}: {
  children: ReactNode;
  tone?: "muted" | "warning" | "destructive" | "success";
}) {
  const tones = {
    muted: "bg-muted text-muted-foreground",
    warning: "bg-warning/15 text-warning",
    destructive: "bg-destructive/15 text-destructive",
    success: "bg-success/15 text-success",
  };
  return (
    <span className={cx("inline-flex items-center rounded px-1.5 py-0.5 font-sans text-xs", tones[tone])}>
      {children}
    </span>
  );
}

/** A line shown in place of rows: loading, empty or failed. */
export function Notice({ children, tone = "muted" }: { children: ReactNode; tone?: "muted" | "error" }) {
  return (
    <p className={cx("px-1 py-6 text-center text-sm", tone === "error" ? "text-destructive" : "text-muted-foreground")}>
      {children}
    </p>
  );
}

export function Mono({ children, className }: { children: ReactNode; className?: string }) {
  return <span className={cx("font-mono text-[0.8125rem]", className)}>{children}</span>;
}

export function Json({ value }: { value: unknown }) {
  return (
    // Focusable, so that a keyboard can scroll it.
    <pre
      tabIndex={0}
      className={cx("max-h-96 overflow-auto rounded-md bg-muted p-3 font-mono text-xs leading-relaxed", FOCUS_RING)}
    >
      {JSON.stringify(value, null, 2) ?? "null"}
    </pre>
  );
}

/** Labels every body cell with its column's heading, for the stacked rows of narrow screens. */
function useCellLabels(table: React.RefObject<HTMLTableElement>) {
  useLayoutEffect(() => {
    const el = table.current;
    if (!el) return;
    const label = () => {
      const heads = Array.from(el.querySelectorAll("thead tr:first-child th")).map(
        (th) => th.textContent?.trim() ?? "",
      );
      el.querySelectorAll("tbody tr").forEach((row) => {
        Array.from(row.children).forEach((cell, i) => {
          const text = heads[i];
          if (text && cell.getAttribute("data-label") !== text) cell.setAttribute("data-label", text);
        });
      });
    };
    label();
    const observer = new MutationObserver(label);
    observer.observe(el, { childList: true, subtree: true });
    return () => observer.disconnect();
  }, [table]);
}

export function Table({ head, children }: { head: ReactNode; children: ReactNode }) {
  const ref = useRef<HTMLTableElement>(null);
  useCellLabels(ref);
  return (
    <div className="overflow-x-auto">
      <table ref={ref} className="stack-table w-full text-left text-sm">
        <thead className="border-b text-xs uppercase tracking-wide text-muted-foreground">{head}</thead>
        <tbody className="divide-y">{children}</tbody>
      </table>
    </div>
  );
}

/** A column heading; one without visible text still names its column to screen readers. */
export function Th({ children, className, label }: { children?: ReactNode; className?: string; label?: string }) {
  const empty = children === undefined || children === null || children === false || children === "";
  return (
    <th className={cx("px-2.5 py-2 font-medium first:pl-3 last:pr-3", className)}>
      {empty ? <span className="sr-only">{label ?? "Actions"}</span> : children}
    </th>
  );
}

export function Td({ children, className }: { children?: ReactNode; className?: string }) {
  return <td className={cx("px-2.5 py-2 align-top first:pl-3 last:pr-3", className)}>{children}</td>;
}

export function Field({ label, children }: { label: ReactNode; children: ReactNode }) {
  return (
    <div className="min-w-0">
      <dt className="text-xs text-muted-foreground">{label}</dt>
      <dd className="mt-0.5 break-words text-sm">{children}</dd>
    </div>
  );
}

/**
 * Rows of a query, or the line that stands in for them while loading, empty or
 * failed. Rows once shown stay when a later read fails: the page's banner says
 * that they are old.
 */
export function QueryView<T>({
  query,
  failed,
  empty,
  children,
}: {
  query: { data?: T; isError: boolean };
  failed: string;
  empty?: string;
  children: (data: T) => ReactNode;
}) {
  if (query.isError && query.data === undefined) return <Notice tone="error">{failed}</Notice>;
  if (query.data === undefined) return <Notice>Loading…</Notice>;
  if (empty && Array.isArray(query.data) && query.data.length === 0) return <Notice>{empty}</Notice>;
  return <>{children(query.data)}</>;
}
