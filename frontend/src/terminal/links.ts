import { call } from '../ipc/commands';

// Only web addresses leave the terminal for the browser; anything else that looks like a link stays text.
export function webUrl(uri: string): string | null {
  try {
    const url = new URL(uri);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

// Opens a link from terminal output through the system's opener. Returns false when the link is not a web address.
export async function openLink(uri: string): Promise<boolean> {
  const url = webUrl(uri);
  if (!url) return false;
  await call('plugin:opener|open_url', { url });
  return true;
}
