// Codes the core answers with, matched to a line the user can act on. The code itself is always shown too.
const EXPLAIN: Record<string, string> = {
  PASSWORD_TOO_SHORT: 'The vault password needs at least 12 characters.',
  PASSWORD_TOO_WEAK: 'This password follows an obvious pattern or a common word. Choose another one.',
  COMMAND_BODY_UNAVAILABLE: 'This saved command is locked in the vault. Unlock the vault first.',
  COVERAGE_BUSY: 'A vault operation is running. Try again in a moment.',
  COVERAGE_RESUME_REQUIRED: 'An interrupted vault operation has to finish first.',
  COVERAGE_RECOVERY_REQUIRED: 'Changes made here before another device protected saved commands wait for your decision first.',
  COVERAGE_DOWNGRADE_REJECTED: 'The sync service offered weaker protection for saved commands than this device already uses; it was refused.',
  COVERAGE_UNSUPPORTED: 'The account protects saved commands in a way this version does not know. Update OrvTerminal.',
  COVERAGE_FLOOR_INVALID: "This device's record of how saved commands are protected is damaged.",
  COVERAGE_INVALID_RESPONSE: 'The sync service gave an answer that could not be read. Try again later.',
  COVERAGE_NETWORK_ERROR: 'The sync service could not be reached.',
  COVERAGE_ACCOUNT_CHANGED: 'The account changed while this was running. Try again.',
  COVERAGE_QUEUE_INVALID: 'A change waiting to be sent could not be read.',
  COVERAGE_CREDENTIAL_SYNC_DISABLED: 'A waiting change carries a password or key, and syncing credentials is turned off.',
  COVERAGE_INVALID_SHAPE: 'A saved command is not in a form that can be protected.',
  COVERAGE_DUPLICATE_ID: 'Two startup commands of this host share one id.',
  COVERAGE_CAPACITY_EXCEEDED: 'This command is too long to be stored in the vault.',
  COVERAGE_SCALAR_CONFLICT: "The host's startup command is missing from its list of startup commands.",
  COVERAGE_BASELINE_INVALID: 'The last synced copy of a record could not be read.',
  COVERAGE_FLUSH_REQUIRED: 'Changes on this device must be sent and synced first.',
  COVERAGE_DEVICES_NOT_READY: 'Not every device of this account can protect saved commands yet.',
  COVERAGE_NO_OPERATION: 'No vault operation is waiting on this device.',
  COVERAGE_COMMIT_IRREVERSIBLE: 'The change is already being committed and can only be finished, not cancelled.',
  COVERAGE_OPERATION_OWNER_CHANGED: 'This operation belongs to another account, device or vault.',
  COVERAGE_INVALID_MARKER: 'The record of the interrupted vault operation is damaged.',
  COVERAGE_INVALID_HASH: 'A saved command changed on the sync service while it was being protected. Try again.',
  COVERAGE_NO_RECOVERY: 'Nothing on this device waits for a decision.',
  COVERAGE_EDITS_CHANGED: 'Something changed on this device meanwhile. Choose again.',
  COVERAGE_INVALID_STATE: 'Saved commands are not protected on this device yet. Sync again.',
  vault_coverage_expired: 'The sync service no longer knows this operation. Cancel it and start again.',
  vault_generation_mismatch: 'The vault changed while this was running. Try again.',
  vault_coverage_busy: 'Another device is changing how saved commands are protected. Try again in a moment.',
  vault_coverage_changed: 'The account changed how saved commands are protected. Sync again to refresh.',
  vault_coverage_devices_not_ready: 'Not every device of this account can protect saved commands yet.',
  vault_coverage_fresh_pull_required: 'Sync this device first, then try again.',
  vault_coverage_ciphertext_required: 'The sync service only accepts saved commands sealed with the vault key.',
  vault_client_upgrade_required: 'This version must be updated before it can sync.',
  session_authentication_required: 'Sign in again to continue.',
  COVERAGE_ROTATION_INCOMPLETE: 'Some protected saved commands could not be re-encrypted. Cancel the change and sync first.',
  'New password must differ': 'The new vault password must differ from the current one.',
  'Sync pending changes before changing the vault password': 'Some changes have not been synced yet. Sync, then change the password.',
  'Approval rejected or expired': 'The change was not approved in the browser, or the approval expired.',
  'Untrusted approval URL': 'The sync service sent an approval page this program does not trust; nothing was opened.',
  'Finish or cancel the vault password change first': 'A vault password change is still under way on this device.',
  'Enter the new vault password to recover this password change': 'A password change was being committed. Enter the new password to finish it.',
  VAULT_RESET_REJECTED: 'The reset was rejected, cancelled or has expired. Start again to reset the vault.',
  'No active reset': 'No reset is waiting any more. Start again to reset the vault.',
  'Invalid pairing code': "The service's pairing code could not be trusted; nothing was opened.",
  'Finish or cancel the active reset first': 'A reset is already waiting for approval.',
  'Reset started; retry to reconcile': 'The reset has started on the service and can no longer be cancelled.',
  'Account changed during reset': 'The signed-in account changed while the reset waited. Sign in to the account that asked for it, or cancel the reset.',
  'Rotation network failure; retry to reconcile': 'The sync service could not be reached.',
  // SQLite's text for the encrypted database read without the vault's key.
  'file is not a database': 'The vault has not opened the saved records on this device. Lock the vault and unlock it again.',
};

