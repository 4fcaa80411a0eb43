import { useEffect, useState } from "preact/hooks";
import type { Observable } from "./model";

/** Re-renders the component whenever the source's state changes, and returns that state. */
export function useSubscribed<T>(source: Observable<T>): T {
  const [, setState] = useState(source.state);
  useEffect(() => {
    const sync = () => setState(source.state);
    const stop = source.subscribe(sync);
    sync(); // catch a change made between the first render and this subscription
    return stop;
  }, [source]);
  return source.state;
}
