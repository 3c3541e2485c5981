// Checks of typed form values, each answering with the message shown beside the field, or null when fine.

export type Rule = (text: string) => string | null;

export const required =
  (message: string): Rule =>
  (text) =>
    text.trim() === '' ? message : null;

// Whole decimal numbers only: "22abc", "2.5" and "1e3" are refused rather than read as something else.
export function wholeNumber(text: string): number | null {
  const t = text.trim();
  return /^\d+$/.test(t) ? Number(t) : null;
}

export const PORT_MESSAGE = 'Enter a port from 1 to 65535';

export const port: Rule = (text) => {
  const n = wholeNumber(text);
  return n !== null && n >= 1 && n <= 65535 ? null : PORT_MESSAGE;
};

// An empty field means "not set".
export const optionalSeconds: Rule = (text) =>
  text.trim() === '' || wholeNumber(text) !== null ? null : 'Enter a whole number of seconds';

// The key field takes either the key itself or a path to it; one line without a PEM header is a path.
export function looksLikeKeyPath(text: string): boolean {
  const t = text.trim();
  return t !== '' && !t.includes('\n') && !t.includes('-----BEGIN');
}

export type Errors<K extends string> = Partial<Record<K, string>>;

export function check<K extends string>(values: Record<K, string>, rules: Partial<Record<K, Rule>>): Errors<K> {
  const out: Errors<K> = {};
  for (const key of Object.keys(rules) as K[]) {
    const message = rules[key]!(values[key]);
    if (message) out[key] = message;
  }
  return out;
}
