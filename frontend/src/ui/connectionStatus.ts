import type { Tab } from '../store/state';

// Readable sentences for the core's connect failures, matched by the texts the SSH dial makes; the
// core's whole text stays available as the details.
export interface ConnectReason {
  sentence: string | null;
  details: string;
  // The fix is in the host's or identity's credentials: the server turned the login down, or the key did not open.
  credentials: boolean;
  // The field of the host's settings the sentence sends the user to.
  field: CredentialField | null;
}

export type CredentialField = 'login' | 'passphrase' | 'key';

// What is known of the tab's target beyond its address.
export interface ConnectTarget {
  // One of the account's cloud machines: its SSH server is reached on port 22 only.
  cloudMachine?: boolean;
}

interface Rule {
  test: (text: string) => boolean;
  sentence: (where: string, target: ConnectTarget) => string;
  credentials?: boolean;
  field?: CredentialField;
}

const has = (part: string) => (text: string) => text.includes(part);

const RULES: Rule[] = [
  {
    test: (t) => /^(Password|Key) auth failed: /.test(t),
    sentence: () => 'The server refused the password or key.',
    credentials: true,
    field: 'login',
  },
  {
    test: has('HOST_KEY_CHANGED:'),
    sentence: (where) => `The key of ${where || 'the host'} is not the one saved for it. Check it before you connect again.`,
  },
  {
    test: has('Connection refused'),
    sentence: (where, target) =>
      target.cloudMachine ? `Nothing is listening on ${where}: the machine's SSH server has to listen on port 22.` : `Nothing is listening on ${where}.`,
  },
  { test: (t) => /timed out|timeout/i.test(t), sentence: () => 'The host did not answer.' },
  {
    test: (t) => t.includes('failed to lookup address information') || t.includes('could not resolve to any address'),
    sentence: () => 'The host name could not be found.',
  },
  // The key did not open: the headline names what to fix, the passphrase or the file.
  {
    test: (t) => /^(SFTP f|F)ailed to parse private key: (the key is encrypted and no passphrase was given|a passphrase is required)/.test(t),
    sentence: () => "The private key is locked with a passphrase. Enter it in the host's settings.",
    credentials: true,
    field: 'passphrase',
  },
  {
    test: (t) => /^(SFTP f|F)ailed to parse private key: wrong passphrase/.test(t),
    sentence: () => "The passphrase does not unlock the private key. Enter the right one in the host's settings.",
    credentials: true,
    field: 'passphrase',
  },
  {
    test: has('password derivation is too costly'),
    sentence: () => "Unlocking this private key would take far too long: its file asks for more work than this app allows. Choose another key in the host's settings.",
    credentials: true,
    field: 'key',
  },
  {
    test: (t) => /^(SFTP f|F)ailed to read key file /.test(t),
    sentence: () => "The private key file could not be opened. Check its path in the host's settings.",
    credentials: true,
    field: 'key',
  },
  {
    test: has('ailed to parse private key'),
    sentence: () => "The private key file is damaged or of a kind this app cannot read. Choose another key in the host's settings.",
    credentials: true,
    field: 'key',
  },
  { test: (t) => t === 'user_stopped', sentence: () => 'You stopped the connection.' },
  { test: has('expected u16'), sentence: () => 'The port must be a number from 1 to 65535.' },
];

export function hostPort(tab: Pick<Tab, 'hostAddress' | 'hostPort'>): string {
  if (!tab.hostAddress) return '';
  return tab.hostPort ? `${tab.hostAddress}:${tab.hostPort}` : tab.hostAddress;
}

export function connectReason(text: string, where: string, target: ConnectTarget = {}): ConnectReason {
  const rule = RULES.find((r) => r.test(text));
  return { sentence: rule ? rule.sentence(where, target) : null, details: text, credentials: rule?.credentials ?? false, field: rule?.field ?? null };
}

// A drop is only "lost" when the tab had a connection to lose.
export function failureHeading(tab: Pick<Tab, 'everConnected'>): string {
  return tab.everConnected ? 'Connection lost' : 'Could not connect';
}
