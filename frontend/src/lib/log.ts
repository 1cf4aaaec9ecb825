// The screens' own log lines, under the page's one prefix. Background work that fails (a search, a
// poll) is not shown to the cashier; it is written here, at warn level.
import { createLogger, LogLevel } from "./db/logger";

export const pageLog = createLogger("Ostrel", { minLevel: LogLevel.info });
