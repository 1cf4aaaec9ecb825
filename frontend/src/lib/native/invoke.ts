import { pageShell, type ShellEvent } from "./shell";

// Argument records are plain JSON objects; members set to undefined are left out by the shell.
export type CommandArgs = Record<string, unknown>;

// The one road to the native side. A failure rejects with the native side's error value unchanged
// (a plain text for the bridge and the application's commands), so callers can show it as it is.
// Nothing here logs: an argument may be a PIN, a password or a token.
export function invoke<T = unknown>(command: string, args: CommandArgs = {}, options?: unknown): Promise<T> {
  let shell;
  try {
    shell = pageShell();
  } catch (error) {
    return Promise.reject(error);
  }
  return shell.invoke(command, args, options) as Promise<T>;
}

export function transformCallback(callback: (data: unknown) => unknown, once = false): number {
  return pageShell().transformCallback(callback, once);
}

export type EventHandler<T> = (event: ShellEvent<T>) => void;

// Listens to one event name; resolves to the remover, which stops delivery before it tells the shell.
export async function listenEvent<T = unknown>(event: string, handler: EventHandler<T>): Promise<() => Promise<void>> {
  const remove = await pageShell().events.listen(event, handler as EventHandler<unknown>);
  return async () => {
    await remove();
  };
}
