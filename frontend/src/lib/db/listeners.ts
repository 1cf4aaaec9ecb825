// An insertion-ordered set of listener objects, each with any of the members a notifier calls.
export class ListenerSet<L extends object> {
  readonly #listeners = new Set<L>();

  registerListener(listener: L): () => void {
    this.#listeners.add(listener);
    return () => {
      this.#listeners.delete(listener);
    };
  }

  iterateListeners(fn: (listener: L) => void): void {
    for (const listener of this.#listeners) fn(listener);
  }

  // Over a copy, so that a listener that removes itself does not cut the round short.
  async iterateAsyncListeners(fn: (listener: L) => Promise<void> | void): Promise<void> {
    for (const listener of [...this.#listeners]) await fn(listener);
  }

  dispose(): void {
    this.#listeners.clear();
  }
}
