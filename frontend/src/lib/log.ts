// The page's log lines: "[prefix]: message" on the console, with an error object as a second
// argument when there is one. A message is a fixed text of ours: nothing a caller passes in as an
// argument (a PIN, a password, a token) is ever part of it.

export const LogLevel = { trace: 10, debug: 20, info: 30, warn: 40, error: 50 } as const;
export type LogLevelName = keyof typeof LogLevel;

export type LogFunction = (message: string, error?: unknown) => void;
export type Logger = Record<LogLevelName, LogFunction>;

export interface LoggerOptions {
  minLevel?: number;
  // Where lines go; the console, unless a test gives its own.
  sink?: Pick<Console, "error" | "warn" | "info" | "log">;
}

export function createLogger(prefix: string, { minLevel = LogLevel.info, sink = console }: LoggerOptions = {}): Logger {
  const write =
    (level: number) =>
    (message: string, ...error: unknown[]) => {
      if (level < minLevel) return;
      const out =
        level >= LogLevel.error
          ? sink.error
          : level >= LogLevel.warn
            ? sink.warn
            : level >= LogLevel.info
              ? sink.info
              : sink.log;
      out.call(sink, `[${prefix}]: ${message}`, ...error.slice(0, 1));
    };
  return {
    trace: write(LogLevel.trace),
    debug: write(LogLevel.debug),
    info: write(LogLevel.info),
    warn: write(LogLevel.warn),
    error: write(LogLevel.error),
  };
}

// The page's one logger, for the database object and the screens alike. Background work that fails
// (a search, a poll) is not shown to the cashier; it is written here, at warn level.
export const pageLog = createLogger("Ostrel", { minLevel: LogLevel.info });
