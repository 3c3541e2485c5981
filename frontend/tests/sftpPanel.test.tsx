import { beforeEach, describe, expect, test, vi } from 'vitest';
import type { Tab } from '../src/store/state';
import { DOWNLOAD_FOLDER_KEY, SftpPanel } from '../src/ui/SftpPanel';
import { keptBothName } from '../src/ui/paths';
import { settle, signedInCore, type FakeCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { current, mount, q, all, click, type, during } = viewHarness();

const tab = { id: 's1', type: 'ssh', status: 'connected', hostId: 'h1', label: 'web', hostAddress: '10.0.0.5' } as unknown as Tab;

const file = (filename: string, isDirectory = false) => ({
  filename,
  longname: filename,
  attrs: { size: 10, uid: 0, gid: 0, mode: isDirectory ? 0o40755 : 0o100644, atime: 0, mtime: 0 },
  isDirectory,
  isFile: !isDirectory,
  isSymlink: false,
});

// A core with one open file session on /home/ada, holding a folder and a file, and a local folder holding `local`.
function filesCore(local: string[] = []): FakeCore {
  return signedInCore()
    .on('sftp_connect_if_needed', () => 'sftp-1')
    .on('sftp_home', () => '/home/ada')
    .on('sftp_list', () => [file('docs', true), file('report.txt')])
    .on('fs_home', () => '/home/me')
    .on('fs_read_dir', () => local.map((name) => ({ name, isDirectory: false, isFile: true, size: 1, modifyTime: null })))
    .on('sftp_download', () => null);
}

const entry = (name: string) => all('sftp-entry').find((e) => e.getAttribute('data-name') === name)!;

beforeEach(() => localStorage.clear());

describe('a failed change in the file panel', () => {
  test('New folder asks in the program’s dialog, and its refusal stays past the listing that follows', async () => {
    const prompt = vi.spyOn(window, 'prompt');
    await mount(filesCore().fail('sftp_mkdir', 'mkdir failed: Failure'), <SftpPanel tab={tab} onClose={() => {}} />);
    await click(q('sftp-mkdir'));
    expect(q('sftp-mkdir-dialog')).not.toBeNull();
    await type(q('sftp-mkdir-name'), 'report.txt');
    await click(q('sftp-mkdir-create'));
    expect(prompt).not.toHaveBeenCalled();
    expect(current.core.callsOf('sftp_mkdir')).toEqual([{ sftpId: 'sftp-1', path: '/home/ada/report.txt' }]);
    // The folder was listed again after the refusal, and the refusal is still there.
    expect(current.core.callsOf('sftp_list')).toHaveLength(2);
    expect(q('sftp-mkdir-dialog')).toBeNull();
    expect(q('sftp-error')?.textContent).toBe('mkdir failed: Failure');
    // The user's next action takes it away.
    await click(document.querySelector('[title="Refresh"]'));
    expect(q('sftp-error')).toBeNull();
    prompt.mockRestore();
  });

  test('a refused Rename stays on screen until the next action', async () => {
    await mount(filesCore().fail('sftp_rename', 'Rename failed: Failure'), <SftpPanel tab={tab} onClose={() => {}} />);
    await click(entry('report.txt').querySelector('[data-testid="sftp-rename"]'));
    await type(q('sftp-rename-input'), 'docs');
    await during(() => q('sftp-rename-input')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    expect(current.core.callsOf('sftp_rename')).toEqual([{ sftpId: 'sftp-1', oldPath: '/home/ada/report.txt', newPath: '/home/ada/docs' }]);
    expect(current.core.callsOf('sftp_list')).toHaveLength(2);
    expect(q('sftp-error')?.textContent).toBe('Rename failed: Failure');
    // Opening the dialog is not yet a change; a good one clears the line.
    await click(q('sftp-mkdir'));
    expect(q('sftp-error')?.textContent).toBe('Rename failed: Failure');
    current.core.on('sftp_mkdir', () => null);
    await type(q('sftp-mkdir-name'), 'new');
    await click(q('sftp-mkdir-create'));
    expect(q('sftp-error')).toBeNull();
  });
});

describe('a download onto a local file of the same name', () => {
  const download = () => click(entry('report.txt').querySelector('[data-testid="sftp-download"]'));

  test('a name not taken downloads at once, never replacing a file that appears meanwhile', async () => {
    await mount(filesCore(['other.txt']), <SftpPanel tab={tab} onClose={() => {}} />);
    await download();
    expect(q('sftp-replace-dialog')).toBeNull();
    expect(current.core.callsOf('sftp_download')).toEqual([
      expect.objectContaining({ remotePath: '/home/ada/report.txt', localPath: '/home/me/report.txt', replace: false }),
    ]);
  });

  test.each([
    { choice: 'sftp-replace-confirm', want: [{ localPath: '/home/me/report.txt', replace: true }] },
    { choice: 'sftp-replace-both', want: [{ localPath: '/home/me/report (2).txt', replace: false }] },
    { choice: 'sftp-replace-cancel', want: [] },
  ])('asks first; $choice', async ({ choice, want }) => {
    await mount(filesCore(['report.txt', 'report (1).txt']), <SftpPanel tab={tab} onClose={() => {}} />);
    await download();
    expect(current.core.callsOf('sftp_download')).toEqual([]);
    expect(q('sftp-replace-text')?.textContent).toContain('"report.txt" already exists in /home/me');
    expect(q('sftp-replace-text')?.textContent).toContain('"report (2).txt"');
    await click(q(choice));
    await settle();
    expect(q('sftp-replace-dialog')).toBeNull();
    expect(current.core.callsOf('sftp_download')).toEqual(want.map((w) => expect.objectContaining(w)));
  });

  test('"Save downloads to" is kept for the next panel', async () => {
    await mount(filesCore(), <SftpPanel tab={tab} onClose={() => {}} />);
    expect((q('sftp-local-dir') as HTMLInputElement).value).toBe('/home/me');
    await type(q('sftp-local-dir'), '/home/me/Downloads');
    current.mounted!.unmount();
    current.mounted = null;
    expect(localStorage.getItem(DOWNLOAD_FOLDER_KEY)).toBe('/home/me/Downloads');
    await mount(filesCore(), <SftpPanel tab={{ ...tab, id: 's2' }} onClose={() => {}} />);
    expect((q('sftp-local-dir') as HTMLInputElement).value).toBe('/home/me/Downloads');
    await download();
    expect(current.core.callsOf('sftp_download')).toEqual([expect.objectContaining({ localPath: '/home/me/Downloads/report.txt' })]);
  });

  test.each([
    ['report.txt', [], 'report (1).txt'],
    ['report.txt', ['report (1).txt'], 'report (2).txt'],
    ['archive.tar.gz', [], 'archive (1).tar.gz'],
    ['.bashrc', [], '.bashrc (1)'],
    ['Makefile', [], 'Makefile (1)'],
  ])('kept both: %s beside %j is saved as %s', (name, taken, want) => {
    expect(keptBothName(name, new Set(taken))).toBe(want);
  });
});
