// The text of a terminal pane as the agent reads it: control sequences removed, line ends made LF.
export function stripControl(text: string): string {
  return text
    .replace(/\x1b\[[0-9;]*[A-Za-z]/g, '')
    .replace(/\x1b\][^\x07]*\x07/g, '')
    .replace(/\x1b[()][AB012]/g, '')
    .replace(/\x1b[\x20-\x2f][\x30-\x7e]/g, '')
    .replace(/\x1b[A-Za-z]/g, '')
    .replace(/[\x00-\x09\x0b\x0c\x0e-\x1f]/g, '')
    .replace(/\r\n/g, '\n')
    .replace(/\r/g, '\n');
}

// The last `lines` lines of the cleaned text.
export function lastLines(text: string, lines: number): { text: string; truncated: boolean; lines: number } {
  const all = stripControl(text).split('\n');
  const kept = all.slice(Math.max(0, all.length - lines));
  return { text: kept.join('\n'), truncated: all.length > lines, lines: kept.length };
}

// Whether a command body is one the vault has not opened.
export function isSealed(text: unknown): boolean {
  return typeof text === 'string' && text.trimStart().startsWith('vault:');
}

// Control characters (C0, DEL, C1) have no place in a host's label, address or user name.
export function hasControlCharacters(text: string): boolean {
  return /[\x00-\x1f\x7f-\x9f]/.test(text);
}
