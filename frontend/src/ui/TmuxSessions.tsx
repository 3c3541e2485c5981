// The sidebar's Sessions section: the managed tmux session records, each a bookmark of a tmux session on a
// saved host that can start a coding agent there. Only here can the user let a record's agent receive the
// account's Orvantix credentials; the agent's own tools never can. A record whose startup command holds control
// characters (made before new records were checked, or arriving by sync) still attaches to its running session,
// typing nothing; its line is shown written out and typed only once the user has edited it into a plain one.
import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { Icon } from './Icon';
import { ErrorLine, Modal } from './Modal';
import { useApp, useAppState, useTargetHosts } from './context';
import { controlsInWords, hasControlCharacters, notPlainLine, plainLineOffer, shownLabel, writtenPieces } from '../mcp/terminalText';
import {
  attachCommand,
  attachRefusal,
  bootstrapScript,
  heldLine,
  launchFlagOf,
  newRecordId,
  newTmuxName,
  TMUX_CHANGE_EVENT,
  type LaunchFlag,
  type TmuxRecord,
} from '../store/tmuxSessions';

const AGENTS: { flag: LaunchFlag | ''; label: string }[] = [
  { flag: '', label: 'No agent (startup command)' },
  { flag: 'launch_opencode', label: 'OpenCode' },
  { flag: 'launch_orvcode', label: 'OrvCode' },
  { flag: 'launch_pi', label: 'pi' },
  { flag: 'launch_claude', label: 'Claude Code' },
  { flag: 'launch_codex', label: 'Codex CLI' },
];
const agentLabel = (r: TmuxRecord) => AGENTS.find((a) => a.flag !== '' && a.flag === launchFlagOf(r))?.label ?? null;
// Claude Code and Codex bring their own sign-in: the account's credentials never go to them.
const takesCredentials = (flag: LaunchFlag | null) => flag === 'launch_opencode' || flag === 'launch_orvcode' || flag === 'launch_pi';

