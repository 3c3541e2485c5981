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
