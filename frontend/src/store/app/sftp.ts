// The SFTP side of an SSH tab: opening it and the transfers it runs.
import { call } from '../../ipc/commands';
import { errorText } from '../../ipc/bridge';
import { newId, type AppContext } from './context';

export function sftpActions({ dispatch, notify, attempt }: AppContext) {
  async function openSftp(tabId: string): Promise<string | null> {
    try {
      const sftpId = await call('sftp_connect_if_needed', { sshSessionId: tabId });
      dispatch({ type: 'tab/patched', id: tabId, patch: { sftpOpen: true } });
      return sftpId;
    } catch (e) {
      notify(errorText(e));
      return null;
    }
  }

  async function transfer(
    operation: 'upload' | 'download',
    sftpId: string,
    remotePath: string,
    localPath: string,
    name: string,
    replace = false,
  ): Promise<boolean> {
    const taskId = newId();
    dispatch({
      type: 'transfer/started',
      transfer: { taskId, sftpId, operation, name, transferred: 0, total: 0, state: 'running', error: null },
    });
    try {
      // A download replaces a local file only when the user said so; the core refuses one that appeared meanwhile.
      if (operation === 'download') await call('sftp_download', { taskId, sftpId, remotePath, localPath, replace });
      else await call('sftp_upload', { taskId, sftpId, localPath, remotePath });
      dispatch({ type: 'transfer/finished', taskId, state: 'done', error: null });
      return true;
    } catch (e) {
      const text = errorText(e);
      dispatch({ type: 'transfer/finished', taskId, state: text === 'cancelled' ? 'cancelled' : 'failed', error: text });
      return false;
    }
  }

  const download = (sftpId: string, remotePath: string, localPath: string, name: string, replace = false) =>
    transfer('download', sftpId, remotePath, localPath, name, replace);
  const upload = (sftpId: string, localPath: string, remotePath: string, name: string) =>
    transfer('upload', sftpId, remotePath, localPath, name);
  const cancelTransfer = (taskId: string) => attempt(call('sftp_cancel_transfer', { taskId }));
  const dismissTransfer = (taskId: string) => dispatch({ type: 'transfer/dismissed', taskId });

  return { openSftp, download, upload, cancelTransfer, dismissTransfer };
}
