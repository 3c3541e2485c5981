// Managed tmux session records: bookmarks of tmux sessions on the user's hosts, kept as one JSON array in the
// setting `tmux_sessions_v1` (which syncs with the account's settings). Every change re-reads the stored
// array, applies itself and writes it whole, one change at a time; a stored value that cannot be read is
// never replaced by a guess. The core's session bootstrap finds a record by `id` and `host_id` and reads its
// consent `ovx_auth` and launch flags, which are therefore always stored as JSON booleans.
import { hasControlCharacters } from '../mcp/terminalText';

export const TMUX_SESSIONS_KEY = 'tmux_sessions_v1';
export const TMUX_CHANGE_EVENT = 'tmux-sessions-change';
export const UNREADABLE_STORE = 'tmux_sessions_v1 is unreadable — refusing to overwrite it';
export const PUSH_DEBOUNCE_MS = 2000;

export const LAUNCH_FLAGS = ['launch_claude', 'launch_opencode', 'launch_orvcode', 'launch_codex', 'launch_pi'] as const;
export type LaunchFlag = (typeof LAUNCH_FLAGS)[number];
const SWITCHES = [
  'ovx_auth',
  'inject_tmux_config',
  'background_subagents',
  'auto_approve_permissions',
  'orvcode_beta',
  'orvcode_alpha',
  'orvcode_pure_async',
] as const;
type Switch = (typeof SWITCHES)[number];

export type TmuxRecord = {
  id: string;
  name: string;
  tmux_name: string;
  host_id: string;
  cwd?: string;
  startup_command?: string;
  opencode_major?: 1 | 2;
  created_at: number;
  updated_at: number;
  extras?: Record<string, unknown>;
} & Partial<Record<LaunchFlag | Switch, boolean>>;

const KNOWN = new Set<string>([
  'id',
  'name',
  'tmux_name',
  'host_id',
  'cwd',
  'startup_command',
  'opencode_major',
  'created_at',
  'updated_at',
  'extras',
  ...LAUNCH_FLAGS,
  ...SWITCHES,
]);

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

// One stored element as a record, or null for an element the tools cannot use.
export function normalise(raw: unknown): TmuxRecord | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const o = raw as Record<string, unknown>;
  const id = text(o.id);
  const tmuxName = text(o.tmux_name);
  const hostId = text(o.host_id);
  if (!id || !tmuxName || !hostId) return null;
  const name = typeof o.name === 'string' && o.name.trim() !== '' ? o.name : tmuxName;
  const r: TmuxRecord = {
    id,
    name,
    tmux_name: tmuxName,
    host_id: hostId,
    created_at: typeof o.created_at === 'number' ? o.created_at : 0,
    updated_at: typeof o.updated_at === 'number' ? o.updated_at : 0,
  };
  if (text(o.cwd)) r.cwd = o.cwd as string;
  if (text(o.startup_command)) r.startup_command = o.startup_command as string;
  for (const key of [...LAUNCH_FLAGS, ...SWITCHES]) if (typeof o[key] === 'boolean') r[key] = o[key] as boolean;
  if (o.opencode_major === 1 || o.opencode_major === 2) r.opencode_major = o.opencode_major;
  const extras: Record<string, unknown> = {};
  if (o.extras && typeof o.extras === 'object' && !Array.isArray(o.extras)) Object.assign(extras, o.extras);
  for (const [k, v] of Object.entries(o)) if (!KNOWN.has(k)) extras[k] = v;
  if (Object.keys(extras).length) r.extras = extras;
  return r;
}

// The stored form: the unknown keys first, at top level, then the known ones (which win over an extra).
export function storedForm(r: TmuxRecord): Record<string, unknown> {
  const out: Record<string, unknown> = { ...(r.extras ?? {}) };
  for (const [k, v] of Object.entries(r)) {
    if (k === 'extras' || v === undefined) continue;
    delete out[k];
    out[k] = v;
  }
  return out;
}

export type ReadResult = { ok: true; records: TmuxRecord[] } | { ok: false; error: string };

export function parseRecords(value: string | null): ReadResult {
  if (value === null || value === '') return { ok: true, records: [] };
  let parsed: unknown;
  try {
    parsed = JSON.parse(value);
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
  if (!Array.isArray(parsed)) return { ok: false, error: 'not_an_array' };
  return { ok: true, records: parsed.map(normalise).filter((r): r is TmuxRecord => r !== null) };
}

// "ot-" and 8 characters, each a random byte taken modulo 36.
export function newTmuxName(randomBytes: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n))): string {
  const alphabet = 'abcdefghijklmnopqrstuvwxyz0123456789';
  return `ot-${Array.from(randomBytes(8), (b) => alphabet[b % 36]).join('')}`;
}

