// A page built before an upgrade asks for chunks by the names of that build;
// once the server runs the new build they answer 404. Loading the page again
// fetches the new entry document and its chunks. Once only: a second failure
// within a minute is a real fault and is shown, not looped on.
const KEY = "chunk-reload-at";
const WINDOW_MS = 60_000;

export interface ReloadStore {
  get(): string | null;
  set(value: string): void;
}

/** Whether to reload now, noting the time if so. */
export function shouldReload(store: ReloadStore, now: number): boolean {
  const last = Number(store.get() ?? "");
  if (Number.isFinite(last) && last > 0 && now - last < WINDOW_MS) return false;
  store.set(String(now));
  return true;
}

const sessionStore: ReloadStore = {
  get: () => {
    try {
      return sessionStorage.getItem(KEY);
    } catch {
      return null;
    }
  },
  set: (value) => {
    try {
      sessionStorage.setItem(KEY, value);
    } catch {
      // without storage a reload could loop: the check below then refuses
    }
  },
};

/** Reloads the page once when a chunk failed to load; false when that was tried already. */
export function reloadForMissingChunk(): boolean {
  if (!shouldReload(sessionStore, Date.now())) return false;
  if (sessionStore.get() === null) return false;
  window.location.reload();
  return true;
}
