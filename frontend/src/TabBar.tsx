export interface Tab {
  id: string;
  title: string;
}

export function TabBar({ tabs }: { tabs: Tab[] }) {
  return (
    <nav className="tab-bar" role="tablist" data-testid="tab-bar">
      {tabs.map((t) => (
        <button key={t.id} role="tab" className="tab">
          {t.title}
        </button>
      ))}
      {tabs.length === 0 && <span className="tab-bar-empty">No open tabs</span>}
    </nav>
  );
}
