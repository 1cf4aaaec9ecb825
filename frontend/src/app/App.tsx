// The root screen. It holds the page's start order: the data folder is asked for first (its reply
// is not awaited; the native side finishes it before it handles the open), then the database object
// is made, which opens the file inside that folder.
import { useEffect } from "react";
import { StartScreen } from "../features/start/StartScreen";
import { getDatabase } from "../lib/db";
import { ensureAppDataDir } from "../lib/native";

// Once per page, whatever React's strict mode does to effects.
let started = false;

export function startPage(): void {
  if (started) return;
  started = true;
  ensureAppDataDir().catch((error: unknown) => console.error("ensureAppDataDir failed", error));
  getDatabase();
}

export function App() {
  useEffect(startPage, []);
  return <StartScreen />;
}
