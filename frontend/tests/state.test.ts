import { describe, expect, test } from 'vitest';
import { initialState, reducer, tabTitle, type Action, type State, type Tab } from '../src/store/state';

const tab = (id: string, over: Partial<Tab> = {}): Tab => ({
  id,
  type: 'local',
  label: id,
  customLabel: null,
  color: null,
  hostId: null,
  hostAddress: null,
  hostPort: null,
  everConnected: false,
  status: 'running',
  phase: null,
  attempt: null,
  nextRetryMs: null,
  reason: null,
  cwd: null,
  exitCode: null,
  sftpOpen: false,
  ...over,
});

const run = (actions: Action[], from: State = initialState) => actions.reduce(reducer, from);

describe('tabs', () => {
  test('opening activates the new tab; closing the active one activates its neighbour', () => {
    let s = run([{ type: 'tab/opened', tab: tab('a') }, { type: 'tab/opened', tab: tab('b') }, { type: 'tab/opened', tab: tab('c') }]);
    expect(s.activeTabId).toBe('c');
    s = run([{ type: 'tab/activated', id: 'b' }, { type: 'tab/closed', id: 'b' }], s);
    expect(s.tabs.map((t) => t.id)).toEqual(['a', 'c']);
    expect(s.activeTabId).toBe('c');
    s = run([{ type: 'tab/closed', id: 'c' }], s);
    expect(s.activeTabId).toBe('a');
    s = run([{ type: 'tab/closed', id: 'a' }], s);
    expect(s.activeTabId).toBeNull();
  });

  test('closing another tab keeps the active one; unknown ids change nothing', () => {
    const s = run([{ type: 'tab/opened', tab: tab('a') }, { type: 'tab/opened', tab: tab('b') }]);
    expect(reducer(s, { type: 'tab/closed', id: 'a' }).activeTabId).toBe('b');
    expect(reducer(s, { type: 'tab/closed', id: 'zz' })).toBe(s);
    expect(reducer(s, { type: 'tab/activated', id: 'zz' })).toBe(s);
    expect(reducer(s, { type: 'tab/patched', id: 'zz', patch: { status: 'exited' } })).toBe(s);
  });

  test('a tab moves to the given place', () => {
    const s = run([
      { type: 'tab/opened', tab: tab('a') },
      { type: 'tab/opened', tab: tab('b') },
      { type: 'tab/opened', tab: tab('c') },
      { type: 'tab/moved', id: 'c', toIndex: 0 },
    ]);
    expect(s.tabs.map((t) => t.id)).toEqual(['c', 'a', 'b']);
  });

  test('the title is the custom label when there is one', () => {
    expect(tabTitle(tab('a', { label: 'web' }))).toBe('web');
    expect(tabTitle(tab('a', { label: 'web', customLabel: 'prod' }))).toBe('prod');
  });

  test('an SSH status event replaces every status field of its tab', () => {
    let s = run([{ type: 'tab/opened', tab: tab('s', { type: 'ssh', status: 'starting' }) }]);
    s = reducer(s, { type: 'ssh/status', event: { sessionId: 's', status: 'reconnecting', attempt: 0, nextRetryMs: 2000, reason: 'eof', phase: null } });
    expect(s.tabs[0]).toMatchObject({ status: 'reconnecting', attempt: 0, nextRetryMs: 2000, reason: 'eof' });
    s = reducer(s, { type: 'ssh/status', event: { sessionId: 's', status: 'connecting', attempt: 1, nextRetryMs: null, reason: null, phase: 'open_shell' } });
    expect(s.tabs[0]).toMatchObject({ status: 'connecting', attempt: 1, nextRetryMs: null, reason: null, phase: 'open_shell' });
  });
});

describe('transfers', () => {
  const started: Action = {
    type: 'transfer/started',
    transfer: { taskId: 't', sftpId: 's', operation: 'download', name: 'f', transferred: 0, total: 0, state: 'running', error: null },
  };

  test('progress moves a running transfer only; a finished one fills its bar', () => {
    let s = run([started, { type: 'transfer/progress', progress: { taskId: 't', operation: 'download', transferred: 5, total: 10 } }]);
    expect(s.transfers[0]).toMatchObject({ transferred: 5, total: 10 });
    s = reducer(s, { type: 'transfer/finished', taskId: 't', state: 'done', error: null });
    expect(s.transfers[0]).toMatchObject({ state: 'done', transferred: 10 });
    const late = reducer(s, { type: 'transfer/progress', progress: { taskId: 't', operation: 'download', transferred: 7, total: 10 } });
    expect(late).toBe(s);
  });

  test('progress of an unknown task changes nothing', () => {
    const s = run([started]);
    expect(reducer(s, { type: 'transfer/progress', progress: { taskId: 'x', operation: 'upload', transferred: 1, total: 1 } })).toBe(s);
  });
});

describe('account', () => {
  test('signing out forgets the account data but keeps the tabs', () => {
    let s = run([
      { type: 'account/set', patch: { status: 'signedIn', email: 'a@b' } },
      { type: 'vault/set', patch: { status: 'unlocked' } },
      { type: 'registry/loaded', hosts: [{ id: 'h' } as never] },
      { type: 'settings/loaded', settings: { k: 'v' } },
      { type: 'tab/opened', tab: tab('a') },
    ]);
    s = reducer(s, { type: 'account/signedOut', expired: false });
    expect(s.account).toMatchObject({ status: 'signedOut', email: null, sessionExpired: false });
    expect(s.vault.status).toBe('locked');
    expect(s.hosts).toEqual([]);
    expect(s.settings).toEqual({});
    expect(s.tabs).toHaveLength(1);
  });

  test('at most five messages are kept, the newest', () => {
    let s = initialState;
    for (let i = 1; i <= 7; i++) s = reducer(s, { type: 'notice/shown', notice: { id: i, kind: 'error', text: `e${i}` } });
    expect(s.notices.map((n) => n.id)).toEqual([3, 4, 5, 6, 7]);
  });
});
