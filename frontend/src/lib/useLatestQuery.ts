// The answer of the latest query only. `key` stands for the query's inputs: whenever it changes the
// query runs anew, without delay, and an answer that arrives for an earlier key (or after the
// component has gone) is dropped rather than cancelled. A null query gives `empty` at once and runs
// nothing; a failed one leaves the last answer in place and is handed to `onFailure`. The answer
// carries the key it was given for, so a caller can tell whether it is that of the inputs shown.
//
//   const rows = useLatestQuery(JSON.stringify([text, storeId]), text ? () => db.getAll(SQL, [text]) : null, [], warn).value;
import { useEffect, useMemo, useRef, useState } from "react";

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
  useEffect(() => {
    const { query: run, empty: none, onFailure: fail } = latest.current;
    if (!run) {
      setAnswer({ value: none, key });
      return;
    }
    let current = true;
    run().then(
      (value) => current && setAnswer({ value, key }),
      (error: unknown) => current && fail(error),
    );
    return () => {
      current = false;
    };
  }, [key]);
  // Without a query the answer is `empty` in this very render, not only once the effect has run.
  const none = query === null;
  return useMemo(() => (none ? { value: empty, key } : answer), [none, empty, key, answer]);
}
