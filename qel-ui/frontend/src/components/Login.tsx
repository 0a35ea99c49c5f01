import { forwardRef, useRef, useState, type FormEvent, type InputHTMLAttributes } from "react";
import { useLogin } from "../api/auth";
import { useCapabilities } from "../api/queries";
import { ApiError, describeError } from "../lib/api-error";
import { ThemeButton } from "./ThemeButton";
import { Button, INPUT } from "./ui";

/** A required field of the form with its label above it. */
const LoginField = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement> & { id: string; label: string }>(
  function LoginField({ id, label, ...props }, ref) {
    return (
      <div className="space-y-1.5">
        <label htmlFor={id} className="block text-sm font-medium">
          {label}
        </label>
        <input id={id} ref={ref} className={`${INPUT} h-9`} required {...props} />
      </div>
    );
  },
);

/** What a failed sign-in says: the server's own words where it answered. */
function loginError(error: unknown): string {
  if (error instanceof ApiError) return error.message;
  if (error instanceof TypeError) return "The server did not answer. Try again.";
  return describeError(error);
}

/**
 * The page a caller meets on a server with accounts before signing in. It
 * stays at the address asked for, so that the page asked for shows once
 * signed in.
 */
export function Login() {
  const login = useLogin();
  const { data: capabilities } = useCapabilities();
  const [name, setName] = useState("");
  const [password, setPassword] = useState("");
  const passwordField = useRef<HTMLInputElement>(null);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (login.isPending) return;
    login.mutate(
      { name: name.trim(), password },
      {
        // Another try starts from the password, with the name kept.
        onError: () => {
          setPassword("");
          passwordField.current?.focus();
        },
      },
    );
  };

  const error = login.isError ? loginError(login.error) : null;
  return (
    <div className="flex min-h-screen flex-col bg-background">
      <header className="flex h-14 items-center justify-between px-4">
        <span className="font-serif text-2xl italic tracking-tight">QEL</span>
        <ThemeButton />
      </header>
      <main id="main" className="flex flex-1 items-start justify-center px-4 pb-16 pt-[12vh]">
        <div className="w-full max-w-sm">
          <h1 className="font-serif text-4xl leading-tight tracking-tight">Sign in</h1>
          <p className="mt-2 text-sm text-muted-foreground">
            This server has accounts: sign in with your name and password to see its queues.
          </p>
          <form
            onSubmit={submit}
            className="mt-6 space-y-4 rounded-lg border bg-card p-5"
            aria-describedby={error ? "login-error" : undefined}
            data-testid="login-form"
          >
            <LoginField
              id="login-name"
              label="Name"
              name="username"
              autoComplete="username"
              autoCapitalize="none"
              spellCheck={false}
              autoFocus
              maxLength={64}
              value={name}
              onChange={(event) => setName(event.target.value)}
              aria-invalid={error ? true : undefined}
            />
            <LoginField
              id="login-password"
              label="Password"
              ref={passwordField}
              name="password"
              type="password"
              autoComplete="current-password"
              maxLength={1024}
              value={password}
              onChange={(event) => setPassword(event.target.value)}
              aria-invalid={error ? true : undefined}
              aria-describedby={error ? "login-error" : undefined}
            />
            {/* Always present, so that a screen reader announces the text when it comes. */}
            <div
              role="alert"
              id="login-error"
              className="text-sm text-destructive first-letter:uppercase empty:hidden"
              data-testid="login-error"
            >
              {error}
            </div>
            <Button type="submit" variant="default" className="h-9 w-full" disabled={login.isPending}>
              {login.isPending ? "Signing in…" : "Sign in"}
            </Button>
          </form>
          {capabilities?.read_only && (
            <p className="mt-4 text-sm text-muted-foreground" data-testid="login-read-only">
              The database is read-only: you can sign in and look, but actions are disabled.
            </p>
          )}
        </div>
      </main>
    </div>
  );
}
