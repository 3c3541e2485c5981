// The mesh identity in the settings: the public line with the fingerprint ssh-keygen would print, the opt-out
// switch showing what the core confirmed, and the reset only after its confirmation says what goes.
import { createHash } from 'node:crypto';
import { describe, expect, test } from 'vitest';
import { fingerprintOf, MeshIdentitySection } from '../src/ui/MeshIdentity';
import { signedInCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { mount, q, click, during, current } = viewHarness();

const BLOB = Buffer.from('AAAAC3NzaC1lZDI1NTE5AAAAIK9tq8a2JxvIJkZu7f3b1Oe2JSzmDfpYJg7dYb6YjS0N', 'base64');
const LINE = `ssh-ed25519 ${BLOB.toString('base64')} orvantix-mesh`;
const FINGERPRINT = 'SHA256:' + createHash('sha256').update(BLOB).digest('base64').replace(/=+$/, '');

function meshCore() {
  let optOut = false;
  let line = LINE;
  return signedInCore()
    .on('mesh_self_pubkey', () => line)
    .on('mesh_platform_opt_out', () => optOut)
    .on('mesh_set_platform_opt_out', (a) => (optOut = a.optOut))
    .on('mesh_reset_identity', () => {
      line = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA orvantix-mesh';
      return null;
    });
}

describe('mesh identity settings', () => {
  test('the fingerprint is the SHA-256 of the key blob, as ssh-keygen prints it', async () => {
    expect(await fingerprintOf(LINE)).toBe(FINGERPRINT);
    expect(FINGERPRINT.length).toBe(50);
    expect(await fingerprintOf('')).toBe(null);
  });

  test('shows the line and fingerprint, switches the opt-out and resets only after the confirmation', async () => {
    await mount(meshCore(), <MeshIdentitySection />);
    await during(async () => {});
    expect((q('mesh-pubkey') as HTMLInputElement).value).toBe(LINE);
    expect(q('mesh-fingerprint')!.textContent).toBe(`Fingerprint ${FINGERPRINT}`);
    const box = q('mesh-platform-opt-out') as HTMLInputElement;
    expect(box.checked).toBe(false);
    await click(box);
    expect((q('mesh-platform-opt-out') as HTMLInputElement).checked).toBe(true);
    expect(current.core.calls.some((c) => c.cmd === 'mesh_set_platform_opt_out' && c.args.optOut === true)).toBe(true);

    await click(q('mesh-reset'));
    expect(current.core.calls.some((c) => c.cmd === 'mesh_reset_identity')).toBe(false);
    const says = q('mesh-reset-text')!.textContent!;
    for (const part of ['key pair', 'device id', 'display label', 'peer keys', 'saved enrolment', 'cloud sync', 'opt-out stays'])
      expect(says).toContain(part);
    await click(q('mesh-reset-confirm'));
    await during(async () => {});
    expect(q('mesh-reset-dialog')).toBe(null);
    expect((q('mesh-pubkey') as HTMLInputElement).value).not.toBe(LINE);
    expect((q('mesh-platform-opt-out') as HTMLInputElement).checked).toBe(true);
  });

  test('a refused opt-out write shows the core text and keeps the switch as it was', async () => {
    const core = meshCore().fail('mesh_set_platform_opt_out', 'platform opt-out confirm mismatch: wrote true, disk reads false');
    await mount(core, <MeshIdentitySection />);
    await during(async () => {});
    await click(q('mesh-platform-opt-out'));
    expect(q('mesh-identity-error')!.textContent).toBe('platform opt-out confirm mismatch: wrote true, disk reads false');
    expect((q('mesh-platform-opt-out') as HTMLInputElement).checked).toBe(false);
  });
});
