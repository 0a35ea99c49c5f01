import { useIsFetching, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { NavLink, Outlet, useLocation } from "react-router-dom";
import { Toaster } from "sonner";
import { useCapabilities, useRuntime, useStorage } from "../api/queries";
import { READ_ONLY_BANNER } from "../lib/constants";
import { workerStatus } from "../lib/runtime";
import { ErrorBoundary } from "./ErrorBoundary";
import {
  BatchIcon,
  CronIcon,
  DashboardIcon,
  JobsIcon,
  KindsIcon,
  PanelIcon,
  QueuesIcon,
  RefreshIcon,
  RuntimeIcon,
} from "./icons";
import { ThemeButton } from "./ThemeButton";
import { Button, cx } from "./ui";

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

export function Layout() {
  const [open, toggle] = useSidebar();
  const { data: capabilities } = useCapabilities();
  const location = useLocation();
  const dark = useDarkClass();
  return (
    <div className="flex min-h-screen">
      {/* The column runs the page's full height; the sidebar in it stays in view. */}
      <div className={cx("shrink-0 border-r bg-sidebar transition-[width]", open ? "w-56" : "w-14")}>
        <aside className="sticky top-0 flex h-screen flex-col">
          <div className="flex h-14 items-center px-4">
            <span className="font-serif text-2xl italic tracking-tight">{open ? "QEL" : "Q"}</span>
          </div>
          <nav className="flex-1 space-y-0.5 px-2">
            {NAV.map(({ to, label, icon: Icon, end }) => (
              <NavLink
                key={to}
                to={to}
                end={end}
                title={label}
                className={({ isActive }) =>
                  cx(
                    "flex h-8 items-center gap-2.5 rounded-md px-2.5 text-sm",
                    isActive
                      ? "bg-accent font-medium text-foreground"
                      : "text-muted-foreground hover:bg-accent hover:text-foreground",
                  )
                }
              >
                <Icon className="shrink-0" />
                {open && <span>{label}</span>}
              </NavLink>
            ))}
          </nav>
          <div className="border-t p-3">{open && <WorkerStatus />}</div>
        </aside>
      </div>
      <div className="flex min-w-0 flex-1 flex-col">
        <header className="sticky top-0 z-10 flex h-14 items-center justify-between border-b bg-background/90 px-4 backdrop-blur">
          <Button variant="ghost" size="icon" aria-label="Toggle sidebar" onClick={toggle}>
            <PanelIcon />
          </Button>
          <div className="flex items-center gap-1">
            <RefreshButton />
            <ThemeButton />
          </div>
        </header>
        {capabilities?.read_only && (
          <div
            role="status"
            className="border-b bg-warning/15 px-4 py-2 text-sm text-foreground"
            data-testid="read-only-banner"
          >
            {READ_ONLY_BANNER}
          </div>
        )}
        <main className="mx-auto w-full max-w-7xl flex-1 px-4 py-6 md:px-8">
          <ErrorBoundary key={location.pathname}>
            <Outlet />
          </ErrorBoundary>
        </main>
      </div>
      <Toaster position="bottom-right" richColors closeButton theme={dark ? "dark" : "light"} />
    </div>
  );
}
