import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { currentOutage, type Outage } from "../lib/outage";
import { clockTime, useTimeZone } from "../lib/time";

/** The outage the query cache shows now, followed as reads succeed and fail. */
export function useOutage(): Outage | null {
  const client = useQueryClient();
  const [outage, setOutage] = useState<Outage | null>(null);
  useEffect(() => {
    const cache = client.getQueryCache();
    const update = () => {
      const next = currentOutage(cache.getAll().map((q) => q.state));
      setOutage((prev) => (prev?.since === next?.since && prev?.reason === next?.reason ? prev : next));
    };
    update();
    return cache.subscribe(update);
  }, [client]);
  return outage;
}

/** One line over the page while the last figures stand greyed beneath it. */
export function OutageBanner({ outage }: { outage: Outage }) {
  const [zone] = useTimeZone();
  const since = outage.since > 0 ? `No answer since ${clockTime(outage.since, zone)}` : "No answer yet";
  return (
    <div
      role="alert"
      className="border-b border-destructive/40 bg-destructive/10 px-4 py-2 text-sm text-foreground"
      data-testid="outage-banner"
    >
      {since} — {outage.reason} — retrying
    </div>
  );
}
