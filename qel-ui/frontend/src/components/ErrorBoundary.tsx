import { Component, type ErrorInfo, type ReactNode } from "react";
import { describeError } from "../lib/api-error";
import { Button } from "./ui";

/** Catches a failure while rendering a page and offers a reload. */
export class ErrorBoundary extends Component<{ children: ReactNode }, { error: unknown }> {
  state: { error: unknown } = { error: null };

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.warn("page failed to render", error, info.componentStack);
  }

  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div className="mx-auto max-w-xl py-20 text-center">
        <h1 className="font-serif text-3xl">Something went wrong</h1>
        <p className="mt-3 break-words font-mono text-sm text-muted-foreground">{describeError(this.state.error)}</p>
        <Button className="mt-6" variant="default" onClick={() => window.location.reload()}>
          Reload
        </Button>
      </div>
    );
  }
}
