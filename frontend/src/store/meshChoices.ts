// What the user chose for the mesh on this device: the name it last turned the mesh on under, and whether it
// allowed incoming connections. The core starts the mesh off at each start of the program, and incoming
// connections off at each turn-on; the panel offers the name again and says what starts off, from what is kept
// here, in the page's storage of this device (never synced: another device has a name of its own).
import { pageStorage, type KeyValueStorage } from './pageStorage';

export const MESH_CHOICES_KEY = 'orv.meshChoices.v1';

export interface MeshChoices {
  // The name typed when the mesh was last turned on ('' when the field was left empty).
  name: string;
  // The user's last choice on "Allow incoming connections".
  incoming: boolean;
}

const NONE: MeshChoices = { name: '', incoming: false };

// The kept choices, or null when the mesh was never turned on on this device (or nothing can be read).
export function readMeshChoices(storage: KeyValueStorage | null = pageStorage()): MeshChoices | null {
  let text: string | null;
  try {
    text = storage?.getItem(MESH_CHOICES_KEY) ?? null;
  } catch {
    return null;
  }
  if (text === null) return null;
  try {
    const v: unknown = JSON.parse(text);
    if (!v || typeof v !== 'object') return null;
    const o = v as Record<string, unknown>;
    return { name: typeof o.name === 'string' ? o.name : '', incoming: o.incoming === true };
  } catch {
    return null;
  }
}

// Keeps the changed choices beside the others; a storage that refuses only loses them for the next start.
export function saveMeshChoices(patch: Partial<MeshChoices>, storage: KeyValueStorage | null = pageStorage()): void {
  try {
    storage?.setItem(MESH_CHOICES_KEY, JSON.stringify({ ...NONE, ...readMeshChoices(storage), ...patch }));
  } catch {
    // Nothing to keep it in.
  }
}
