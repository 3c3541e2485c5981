import type { SearchAddon } from '@xterm/addon-search';

// What the find bar needs of a search through the scrollback; each step selects the match and says whether
// there was one.
export interface Finder {
  next(text: string, caseSensitive: boolean): boolean;
  previous(text: string, caseSensitive: boolean): boolean;
  clear(): void;
}

export function addonFinder(addon: SearchAddon): Finder {
  return {
    next: (text, caseSensitive) => addon.findNext(text, { caseSensitive }),
    previous: (text, caseSensitive) => addon.findPrevious(text, { caseSensitive }),
    clear: () => addon.clearDecorations(),
  };
}
