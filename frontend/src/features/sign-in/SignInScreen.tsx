import type { ReactNode } from "react";
import { Field, LoginFrame, onSubmit } from "./LoginFrame";

export type SignInMode = "pin" | "password";
export type SignInField = "phone" | "pin" | "email" | "password";

export interface SignInProps {
  mode: SignInMode;
  values: Record<SignInField, string>;
  connection: string;
  error: string | null;
  terminalName: string;
  terminalId: string;
  banner?: ReactNode;
  database?: string;
  onMode: (mode: SignInMode) => void;
  onField: (field: SignInField, value: string) => void;
  onSubmit: () => void;
}

const LABELS: Record<string, string> = { "logging-in": "Logging in...", connecting: "Connecting..." };

// Online sign-in, by phone and PIN or by e-mail and password. Nothing is checked before sending: the
// back end answers for the phone's form and the PIN's length.
export function SignInScreen(props: SignInProps) {
  const { mode, values, connection, error, terminalName, terminalId, banner, database, onMode, onField } = props;
  const busy = connection === "logging-in" || connection === "connecting";
  const input = (field: SignInField) => ({
    value: values[field],
    onChange: (e: { target: { value: string } }) => onField(field, e.target.value),
  });
  const tab = (which: SignInMode, label: string) => (
    <button
      type="button"
      role="tab"
      className="btn"
      aria-selected={mode === which}
      aria-pressed={mode === which}
      onClick={() => onMode(which)}
    >
      {label}
    </button>
  );
  return (
    <LoginFrame title="Quorvel Till" line="Sign in to start selling" database={database}>
      <div className="segmented" role="tablist" aria-label="Login method">
        {tab("pin", "PIN login")}
        {tab("password", "Password login")}
      </div>
      <form className="login-form" onSubmit={onSubmit(() => !busy && props.onSubmit())}>
        {mode === "pin" ? (
          <>
            <Field id="signin-phone" label="Phone number">
              <input id="signin-phone" type="tel" placeholder="0712345678" {...input("phone")} />
            </Field>
            <Field id="signin-pin" label="PIN">
              <input
                id="signin-pin"
                type="password"
                inputMode="numeric"
                maxLength={6}
                placeholder="••••"
                {...input("pin")}
              />
            </Field>
          </>
        ) : (
          <>
            <Field id="signin-email" label="Email">
              <input id="signin-email" type="email" placeholder="you@yourbusiness.co.ke" {...input("email")} />
            </Field>
            <Field id="signin-password" label="Password">
              <input id="signin-password" type="password" placeholder="••••••••" {...input("password")} />
            </Field>
          </>
        )}
        <button type="submit" className="btn btn-primary btn-lg btn-block" disabled={busy}>
          {LABELS[connection] ?? "Log in"}
        </button>
        {error ? <div className="error-banner">{error}</div> : null}
      </form>
      <p className="status-line">
        Status: <strong>{connection}</strong>
      </p>
      <p className="terminal-tag">
        {terminalName} · {terminalId}
      </p>
      {banner}
    </LoginFrame>
  );
}
