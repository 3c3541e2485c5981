// "Share terminal": the link made with the tab's labels and size (e-mail addresses and @domains kept apart),
// published at once with the link to copy and whether it is live, the account's shares with revoke, no link
// without a password, and the message of a refusal's {code, message} shown as it stands; an answer to an
// older read of the list never replaces a newer one.
import { describe, expect, test } from 'vitest';
import { shareErrorText, ShareTerminalDialog, splitList } from '../src/ui/ShareTerminal';
import { signedInCore } from './fakeBridge';
import { socketFactory } from './fakeShareSocket';
import { viewHarness } from './mountView';

const { mount, q, all, click, type, emit, during, current } = viewHarness();

// Whether the service sees a publisher on the share, as its list says.
let online = false;

// `answer` gives the list the service read when the request came to the reply the page gets (a test holds
// some back).
function shareCore(answer: (list: unknown[]) => unknown = (list) => list) {
  let shares: any[] = [];
  let made = 0;
  online = false;
  return signedInCore()
    .on('share_list', () => answer(shares.map((s) => ({ ...s, publisher_online: online }))))
    .on('clipboard_write_text', () => null)
    .on('share_create', (a) => {
      const token = `tok-${++made}`;
      shares = [
        ...shares,
        {
          share_token: token,
          share_url: `https://svc.example/share/${token}`,
          session_label: a.args.sessionLabel,
          host_label: a.args.hostLabel,
          allow_input: a.args.allowInput,
          created_at: 1,
          publisher_online: false,
        },
      ];
      return { share_token: token, share_url: `https://svc.example/share/${token}`, publisher_token: 'p', ws_url: `wss://svc.example/ws/share/${token}` };
    })
    .on('share_revoke', (a) => {
      shares = shares.filter((s) => s.share_token !== a.shareToken);
      return null;
    });
}

const dialog = () => <ShareTerminalDialog sessionId="tab-1" sessionLabel="prod shell" hostLabel="web-1" cols={120} rows={40} onClose={() => {}} />;

