// Port forwards over the SSH sessions.
import { call } from '../../ipc/commands';
import { errorText } from '../../ipc/bridge';
import { newId, type AppContext } from './context';

export function forwardActions({ dispatch, attempt }: AppContext) {
  async function loadForwards(): Promise<void> {
    const forwards = await call('port_forward_list').catch(() => null);
    if (forwards) dispatch({ type: 'forwards/loaded', forwards });
  }

  async function startForward(sshId: string, localPort: number, remoteHost: string, remotePort: number): Promise<string | null> {
    try {
      await call('port_forward_start_local', { forwardId: newId(), sshId, localPort, remoteHost, remotePort });
    } catch (e) {
      return errorText(e);
    }
    await loadForwards();
    return null;
  }

  async function stopForward(forwardId: string): Promise<void> {
    await attempt(call('port_forward_stop', { forwardId }));
    await loadForwards();
  }

  async function removeForward(forwardId: string): Promise<void> {
    await attempt(call('port_forward_remove', { forwardId }));
    await loadForwards();
  }

  return { loadForwards, startForward, stopForward, removeForward };
}
