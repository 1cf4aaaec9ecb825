// A failure as the cashier sees it: an error's own text, any other value as text (the native
// commands and the HTTP plugin fail with plain texts).
export const failureMessage = (failure: unknown): string =>
  failure instanceof Error ? failure.message : String(failure);
