import { useRef } from "preact/hooks";

/** A row of tabs over one panel; the panel is the caller's. The row is one stop in the Tab order
 *  (the chosen tab); the arrow keys, Home and End move between the tabs and choose the one they
 *  reach. */
export function Tabs<T extends string>({ tabs, current, onChange }: { tabs: { id: T; label: string }[]; current: T; onChange: (id: T) => void }) {
  const row = useRef<HTMLDivElement>(null);
  const onKeyDown = (e: KeyboardEvent) => {
    const at = tabs.findIndex((t) => t.id === current);
    const last = tabs.length - 1;
    const to =
      e.key === "ArrowRight" ? (at === last ? 0 : at + 1)
      : e.key === "ArrowLeft" ? (at <= 0 ? last : at - 1)
      : e.key === "Home" ? 0
      : e.key === "End" ? last
      : null;
    if (to === null || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    onChange(tabs[to]!.id);
    row.current?.querySelectorAll<HTMLElement>("[role=tab]")[to]?.focus();
  };
  return (
    <div class="tabs" role="tablist" ref={row} onKeyDown={onKeyDown}>
      {tabs.map((t) => (
        <button
          type="button"
          role="tab"
          key={t.id}
          aria-selected={current === t.id}
          tabIndex={current === t.id ? 0 : -1}
          class={current === t.id ? "tab on" : "tab"}
          onClick={() => onChange(t.id)}
          data-test={`tab-${t.id}`}
        >
          {t.label}
        </button>
      ))}
    </div>
  );
}