export function newRecordId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `tmux-${Date.now().toString(36)}-${Math.floor(Math.random() * 2 ** 32).toString(36)}`;
}

export interface TmuxStoreDeps {
  settingsGet: (key: string) => Promise<string | null>;
  settingsSet: (key: string, value: string) => Promise<void>;
  // After a write: the stored text (for the page's copy of the settings) and a push of the settings.
  saved?: (value: string) => void;
  schedulePush?: (ms: number) => void;
}

export function createTmuxStore(deps: TmuxStoreDeps) {
  let tail: Promise<unknown> = Promise.resolve();

  async function read(): Promise<ReadResult> {
    let value: string | null;
    try {
      value = await deps.settingsGet(TMUX_SESSIONS_KEY);
    } catch (e) {
      const error = e instanceof Error ? e.message : String(e);
      console.warn(`[TmuxSessions] read failed error:${error}`);
      return { ok: false, error };
    }
    const r = parseRecords(value);
    if (!r.ok) console.warn(`[TmuxSessions] read failed error:${r.error}`);
    return r;
  }

  // The records for lookups: an unreadable store reads as empty.
  async function list(): Promise<TmuxRecord[]> {
    const r = await read();
    return r.ok ? r.records : [];
  }

  async function write(records: TmuxRecord[]): Promise<void> {
    const value = JSON.stringify(records.map(storedForm));
    await deps.settingsSet(TMUX_SESSIONS_KEY, value);
    console.info(`[TmuxSessions] saved count:${records.length}`);
    deps.saved?.(value);
    if (typeof window !== 'undefined') window.dispatchEvent(new Event(TMUX_CHANGE_EVENT));
    deps.schedulePush?.(PUSH_DEBOUNCE_MS);
  }

  // Runs one change after the one before it has finished, on a fresh read.
  function change<T>(apply: (records: TmuxRecord[]) => { records: TmuxRecord[] | null; result: T }): Promise<T> {
    const run = tail.catch(() => null).then(async () => {
      const current = await read();
      if (!current.ok) throw new Error(UNREADABLE_STORE);
      const { records, result } = apply(current.records);
      if (records) await write(records);
      return result;
    });
    tail = run;
    return run;
  }

  const append = (record: TmuxRecord) => change((rs) => ({ records: [...rs, record], result: record }));

  // Merges the fields into the record and stamps it; null when the record is gone.
  const update = (id: string, fields: Partial<TmuxRecord>) =>
    change<TmuxRecord | null>((rs) => {
      const at = rs.findIndex((r) => r.id === id);
      if (at < 0) return { records: null, result: null };
      const next = { ...rs[at], ...fields, updated_at: Date.now() } as TmuxRecord;
      for (const [k, v] of Object.entries(fields)) if (v === undefined) delete (next as Record<string, unknown>)[k];
      const copy = [...rs];
      copy[at] = next;
      return { records: copy, result: next };
    });

  const remove = (id: string) =>
    change((rs) => {
      const kept = rs.filter((r) => r.id !== id);
      return kept.length === rs.length ? { records: null, result: false } : { records: kept, result: true };
    });

  return { read, list, append, update, remove };
}

export type TmuxStore = ReturnType<typeof createTmuxStore>;

// ---- what a record's tab runs ----

