import { useEffect, useState } from 'react';
import { useApp, useAppState } from './context';
import { CoverageSection } from './Coverage';
import { openFeedback } from './Feedback';
import { ChangeVaultPassword } from './VaultPassword';
import { CheckForUpdates } from './UpdateNotice';
import { MeshDevicesSection } from './MeshDevices';
import { MeshIdentitySection } from './MeshIdentity';
import { ErrorLine, Modal } from './Modal';
import {
  fontChoices,
  KEY_ALWAYS_ON_TOP,
  KEY_CLOSE_TO_TRAY,
  KEY_FONT_FAMILY,
  KEY_FONT_SIZE,
  KEY_GLOBAL_SHORTCUT,
  KEY_UPDATE_CHANNEL,
  MAX_FONT_SIZE,
  MIN_FONT_SIZE,
  terminalFont,
} from './settingsKeys';

// "Close to tray" is offered only while a panel shows the tray icon, which the core is asked each time the
// dialog opens (panels come and go); `hasTray` answers in its place.
export function SettingsDialog({ onClose, hasTray: given }: { onClose: () => void; hasTray?: boolean }) {
  const app = useApp();
  const settings = useAppState((s) => s.settings);
  const vault = useAppState((s) => s.vault.status);
  const remembered = useAppState((s) => s.vault.remembered);
  const signedIn = useAppState((s) => s.account.status === 'signedIn');
  const font = terminalFont(settings);
  const [installed, setInstalled] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    void app.listMonospaceFonts().then((names) => live && setInstalled(names));
    return () => {
      live = false;
    };
  }, [app]);
  const [asked, setAsked] = useState(false);
  useEffect(() => {
    if (given !== undefined) return;
    let live = true;
    void app.trayAvailable().then((yes) => live && setAsked(yes));
    return () => {
      live = false;
    };
  }, [app, given]);
  const hasTray = given ?? asked;
  const families = fontChoices(settings, installed);
  const [error, setError] = useState<string | null>(null);
  // What is being typed into the size field; otherwise it shows the stored size, which a pull from another
  // device may change while the dialog is open.
  const [sizeDraft, setSizeDraft] = useState<string | null>(null);
  const set = async (key: string, value: string) => setError(await app.setSetting(key, value));
  const flag = (key: string) => settings[key] === 'true';
  // A size outside the terminal's range is not stored: the field shows the stored size again, with the reason.
  const leaveSize = (text: string) => {
    setSizeDraft(null);
    const size = Number(text.trim());
    if (text.trim() === String(font.size)) return;
    if (!Number.isInteger(size) || size < MIN_FONT_SIZE || size > MAX_FONT_SIZE)
      return setError(`Enter a font size from ${MIN_FONT_SIZE} to ${MAX_FONT_SIZE}`);
    void set(KEY_FONT_SIZE, String(size));
  };

  return (
    <Modal title="Settings" onClose={onClose} testId="settings-dialog">
      <div className="settings">
        <h3>Terminal</h3>
        <label>
          Font size
          <input
            className="narrow"
            type="number"
            min={MIN_FONT_SIZE}
            max={MAX_FONT_SIZE}
            value={sizeDraft ?? String(font.size)}
            onChange={(e) => setSizeDraft(e.target.value)}
            onBlur={(e) => leaveSize(e.target.value)}
            data-testid="setting-font-size"
          />
        </label>
        <label>
          Font
          <select value={families.selected} onChange={(e) => void set(KEY_FONT_FAMILY, e.target.value)} data-testid="setting-font-family">
            {families.choices.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
        <h3>Window</h3>
        {hasTray && (
          <label className="check">
            <input type="checkbox" checked={flag(KEY_CLOSE_TO_TRAY)} onChange={(e) => void set(KEY_CLOSE_TO_TRAY, String(e.target.checked))} data-testid="setting-close-to-tray" />
            Keep running in the tray when the window is closed
          </label>
        )}
        <label className="check">
          <input type="checkbox" checked={flag(KEY_ALWAYS_ON_TOP)} onChange={(e) => void set(KEY_ALWAYS_ON_TOP, String(e.target.checked))} />
          Keep the window above others
        </label>
        <label>
          Show/hide shortcut
          <input
            defaultValue={settings[KEY_GLOBAL_SHORTCUT] ?? ''}
            placeholder="e.g. Ctrl+Alt+T"
            onBlur={(e) => void set(KEY_GLOBAL_SHORTCUT, e.target.value.trim())}
            data-testid="setting-global-shortcut"
          />
        </label>
        <h3>Updates</h3>
        <label>
          Update channel
          <select value={settings[KEY_UPDATE_CHANNEL] ?? 'auto'} onChange={(e) => void set(KEY_UPDATE_CHANNEL, e.target.value)} data-testid="setting-update-channel">
            <option value="auto">Automatic</option>
            <option value="stable">Stable</option>
            <option value="beta">Beta</option>
          </select>
        </label>
        <CheckForUpdates />
        <h3>Vault</h3>
        <p className="muted">The vault is {vault === 'unlocked' ? 'unlocked' : vault === 'locked' ? 'locked' : 'not set up'}.</p>
        {remembered && (
          <button className="button small" onClick={() => void app.forgetRememberedPassword()} data-testid="forget-remembered">
            Forget the remembered vault password
          </button>
        )}
        {signedIn && vault === 'unlocked' && (
          <>
            <h3>Change vault password</h3>
            <ChangeVaultPassword />
          </>
        )}
        {signedIn && (
          <>
            <h3>Saved commands</h3>
            <CoverageSection />
          </>
        )}
        <h3>Mesh identity</h3>
        <MeshIdentitySection />
        {signedIn && (
          <>
            <h3>Mesh devices</h3>
            <MeshDevicesSection />
          </>
        )}
        <h3>Help</h3>
        <button
          className="button small"
          onClick={() => {
            onClose();
            openFeedback();
          }}
          data-testid="open-feedback"
        >
          Send feedback…
        </button>
        <ErrorLine text={error} testId="settings-error" />
      </div>
    </Modal>
  );
}
