import { Field, LoginFrame, onSubmit } from "./LoginFrame";

export interface NamingProps {
  typedName: string;
  database?: string;
  onType: (value: string) => void;
  onSubmit: () => void;
}

// First start: the till gets the name it carries on receipts and in audit history.
export function NamingScreen({ typedName, database, onType, onSubmit: submit }: NamingProps) {
  const empty = typedName.trim() === "";
  return (
    <LoginFrame
      title="Name this till"
      line={<>Shown on receipts and in audit history - e.g. "Front Counter"</>}
      database={database}
    >
      <form className="login-form" onSubmit={onSubmit(() => !empty && submit())}>
        <Field id="till-name" label="Till name">
          <input
            id="till-name"
            autoFocus
            placeholder="e.g. Front Counter"
            value={typedName}
            onChange={(e) => onType(e.target.value)}
          />
        </Field>
        <button type="submit" className="btn btn-primary btn-lg btn-block" disabled={empty}>
          Continue
        </button>
      </form>
      <p className="terminal-tag">You can rename this later from the till's settings.</p>
    </LoginFrame>
  );
}
