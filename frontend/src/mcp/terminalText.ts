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

// Control characters (C0, DEL, C1) have no place in a host's label, address or user name, nor in a line typed
// into a shell, where each would be taken as a key (a line feed or carriage return as Enter, Ctrl-A as the start
// of the line).
export function hasControlCharacters(text: string): boolean {
  return /[\x00-\x1f\x7f-\x9f]/.test(text);
}

// The control characters a text holds, in words ("3 line breaks and 1 tab"), for a window whose font may have
// no glyph for a control picture; null when it holds none.
export function controlsInWords(text: string): string | null {
  const kinds: [RegExp, string, string][] = [
    [/\n/g, 'line break', 'line breaks'],
    [/\r/g, 'carriage return', 'carriage returns'],
    [/\t/g, 'tab', 'tabs'],
    [/\x1b/g, 'escape', 'escapes'],
    [/[\x00-\x08\x0b\x0c\x0e-\x1a\x1c-\x1f\x7f-\x9f]/g, 'other control character', 'other control characters'],
  ];
  const parts = kinds.flatMap(([re, one, many]) => {
    const n = text.match(re)?.length ?? 0;
    return n === 0 ? [] : [`${n} ${n === 1 ? one : many}`];
  });
  if (parts.length === 0) return null;
  return parts.length === 1 ? parts[0] : `${parts.slice(0, -1).join(', ')} and ${parts[parts.length - 1]}`;
}

// Why a line edited from its written-out form (see shownCommand) is not yet one plain line to type, or null: a
// control character in it, or a control picture left where a control stood.
export function notPlainLine(text: string): string | null {
  if (hasControlCharacters(text)) return 'The line holds a control character (a tab, line break or control key), which the shell would take as a key.';
  if (/[\u2400-\u2421]/.test(text))
    return 'The line still holds a written-out control, where a control character stood: replace each with what should be typed, or remove it.';
  return null;
}

// Characters that would hide part of a text in a dialog: the invisible and direction-changing marks of
// Unicode, the C1 controls, and the control pictures themselves (so that one in the text is not taken for a
// control shown).
const HIDDEN = /[\x80-\x9f\u00ad\u061c\u180e\u200b-\u200f\u2028-\u202e\u2060-\u2069\u2400-\u2426\ufeff]/g;

// A command as an approval dialog shows it: whole and on one line. The C0 controls (line breaks and tabs
// included) and DEL become their control pictures ("␊" for a line feed), every other hidden character
// "<U+XXXX>", so that nothing in it is hidden, pushed out of view or shown in another order than the shell
// reads it.
export function shownCommand(text: string): string {
  return text
    .replace(HIDDEN, (c) => `<U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}>`)
    .replace(/[\x00-\x1f]/g, (c) => String.fromCharCode(0x2400 + c.charCodeAt(0)))
    .replace(/\x7f/g, '\u2421');
}

// One character a font may have no glyph for, written out in plain ASCII that every font draws: the escapes a
// shell user knows for a line feed, carriage return and tab, "<ESC>", caret notation for the other C0 controls
// and DEL ("^A", "^?"), and "<U+XXXX>" for the invisible, direction-changing and C1 characters and the control
// pictures themselves.
export function writtenControl(c: string): string {
  const code = c.charCodeAt(0);
  const named: Record<number, string> = { 0x0a: '\\n', 0x0d: '\\r', 0x09: '\\t', 0x1b: '<ESC>', 0x7f: '^?' };
  if (named[code]) return named[code];
  if (code < 0x20) return `^${String.fromCharCode(code + 0x40)}`;
  return `<U+${code.toString(16).toUpperCase().padStart(4, '0')}>`;
}

const WRITTEN = new RegExp(`[\\x00-\\x1f\\x7f]|${HIDDEN.source}`, 'g');

// A line in pieces: its plain text, and each control written out (see writtenControl), so that a view can set the
// written ones apart from text that reads the same.
export function writtenPieces(text: string): { text: string; control: boolean }[] {
  const pieces: { text: string; control: boolean }[] = [];
  let at = 0;
  for (const m of text.matchAll(WRITTEN)) {
    if (m.index > at) pieces.push({ text: text.slice(at, m.index), control: false });
    pieces.push({ text: writtenControl(m[0]), control: true });
    at = m.index + m[0].length;
  }
  if (at < text.length) pieces.push({ text: text.slice(at), control: false });
  return pieces;
}

// A line with controls offered as the one plain line it would be typed as: each line break ends a command, so
// the lines are joined with "; " (a space after a line that already ends in ";", "&" or "|"), a tab becomes a
// space, and every other control or hidden character is left out. What it returns is exactly what is typed.
export function plainLineOffer(text: string): string {
  const lines = text
    .replace(HIDDEN, '')
    .split(/\r\n|\r|\n/)
    .map((l) => l.replace(/\t/g, ' ').replace(/[\x00-\x1f\x7f]/g, '').trim())
    .filter((l) => l !== '');
  return lines.reduce((joined, l) => (joined === '' ? l : `${joined}${/[;&|]$/.test(joined) ? ' ' : '; '}${l}`), '');
}

// A name beside the command in a dialog (a session's, a host's, a tab's): shown as a command is, and cut after
// `max` characters with the count of those left out, so that however long it is, what the dialog is about stays
// in view below it.
export function shownLabel(text: string, max = 160): string {
  const chars = Array.from(text);
  if (chars.length <= max) return shownCommand(text);
  return `${shownCommand(chars.slice(0, max).join(''))}… (${chars.length - max} more characters)`;
}