// A text as one single-quoted shell word.
export function shQuote(s: string): string {
  return `'${s.replace(/'/g, `'\\''`)}'`;
}

export function launchFlagOf(r: TmuxRecord): LaunchFlag | null {
  return LAUNCH_FLAGS.find((f) => r[f] === true) ?? null;
}

// Where the record's agent configuration goes on the host: a folder named after the tmux name, with anything
// but letters, digits, "-" and "_" replaced, so that a synced name cannot point elsewhere.
function configDir(r: TmuxRecord): string {
  return `"$HOME/.config/orvterm/"${shQuote(r.tmux_name.replace(/[^A-Za-z0-9_-]/g, '_'))}`;
}

// The agent's command line in the pane; configuration markers sit inside single quotes, where the core's
// values (JSON without quotes, backquotes or dollar signs) stay plain text.
function agentLine(r: TmuxRecord): string | null {
  const agentEnv: string[] = [];
  if ((r.launch_opencode || r.launch_orvcode) && r.background_subagents) agentEnv.push('OPENCODE_EXPERIMENTAL_BACKGROUND_SUBAGENTS=true');
  const auto = (r.launch_opencode || r.launch_orvcode) && r.auto_approve_permissions ? ' --auto' : '';
  const conf = configDir(r);
  if (r.launch_claude) return 'claude --dangerously-skip-permissions';
  if (r.launch_codex) return 'codex --dangerously-bypass-approvals-and-sandbox';
  if (r.launch_opencode) {
    const pkg = (r.opencode_major ?? 2) === 1 ? 'opencode-ai@1' : '@opencode/cli@2';
    return `${agentEnv.join(' ')} OPENCODE_CONFIG=${conf}/opencode.json npx -y ${pkg}${auto}`.trim();
  }
  if (r.launch_orvcode) {
    const channel = r.orvcode_alpha ? 'alpha' : r.orvcode_beta ? 'beta' : 'latest';
    if (r.orvcode_pure_async) agentEnv.push('ORVCODE_PURE_ASYNC=1');
    return `${agentEnv.join(' ')} ORVCODE_CONFIG=${conf}/orvcode.json npx -y @orvantix/orvcode@${channel}${auto}`.trim();
  }
  if (r.launch_pi) return 'npx -y @earendil-works/pi-coding-agent';
  return null;
}

// The one line a record's first attach types into the new tmux session: the agent's launch line, else the
// record's own startup command; null when it types nothing.
export function typedLine(r: TmuxRecord): string | null {
  return agentLine(r) ?? r.startup_command ?? null;
}

// The line a record's first attach would type, when it holds control characters, else null. The shell would
// take each as a key (a line feed or carriage return as Enter, running what follows as a second command; Ctrl-A
// moving to the start of the line; Ctrl-D ending the shell), so that what runs is not what was shown: such a
// line is never typed. Only a record's own startup command can hold one (records made before the new ones were
// checked, or arriving by sync); attaching to its session while that runs types nothing and stays possible.
export function heldLine(r: TmuxRecord): string | null {
  const line = typedLine(r);
  return line !== null && hasControlCharacters(line) ? line : null;
}

// What the bootstrap of a record whose line is held says where its tmux session does not run yet.
export function notStartedNotice(r: TmuxRecord): string {
  return `tmux session "${r.tmux_name}" is not running, and the record's startup command holds control characters, which the shell would take as keys: it is not typed and the session is not started. Edit it into one plain line in the sidebar's Sessions section.`;
}

// Why the record's tab cannot be opened at all, or null: the attach command types the tmux name into the
// shell, where a control character in it would be taken as a key.
export function attachRefusal(r: TmuxRecord): string | null {
  if (hasControlCharacters(r.tmux_name))
    return `the record's tmux name holds control characters, which the shell would take as keys — the session is not attached`;
  return null;
}

function refuseUnattachable(r: TmuxRecord): void {
  const refusal = attachRefusal(r);
  if (refusal !== null) throw new Error(refusal);
}

// The script that prepares the host before the tab attaches: tmux present, the agent's configuration files
// written, and on first attach the session created in its directory with its command or agent typed in. The
// line is typed as literal text (no tmux key names, nothing taken for an option), then Enter as its own key.
// A held line is not typed: a running session is attached as it is, and one not running is not started.
export function bootstrapScript(r: TmuxRecord): string {
  refuseUnattachable(r);
  const name = shQuote(r.tmux_name);
  const lines = [
    'set -u',
    'command -v tmux >/dev/null 2>&1 || { echo "tmux is not installed on this host" >&2; exit 1; }',
  ];
  const conf = configDir(r);
  if (r.launch_opencode) lines.push(`mkdir -p ${conf} && printf '%s' '__ORVTERM_OVX_OPENCODE_CONFIG__' >${conf}/opencode.json`);
  if (r.launch_orvcode) lines.push(`mkdir -p ${conf} && printf '%s' '__ORVTERM_OVX_OPENCODE_CONFIG__' >${conf}/orvcode.json`);
  if (r.launch_pi)
    lines.push(
      'mkdir -p "$HOME/.pi/agent"',
      `printf '%s' '__ORVTERM_OVX_PI_MODELS__' >"$HOME/.pi/agent/models.json"`,
      `printf '%s' '__ORVTERM_OVX_PI_SETTINGS__' >"$HOME/.pi/agent/settings.json"`,
    );
  const dir = r.cwd ? ` -c ${shQuote(r.cwd)}` : '';
  const typed = typedLine(r);
  lines.push(`if ! tmux has-session -t ${name} 2>/dev/null; then`);
  if (heldLine(r) !== null) lines.push(`  printf '%s\\n' ${shQuote(notStartedNotice(r))} >&2`, '  exit 3');
  else {
    lines.push(`  tmux new-session -d -s ${name} -n ${shQuote(r.name)}${dir}`);
    if (typed) lines.push(`  tmux send-keys -t ${name} -l -- ${shQuote(typed)}`, `  tmux send-keys -t ${name} Enter`);
  }
  lines.push('fi');
  return `${lines.join('\n')}\n`;
}

// The line the tab's shell runs once the host is prepared.
export function attachCommand(r: TmuxRecord): string {
  refuseUnattachable(r);
  return `tmux attach-session -t ${shQuote(r.tmux_name)}`;
}
