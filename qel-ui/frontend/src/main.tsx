import "./index.css";
import { MutationCache, QueryCache, QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router-dom";
import { onUnauthorized } from "./api/auth";
import { capabilitiesQuery, jobsPageQuery, statsQuery } from "./api/queries";
import { App, preloadPage } from "./App";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { ApiError } from "./lib/api-error";
import { reloadForMissingChunk } from "./lib/chunk-reload";
import { jobsQuery, parseJobsAddress } from "./lib/paging";

// A 401 to any read or action means the session is gone: the login page follows.
const unauthorized = (error: unknown) => {
  if (error instanceof ApiError && error.status === 401) onUnauthorized(client);
};
const client: QueryClient = new QueryClient({
  queryCache: new QueryCache({ onError: unauthorized }),
  mutationCache: new MutationCache({ onError: unauthorized }),
  defaultOptions: {
    queries: {
      refetchOnWindowFocus: "always",
      // A refusal (4xx) will not change by asking again; a failure may.
      retry: (failures, error) => !(error instanceof ApiError && error.status < 500) && failures < 1,
    },
  },
});

// The first screen's own figures are what an operator opens the program for:
// they are asked for as the script starts, and the first render waits for them
// a little. Rendered without them, the page paints placeholders, and the
// render that brings the figures queues behind the first one's effects (every
// other request of the page); on a busy machine that costs more than the wait.
void client.prefetchQuery(capabilitiesQuery);
const FIRST_SCREEN_WAIT_MS = 300;

function firstScreen(): Promise<unknown> {
  const { pathname, search } = window.location;
  if (pathname === "/") return client.prefetchQuery(statsQuery);
  if (pathname === "/jobs") {
    // The address is read here, in the entry, so that the rows are asked for
    // now rather than after another chunk's round trip.
    const rows = client.prefetchQuery(jobsPageQuery(jobsQuery(parseJobsAddress(new URLSearchParams(search)))));
    return Promise.all([preloadPage(pathname), rows]);
  }
  return Promise.resolve();
}

// A chunk of an older build that the server no longer has: load the new build once.
window.addEventListener("vite:preloadError", (event) => {
  if (reloadForMissingChunk()) event.preventDefault();
});

function render() {
  createRoot(document.getElementById("root") as HTMLElement).render(
    <StrictMode>
      <QueryClientProvider client={client}>
        <BrowserRouter>
          {/* Pages fail inside the layout's own boundary; this one catches the layout. */}
          <ErrorBoundary>
            <App />
          </ErrorBoundary>
        </BrowserRouter>
      </QueryClientProvider>
    </StrictMode>,
  );
}

// Whatever comes of the first screen's requests (a failure shows on the page), render.
const waited = new Promise((resolve) => setTimeout(resolve, FIRST_SCREEN_WAIT_MS));
void Promise.race([firstScreen(), waited]).then(render, render);