describe('share terminal', () => {
  test('the refusal text and the address list', () => {
    expect(shareErrorText('{"code":"quota_exceeded","message":"active share quota exceeded (limit 5)"}')).toBe(
      'active share quota exceeded (limit 5)',
    );
    expect(shareErrorText('invalid args `args` for command `share_create`: missing field `cols`')).toContain('missing field');
    expect(splitList(' a@x.com, @corp.example;b@y.org ')).toEqual(['a@x.com', '@corp.example', 'b@y.org']);
  });

  test('creates the link with the tab and the form, publishes it, says when it is live, copies it and revokes it', async () => {
    const sockets = socketFactory();
    await mount(shareCore(), dialog(), { sharing: { socket: sockets.factory } });
    await during(async () => {});
    expect(q('share-none')).not.toBe(null);
    await type(q('share-password'), 'pw');
    await type(q('share-emails'), 'a@x.com @corp.example');
    await click(q('share-allow-input'));
    await click(q('share-create'));
    await during(async () => {});
    expect(current.core.calls.find((c) => c.cmd === 'share_create')!.args).toEqual({
      args: {
        sessionLabel: 'prod shell',
        hostLabel: 'web-1',
        password: 'pw',
        allowedEmails: ['a@x.com'],
        allowedEmailSuffixes: ['@corp.example'],
        allowInput: true,
        cols: 120,
        rows: 40,
      },
    });
    expect((q('share-link') as HTMLInputElement).value).toBe('https://svc.example/share/tok-1');
    expect(q('share-live')!.textContent).toBe('Not live yet: connecting to the share service…');
    expect(all('share-row').map((r) => r.textContent)).toEqual(['prod shell — not live, viewers may typeCopy linkRevoke']);
    // The service takes the publisher: the dialog says so and reads the list again.
    const s = sockets.last();
    expect(s.url).toBe('wss://svc.example/ws/share/tok-1');
    online = true;
    await during(() => {
      s.open();
      s.say({ type: 'ready' });
    });
    expect(s.texts()[0]).toEqual({ type: 'hello', publisher_token: 'p', cols: 120, rows: 40 });
    expect(q('share-live')!.getAttribute('data-state')).toBe('live');
    expect(q('share-live')!.textContent).toBe('Live: whoever opens the link and gives the password sees this terminal and may type into it.');
    expect(all('share-row').map((r) => r.textContent)).toEqual(['prod shell — live, viewers may typeCopy linkRevoke']);
    await click(q('share-copy'));
    expect(current.core.callsOf('clipboard_write_text')).toEqual([{ text: 'https://svc.example/share/tok-1' }]);
    expect(q('share-copy')!.textContent).toBe('Copied');
    // The connection is lost: not live, and trying again.
    await during(() => s.drop(1006));
    expect(q('share-live')!.textContent).toBe('Not live: the connection to the share service was lost; trying again…');
    await click(q('share-revoke'));
    await during(async () => {});
    expect(current.core.calls.find((c) => c.cmd === 'share_revoke')!.args).toEqual({ shareToken: 'tok-1' });
    expect(all('share-row').length).toBe(0);
    expect(q('share-create')).not.toBe(null);
    expect(current.app.shares.ofSession('tab-1')).toEqual([]);
  });

  test('the list read right after the create, answered only after the one made when the share went live, leaves it live', async () => {
    const sockets = socketFactory();
    const late: (() => void)[] = [];
    let holding = false;
    const answer = (list: unknown[]) => (holding ? new Promise((resolve) => late.push(() => resolve(list))) : list);
    await mount(shareCore(answer), dialog(), { sharing: { socket: sockets.factory } });
    await during(async () => {});
    await type(q('share-password'), 'pw');
    await click(q('share-allow-input'));
    holding = true;
    await click(q('share-create'));
    holding = false;
    expect(late.length).toBe(1);
    online = true;
    await during(() => {
      sockets.last().open();
      sockets.last().say({ type: 'ready' });
    });
    expect(current.core.callsOf('share_list').length).toBe(3);
    expect(all('share-row').map((r) => r.textContent)).toEqual(['prod shell — live, viewers may typeCopy linkRevoke']);
    await during(() => late.forEach((release) => release()));
    expect(all('share-row').map((r) => r.textContent)).toEqual(['prod shell — live, viewers may typeCopy linkRevoke']);
    expect(q('share-create')).toBe(null);
  });

  test('signing out ends what this window publishes', async () => {
    const sockets = socketFactory();
    await mount(shareCore(), dialog(), { sharing: { socket: sockets.factory } });
    await type(q('share-password'), 'pw');
    await click(q('share-create'));
    await during(() => {
      sockets.last().open();
      sockets.last().say({ type: 'ready' });
    });
    expect(current.app.shares.ofSession('tab-1').map((p) => p.state)).toEqual(['live']);
    await emit('auth:loggedOut', { reason: 'user' });
    expect(sockets.last().closedWith).toBe(1000);
    expect(current.app.shares.ofSession('tab-1')).toEqual([]);
  });

  test('a share that ended elsewhere gives the form back with a note, and a new link replaces it', async () => {
    const sockets = socketFactory();
    await mount(shareCore(), dialog(), { sharing: { socket: sockets.factory } });
    await type(q('share-password'), 'pw');
    await click(q('share-create'));
    await during(() => {
      sockets.last().open();
      sockets.last().say({ type: 'ready' });
    });
    await during(() => sockets.last().drop(4404));
    expect(q('share-live')!.textContent).toBe('Not live: The share has ended.');
    expect(q('share-link')).toBe(null);
    await type(q('share-password'), 'pw2');
    await click(q('share-create'));
    await during(async () => {});
    expect(sockets.made.length).toBe(2);
    expect(current.app.shares.ofSession('tab-1').map((p) => [p.shareToken, p.state])).toEqual([['tok-2', 'connecting']]);
    expect((q('share-link') as HTMLInputElement).value).toBe('https://svc.example/share/tok-2');
  });

  test('no link is made without a password', async () => {
    await mount(shareCore(), dialog(), { sharing: { socket: socketFactory().factory } });
    await click(q('share-create'));
    await during(async () => {});
    expect(q('share-error')!.textContent).toBe('Give the password that viewers must enter.');
    expect(current.core.callsOf('share_create')).toEqual([]);
  });

  test('a refused create shows the message of the refusal', async () => {
    const core = shareCore().fail('share_create', '{"code":"quota_exceeded","message":"active share quota exceeded (limit 5)"}');
    await mount(core, dialog(), { sharing: { socket: socketFactory().factory } });
    await type(q('share-password'), 'pw');
    await click(q('share-create'));
    await during(async () => {});
    expect(q('share-error')!.textContent).toBe('active share quota exceeded (limit 5)');
    expect(q('share-link')).toBe(null);
  });
});
