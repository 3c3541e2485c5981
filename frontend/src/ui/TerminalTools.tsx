import { useEffect, useState } from 'react';
import { ContextMenu } from './ContextMenu';
import { resultsText, type Finder, type FindResults } from '../terminal/find';

export type TerminalMenuAction = 'copy' | 'paste' | 'selectAll' | 'find' | 'clear' | 'share';

const MENU_ITEMS: { action: TerminalMenuAction; label: string }[] = [
  { action: 'copy', label: 'Copy' },
  { action: 'paste', label: 'Paste' },
  { action: 'selectAll', label: 'Select all' },
  { action: 'find', label: 'Find' },
  { action: 'clear', label: 'Clear' },
  { action: 'share', label: 'Share terminal…' },
];

export function TerminalMenu({
  x,
  y,
  canCopy,
  onAction,
}: {
  x: number;
  y: number;
  canCopy: boolean;
  onAction: (action: TerminalMenuAction) => void;
}) {
  return (
    <ContextMenu x={x} y={y} testId="terminal-menu">
      {MENU_ITEMS.map(({ action, label }) => (
        <button
          key={action}
          role="menuitem"
          disabled={action === 'copy' && !canCopy}
          data-testid={`terminal-menu-${action}`}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => onAction(action)}
        >
          {label}
        </button>
      ))}
    </ContextMenu>
  );
}

// The find bar over a terminal: Enter goes to the next match in the scrollback, Shift+Enter to the previous.
export function FindBar({ finder, onClose }: { finder: Finder; onClose: () => void }) {
  const [text, setText] = useState('');
  const [caseSensitive, setCaseSensitive] = useState(false);
  const [missing, setMissing] = useState(false);
  const [results, setResults] = useState<FindResults | null>(null);
  useEffect(() => finder.onResults(setResults), [finder]);
  const counted = missing ? null : resultsText(results);

  const step = (forward: boolean, value = text, matchCase = caseSensitive) => {
    if (value === '') {
      finder.clear();
      setMissing(false);
      setResults(null);
      return;
    }
    setMissing(!(forward ? finder.next(value, matchCase) : finder.previous(value, matchCase)));
  };
  const close = () => {
    finder.clear();
    onClose();
  };

  return (
    <div className="find-bar" role="search" data-testid="find-bar">
      <input
        autoFocus
        placeholder="Find"
        value={text}
        data-testid="find-text"
        onChange={(e) => {
          setText(e.target.value);
          step(true, e.target.value);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Escape') close();
          else if (e.key === 'Enter') step(!e.shiftKey);
          else return;
          e.preventDefault();
        }}
      />
      {missing && (
        <span className="find-missing" data-testid="find-missing">
          No matches
        </span>
      )}
      {counted && (
        <span className="find-count" data-testid="find-count">
          {counted}
        </span>
      )}
      <label className="find-case">
        <input
          type="checkbox"
          checked={caseSensitive}
          data-testid="find-case"
          onChange={(e) => {
            setCaseSensitive(e.target.checked);
            step(true, text, e.target.checked);
          }}
        />
        Match case
      </label>
      <button className="icon-button" aria-label="Previous match" data-testid="find-previous" onClick={() => step(false)}>
        ↑
      </button>
      <button className="icon-button" aria-label="Next match" data-testid="find-next" onClick={() => step(true)}>
        ↓
      </button>
      <button className="icon-button" aria-label="Close find" data-testid="find-close" onClick={close}>
        ×
      </button>
    </div>
  );
}
