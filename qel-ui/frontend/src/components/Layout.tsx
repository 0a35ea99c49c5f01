import * as Dialog from "@radix-ui/react-dialog";
import { useIsFetching, useQueryClient } from "@tanstack/react-query";
import { Suspense, useEffect, useState } from "react";
import { NavLink, Outlet, useLocation, useNavigate } from "react-router-dom";
import { Toaster } from "sonner";
import { useLogout } from "../api/auth";
import { useCapabilities, useDeadLetters, useDlqDepth, useRuntime, useStorage } from "../api/queries";
import { actionsOffBanner, mayReadAudit, signedIn } from "../lib/access";
import { describeError } from "../lib/api-error";
import { count } from "../lib/format";
import { toast } from "sonner";
import { workerStatus } from "../lib/runtime";
import { useTimeZone } from "../lib/time";
import { ErrorBoundary } from "./ErrorBoundary";
import { OutageBanner, useOutage } from "./OutageBanner";
import {
  AuditIcon,
  BatchIcon,
  CronIcon,
  DeadLetterIcon,
  DashboardIcon,
  JobsIcon,
  KindsIcon,
  LogoutIcon,
  PanelIcon,
  QueuesIcon,
  RefreshIcon,
  RuntimeIcon,
} from "./icons";
import { ReadinessBadge } from "./ReadinessBadge";
import { ThemeButton } from "./ThemeButton";
import { Button, cx, FOCUS_RING, Notice } from "./ui";

const NAV = [
  { to: "/", label: "Dashboard", icon: DashboardIcon, end: true },
  { to: "/jobs", label: "Jobs", icon: JobsIcon },
  { to: "/kinds", label: "Kinds", icon: KindsIcon },
  { to: "/queues", label: "Queues", icon: QueuesIcon },
  { to: "/runtime", label: "Runtime", icon: RuntimeIcon },
  { to: "/cron", label: "Cron", icon: CronIcon },
  { to: "/batch-ops", label: "Batch Ops", icon: BatchIcon },
];

const SIDEBAR_KEY = "sidebar-open";
const SIDEBAR_COOKIE = "sidebar_state";

function storedSidebarOpen(): boolean {
  try {
    return localStorage.getItem(SIDEBAR_KEY) !== "false";
  } catch {
    return true;
  }
}

function useSidebar(): [boolean, () => void] {
  const [open, setOpen] = useState(storedSidebarOpen);
  const toggle = () => {
    const next = !open;
    try {
      localStorage.setItem(SIDEBAR_KEY, String(next));
    } catch {
      // storage may be disabled; the cookie still carries the state
    }
    document.cookie = `${SIDEBAR_COOKIE}=${next}; path=/; max-age=604800`;
    setOpen(next);
  };
  return [open, toggle];
}

function WorkerStatus() {
  const runtime = useRuntime();
  const storage = useStorage();
  const line = workerStatus(runtime, storage.data);
  const live = runtime.data ? runtime.data.live_instances > 0 : false;
  return (
    <div className="flex items-center gap-2 text-xs text-muted-foreground" data-testid="worker-status">
      <span
        className={cx(
          "h-2 w-2 shrink-0 rounded-full",
          runtime.isError ? "bg-destructive" : live ? "bg-success" : "bg-muted-foreground/40",
        )}
      />
      <span className="truncate">{line}</span>
    </div>
  );
}

function RefreshButton() {
  const client = useQueryClient();
  const fetching = useIsFetching() > 0;
  return (
    <Button
      variant="ghost"
      size="icon"
      aria-label="Refresh"
      title="Refresh"
      onClick={() => client.refetchQueries({ type: "active" })}
    >
      <RefreshIcon className={cx(fetching && "animate-[spin_1s_linear_infinite]")} />
    </Button>
  );
}

/** Whether the page is dark now, whoever set the class (the theme button or the entry script). */
function useDarkClass(): boolean {
  const root = document.documentElement;
  const [dark, setDark] = useState(() => root.classList.contains("dark"));
  useEffect(() => {
    const observer = new MutationObserver(() => setDark(root.classList.contains("dark")));
    observer.observe(root, { attributes: true, attributeFilter: ["class"] });
    return () => observer.disconnect();
  }, [root]);
  return dark;
}

