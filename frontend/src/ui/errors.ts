// Codes the core answers with, matched to a line the user can act on. The code itself is always shown too.
const EXPLAIN: Record<string, string> = {
  PASSWORD_TOO_SHORT: 'The vault password needs at least 12 characters.',
  PASSWORD_TOO_WEAK: 'This password follows an obvious pattern or a common word. Choose another one.',
  COMMAND_BODY_UNAVAILABLE: 'This saved command is locked in the vault. Unlock the vault first.',
  COVERAGE_BUSY: 'A vault operation is running. Try again in a moment.',
  COVERAGE_RESUME_REQUIRED: 'An interrupted vault operation has to finish first.',
};

export function explain(text: string | null | undefined): string | null {
  if (!text) return null;
  return EXPLAIN[text] ?? null;
}

// The core's texts for a vault password that does not open the vault.
const WRONG_PASSWORD = ['Invalid password', 'Decryption failed: authentication failed'];

// A refusal of the typed vault password reads as a sentence; the core's exact text goes into a details line.
export function wrongVaultPassword(text: string): boolean {
  return WRONG_PASSWORD.includes(text);
}

// The rules of a new vault password, as the core checks them, shown before anything is refused.
export const VAULT_PASSWORD_RULES =
  'At least 12 characters, without an obvious pattern (repeats, keyboard or alphabet runs) or a common word.';

// The core's sync failures, by the start of their text, as sentences the user can act on.
const SYNC_ERRORS: [string, string][] = [
  ['Network error: ', 'The sync service could not be reached.'],
  ['Authentication failed: ', 'The sync service did not accept this sign-in. Sign in again if it persists.'],
  ['Server error: ', 'The sync service ran into a problem. Try again later.'],
  ['Rejected by server validation: ', 'The sync service refused a change.'],
  ['Database error: ', 'The saved records on this device could not be read for sync.'],
  ['Serialization error: ', 'A record could not be prepared for sync.'],
  ['Vault is locked', 'The vault is locked. Unlock it to sync.'],
  ['Vault password changed elsewhere', 'The vault password was changed on another device. Enter the new password to sync.'],
  ['Vault password change in progress', 'The vault password is being changed on another device. Sync waits until it is done.'],
  ["This account's vault needs a newer OrvTerminal", 'This version must be updated before it can sync.'],
  ['Local vault does not match cloud vault', "This device's vault is not the one the account syncs."],
  ['Vault is not ready for sync', 'The vault is not ready for sync. Lock and unlock it to repair.'],
  ['Vault command coverage changed', 'The account changed how saved commands are protected. Sync again to refresh.'],
  ['The server offered an older vault format', 'The sync service offered an older vault format, which was refused.'],
  ['Entity limit exceeded', 'The account has reached its limit of saved records.'],
];

// A sync failure as one readable sentence; the core's own text goes into a details line beside it.
export function syncErrorSentence(text: string): string {
  if (text.endsWith('pull deferred')) return 'Sync waits for other work to finish first.';
  if (text.includes('rejected by server validation')) return 'The sync service refused some host changes; they stay on this device.';
  const known = SYNC_ERRORS.find(([start]) => text.startsWith(start));
  return known ? known[1] : 'The last sync failed.';
}
