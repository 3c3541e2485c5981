// The core's mesh error texts in plain words with what to do next; the core's text stays behind "Details".
import { ErrorLine } from './Modal';

// Null for a text with no plainer form (it is shown as it is).
const PLAIN_MESH_ERRORS: [RegExp, string][] = [
  [/^LocalAPI request failed/, "This device's mesh daemon did not answer. Turn the mesh off and on again."],
  [/LocalAPI socket not present|tailscaled exited|daemon (exited|died)/i, "This device's mesh daemon stopped. Turn the mesh on again."],
  [/Invalid registration URL/, "Your account's mesh service sent an address this device cannot use. Try again later."],
  [/Mesh enrollment did not complete/, 'This device did not finish joining your mesh. Turn the mesh on again to get a new approval page.'],
  [/Browser enrollment (canceled or )?timed out/, 'The approval did not come in time. Turn the mesh on again to get a new approval page.'],
  [/Mesh account changed or is not signed in/, 'You signed out or changed accounts meanwhile. Sign in, then turn the mesh on again.'],
  [/tailscaled sidecar binary not found/, 'This computer has no mesh daemon installed. Install Tailscale, then turn the mesh on again.'],
  [/Mesh enrollment rejected or canceled/, 'The approval was refused or withdrawn. Turn the mesh on again to ask once more.'],
  [/enrollment (request )?expired|approval expired/i, 'The approval page expired. Turn the mesh on again to get a new one.'],
  [/Saved Mesh enrollment does not match|without a saved enrollment/, 'This device has to join your mesh anew: reset its mesh identity in Settings, then turn the mesh on.'],
  [/^registration with control server failed/, 'This device could not join your mesh. Turn the mesh on again; if it keeps failing, see the details.'],
];

export function meshErrorSentence(raw: string): string | null {
  return PLAIN_MESH_ERRORS.find(([pattern]) => pattern.test(raw))?.[1] ?? null;
}

export function MeshErrorLine({ text: raw, testId }: { text: string | null; testId: string }) {
  if (raw === null) return null;
  const sentence = meshErrorSentence(raw);
  if (sentence === null) return <ErrorLine text={raw} testId={testId} />;
  return (
    <div className="error-line" role="alert" data-testid={testId}>
      <span data-testid={`${testId}-text`}>{sentence}</span>
      <details className="details">
        <summary>Details</summary>
        <code data-testid={`${testId}-details`}>{raw}</code>
      </details>
    </div>
  );
}

