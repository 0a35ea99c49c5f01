import { useEffect, useMemo, useState, type FormEvent, type ReactNode } from "react";
import { Link, useSearchParams } from "react-router-dom";
import { useAuditPage } from "../api/queries";
import type { AuditEntry } from "../api/types";
import { Pager } from "../components/Pager";
import { Badge, Button, INPUT, Mono, Notice, PageHeader, Table, Td, Th } from "../components/ui";
import { ApiError } from "../lib/api-error";
import {
  AUDIT_WINDOWS,
  auditQuery,
  formatAuditAddress,
  nextAuditPage,
  parseAuditAddress,
  principalKindLabel,
  targetText,
  withAuditChange,
  type AuditAddress,
  type AuditWindow,
} from "../lib/audit";
import { absoluteTime, count, when } from "../lib/format";

/** Actions every trail has; the rest are offered as the rows show them. */
const KNOWN_ACTIONS = ["auth.login", "auth.logout"];

const OUTCOME_TONES = { ok: "success", refused: "warning", failed: "destructive" } as const;

/**
 * A labelled filter: a text field unless other children are given (a
 * field's children follow it, such as its list of suggestions).
 */
function FilterField({
  label,
  width,
  value,
  onChange,
  list,
  children,
}: {
  label: string;
  width: string;
  value?: string;
  onChange?: (value: string) => void;
  list?: string;
  children?: ReactNode;
}) {
  return (
    <label className={`block w-full min-w-0 text-sm ${width}`}>
      <span className="mb-1 block text-xs text-muted-foreground">{label}</span>
      {onChange && (
        <input
          className={INPUT}
          value={value}
          onChange={(event) => onChange(event.target.value)}
          list={list}
          autoCapitalize="none"
          spellCheck={false}
          placeholder="any"
        />
      )}
      {children}
    </label>
  );
}

function Filters({
  address,
  go,
  actions,
}: {
  address: AuditAddress;
  go: (next: AuditAddress) => void;
  actions: string[];
}) {
  const [principal, setPrincipal] = useState(address.principal);
  const [action, setAction] = useState(address.action);
  // The fields follow the address when it changes by a link or going back.
  useEffect(() => setPrincipal(address.principal), [address.principal]);
  useEffect(() => setAction(address.action), [address.action]);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    go(withAuditChange(address, { principal: principal.trim(), action: action.trim() }));
  };
  const filtered = address.principal !== "" || address.action !== "" || address.window !== "";
  return (
    <form onSubmit={submit} className="flex flex-wrap items-end gap-3" data-testid="audit-filters">
      <FilterField label="Principal" width="sm:w-44" value={principal} onChange={setPrincipal} />
      <FilterField label="Action" width="sm:w-72" value={action} onChange={setAction} list="audit-actions">
        <datalist id="audit-actions">
          {actions.map((a) => (
            <option key={a} value={a} />
          ))}
        </datalist>
      </FilterField>
      <FilterField label="Since" width="sm:w-40">
        <select
          className={INPUT}
          value={address.window}
          onChange={(event) => go(withAuditChange(address, { window: event.target.value as AuditWindow }))}
        >
          {AUDIT_WINDOWS.map((w) => (
            <option key={w.key} value={w.key}>
              {w.label}
            </option>
          ))}
        </select>
      </FilterField>
      <div className="flex gap-2">
        <Button type="submit" variant="default">
          Filter
        </Button>
        {filtered && (
          <Button
            variant="ghost"
            onClick={() => go(withAuditChange(address, { principal: "", action: "", window: "" }))}
          >
            Clear
          </Button>
        )}
      </div>
    </form>
  );
}

