import type { Host } from '../src/ipc/types';

// The saved host the VPN tests pick as their exit.
export const officeHost = (over: Partial<Host> = {}): Host => ({
  id: 'h1',
  label: 'Office',
  address: '203.0.113.7',
  port: 22,
  tags: [],
  sshConfig: { port: 22, username: 'bob', password: 'pw' },
  createdAt: 0,
  updatedAt: 0,
  vaultProtected: false,
  credentialsLocked: false,
  hostType: 'ssh',
  syncStatus: 0,
  extra: {},
  ...over,
});
