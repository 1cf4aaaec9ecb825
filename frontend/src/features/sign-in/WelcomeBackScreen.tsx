import type { ReactNode } from "react";
import { Field, LoginFrame, onSubmit } from "./LoginFrame";

export interface WelcomeBackProps {
  who: string;
  pin: string;
  busy: boolean;
  error: string | null;
  banner?: ReactNode;
  database?: string;
  onPin: (value: string) => void;
  onSubmit: () => void;
  onDifferentAccount: () => void;
}

// The last sign-in of this till, resumed with the user's PIN alone: it works without a network.
export function WelcomeBackScreen({
  who,
  pin,
  busy,
  error,
  banner,
  database,
  onPin,
  onSubmit: submit,
  onDifferentAccount,
}: WelcomeBackProps) {
  return (
    <LoginFrame title="Welcome back" line={who} database={database}>
      <form className="login-form" onSubmit={onSubmit(() => !busy && pin !== "" && submit())}>
        <Field id="resume-pin" label="PIN">
          <input
            id="resume-pin"
            type="password"
            inputMode="numeric"
            maxLength={6}
            autoFocus
            placeholder="••••"
            value={pin}
            onChange={(e) => onPin(e.target.value)}
          />
        </Field>
        <button type="submit" className="btn btn-primary btn-lg btn-block" disabled={busy || pin === ""}>
          {busy ? "Continuing..." : "Continue"}
        </button>
        {error ? <div className="error-banner">{error}</div> : null}
        <button type="button" className="btn btn-block" disabled={busy} onClick={onDifferentAccount}>
          Use a different account
        </button>
      </form>
      <p className="terminal-tag">Works offline - this till already signed in as this person within the last 24h.</p>
      {banner}
    </LoginFrame>
  );
}
