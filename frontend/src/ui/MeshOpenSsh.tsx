// What an OpenSSH client on this machine needs to log in to another device of the mesh: this device's mesh
// daemon's SOCKS5 endpoint (each data directory has its own), this device's mesh key file and the mesh user,
// with a command line to copy. The other device has to allow incoming connections and this device.
import { useState } from 'react';
import { call } from '../ipc/commands';
import type { MeshPeerView, MeshStatusView } from '../ipc/types';
import { MESH_USER } from '../store/app/terminals';
import { shQuote } from '../store/tmuxSessions';

const PEER_PLACEHOLDER = '<peer address>';

// The `ssh` command line through the daemon's SOCKS5 port (OpenBSD netcat's -X 5); `sftp` takes the same options.
export function openSshCommand(program: 'ssh' | 'sftp', socks5: string, keyFile: string, peer: string): string {
  return `${program} -o ProxyCommand='nc -X 5 -x ${socks5} %h %p' -i ${shQuote(keyFile)} ${MESH_USER}@${peer}`;
}

export function MeshOpenSsh({ view, peers }: { view: MeshStatusView; peers: MeshPeerView[] }) {
  const [copied, setCopied] = useState<string | null>(null);
  const socks5 = view.socks5Proxy;
  const keyFile = view.sshKeyFile;
  if (!socks5 || !keyFile) return null;
  const peer = peers.find((p) => p.online && p.tailnetIp)?.tailnetIp ?? PEER_PLACEHOLDER;
  const command = openSshCommand('ssh', socks5, keyFile, peer);
  const copy = () =>
    call('clipboard_write_text', { text: command })
      .then(() => setCopied('Copied.'))
      .catch((e) => setCopied(`Could not copy: ${typeof e === 'string' ? e : String(e)}`));
  return (
    <details className="mesh-debug" data-testid="mesh-openssh">
      <summary>Log in with OpenSSH</summary>
      <p className="mesh-note">
        OpenSSH on this computer reaches another device through this device&apos;s mesh, with this device&apos;s mesh key. The other device has to allow incoming connections from this one.
      </p>
      <dl className="mesh-debug-facts">
        <dt>SOCKS5 endpoint</dt>
        <dd data-testid="mesh-openssh-socks5">{socks5}</dd>
        <dt>Key file</dt>
        <dd data-testid="mesh-openssh-key">{keyFile}</dd>
        <dt>User</dt>
        <dd>{MESH_USER}</dd>
      </dl>
      <code className="mesh-command" data-testid="mesh-openssh-command">
        {command}
      </code>
      <p className="mesh-note">
        <code>sftp</code> takes the same options. <code>nc</code> is OpenBSD netcat (the netcat-openbsd package).
      </p>
      <p>
        <button className="button small" onClick={() => void copy()} data-testid="mesh-openssh-copy">
          Copy
        </button>
        {copied && <span className="muted"> {copied}</span>}
      </p>
    </details>
  );
}
