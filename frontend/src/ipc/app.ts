import { invoke } from './bridge';

export const appName = () => invoke<string>('plugin:app|name');
export const appVersion = () => invoke<string>('plugin:app|version');

export interface VaultStatus {
  [key: string]: unknown;
}
export const vaultStatus = () => invoke<VaultStatus>('vault_status');
