import type { UpdateCheckResult, UpdateStatus } from '../ipc/types';

// What the update notice shows for the updater's status: nothing while no update is known, the download with
// its progress, the "Restart to install" offer once the package is ready, and the last failure.
export interface UpdateNoticeView {
  text: string;
  // Percent, 0 to 100, while downloading.
  progress?: number;
  canInstall: boolean;
  error?: string;
}

export const RESTART_TO_INSTALL = 'Restart to install';

const named = (version: string | null) => (version ? `OrvTerminal ${version}` : 'A new OrvTerminal');

export function updateNotice(status: UpdateStatus | null, installFailed: string | null = null): UpdateNoticeView | null {
  if (!status) return null;
  const error = installFailed ? `The update could not be installed: ${installFailed}` : (status.error ?? undefined);
  if (status.installing) return { text: `Installing ${named(status.version)}…`, canInstall: false };
  if (status.downloaded) return { text: `${named(status.version)} is ready`, canInstall: true, error };
  if (status.downloading) {
    // A server that announces a shorter length than it sends would push the count past 100.
    const progress = Math.max(0, Math.min(100, Math.floor(status.progress)));
    return { text: `Downloading ${named(status.version)}… ${progress}%`, progress, canInstall: false };
  }
  if (status.available) return { text: `${named(status.version)} is available`, canInstall: false, error };
  return error ? { text: 'Update check failed', canInstall: false, error } : null;
}

// What a check the user asked for found, in a sentence (the notice shows the download that follows).
export function checkResultText(result: UpdateCheckResult): string {
  if (result.skipped_in_flight) return 'A check is already running.';
  if (result.available) return `${named(result.version)} is available: it downloads now.`;
  if (result.no_manifest) return 'The update channel offers no release yet.';
  return 'OrvTerminal is up to date.';
}
