// A refused restore in plain words: what is in the way and what to do; the core's text stays behind "Details".

// What the restore refuses before it writes anything, by the system's reason, with the entry it names.
const PLAIN_RESTORE_ERRORS: [RegExp, (path: string) => string][] = [
  [
    /^io: (.+): Is a directory \(os error 21\)$/,
    (p) =>
      `The backup holds a file "${p}", but a folder "${p}" is in its way, in the folder restored into (or in the backup itself). Move or rename that folder, then restore again.`,
  ],
  [
    /^io: (.+): Not a directory \(os error 20\)$/,
    (p) => `"${p}" cannot be put in place: a file stands where the backup needs a folder, in the folder restored into or in the backup itself. Move or rename that file, then restore again.`,
  ],
  [
    /^io: (.+): Too many levels of symbolic links \(os error 40\)$/,
    (p) => `"${p}" in the folder is a link, and a restore never writes through a link. Move or remove the link, then restore again.`,
  ],
  [
    /^io: (.+): Invalid cross-device link \(os error 18\)$/,
    (p) => `"${p}" leads out of the folder (a link, or another disk mounted there), and a restore writes only inside the folder itself. Move it away, then restore again.`,
  ],
  [
    /^io: (.+): Permission denied \(os error 13\)$/,
    (p) => `This account may not write "${p}". Change the folder's permissions, then restore again.`,
  ],
  [
    /^io: (.+): File name too long/,
    () => 'The backup holds a name too long for this disk. Restore it on another disk, or rename the entry in the backup.',
  ],
  [
    /^io: No space left on device \(os error 28\)/,
    () => "The folder's disk has too little free space for this backup. Free some space, or restore into a folder on another disk.",
  ],
  [
    /^io: (.+): the entry holds more than/,
    (p) => `The backup is damaged: "${p}" holds more than the backup says it does. Restore from another backup.`,
  ],
  [/^zip: /, () => 'This file is not a backup that can be read: it is not a zip archive, or it is damaged. Choose another file.'],
];

// The core's words behind an error when undoing the failed restore failed too, then the folder it kept.
const UNDO_FAILED = '; the restore could not be undone: its staging folder is kept: ';

export function restoreErrorSentence(raw: string): string {
  const undone = raw.lastIndexOf(UNDO_FAILED);
  if (undone >= 0) {
    const kept = raw.slice(undone + UNDO_FAILED.length);
    return `The backup could not be restored, and putting the folder back as it was failed too: some of its files are now the backup's. The earlier copies of those files are kept in "${kept}"; the next start of the program tries again to put them back.`;
  }
  for (const [pattern, sentence] of PLAIN_RESTORE_ERRORS) {
    const m = pattern.exec(raw);
    if (m) return `${sentence(m[1] ?? '')} Nothing in the folder was changed.`;
  }
  return 'The backup could not be restored. Nothing in the folder was changed.';
}

export function RestoreErrorLine({ text: raw }: { text: string | null }) {
  if (raw === null) return null;
  return (
    <div className="error-line" role="alert" data-testid="workspace-restore-error">
      <span data-testid="workspace-restore-error-text">{restoreErrorSentence(raw)}</span>
      <details className="details">
        <summary>Details</summary>
        <code data-testid="workspace-restore-error-details">{raw}</code>
      </details>
    </div>
  );
}
