// "1 host", "2 hosts", "0 hosts": a count with its noun in the form the count takes.
export function countOf(count: number, noun: string, nouns = `${noun}s`): string {
  return `${count} ${count === 1 ? noun : nouns}`;
}
