// The object the shell injects into the page before any script of ours runs. Only its shape is
// described here: the object itself is the shell's, and the page never makes one.

// What a listener receives for each event; the page reads `payload` only.
export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface PageShell {
  invoke(command: string, args?: Record<string, unknown>, options?: unknown): Promise<unknown>;
  transformCallback(callback: (data: unknown) => unknown, once?: boolean): number;
  unregisterCallback(id: number): void;
  events: {
    // Resolves to the remover, which stops delivery at once and then tells the shell.
    listen(event: string, handler: (event: ShellEvent) => void): Promise<() => Promise<unknown>>;
    unregisterListener(event: string, eventId: number): void;
  };
}

export const NOT_IN_SHELL = "The page is not running inside the till's window";

// Looked up on every call rather than once at load, so that a page opened outside the window (the
// development server in a browser) still loads and shows its screens; only native calls fail.
export function pageShell(): PageShell {
  const shell = (globalThis as { __QUORVEL_SHELL__?: PageShell }).__QUORVEL_SHELL__;
  if (!shell) throw new Error(NOT_IN_SHELL);
  return shell;
}