export function TmuxSessions({ query }: { query: string }) {
  const app = useApp();
  const hosts = useAppState((s) => s.hosts);
  const tabs = useAppState((s) => s.tabs);
  const stored = useAppState((s) => s.settings.tmux_sessions_v1);
  const [records, setRecords] = useState<TmuxRecord[]>([]);
  const [unreadable, setUnreadable] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  const [held, setHeld] = useState<TmuxRecord | null>(null);

  const reload = useCallback(async () => {
    const r = await app.tmuxSessions.read();
    if (r.ok) {
      setRecords(r.records);
      setUnreadable(null);
    } else {
      setRecords([]);
      setUnreadable(r.error);
    }
  }, [app]);

  useEffect(() => {
    void reload();
    const on = () => void reload();
    window.addEventListener(TMUX_CHANGE_EVENT, on);
    return () => window.removeEventListener(TMUX_CHANGE_EVENT, on);
  }, [reload, stored]);

  const run = async (work: () => Promise<unknown>) => {
    try {
      await work();
      setError(null);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  };

  const hostLabel = (id: string) => hosts.find((h) => h.id === id)?.label ?? null;
  const q = query.trim().toLowerCase();
  const shown = records.filter((r) => q === '' || [r.name, r.tmux_name, hostLabel(r.host_id) ?? ''].some((f) => f.toLowerCase().includes(q)));

  function attach(r: TmuxRecord) {
    const tab = tabs.find((t) => t.recordId === r.id);
    if (tab) {
      app.setActiveSessionId(tab.id);
      if (!['connected', 'connecting', 'reconnecting'].includes(tab.status)) void app.reconnectTab(tab.id);
      return;
    }
    // A record that arrived by sync can hold a name or line the shell would not run as it reads.
    const refusal = attachRefusal(r);
    if (refusal !== null) {
      setError(`${shownLabel(r.name)}: ${refusal}`);
      return;
    }
    if (heldLine(r) !== null) {
      setHeld(r);
      return;
    }
    open(r);
  }

  function open(r: TmuxRecord) {
    setError(null);
    void app.restoreHostTab(r.host_id, {
      record: { recordId: r.id, recordHostId: r.host_id, startupCommand: attachCommand(r), bootstrapScript: bootstrapScript(r), commandName: r.name },
    });
  }

  return (
    <div data-testid="tmux-sessions">
      <NewSession onError={setError} />
      {unreadable !== null && (
        <div className="error-line" data-testid="tmux-unreadable">
          The saved sessions cannot be read, so nothing here is changed until they can.
          <details>
            <summary>Details</summary>
            tmux_sessions_v1 is unreadable — refusing to overwrite it ({unreadable})
          </details>
        </div>
      )}
      <ErrorLine text={error} />
      {held && (
        <HeldLineDialog
          record={held}
          onClose={() => setHeld(null)}
          onAttach={(r) => {
            setHeld(null);
            open(r);
          }}
        />
      )}
      {unreadable === null && shown.length === 0 && <div className="empty">No saved tmux sessions.</div>}
      {shown.map((r) => {
        const flag = launchFlagOf(r);
        return (
          <div key={r.id} className={heldLine(r) !== null || takesCredentials(flag) ? 'list-row tall' : 'list-row'} data-testid="tmux-row" data-record-id={r.id}>
            <div className="row-main">
              <span className="row-title">{shownLabel(r.name)}</span>
              <span className="row-sub">
                {shownLabel(hostLabel(r.host_id) ?? `unknown host ${r.host_id}`)} · tmux {shownLabel(r.tmux_name)}
                {agentLabel(r) ? ` · ${agentLabel(r)}` : ''}
              </span>
              {heldLine(r) !== null && (
                <span className="row-sub" data-testid="tmux-held-mark" title="Its startup command holds control characters: it is not typed until you edit it into one plain line (Attach).">
                  Startup command held: control characters
                </span>
              )}
              {takesCredentials(flag) && (
                <label className="row-sub" title="The agent on this host gets the account's Orvantix key in its configuration when the session starts.">
                  <input
                    type="checkbox"
                    checked={r.ovx_auth === true}
                    onChange={(e) => void run(() => app.tmuxSessions.update(r.id, { ovx_auth: e.target.checked }))}
                    data-testid="tmux-consent"
                  />{' '}
                  Give this agent my Orvantix credentials
                </label>
              )}
            </div>
            <div className="row-actions">
              <button className="button small primary" onClick={() => attach(r)} data-testid="tmux-attach">
                Attach
              </button>
              {confirmDelete === r.id ? (
                <button
                  className="button small danger"
                  onClick={() => {
                    setConfirmDelete(null);
                    void run(() => app.tmuxSessions.remove(r.id));
                  }}
                  data-testid="tmux-delete-confirm"
                >
                  Remove record
                </button>
              ) : (
                <button className="icon-button" title="Remove the record (the tmux session keeps running)" onClick={() => setConfirmDelete(r.id)} data-testid="tmux-delete">
                  <Icon name="trash" />
                </button>
              )}
            </div>
          </div>
        );
      })}
    </div>
  );
}

// A record whose startup command is held: attach to its running session without typing anything, or edit the
// line into one plain line, which is saved and then typed where the session does not run yet. The held line is
// shown with each control written out in ASCII and marked as such; the edit field holds exactly what is typed,
// starting from the plain line it would be.
function HeldLineDialog({ record, onClose, onAttach }: { record: TmuxRecord; onClose: () => void; onAttach: (r: TmuxRecord) => void }) {
  const app = useApp();
  const held = heldLine(record) ?? '';
  const [line, setLine] = useState(() => plainLineOffer(held));
  const [problem, setProblem] = useState<string | null>(null);

  async function saveAndAttach() {
    const why = notPlainLine(line);
    if (why !== null) {
      setProblem(why);
      return;
    }
    try {
      const saved = await app.tmuxSessions.update(record.id, { startup_command: line.trim() === '' ? undefined : line });
      if (!saved) setProblem('The record was removed (possibly on another device) before the line was saved.');
      else onAttach(saved);
    } catch (e) {
      setProblem(e instanceof Error ? e.message : String(e));
    }
  }

  return (
    <Modal
      title="Startup command not typed"
      onClose={onClose}
      testId="tmux-held"
      wide
      footer={
        <>
          <button className="button" onClick={onClose} data-testid="tmux-held-cancel">
            Cancel
          </button>
          <button className="button" onClick={() => onAttach(record)} data-testid="tmux-held-attach">
            Attach without typing
          </button>
          <button className="button primary" onClick={() => void saveAndAttach()} data-testid="tmux-held-save">
            Save and attach
          </button>
        </>
      }
    >
      <p data-testid="tmux-held-why">
        "{shownLabel(record.name)}" attaches to tmux session "{shownLabel(record.tmux_name)}". Where that session already runs, attaching types nothing.
        Where it does not run yet, attaching would type the record's startup command into the host's shell, and the command holds {controlsInWords(held)},
        which the shell would take as keys (written out below, each marked: \n a line break, \r a carriage return, \t a tab, &lt;ESC&gt; an escape, ^A
        Ctrl-A). It is typed only once it is one plain line; until then a session that does not run is not started.
      </p>
      <pre className="approval-body" data-testid="tmux-held-line">
        {writtenPieces(held).map((p, i) =>
          p.control ? (
            <span key={i} className="written-control" title="A control character">
              {p.text}
            </span>
          ) : (
            p.text
          ),
        )}
      </pre>
      <div className="form-grid">
        <label>
          Startup command, as it will be typed
          <input value={line} onChange={(e) => setLine(e.target.value)} data-testid="tmux-held-edit" />
        </label>
        <p className="hint" data-testid="tmux-held-offer">
          Offered as one line: each line break became "; ", a tab a space, and the other controls were left out. Check it before saving.
        </p>
      </div>
      <ErrorLine text={problem} testId="tmux-held-problem" />
    </Modal>
  );
}

function NewSession({ onError }: { onError: (e: string | null) => void }) {
  const app = useApp();
  const hosts = useTargetHosts();
  const [name, setName] = useState('');
  const [hostId, setHostId] = useState('');
  const [cwd, setCwd] = useState('');
  const [agent, setAgent] = useState<LaunchFlag | ''>('');
  const [command, setCommand] = useState('');
  const [consent, setConsent] = useState(false);
  const chosen = hosts.some((h) => h.id === hostId) ? hostId : hosts[0]?.id ?? '';

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (!name.trim() || !chosen) return;
    if (!agent && command.trim() && hasControlCharacters(command)) {
      onError('The startup command holds a control character (a tab, line break or control key), which the shell would take as a key: give one plain line.');
      return;
    }
    const now = Date.now();
    const record: TmuxRecord = { id: newRecordId(), name: name.trim(), tmux_name: newTmuxName(), host_id: chosen, created_at: now, updated_at: now };
    if (cwd.trim()) record.cwd = cwd.trim();
    if (agent) record[agent] = true;
    else if (command.trim()) record.startup_command = command;
    if (agent === 'launch_opencode') record.opencode_major = 1;
    if (agent && takesCredentials(agent) && consent) record.ovx_auth = true;
    try {
      await app.tmuxSessions.append(record);
      onError(null);
      setName('');
      setCwd('');
      setCommand('');
      setConsent(false);
    } catch (err) {
      onError(err instanceof Error ? err.message : String(err));
    }
  }

  return (
    <form className="forward-form" onSubmit={submit} data-testid="tmux-new">
      <label>
        Name
        <input value={name} onChange={(e) => setName(e.target.value)} data-testid="tmux-new-name" />
      </label>
      <label>
        Host
        <select value={chosen} onChange={(e) => setHostId(e.target.value)} disabled={hosts.length === 0} data-testid="tmux-new-host">
          {hosts.length === 0 && <option value="">Save a host first</option>}
          {hosts.map((h) => (
            <option key={h.id} value={h.id}>
              {h.label}
            </option>
          ))}
        </select>
      </label>
      <label>
        Directory
        <input value={cwd} placeholder="home" onChange={(e) => setCwd(e.target.value)} data-testid="tmux-new-cwd" />
      </label>
      <label>
        Starts
        <select value={agent} onChange={(e) => setAgent(e.target.value as LaunchFlag | '')} data-testid="tmux-new-agent">
          {AGENTS.map((a) => (
            <option key={a.flag} value={a.flag}>
              {a.label}
            </option>
          ))}
        </select>
      </label>
      {agent === '' && (
        <label>
          Startup command
          <input value={command} onChange={(e) => setCommand(e.target.value)} data-testid="tmux-new-command" />
        </label>
      )}
      {takesCredentials(agent || null) && (
        <label>
          <input type="checkbox" checked={consent} onChange={(e) => setConsent(e.target.checked)} data-testid="tmux-new-consent" /> Give this agent my
          Orvantix credentials
        </label>
      )}
      <button className="button small primary" type="submit" disabled={!name.trim() || !chosen} data-testid="tmux-new-save">
        Save session
      </button>
    </form>
  );
}
