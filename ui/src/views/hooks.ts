// Glue between the stores and Preact components.
import { createContext } from "preact";
import { useContext, useLayoutEffect, useReducer } from "preact/hooks";
import type { App } from "../state/app";
import type { Store } from "../state/store";

export const AppContext = createContext<App | null>(null);

export function useApp(): App {
  const app = useContext(AppContext);
  if (!app) throw new Error("the page's state is not provided");
  return app;
}

/** Re-renders the component whenever the store changes. */
export function useStore<T>(store: Store<T>): T {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useLayoutEffect(() => {
    const seen = store.get();
    const stop = store.subscribe(() => bump(0));
    // A change between the render and this effect would otherwise be missed.
    if (store.get() !== seen) bump(0);
    return stop;
  }, [store]);
  return store.get();
}
