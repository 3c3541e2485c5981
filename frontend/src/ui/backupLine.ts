// The line shown after a backup: where it went, then what it left out and which files changed while it read
// them, as zip warns "file size changed while zipping", so that a backup is never taken for whole when it is not.
import type { BackupReport } from '../ipc/types';

// The first few of a list by name, with how many more there are.
function some(names: string[], shown = 5): string {
  const head = names.slice(0, shown).join(', ');
  return names.length > shown ? `${head} and ${names.length - shown} more` : head;
}

export function backupDoneLine(label: string, dest: string, report: BackupReport | null): string {
  let line = `Backed up "${label}" to ${dest}`;
  const skipped = report?.skipped ?? [];
  const changed = report?.sizeChanged ?? [];
  if (skipped.length > 0) {
    const what = skipped.length === 1 ? 'an entry that is not a file or folder' : `${skipped.length} entries that are not files or folders`;
    line += `. Left out ${what}: ${some(skipped.map((s) => `${s.name} (${s.kind})`))}`;
  }
  if (changed.length > 0) {
    const what = changed.length === 1 ? 'A file changed size while it was read' : `${changed.length} files changed size while they were read`;
    line += `. ${what}, and the backup holds what was read: ${some(changed)}`;
  }
  return line;
}
