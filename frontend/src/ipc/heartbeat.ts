// Tells the core's renderer watchdog that this page still runs: one beat when it has loaded, then one every
// ten seconds. A page that stops beating is probed and, when silent, reloaded by the core.
import { call } from './commands';

export const HEARTBEAT_MS = 10_000;

export function startHeartbeat(send = (source: string) => call('renderer_heartbeat', { source }), every = HEARTBEAT_MS): () => void {
  const beat = (source: string) => void send(source).catch(() => {});
  beat('boot');
  const timer = setInterval(() => beat('timer'), every);
  return () => clearInterval(timer);
}
