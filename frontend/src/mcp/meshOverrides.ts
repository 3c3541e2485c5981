// This device's own tags and startup commands for mesh devices, over what the devices publish. They live in
// the page's local storage; the commands of devices listed as protected are held in memory only.
export const OVERRIDES_KEY = 'meshHostOverrides.v1';
export const PROTECTED_KEY = 'meshHostProtectedCommands.v1';

export type CommandRow = Record<string, unknown>;
export interface MeshOverride {
  tags?: string[];
  startup_commands?: CommandRow[];
}

function readJson(key: string): unknown {
  try {
    const text = globalThis.localStorage?.getItem(key);
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function createMeshOverrides() {
  const inMemory = new Map<string, CommandRow[]>();
  const stored = (): Record<string, MeshOverride> => {
    const v = readJson(OVERRIDES_KEY);
    return isObject(v) ? (v as Record<string, MeshOverride>) : {};
  };
  const isProtected = (id: string) => {
    const v = readJson(PROTECTED_KEY);
    return Array.isArray(v) && v.includes(id);
  };
  return {
    get(id: string): MeshOverride {
      const entry = stored()[id];
      const out: MeshOverride = {};
      if (isObject(entry) && Array.isArray(entry.tags)) out.tags = entry.tags.filter((t): t is string => typeof t === 'string');
      const commands = isProtected(id) ? inMemory.get(id) : isObject(entry) && Array.isArray(entry.startup_commands) ? entry.startup_commands : undefined;
      if (commands) out.startup_commands = commands.filter(isObject);
      return out;
    },
    set(id: string, change: MeshOverride): void {
      const all = stored();
      const entry: MeshOverride = { ...(isObject(all[id]) ? all[id] : {}) };
      if (change.tags) entry.tags = change.tags;
      if (change.startup_commands) {
        if (isProtected(id)) {
          inMemory.set(id, change.startup_commands);
          delete entry.startup_commands;
        } else entry.startup_commands = change.startup_commands;
      }
      all[id] = entry;
      try {
        globalThis.localStorage?.setItem(OVERRIDES_KEY, JSON.stringify(all));
      } catch (e) {
        console.warn(`[McpBridge] mesh overrides not saved: ${e instanceof Error ? e.message : String(e)}`);
      }
    },
  };
}

export const meshOverrides = createMeshOverrides();
