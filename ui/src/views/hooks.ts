// Glue between the stores and Preact components.
import { createContext, h, type Component, type FunctionComponent } from "preact";
import { useContext, useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";
import type { App, Outcome } from "../state/app";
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

/**
 * One value picked from a store, for a view that needs only that much of it: the view draws
 * again only when the picked value changes (compared with Object.is), not on every change of the
 * store. A key typed into the AI prompt changes the request's store; the timeline beside it,
 * which only needs to know whether messages are being chosen, stays as it is.
 */
export function useStoreValue<T, V>(store: Store<T>, pick: (state: T) => V): V {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const picked = useRef<{ value: V }>({ value: pick(store.get()) });
  const picker = useRef(pick);
  picker.current = pick;
  useLayoutEffect(() => {
    const check = () => {
      const value = picker.current(store.get());
      if (!Object.is(value, picked.current.value)) {
        picked.current.value = value;
        bump(0);
      }
    };
    const stop = store.subscribe(check);
    // A change between the render and this effect would otherwise be missed.
    check();
    return stop;
  }, [store]);
  picked.current.value = pick(store.get());
  return picked.current.value;
}

/**
 * A command a view runs and whose failure it shows itself: busy while it runs, the back end's
 * text when it fails. An expired failure still ends the session (App.attempt).
 */
export function useAction() {
  const app = useApp();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  async function run<T>(work: () => Promise<T>, done?: (value: T) => void): Promise<Outcome<T>> {
    setBusy(true);
    setError(null);
    const outcome = await app.attempt(work);
    setBusy(false);
    if (outcome.ok) done?.(outcome.value);
    else setError(outcome.message);
    return outcome;
  }
  return { busy, error, setError, run };
}

/**
 * A component drawn again only when one of its props changed (compared with Object.is, or as
 * `same` tells), as the rows of long lists are: their parents redraw often, each row seldom.
 */
export function memo<P extends object>(render: FunctionComponent<P>, same: (a: P, b: P) => boolean = shallowSame): FunctionComponent<P> {
  function shouldComponentUpdate(this: Component<P>, next: P): boolean {
    return !same(this.props as P, next);
  }
  function Memo(this: Component<P>, props: P) {
    this.shouldComponentUpdate = shouldComponentUpdate;
    return h(render, props);
  }
  return Memo;
}

export function shallowSame<P extends object>(a: P, b: P, except: ReadonlySet<string> = NONE): boolean {
  const current = a as Record<string, unknown>;
  const upcoming = b as Record<string, unknown>;
  for (const key in current) if (!(key in upcoming)) return false;
  for (const key in upcoming) if (!except.has(key) && !Object.is(current[key], upcoming[key])) return false;
  return true;
}

const NONE: ReadonlySet<string> = new Set();
