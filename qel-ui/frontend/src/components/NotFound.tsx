import type { ReactNode } from "react";
import { Link } from "react-router-dom";

/** A page that cannot be shown: what went wrong, in a heading, and the way back. */
export function ErrorPage({
  title,
  code,
  children,
  back = { to: "/", label: "Go to Dashboard" },
}: {
  title: string;
  code?: string;
  children?: ReactNode;
  back?: { to: string; label: string };
}) {
  return (
    <div className="mx-auto max-w-xl py-20 text-center" data-testid="error-page">
      {code && (
        <p className="font-serif text-7xl" aria-hidden="true">
          {code}
        </p>
      )}
      <h1 className="font-serif text-3xl">{title}</h1>
      {children && <div className="mt-3 break-words text-sm text-muted-foreground">{children}</div>}
      <Link to={back.to} className="mt-6 inline-block text-sm underline underline-offset-4 hover:text-muted-foreground">
        {back.label}
      </Link>
    </div>
  );
}

export function NotFound() {
  return (
    <ErrorPage title="Page not found" code="404">
      <p>No page of this program lives at this address.</p>
    </ErrorPage>
  );
}
