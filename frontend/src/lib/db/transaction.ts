// What the function of a write transaction receives: its statements run on the transaction's own
// connection, which alone sees its uncommitted rows.
import type { LeasedConnection, Params } from "./connection";

type State = "open" | "committing" | "committed" | "rolledBack" | "commitFailed";

export class TransactionContext {
  #state: State = "open";

  constructor(readonly connection: LeasedConnection) {}

  get finalised(): boolean {
    return this.#state !== "open";
  }

  execute = (sql: string, params?: Params) => this.connection.execute(sql, params);
  getAll = (sql: string, params?: Params) => this.connection.getAll(sql, params);
  get = (sql: string, params?: Params) => this.connection.get(sql, params);
  getOptional = (sql: string, params?: Params) => this.connection.getOptional(sql, params);
  executeRaw = (sql: string, params?: Params) => this.connection.executeRaw(sql, params);
  executeBatch = (sql: string, params?: Params[]) => this.connection.executeBatch(sql, params);

  // Only the first of commit and rollback acts.
  async commit(): Promise<void> {
    if (this.#state !== "open") return;
    this.#state = "committing";
    try {
      await this.connection.execute("COMMIT");
    } catch (error) {
      this.#state = "commitFailed";
      throw error;
    }
    this.#state = "committed";
  }

  async rollback(): Promise<void> {
    if (this.#state !== "open") return;
    this.#state = "rolledBack";
    await this.connection.execute("ROLLBACK");
  }

  get committed(): boolean {
    return this.#state === "committed";
  }

  // After any failure inside the transaction. A COMMIT that failed may leave the connection inside
  // the transaction (SQLITE_BUSY keeps it open), and the next lease of the writer would then begin
  // inside it: roll back in that case too. The ROLLBACK's own failure says nothing the caller needs.
  async abandon(): Promise<void> {
    if (this.#state !== "open" && this.#state !== "commitFailed") return;
    this.#state = "rolledBack";
    try {
      await this.connection.execute("ROLLBACK");
    } catch {
      // The first failure is the one reported.
    }
  }
}
