// A sentence that names commands or files in backticks, as `code`: each such name shows as code, the backticks
// themselves not at all. A text with an unpaired backtick shows as it stands. One span, so that a box laying out
// its children apart (a column of lines) keeps the sentence whole.
export function CodeText({ text }: { text: string }) {
  const parts = text.split('`');
  if (parts.length % 2 === 0) return <span>{text}</span>;
  return <span>{parts.map((part, i) => (i % 2 === 1 ? <code key={i}>{part}</code> : part))}</span>;
}
