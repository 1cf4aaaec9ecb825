// The native side of a till for the sign-in services and the panels that ask for a PIN: the bridge
// with a local users table, the HTTP plugin with scripted replies, and the application's commands
// (a printer that takes everything), every call recorded.
import type { Row } from "../lib/db";
import type { Script } from "./fakeShell";
import { installFakeBridge, result, type FakeBridge } from "./fakeBridge";
import type { Rule } from "./fakeDatabase";
import { httpScript, type Reply, type Sent } from "./fakeHttp";

export interface UserRow {
  id: number | string;
  phone: string;
  name: string | null;
  role: string;
  pin_hash: string | null;
  status: string;
}

// The PIN hash this fake's verify_manager_pin accepts for a PIN.
export const hashOf = (pin: string) => `salt:${pin}`;

export interface FakeTill extends FakeBridge {
  sent: Sent[];
  // Replies for the requests still to come.
  reply(...replies: Reply[]): void;
  // The application's commands as sent, with their arguments as JSON.
  native(): string[];
  // A thrown value rejects that command from now on; undefined answers it again.
  failCommand(command: string, failure: unknown): void;
  users: UserRow[];
}

const USERS_QUERY =
  /^SELECT id, phone, name, role, pin_hash FROM users WHERE (phone|id) = \? AND role IN \(([?, ]+)\) AND status = 'active'$/;
const USER_COLUMNS = ["id", "phone", "name", "role", "pin_hash"] as const;

// The rows the PIN check's statement finds by phone or id, as the local users table would give them.
function findUsers(users: readonly UserRow[], column: "phone" | "id", params: readonly unknown[]): Row[] {
  const [value, ...roles] = params;
  return users
    .filter((u) => u[column] === value && roles.includes(u.role) && u.status === "active")
    .map((u) => Object.fromEntries(USER_COLUMNS.map((c) => [c, u[c]])));
}

// The same users for a scripted database: the rules that answer the PIN check's statement.
export const usersRules = (users: readonly UserRow[]): Rule[] =>
  (["phone", "id"] as const).map((column) => [
    `FROM users WHERE ${column} = ?`,
    (params) => findUsers(users, column, params),
  ]);
const APP_COMMANDS = new Set([
  "ostrel_connect",
  "ostrel_disconnect",
  "verify_manager_pin",
  "print_receipt",
  "kick_cash_drawer",
  "plugin:app|version",
  "plugin:opener|open_url",
]);

export function installFakeTill({
  users = [],
  replies = [],
  version = "0.1.10",
}: { users?: UserRow[]; replies?: Reply[]; version?: string } = {}): FakeTill {
  const http = httpScript(...replies);
  const failures = new Map<string, unknown>();
  const native: Script = (command, args) => {
    if (failures.has(command)) throw failures.get(command);
    const answer = http.script(command, args);
    if (answer !== undefined) return answer;
    switch (command) {
      case "ostrel_connect":
      case "ostrel_disconnect":
      case "print_receipt":
      case "kick_cash_drawer":
      case "plugin:opener|open_url":
        return null;
      case "verify_manager_pin":
        return args.storedHash === hashOf(String(args.pin));
      case "plugin:app|version":
        return version;
      default:
        return undefined;
    }
  };
  const table = [...users];
  const bridge = installFakeBridge(
    (variant, payload) => {
      if (variant !== "ExecuteSql") return undefined;
      const match = USERS_QUERY.exec(payload.sql);
      if (!match) return undefined;
      const rows = findUsers(table, match[1] as "phone" | "id", payload.params as unknown[]);
      return result(
        [...USER_COLUMNS],
        rows.map((row) => USER_COLUMNS.map((c) => row[c])),
      );
    },
    undefined,
    native,
  );
  return {
    ...bridge,
    sent: http.sent,
    users: table,
    reply: (...more) => void http.queue.push(...more),
    native: () => bridge.calls.filter((c) => APP_COMMANDS.has(c.command)).map((c) => `${c.command} ${c.wire}`),
    failCommand: (command, failure) =>
      failure === undefined ? failures.delete(command) : failures.set(command, failure),
  };
}
