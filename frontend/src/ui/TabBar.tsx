import { useState } from 'react';
import type { App } from '../store/actions';
import { tabTitle, type Tab } from '../store/state';
import { shortcutOf, TAB_ACTIONS, tabAfter, type ShortcutAction } from '../terminal/shortcuts';
import { useApp, useAppState } from './context';
import { ContextMenu } from './ContextMenu';
import { COLORS } from './Forms';

const STATUS_TEXT: Record<Tab['status'], string> = {
  starting: 'Starting',
  running: 'Running',
  exited: 'Exited',
  connecting: 'Connecting',
  connected: 'Connected',
  disconnected: 'Disconnected',
  reconnecting: 'Reconnecting',
  error: 'Failed',
};

export function statusText(tab: Tab): string {
  return STATUS_TEXT[tab.status];
}

// The tab-list shortcuts: a new local terminal, closing the active tab, and stepping through the tabs.
function runTabShortcut(app: App, action: ShortcutAction): void {
  const { tabs, activeTabId } = app.store.getState();
  const step = action === 'nextTab' ? 1 : action === 'previousTab' ? -1 : null;
  if (action === 'newTab') void app.openLocalTab();
  else if (action === 'closeTab' && activeTabId) void app.closeTab(activeTabId);
  else if (step) {
    const id = tabAfter(
      tabs.map((t) => t.id),
      activeTabId,
      step,
    );
    if (id) app.activateTab(id);
  }
}

// Listens on the window before the terminal sees the key, so a handled shortcut never reaches the shell.
export function tabShortcutListener(app: App): (e: KeyboardEvent) => void {
  return (e) => {
    const action = shortcutOf(e);
    if (!action || !TAB_ACTIONS.has(action)) return;
    e.preventDefault();
    e.stopPropagation();
    runTabShortcut(app, action);
  };
}

export function TabBar() {
  const app = useApp();
  const tabs = useAppState((s) => s.tabs);
  const active = useAppState((s) => s.activeTabId);
  const [renaming, setRenaming] = useState<{ id: string; value: string } | null>(null);
  const [menu, setMenu] = useState<{ id: string; x: number; y: number } | null>(null);
  const [dragId, setDragId] = useState<string | null>(null);

  const commit = () => {
    if (renaming) app.renameTab(renaming.id, renaming.value);
    setRenaming(null);
  };

  return (
    <nav className="tab-bar" role="tablist" data-testid="tab-bar" onClick={() => setMenu(null)}>
      {tabs.map((t, index) => (
        <div
          key={t.id}
          role="tab"
          aria-selected={t.id === active}
          className={t.id === active ? 'tab active' : 'tab'}
          style={t.color ? { boxShadow: `inset 0 3px 0 ${t.color}` } : undefined}
          data-testid="tab"
          data-session-id={t.id}
          data-status={t.status}
          draggable
          onDragStart={() => setDragId(t.id)}
          onDragOver={(e) => dragId && e.preventDefault()}
          onDrop={() => {
            if (dragId && dragId !== t.id) app.moveTab(dragId, index);
            setDragId(null);
          }}
          onMouseDown={(e) => {
            if (e.button === 1) {
              e.preventDefault();
              void app.closeTab(t.id);
            }
          }}
          onClick={() => app.activateTab(t.id)}
          onDoubleClick={() => setRenaming({ id: t.id, value: tabTitle(t) })}
          onContextMenu={(e) => {
            e.preventDefault();
            setMenu({ id: t.id, x: e.clientX, y: e.clientY });
          }}
          title={`${tabTitle(t)} — ${statusText(t)}`}
        >
          <span className={`status-dot ${t.status}`} aria-label={statusText(t)} />
          <span className="tab-kind">{t.type === 'ssh' ? 'SSH' : '>_'}</span>
          {renaming?.id === t.id ? (
            <input
              className="tab-rename"
              autoFocus
              value={renaming.value}
              onChange={(e) => setRenaming({ id: t.id, value: e.target.value })}
              onBlur={commit}
              onKeyDown={(e) => {
                if (e.key === 'Enter') commit();
                if (e.key === 'Escape') setRenaming(null);
              }}
              onClick={(e) => e.stopPropagation()}
              data-testid="tab-rename"
            />
          ) : (
            <span className="tab-title" data-testid="tab-title">
              {tabTitle(t)}
            </span>
          )}
          <button
            className="tab-close"
            aria-label="Close tab"
            data-testid="tab-close"
            onClick={(e) => {
              e.stopPropagation();
              void app.closeTab(t.id);
            }}
          >
            ×
          </button>
        </div>
      ))}
      {tabs.length === 0 && <span className="tab-bar-empty">No open tabs</span>}
      <button className="new-tab" title="New local terminal" onClick={() => void app.openLocalTab()} data-testid="tab-new">
        +
      </button>
      {menu && (
        <ContextMenu x={menu.x} y={menu.y} testId="tab-menu">
          <button
            role="menuitem"
            onClick={() => {
              const t = tabs.find((x) => x.id === menu.id);
              if (t) setRenaming({ id: t.id, value: tabTitle(t) });
              setMenu(null);
            }}
          >
            Rename
          </button>
          <div className="menu-swatches">
            {COLORS.map((c) => (
              <button key={c} className="swatch" style={{ background: c }} aria-label={`Colour ${c}`} onClick={() => { app.setTabColor(menu.id, c); setMenu(null); }} />
            ))}
            <button className="swatch none" aria-label="No colour" onClick={() => { app.setTabColor(menu.id, null); setMenu(null); }}>
              ∅
            </button>
          </div>
          <button role="menuitem" onClick={() => { void app.reconnectTab(menu.id); setMenu(null); }}>
            Reconnect
          </button>
          <button role="menuitem" onClick={() => { void app.closeTab(menu.id); setMenu(null); }}>
            Close
          </button>
        </ContextMenu>
      )}
    </nav>
  );
}
