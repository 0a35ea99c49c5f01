import { Link } from "react-router-dom";

export function NotFound() {
  return (
    <div className="mx-auto max-w-xl py-24 text-center">
      <p className="font-serif text-7xl">404</p>
      <h1 className="mt-2 text-lg font-semibold">Page not found</h1>
      <Link to="/" className="mt-6 inline-block text-sm underline underline-offset-4 hover:text-muted-foreground">
        Go to Dashboard
      </Link>
    </div>
  );
}
