import type { ReactNode } from "react";
import { BrandMark } from "../../components/BrandMark";

// The frame the three sign-in screens share. Whether the local database opened is carried on it for
// whoever looks after the till (and for automation); the cashier has nothing to do about it here.
export function LoginFrame({
  title,
  line,
  database,
  children,
}: {
  title: string;
  line: ReactNode;
  database?: string;
  children: ReactNode;
}) {
  return (
    <main className="login-shell" data-database={database}>
      <section className="login-card" aria-labelledby="login-title">
        <div className="login-brand">
          <BrandMark />
          <div className="login-brand-text">
            <h1 id="login-title">{title}</h1>
            <p>{line}</p>
          </div>
        </div>
        {children}
      </section>
    </main>
  );
}

export function Field({ id, label, children }: { id: string; label: string; children: ReactNode }) {
  return (
    <div className="field">
      <label className="field-label" htmlFor={id}>
        {label}
      </label>
      {children}
    </div>
  );
}

// Submitting never reloads the page; the form's own handler does the work.
export const onSubmit = (action: () => void) => (event: { preventDefault(): void }) => {
  event.preventDefault();
  action();
};
