// The root screen. It holds the page's start order: the data folder is asked for first (its reply
// is not awaited; the native side finishes it before it handles the open), then the database object
// is made, which opens the file inside that folder.
import { useEffect, useState } from "react";
import { StartScreen, type DatabaseState } from "../features/start/StartScreen";
import { getDatabase, type BridgeDatabase } from "../lib/db";
import { ensureAppDataDir } from "../lib/native";

// Once per page, whatever React's strict mode does to effects.
let database: BridgeDatabase | undefined;

export function startPage(): BridgeDatabase {
  if (!database) {
    ensureAppDataDir().catch((error: unknown) => console.error("ensureAppDataDir failed", error));
    database = getDatabase();
  }
  return database;
}

export function App() {
  const [state, setState] = useState<DatabaseState>("opening");
  useEffect(() => {
    let current = true;
    startPage()
      .init()
      .then(
        () => current && setState("ready"),
        () => current && setState("failed"),
      );
    return () => {
      current = false;
    };
  }, []);
  return <StartScreen database={state} />;
}