/** Whether the viewport is narrower than the drawer breakpoint (768 px). */
function useNarrow(): boolean {
  const query = "(max-width: 767px)";
  const [narrow, setNarrow] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const media = window.matchMedia(query);
    const follow = () => setNarrow(media.matches);
    media.addEventListener("change", follow);
    return () => media.removeEventListener("change", follow);
  }, []);
  return narrow;
}

const AUDIT_ENTRY = { to: "/audit", label: "Audit", icon: AuditIcon, end: false };

/**
 * The sidebar's entries: dead letters only where the engine keeps them, with
 * their count; the audit trail only for those who may read it.
 */
function useNav() {
  const deadLetters = useDeadLetters();
  const depth = useDlqDepth(deadLetters === true);
  const audit = mayReadAudit(useCapabilities().data) ? [AUDIT_ENTRY] : [];
  if (!deadLetters) return [...NAV, ...audit];
  const total = depth.data?.total;
  const entry = {
    to: "/dlq",
    label: total === undefined ? "Dead letters" : `Dead letters (${count(total)})`,
    icon: DeadLetterIcon,
    end: false,
  };
  return [...NAV.slice(0, 4), entry, ...NAV.slice(4), ...audit];
}

/** Who is signed in, and the way out; nothing on a server without accounts. */
function Account({ compact }: { compact: boolean }) {
  const who = signedIn(useCapabilities().data);
  const logout = useLogout();
  const navigate = useNavigate();
  if (!who) return null;
  const signOut = async () => {
    try {
      await logout.mutateAsync();
    } catch (error) {
      toast.error("Failed to log out", { description: describeError(error) });
      return;
    }
    // The next to sign in starts on the dashboard, not on this caller's page
    // (the login page has taken the sidebar's place by now).
    navigate("/");
  };
  const label = `Log out ${who.name}`;
  if (compact) {
    return (
      <Button
        variant="ghost"
        size="icon"
        aria-label={label}
        title={`${who.name} (${who.role}): log out`}
        onClick={signOut}
        disabled={logout.isPending}
        data-testid="logout"
      >
        <LogoutIcon />
      </Button>
    );
  }
  return (
    <div className="flex items-center gap-2" data-testid="account">
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm font-medium" title={who.name} data-testid="account-name">
          {who.name}
        </div>
        <div className="text-xs text-muted-foreground" data-testid="account-role">
          {who.role}
        </div>
      </div>
      <Button
        size="sm"
        variant="ghost"
        aria-label={label}
        title={label}
        onClick={signOut}
        disabled={logout.isPending}
        data-testid="logout"
      >
        <LogoutIcon />
        Log out
      </Button>
    </div>
  );
}

function NavLinks({ labelled, onNavigate }: { labelled: boolean; onNavigate?: () => void }) {
  const nav = useNav();
  return (
    <nav aria-label="Main" className="flex-1 space-y-0.5 px-2">
      {nav.map(({ to, label, icon: Icon, end }) => (
        <NavLink
          key={to}
          to={to}
          end={end}
          title={label}
          aria-label={labelled ? undefined : label}
          onClick={onNavigate}
          className={({ isActive }) =>
            cx(
              "flex h-8 items-center gap-2.5 rounded-md px-2.5 text-sm",
              isActive
                ? "bg-accent font-medium text-foreground"
                : "text-muted-foreground hover:bg-accent hover:text-foreground",
            )
          }
        >
          <Icon className="shrink-0" aria-hidden="true" />
          {labelled && <span>{label}</span>}
        </NavLink>
      ))}
    </nav>
  );
}

/** Switches every time on the page between UTC and the browser's zone. */
function ZoneButton() {
  const [zone, setZone] = useTimeZone();
  return (
    <Button
      variant="ghost"
      size="sm"
      className="font-mono"
      aria-label={`Times in ${zone === "utc" ? "UTC" : "local time"}; switch`}
      title="Show times in UTC or local time"
      onClick={() => setZone(zone === "utc" ? "local" : "utc")}
      data-testid="zone-switch"
    >
      {zone === "utc" ? "UTC" : "Local"}
    </Button>
  );
}

