// A busy flag that the next press sees at once: the state draws the button disabled a render later,
// and the ref answers a second press (or another action) that comes before that render.
//
//   const holding = useBusyFlag();
//   if (holding.isBusy()) return;
//   holding.setBusy(true);
import { useCallback, useRef, useState } from "react";

export function useBusyFlag() {
  const [busy, setState] = useState(false);
  const now = useRef(false);
  const setBusy = useCallback((on: boolean) => {
    now.current = on;
    setState(on);
  }, []);
  const isBusy = useCallback(() => now.current, []);
  return { busy, isBusy, setBusy };
}
