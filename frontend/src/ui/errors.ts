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
