import "./index.css";
import { MutationCache, QueryCache, QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router-dom";
import { onUnauthorized } from "./api/auth";
import { capabilitiesQuery, statsQuery } from "./api/queries";
import { App } from "./App";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { ApiError } from "./lib/api-error";
import { reloadForMissingChunk } from "./lib/chunk-reload";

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

// The dashboard's figures are what an operator opens the program for: ask for
// them while the first render runs instead of after it.
void client.prefetchQuery(capabilitiesQuery);
if (window.location.pathname === "/") void client.prefetchQuery(statsQuery);

// A chunk of an older build that the server no longer has: load the new build once.
window.addEventListener("vite:preloadError", (event) => {
  if (reloadForMissingChunk()) event.preventDefault();
});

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
