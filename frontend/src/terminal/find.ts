import type { SearchAddon } from '@xterm/addon-search';

// Where a search stands: the match selected (from 0; -1 when there are more matches than are counted) and how
// many there are.
export interface FindResults {
  index: number;
  count: number;
}

// What the find bar needs of a search through the scrollback; each step selects the match and says whether
// there was one, and the count of matches follows each step.
export interface Finder {
  next(text: string, caseSensitive: boolean): boolean;
  previous(text: string, caseSensitive: boolean): boolean;
  clear(): void;
  // Calls `listener` with the results after each step; answers the function that stops it.
  onResults(listener: (results: FindResults) => void): () => void;
}

// The addon counts matches only while it marks them.
const MARKS = {
  matchBackground: '#3b4252',
  matchOverviewRuler: '#e5c07b',
  activeMatchBackground: '#61afef',
  activeMatchColorOverviewRuler: '#61afef',
};

export function addonFinder(addon: SearchAddon): Finder {
  return {
    next: (text, caseSensitive) => addon.findNext(text, { caseSensitive, decorations: MARKS }),
    previous: (text, caseSensitive) => addon.findPrevious(text, { caseSensitive, decorations: MARKS }),
    clear: () => addon.clearDecorations(),
    onResults: (listener) => {
      const subscription = addon.onDidChangeResults((r) => listener({ index: r.resultIndex, count: r.resultCount }));
      return () => subscription.dispose();
    },
  };
}

// "3 of 12" for the find bar; null before a search, or when nothing matches (the bar says so).
export function resultsText(results: FindResults | null): string | null {
  if (!results || results.count === 0) return null;
  if (results.index < 0) return `${results.count}+ matches`;
  return `${results.index + 1} of ${results.count}`;
}