// A failing coverage reply without a code the program knows.
const HTTP_PREFIX = 'COVERAGE_HTTP_';

// The sentence for a code, also when the core wrapped it in a sync error ("Invalid request: CODE").
export function explain(text: string | null | undefined): string | null {
  if (!text) return null;
  const known = EXPLAIN[text];
  if (known) return known;
  const code = text.split(/[\s:]+/).find((word) => word.startsWith(HTTP_PREFIX) || Object.hasOwn(EXPLAIN, word));
  if (!code) return null;
  if (code.startsWith(HTTP_PREFIX)) return `The sync service refused the request (HTTP ${code.slice(HTTP_PREFIX.length)}).`;
  return EXPLAIN[code] ?? null;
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
  ['Vault password changed elsewhere', 'The vault password was changed on another device. Enter the new password to sync.'],
  ['Vault password change in progress', 'The vault password is being changed on another device. Sync waits until it is done.'],
  ['Vault is locked', 'The vault is locked. Unlock it to sync.'],
  ["This account's vault needs a newer OrvTerminal", 'This version must be updated before it can sync.'],
  ['Local vault does not match cloud vault', "This device's vault is not the one the account syncs."],
  ['Vault is not ready for sync', 'The vault is not ready for sync. Lock and unlock it to repair.'],
  ['Vault command coverage changed', 'The account changed how saved commands are protected. Sync again to refresh.'],
  ['The server offered an older vault format', 'The sync service offered an older vault format, which was refused.'],
  ['Entity limit exceeded', 'The account has reached its limit of saved records.'],
];

// The sentence for a sync error kind the text starts with, if any.
export function syncErrorLead(text: string): string | null {
  return SYNC_ERRORS.find(([start]) => text.startsWith(start))?.[1] ?? null;
}

// What a failed sync holds back on this device: the hosts waiting to be sent, else the count of changes.
export interface HeldBack {
  what: string;
  plural: boolean;
}

export const THIS_DEVICE: HeldBack = { what: "this device's changes", plural: true };

export function heldBack(pendingHosts: string[], pendingCount: number): HeldBack {
  if (pendingHosts.length === 1) return { what: `host "${pendingHosts[0]}"`, plural: false };
  if (pendingHosts.length > 1) return { what: `${pendingHosts.length} hosts`, plural: true };
  if (pendingCount === 1) return { what: 'a change on this device', plural: false };
  if (pendingCount > 1) return { what: `${pendingCount} changes on this device`, plural: true };
  return THIS_DEVICE;
}

// A push that needs the vault: the core says "locked" both when it is and when there is none, and its
// not-ready text ("lock and unlock the vault to repair") also when the vault was only locked. The headline
// names the vault's state as it is, what waits, and the one step that mends it.
function vaultHeadline(text: string, vault: string | undefined, held: HeldBack): string | null {
  const notReady = text.startsWith('Vault is not ready for sync');
  const needsVault = text.startsWith('Vault is locked') || (notReady && text.includes('(Vault is locked)'));
  if (!needsVault && !(notReady && vault !== 'unlocked')) return null;
  const does = held.plural ? 'do' : 'does';
  const them = held.plural ? 'them' : 'it';
  if (vault === 'not_setup') return `No vault is set up on this device, so ${held.what} ${does} not sync. Set up the vault to sync ${them}.`;
  if (vault === 'unlocked') return `The vault was locked at the last sync, so ${held.what} ${does} not sync yet. Sync now to send ${them}.`;
  return `The vault is locked, so ${held.what} ${does} not sync. Unlock the vault to sync ${them}.`;
}

// A sync failure as one readable sentence; the core's own text goes under its details.
export function syncErrorSentence(text: string, vault?: string, held: HeldBack = THIS_DEVICE): string {
  const fromVault = vaultHeadline(text, vault, held);
  if (fromVault) return fromVault;
  if (text.endsWith('pull deferred')) return 'Sync waits for other work to finish first.';
  if (text.includes('rejected by server validation')) return 'The sync service refused some host changes; they stay on this device.';
  const known = syncErrorLead(text);
  if (known) return known;
  // A coverage code inside the text ("Invalid request: COVERAGE_DOWNGRADE_REJECTED").
  return explain(text) ?? 'The last sync failed.';
}

// A failed read of the saved records, as a sentence; the core's text goes beside it.
export function registryErrorSentence(text: string): string {
  return explain(text) ?? 'The saved records on this device could not be read.';
}
