/** A row of tabs over one panel; the panel is the caller's. */
export function Tabs<T extends string>({ tabs, current, onChange }: { tabs: { id: T; label: string }[]; current: T; onChange: (id: T) => void }) {
  return (
    <div class="tabs" role="tablist">
      {tabs.map((t) => (
        <button
          type="button"
          role="tab"
          key={t.id}
          aria-selected={current === t.id}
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
