// The screens' one way of dropping stale answers. Nothing here cancels a request: an answer that
// comes too late is not applied.
//
// `useLatestQuery` is the whole of a query that follows its inputs. `key` stands for the query's
// inputs: whenever it changes the query runs anew, without delay, and an answer that arrives for an
// earlier key (or after the component has gone) is dropped. A null query gives `empty` at once and
// runs nothing; a failed one leaves the last answer in place and is handed to `onFailure`. The
// answer carries the key it was given for, so a caller can tell whether it is that of the inputs
// shown.
//
//   const rows = useLatestQuery(JSON.stringify([text, storeId]), text ? () => db.getAll(SQL, [text]) : null, [], warn).value;
//
// `useLatestAnswer` is the guard alone, for requests that start otherwise (a timer, a button, a
// change in the database): `start()` is called as a request goes out and gives `isLatest()`, true
// while no later `start()` has been made, every member of `key` is still the one of the render in
// which the request started (compared with Object.is), and the component is still there.
//
//   const start = useLatestAnswer([db, tenantId]);
//   const isLatest = start();
//   const row = await readTenant(db, tenantId);
//   if (isLatest()) setTenant(row);
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

const sameKey = (a: readonly unknown[], b: readonly unknown[]) =>
  a.length === b.length && a.every((member, i) => Object.is(member, b[i]));

export function useLatestAnswer(key: readonly unknown[]): () => () => boolean {
  const guard = useRef({ key, round: 0, mounted: false });
  guard.current.key = key;
  useEffect(() => {
    const now = guard.current;
    now.mounted = true;
    return () => {
      now.mounted = false;
    };
  }, []);
  return useCallback(() => {
    const now = guard.current;
    const round = ++now.round;
    const asked = now.key;
    return () => now.mounted && now.round === round && sameKey(now.key, asked);
  }, []);
}

export interface Answer<T> {
  value: T;
  // The key the value answers; null before the first answer.
  key: string | null;
}

export function useLatestQuery<T>(
  key: string,
  query: (() => Promise<T>) | null,
  empty: T,
  onFailure: (error: unknown) => void,
): Answer<T> {
  const [answer, setAnswer] = useState<Answer<T>>({ value: empty, key: null });
  // The effect runs on a change of key alone; the functions are read as they are at that moment.
  const latest = useRef({ query, empty, onFailure });
  latest.current = { query, empty, onFailure };
  const start = useLatestAnswer([key]);
  useEffect(() => {
    const { query: run, empty: none, onFailure: fail } = latest.current;
    const isLatest = start();
    if (!run) {
      setAnswer({ value: none, key });
      return;
    }
    run().then(
      (value) => isLatest() && setAnswer({ value, key }),
      (error: unknown) => isLatest() && fail(error),
    );
  }, [key, start]);
  // Without a query the answer is `empty` in this very render, not only once the effect has run.
  const none = query === null;
  return useMemo(() => (none ? { value: empty, key } : answer), [none, empty, key, answer]);
}
