// The agent's tools over the managed tmux session records: list, attach, create, rename and delete. The
// records live in the store of `store/tmuxSessions`; creating and renaming ask the user unless auto-approve is
// on, deleting always asks. A record's first attach types a line into the host's shell (its agent's launch
// line or its own startup command): creating shows that line whole and the folder, and an attach that would
// type it asks first as send_keys does, with the line and the folder, whoever made the record (another device's
// records arrive by sync). Every name and line a dialog shows has its control and direction characters written
// out; a line holding control characters is never typed: an attach of such a record (made before new records
// were checked, or arriving by sync) reaches its tmux session while that runs, types nothing and says so, and
// the user edits the line into a plain one in the sidebar. An agent can never grant the record's consent to the
// account's credentials (`ovx_auth`): only the user does, in the sidebar.
import type { App } from '../store/actions';
import type { Tab } from '../store/state';
import {
  attachCommand,
  attachRefusal,
  bootstrapScript,
  heldLine,
  LAUNCH_FLAGS,
  launchFlagOf,
  newRecordId,
  newTmuxName,
  typedLine,
  type TmuxRecord,
} from '../store/tmuxSessions';
import type { CloudVM } from '../ipc/types';
import { CLOUD_PREFIX, type CloudTarget, cloudMachines, cloudTarget, isMeshMobile, lookupHost, openCloudMachine, waitForTab } from './hostTargets';
import { hasControlCharacters, shownCommand, shownLabel } from './terminalText';

type Args = Record<string, unknown>;
type Tool = (args: Args) => Promise<unknown>;

export const TMUX_DIALOGS = {
  remote: { title: 'OrvCode → remote sessions', ok: 'Allow', cancel: 'Deny' },
  remove: { title: 'OpenCode → delete remote session', ok: 'Delete', cancel: 'Keep' },
} as const;

export const ORVCODE_CHANNEL_SUMMARY =
  'Installs/updates OrvCode from its npm {{channel}} channel (@orvantix/orvcode@{{channel}}) instead of the latest stable release.';

const LIVE = new Set(['connected', 'connecting', 'reconnecting']);
const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);

export interface TmuxToolDeps {
  app: App;
  ask: (dialog: { title: string; ok: string; cancel: string }, body: string) => Promise<boolean>;
  autoApprove: () => boolean;
  // The per-host open queue shared with open_terminal_tab.
  inOpenQueue: <T>(key: string, run: () => Promise<T>) => Promise<T>;
  openWaitMs: number;
}