function AuditRow({ entry, address, now }: { entry: AuditEntry; address: AuditAddress; now: number }) {
  const kind = principalKindLabel(entry.principal_kind);
  const target = targetText(entry.target);
  const only = (change: Partial<AuditAddress>) => `?${formatAuditAddress(withAuditChange(address, change))}`;
  return (
    <tr data-testid="audit-row" data-outcome={entry.outcome}>
      <Td className="whitespace-nowrap text-xs text-muted-foreground">
        <span title={absoluteTime(entry.at)}>{when(entry.at, now)}</span>
      </Td>
      <Td>
        <Link
          to={only({ principal: entry.principal })}
          className="font-medium hover:underline"
          title={`Only ${entry.principal}'s rows`}
        >
          {entry.principal}
        </Link>
        {kind && <div className="text-xs text-muted-foreground">{kind}</div>}
      </Td>
      <Td>
        <Mono className="text-muted-foreground">{entry.client_address ?? "—"}</Mono>
      </Td>
      <Td>
        <Link
          to={only({ action: entry.action })}
          className="break-words font-mono text-[0.8125rem] hover:underline xl:whitespace-nowrap"
          title={`Only ${entry.action} rows`}
        >
          {entry.action}
        </Link>
      </Td>
      <Td className="max-w-[22rem] text-xs">
        {/* A block around the clamped text: as a stacked row's own item, the clamped box is measured too tall. */}
        <div>
          <span className="line-clamp-2 break-all font-mono" title={target}>
            {target}
          </span>
        </div>
      </Td>
      <Td className="tabular-nums">{entry.rows_affected === null ? "—" : count(entry.rows_affected)}</Td>
      <Td>
        {/* One block, so that the badge keeps its width in a stacked row. */}
        <div>
          <Badge tone={OUTCOME_TONES[entry.outcome] ?? "muted"}>{entry.outcome}</Badge>
          {entry.attempts > 1 && (
            <span className="ml-1.5 text-xs text-muted-foreground" title={`${entry.attempts} attempts`}>
              ×{entry.attempts}
            </span>
          )}
          {entry.detail && <div className="mt-0.5 text-xs text-muted-foreground">{entry.detail}</div>}
        </div>
      </Td>
    </tr>
  );
}

/** Who did what, newest first: every operator action, sign-in and token change. */
export function Audit() {
  const [params, setParams] = useSearchParams();
  const address = useMemo(() => parseAuditAddress(params), [params]);
  // The window is counted back from when the address was last changed, so that polling keeps one query.
  const query = useMemo(() => auditQuery(address, Date.now()), [address]);
  const page = useAuditPage(query);
  const go = (next: AuditAddress) => setParams(formatAuditAddress(next));
  const rows = page.data?.entries ?? [];
  const next = page.data ? nextAuditPage(address, page.data.next_before_id) : null;
  const actions = [...new Set([...KNOWN_ACTIONS, ...rows.map((row) => row.action)])].sort();
  const now = Date.now();

  let body;
  if (page.isError && page.data === undefined) {
    const refused = page.error instanceof ApiError && page.error.status === 403;
    body = (
      <Notice tone="error">
        {refused ? "The audit trail is for operators only." : "Failed to load the audit trail."}
      </Notice>
    );
  } else if (page.data === undefined) {
    body = <Notice>Loading…</Notice>;
  } else if (rows.length === 0) {
    body = <Notice>No audit rows match.</Notice>;
  } else {
    body = (
      <Table
        head={
          <tr>
            <Th>Time</Th>
            <Th>Principal</Th>
            <Th>Client address</Th>
            <Th>Action</Th>
            <Th>Target</Th>
            <Th>Rows</Th>
            <Th>Outcome</Th>
          </tr>
        }
      >
        {rows.map((entry) => (
          <AuditRow key={entry.id} entry={entry} address={address} now={now} />
        ))}
      </Table>
    );
  }

  return (
    <>
      <PageHeader title="Audit" subtitle="Who did what, newest first: actions, sign-ins and token changes." />
      <Filters address={address} go={go} actions={actions} />
      <div className="mt-4 rounded-lg border bg-card">{body}</div>
      <Pager
        limit={address.limit}
        onLimit={(limit) => go(withAuditChange(address, { limit }))}
        onFirst={address.beforeId !== null ? () => go({ ...address, beforeId: null }) : null}
        onNext={next ? () => go(next) : null}
      />
    </>
  );
}
