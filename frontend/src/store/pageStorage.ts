// The page's own storage, which the program keeps in its data directory, so what is written there outlives a
// restart of the program. Null where the page has none (or refuses it); callers then keep what they need in
// memory.
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function pageStorage(): KeyValueStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}