export function Layout() {
  const [open, toggle] = useSidebar();
  const narrow = useNarrow();
  const [drawer, setDrawer] = useState(false);
  const banner = actionsOffBanner(useCapabilities().data);
  const location = useLocation();
  const dark = useDarkClass();
  const outage = useOutage();
  const [zone] = useTimeZone();
  // A drawer left open does not follow the page to a wide screen.
  useEffect(() => {
    if (!narrow) setDrawer(false);
  }, [narrow]);
  return (
    <div className="flex min-h-screen">
      <a
        href="#main"
        className={cx(
          "sr-only z-50 rounded-md bg-background px-3 py-2 text-sm focus:not-sr-only focus:fixed focus:left-2 focus:top-2",
          FOCUS_RING,
        )}
      >
        Skip to main content
      </a>
      {!narrow && (
        // The column runs the page's full height; the sidebar in it stays in view.
        <div className={cx("shrink-0 border-r bg-sidebar transition-[width]", open ? "w-56" : "w-14")}>
          <aside className="sticky top-0 flex h-screen flex-col">
            <div className="flex h-14 items-center px-4">
              <span className="font-serif text-2xl italic tracking-tight">{open ? "QEL" : "Q"}</span>
            </div>
            <NavLinks labelled={open} />
            <div className="space-y-3 border-t p-3">
              {open && <WorkerStatus />}
              <Account compact={!open} />
            </div>
          </aside>
        </div>
      )}
      <div className="flex min-w-0 flex-1 flex-col">
        <header className="sticky top-0 z-10 flex h-14 items-center justify-between border-b bg-background/90 px-4 backdrop-blur">
          {narrow ? (
            <Dialog.Root open={drawer} onOpenChange={setDrawer}>
              <Dialog.Trigger asChild>
                <Button variant="ghost" size="icon" aria-label="Menu" data-testid="menu-button">
                  <PanelIcon />
                </Button>
              </Dialog.Trigger>
              <Dialog.Portal>
                <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
                <Dialog.Content
                  className="fixed inset-y-0 left-0 z-50 flex w-64 max-w-[85vw] flex-col border-r bg-sidebar shadow-lg"
                  aria-describedby={undefined}
                  data-testid="drawer"
                >
                  <div className="flex h-14 items-center justify-between px-4">
                    <Dialog.Title className="font-serif text-2xl italic tracking-tight">QEL</Dialog.Title>
                    <Dialog.Close asChild>
                      <Button variant="ghost" size="sm">
                        Close
                      </Button>
                    </Dialog.Close>
                  </div>
                  <NavLinks labelled onNavigate={() => setDrawer(false)} />
                  <div className="space-y-3 border-t p-3">
                    <WorkerStatus />
                    <Account compact={false} />
                  </div>
                </Dialog.Content>
              </Dialog.Portal>
            </Dialog.Root>
          ) : (
            <Button variant="ghost" size="icon" aria-label="Toggle sidebar" aria-expanded={open} onClick={toggle}>
              <PanelIcon />
            </Button>
          )}
          <div className="flex items-center gap-1">
            <ReadinessBadge />
            <ZoneButton />
            <RefreshButton />
            <ThemeButton />
          </div>
        </header>
        {outage && <OutageBanner outage={outage} />}
        {banner && (
          <div
            role="status"
            className="border-b bg-warning/15 px-4 py-2 text-sm text-foreground"
            data-testid={banner.testId}
          >
            {banner.text}
          </div>
        )}
        <main
          id="main"
          tabIndex={-1}
          // The last figures stay, greyed, while nothing new comes.
          className={cx(
            "mx-auto w-full max-w-7xl flex-1 px-4 py-6 outline-none md:px-8",
            outage && "opacity-60 grayscale",
          )}
          data-stale={outage ? "true" : undefined}
        >
          <ErrorBoundary key={location.pathname}>
            <Suspense fallback={<Notice>Loading…</Notice>}>
              {/* Keyed by zone: every time on the page is shown again in the zone chosen. */}
              <div key={zone} className="contents">
                <Outlet />
              </div>
            </Suspense>
          </ErrorBoundary>
        </main>
      </div>
      <Toaster position="bottom-right" richColors closeButton theme={dark ? "dark" : "light"} />
    </div>
  );
}
