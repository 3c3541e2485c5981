// "Share terminal": the link made with the tab's labels and size (e-mail addresses and @domains kept apart),
// the account's live shares with revoke, and the message of a refusal's {code, message} shown as it stands.
import { describe, expect, test } from 'vitest';
import { shareErrorText, ShareTerminalDialog, splitList } from '../src/ui/ShareTerminal';
import { signedInCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { mount, q, all, click, type, during, current } = viewHarness();

function shareCore() {
  let shares: any[] = [];
  return signedInCore()
    .on('share_list', () => shares)
    .on('share_create', (a) => {
      shares = [
        ...shares,
        {
          share_token: 'tok-1',
          share_url: 'https://svc.example/share/tok-1',
          session_label: a.args.sessionLabel,
          host_label: a.args.hostLabel,
          allow_input: a.args.allowInput,
          created_at: 1,
          publisher_online: false,
        },
      ];
      return { share_token: 'tok-1', share_url: 'https://svc.example/share/tok-1', publisher_token: 'p', ws_url: 'wss://x' };
    })
    .on('share_revoke', (a) => {
      shares = shares.filter((s) => s.share_token !== a.shareToken);
      return null;
    });
}

const dialog = () => <ShareTerminalDialog sessionLabel="prod shell" hostLabel="web-1" cols={120} rows={40} onClose={() => {}} />;

describe('share terminal', () => {
  test('the refusal text and the address list', () => {
    expect(shareErrorText('{"code":"quota_exceeded","message":"active share quota exceeded (limit 5)"}')).toBe(
      'active share quota exceeded (limit 5)',
    );
    expect(shareErrorText('invalid args `args` for command `share_create`: missing field `cols`')).toContain('missing field');
    expect(splitList(' a@x.com, @corp.example;b@y.org ')).toEqual(['a@x.com', '@corp.example', 'b@y.org']);
  });

  test('creates the link with the tab and the form, lists it and revokes it', async () => {
    await mount(shareCore(), dialog());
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
    expect(all('share-row').map((r) => r.textContent)).toEqual(['prod shell — not live, viewers may typeRevoke']);
    await click(q('share-revoke'));
    await during(async () => {});
    expect(current.core.calls.find((c) => c.cmd === 'share_revoke')!.args).toEqual({ shareToken: 'tok-1' });
    expect(all('share-row').length).toBe(0);
    expect(q('share-create')).not.toBe(null);
  });

  test('a refused create shows the message of the refusal', async () => {
    const core = shareCore().fail('share_create', '{"code":"quota_exceeded","message":"active share quota exceeded (limit 5)"}');
    await mount(core, dialog());
    await click(q('share-create'));
    await during(async () => {});
    expect(q('share-error')!.textContent).toBe('active share quota exceeded (limit 5)');
    expect(q('share-link')).toBe(null);
  });
});