export function tmuxTools({ app, ask, autoApprove, inOpenQueue, openWaitMs }: TmuxToolDeps): Record<string, Tool> {
  const get = () => app.store.getState();
  const store = app.tmuxSessions;
  const askUnlessAuto = async (body: string) => autoApprove() || (await ask(TMUX_DIALOGS.remote, body));

  type Target = { kind: 'host'; id: string; label: string; hostKind: string; mobile: boolean } | ({ kind: 'cloud' } & CloudTarget) | null;
  function resolve(hostId: string, machines: CloudVM[] | null): Target {
    const host = lookupHost(get().hosts, hostId, true);
    if (host) return { kind: 'host', id: host.id, label: host.label, hostKind: host.hostType || 'ssh', mobile: isMeshMobile(host) };
    const cloud = hostId === CLOUD_PREFIX ? null : cloudTarget(hostId, machines);
    return cloud ? { kind: 'cloud', ...cloud } : null;
  }
  // The cloud machines' list, read only when an id names one.
  const machinesFor = async (ids: string[]) => (ids.some((id) => id.startsWith(CLOUD_PREFIX)) ? cloudMachines() : null);

  const recordTabs = (id: string) => get().tabs.filter((t) => t.recordId === id);
  const reusable = (id: string): Tab | undefined => {
    const tabs = recordTabs(id);
    return tabs.find((t) => LIVE.has(t.status)) ?? tabs[0];
  };
  const findRecord = async (id: string) => {
    const r = (await store.list()).find((x) => x.id === id);
    if (!r) throw new Error(`no tmux session record with id "${id}"`);
    return r;
  };

  function reuse(tab: Tab, r: TmuxRecord) {
    app.setActiveSessionId(tab.id);
    if (!LIVE.has(tab.status)) void app.reconnectTab(tab.id);
    return attachAnswer(r, { session_id: tab.id, reused: true });
  }

  // An attach's answer; for a record whose line is held, what that means for the agent.
  const attachAnswer = (r: TmuxRecord, at: { session_id: string; reused: boolean }) => ({
    ...at,
    tmux_name: r.tmux_name,
    ...(heldLine(r) === null
      ? {}
      : {
          line_not_typed: `the record's startup command holds control characters, which the shell would take as keys, so it is not typed: the tab attaches to tmux session "${r.tmux_name}" where it runs, and starts nothing where it does not; the user can edit the line into one plain line in the sidebar's Sessions section`,
        }),
  });

  // The folder a session starts in, as the dialogs show it.
  const folderLine = (cwd: string | undefined) => (cwd ? `\n\nIn folder: ${shownCommand(cwd)}` : '');

  // Whether the user lets an attach type the record's line (an agent's launch line, or the record's own
  // startup command) into the host's shell: asked as send_keys asks, showing the exact line and the folder the
  // session starts in, unless auto-approve is on or the user already allowed it (creating with `attach`). A
  // held line is not typed, so its attach asks nothing; a tmux name the attach cannot type is refused.
  async function allowedToRun(r: TmuxRecord, label: string, allowed: boolean): Promise<boolean> {
    const refusal = attachRefusal(r);
    if (refusal !== null) throw new Error(`record "${r.name}": ${refusal}`);
    const line = heldLine(r) === null ? typedLine(r) : null;
    if (allowed || line === null || autoApprove()) return true;
    const what = launchFlagOf(r) === null ? "record's startup command" : "record's agent launch line";
    return ask(
      TMUX_DIALOGS.remote,
      `Attach remote session "${shownLabel(r.name)}" on "${shownLabel(label)}"?\n\nWhere tmux session "${shownLabel(r.tmux_name)}" is not running yet, ` +
        `this types the ${what} into the host's shell:\n\n${shownCommand(line)}${folderLine(r.cwd)}`,
    );
  }
  const DENIED = { attached: false, reason: 'user denied' } as const;

  async function attach(recordId: string, allowed = false) {
    const r = await findRecord(recordId);
    const target = resolve(r.host_id, await machinesFor([r.host_id]));
    const key = target?.kind === 'host' ? target.id : r.host_id;
    const label = target?.label ?? r.host_id;
    const existing = reusable(r.id);
    // A live tab is only brought forward; one that reconnects runs the record's bootstrap again.
    if (existing && LIVE.has(existing.status)) return reuse(existing, r);
    if (existing) return (await allowedToRun(r, label, allowed)) ? reuse(existing, r) : DENIED;
    if (!target)
      throw new Error(
        `record "${r.name}" points at host id "${r.host_id}", which no longer resolves on this device — ask the user to repoint it in the sidebar's Sessions section`,
      );
    if (target.kind === 'cloud' && target.status !== null && target.status !== 'running')
      throw new Error(`Orvantix VM "${target.label}" is ${target.status} — it must be running before the session can attach; ask the user to start it`);
    if (target.kind === 'host' && target.mobile) throw new Error(`record "${r.name}" points at a mobile mesh peer — it takes no inbound connections`);
    if (!(await allowedToRun(r, label, allowed))) return DENIED;
    const record = { recordId: r.id, recordHostId: r.host_id, startupCommand: attachCommand(r), bootstrapScript: bootstrapScript(r), commandName: r.name };
    return inOpenQueue(key, async () => {
      const again = reusable(r.id);
      if (again) return reuse(again, r);
      if (target.kind === 'cloud') return attachAnswer(r, { session_id: await openCloudMachine(app, target, openWaitMs, { record }), reused: false });
      const before = new Set(get().tabs.map((t) => t.id));
      void app.restoreHostTab(key, { record });
      return attachAnswer(r, { session_id: await waitForTab(app, before, (t) => t.hostId === key, key, openWaitMs), reused: false });
    });
  }

  function row(r: TmuxRecord, machines: CloudVM[] | null): Record<string, unknown> {
    const out: Record<string, unknown> = { record_id: r.id, name: r.name, tmux_name: r.tmux_name, host_id: r.host_id };
    const target = resolve(r.host_id, machines);
    if (target?.kind === 'host') Object.assign(out, { host_label: target.label, host_kind: target.hostKind });
    if (target?.kind === 'cloud') Object.assign(out, { host_label: target.label, host_kind: 'orvantix-vm' });
    if (r.cwd) out.cwd = r.cwd;
    if (r.startup_command) out.startup_command = r.startup_command;
    if (r.launch_claude) out.launch_claude = true;
    if (r.launch_opencode) Object.assign(out, { launch_opencode: true, opencode_major: r.opencode_major === 1 ? 1 : 2 });
    for (const k of ['launch_orvcode', 'launch_codex', 'launch_pi', 'background_subagents', 'auto_approve_permissions', 'orvcode_beta', 'orvcode_alpha', 'orvcode_pure_async', 'ovx_auth'] as const)
      if (r[k]) out[k] = true;
    const tab = recordTabs(r.id)[0];
    if (tab) Object.assign(out, { attached_session_id: tab.id, attached_status: tab.status });
    out.created_at = r.created_at;
    out.updated_at = r.updated_at;
    return out;
  }

  const AGENT_LINES: Record<string, (m: number) => string> = {
    launch_claude: () => '\nLaunches Claude Code in the session on first attach.',
    launch_opencode: (m) => `\nLaunches OpenCode ${m}.x in the session on first attach.`,
    launch_orvcode: () => '\nLaunches OrvCode in the session on first attach.',
    launch_codex: () => '\nLaunches Codex CLI in the session on first attach.',
    launch_pi: () => '\nLaunches the pi coding agent in the session on first attach.',
  };

  async function create(args: Args) {
    const name = (str(args.name) ?? '').trim();
    if (!name) throw new Error('a non-empty name is required');
    const hostId = str(args.host_id);
    if (!hostId) throw new Error('a host_id is required');
    const flag = (k: string) => args[k] === true;
    if (flag('launch_orvcode') && flag('orvcode_beta') && flag('orvcode_alpha'))
      throw new Error('orvcode_beta and orvcode_alpha are mutually exclusive — pick one channel');
    if (flag('launch_opencode') && args.opencode_major !== null && args.opencode_major !== undefined && args.opencode_major !== 1 && args.opencode_major !== 2)
      throw new Error('opencode_major must be 1 or 2');
    const launches = LAUNCH_FLAGS.filter(flag);
    if (launches.length > 1)
      throw new Error('launch_claude, launch_opencode, launch_orvcode, launch_codex and launch_pi are mutually exclusive — they share the pane stdin');
    const startup = str(args.startup_command);
    if (launches.length && startup && startup.trim() !== '')
      throw new Error('startup_command is mutually exclusive with the launch flags — the agent line and the command share the pane stdin; pick one');
    if (startup && startup.trim() !== '' && hasControlCharacters(startup))
      throw new Error(
        'create_tmux_session: startup_command must not contain control characters — a line break, carriage return or control key in it would be typed as a key; give one line',
      );
    const target = resolve(hostId, await machinesFor([hostId]));
    if (!target) throw new Error(`no host with id "${hostId}"`);
    if (target.kind === 'host' && target.mobile) throw new Error(`host "${hostId}" is a mobile mesh peer — it takes no inbound connections`);
    const major = args.opencode_major === 2 ? 2 : 1;
    const agent = launches[0] ?? null;
    const codingAgent = agent === 'launch_opencode' || agent === 'launch_orvcode';
    const orvcode = agent === 'launch_orvcode';
    const now = Date.now();
    const record: TmuxRecord = {
      id: newRecordId(),
      name,
      tmux_name: newTmuxName(),
      host_id: target.kind === 'host' ? target.id : hostId,
      created_at: now,
      updated_at: now,
    };
    const cwd = (str(args.cwd) ?? '').trim();
    if (cwd) record.cwd = cwd;
    if (startup && startup.trim() !== '') record.startup_command = startup;
    if (agent) record[agent] = true;
    if (agent === 'launch_opencode') record.opencode_major = major;
    if (codingAgent && flag('background_subagents')) record.background_subagents = true;
    if (codingAgent && flag('auto_approve_permissions')) record.auto_approve_permissions = true;
    for (const k of ['orvcode_beta', 'orvcode_alpha', 'orvcode_pure_async'] as const) if (orvcode && flag(k)) record[k] = true;
    if (!autoApprove()) {
      let body = `Create remote session "${shownLabel(name)}" on "${shownLabel(target.label)}"?`;
      if (agent) body += AGENT_LINES[agent](major);
      if (codingAgent && flag('background_subagents')) body += '\nRuns sub-agents in the background (OPENCODE_EXPERIMENTAL_BACKGROUND_SUBAGENTS=true).';
      if (codingAgent && flag('auto_approve_permissions')) body += '\nAuto-approves permissions that are not explicitly denied (--auto).';
      if (orvcode && (flag('orvcode_beta') || flag('orvcode_alpha')))
        body += `\n${ORVCODE_CHANNEL_SUMMARY.replace(/\{\{channel\}\}/g, flag('orvcode_alpha') ? 'alpha' : 'beta')}`;
      if (orvcode && flag('orvcode_pure_async')) body += '\nStarts OrvCode in pure async mode (ORVCODE_PURE_ASYNC=1): bash and task calls run in the background.';
      // What the first attach types, exactly, and where: the approval also lets an `attach` here type it.
      const line = typedLine(record);
      if (line !== null) body += `\n\nWhen the session is first created, this types into the host's shell:\n\n${shownCommand(line)}`;
      body += folderLine(record.cwd);
      if (args.attach === true) body += '\n\nAttaches right after creating.';
      body += '\n\nThe record syncs to your other devices.';
      if (!(await ask(TMUX_DIALOGS.remote, body))) return { created: false, reason: 'user denied' };
    }
    await store.append(record);
    const created = { created: true, record_id: record.id, tmux_name: record.tmux_name };
    if (args.attach !== true) return created;
    try {
      // The user has just allowed this record with its command (or lets the agent act without asking).
      const attached = await attach(record.id, true);
      if (!('session_id' in attached)) return { ...created, attach_skipped: attached.reason };
      return { ...created, session_id: attached.session_id };
    } catch (e) {
      return { ...created, attach_skipped: e instanceof Error ? e.message : String(e) };
    }
  }

  return {
    async list_tmux_sessions() {
      const records = await store.list();
      const machines = await machinesFor(records.map((r) => r.host_id));
      return { tmux_sessions: records.map((r) => row(r, machines)) };
    },

    async attach_tmux_session(args) {
      const id = str(args.record_id);
      if (!id) throw new Error('attach_tmux_session requires a record_id');
      return attach(id);
    },

    create_tmux_session: create,

    async rename_tmux_session(args) {
      const id = str(args.record_id);
      if (!id) throw new Error('a record_id is required');
      const name = (str(args.name) ?? '').trim();
      if (!name) throw new Error('a non-empty name is required');
      const r = await findRecord(id);
      if (!(await askUnlessAuto(`Rename remote session "${shownLabel(r.name)}" to "${shownLabel(name)}"?`))) return { renamed: false, reason: 'user denied' };
      const updated = await store.update(id, { name });
      if (!updated) return { renamed: false, reason: 'the record was deleted (possibly from another device) before the rename landed' };
      for (const t of recordTabs(id)) if (t.commandName !== name) app.updateSessionStartupCommandName(t.id, name);
      return { renamed: true };
    },

    async delete_tmux_session(args) {
      const id = str(args.record_id);
      if (!id) throw new Error('a record_id is required');
      const r = await findRecord(id);
      const body = `Delete remote session record "${shownLabel(r.name)}" (tmux "${shownLabel(r.tmux_name)}")?\n\nThe tmux session on the host keeps running; only the record is removed, on this device AND your other devices.`;
      if (!(await ask(TMUX_DIALOGS.remove, body))) return { deleted: false, reason: 'user denied' };
      await store.remove(id);
      return { deleted: true };
    },
  };
}
