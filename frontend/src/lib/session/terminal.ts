// The till's identity in the page's local storage: an id made once, and the name the staff give it.
// Both travel with every sale and shift, so nothing in the page ever removes them.
export const TERMINAL_ID_KEY = "zentic-desk-terminal-id";
export const TERMINAL_NAME_KEY = "zentic-desk-terminal-name";

// An empty stored id counts as absent: a till without an id would file its sales under "".
export function getTerminalId(): string {
  const stored = localStorage.getItem(TERMINAL_ID_KEY);
  if (stored) return stored;
  const id = `till-${crypto.randomUUID().slice(0, 8)}`;
  localStorage.setItem(TERMINAL_ID_KEY, id);
  return id;
}

export const getTerminalName = (): string | null => localStorage.getItem(TERMINAL_NAME_KEY);

export function setTerminalName(name: string): string {
  const trimmed = name.trim();
  localStorage.setItem(TERMINAL_NAME_KEY, trimmed);
  return trimmed;
}
