import { createContext, useContext, useEffect, useRef, type ReactNode } from "react";
import { cx } from "./ui";

/**
 * Keeps the keyboard inside a group of controls that replace each other
 * (Pause becomes Resume, Retry becomes Cancel): when the focused control is
 * disabled or removed, focus moves to the first control of the group that can
 * take it, instead of falling to the page's body.
 */
type Claim = (preferred?: HTMLElement | null) => void;
const ClaimFocus = createContext<Claim>(() => {});

/**
 * Lets a dialog opened from the group hand focus back to it when its trigger
 * is disabled or gone: to the trigger once it can take focus again, else to
 * the group's first control.
 */
export function useClaimFocus(): Claim {
  return useContext(ClaimFocus);
}

function settle(group: HTMLElement, preferred: HTMLElement | null) {
  const active = document.activeElement as HTMLElement | null;
  const lost = !active || active === document.body || !active.isConnected;
  const stuck = active !== null && group.contains(active) && active.matches(":disabled");
  if (!lost && !stuck) return false;
  const waiting = preferred !== null && preferred.isConnected && preferred.matches(":disabled");
  if (waiting) return true;
  const next =
    preferred !== null && preferred.isConnected
      ? preferred
      : group.querySelector<HTMLElement>("button:not(:disabled), a[href], input:not(:disabled)");
  if (!next) return true;
  next.focus();
  return false;
}

export function ActionGroup({ children, className }: { children: ReactNode; className?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  // Whether the keyboard was last in this group, and focus is owed to it.
  const owned = useRef(false);
  const preferred = useRef<HTMLElement | null>(null);
  const claim = useRef<Claim>((element) => {
    owned.current = true;
    preferred.current = element ?? null;
    if (ref.current) owned.current = settle(ref.current, preferred.current);
  });

  useEffect(() => {
    const group = ref.current;
    if (!group) return;
    const onIn = () => {
      owned.current = true;
      preferred.current = null;
    };
    const onOut = (event: FocusEvent) => {
      // Focus that goes nowhere (a control removed or disabled) stays owed to the group.
      if (event.relatedTarget) owned.current = group.contains(event.relatedTarget as Node);
    };
    const observer = new MutationObserver(() => {
      if (owned.current) owned.current = settle(group, preferred.current) || group.contains(document.activeElement);
    });
    group.addEventListener("focusin", onIn);
    group.addEventListener("focusout", onOut);
    observer.observe(group, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled"] });
    return () => {
      group.removeEventListener("focusin", onIn);
      group.removeEventListener("focusout", onOut);
      observer.disconnect();
    };
  }, []);

  return (
    <ClaimFocus.Provider value={claim.current}>
      <div ref={ref} className={cx("flex flex-wrap items-center gap-1.5", className)}>
        {children}
      </div>
    </ClaimFocus.Provider>
  );
}
