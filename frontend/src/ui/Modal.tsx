import { createContext, useContext, useEffect, useRef, useState, type MouseEvent, type ReactNode } from 'react';

// The dialogs on screen, the newest last: Escape closes only the one on top (a conflict shown over the notes
// dialog must not take the notes with it).
const open: object[] = [];

// While any dialog is up, the panels behind it do not scroll. A web view painted on the CPU draws a scrolling
// panel's bar above everything else, across the dialog.
let shownBackdrops = 0;

// The dimmed layer under a dialog.
export function Backdrop({ children, onMouseDown }: { children: ReactNode; onMouseDown?: (e: MouseEvent) => void }) {
  useEffect(() => {
    if (shownBackdrops++ === 0) document.body.classList.add('modal-open');
    return () => {
      if (--shownBackdrops === 0) document.body.classList.remove('modal-open');
    };
  }, []);
  return (
    <div className="modal-backdrop" onMouseDown={onMouseDown}>
      {children}
    </div>
  );
}

// The close of the dialog a button sits in, which asks first while the dialog holds unsaved changes.
const GuardedClose = createContext<(() => void) | null>(null);

// For a dialog's own Cancel button: the guarded close of the dialog it is in, else `onClose`.
export function useDialogClose(onClose: () => void): () => void {
  return useContext(GuardedClose) ?? onClose;
}

// Whether the values differ from those the dialog opened with.
export function useUnsaved(values: unknown[]): boolean {
  const text = JSON.stringify(values);
  const first = useRef(text);
  return text !== first.current;
}

export function Modal({
  title,
  onClose,
  children,
  footer,
  below,
  testId,
  wide,
  dirty = false,
}: {
  title: string;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
  // Lines that come and go (a warning, an error), under the buttons so that they never move them.
  below?: ReactNode;
  testId?: string;
  wide?: boolean;
  // Unsaved changes: a click outside leaves the dialog open, and Escape, × and Cancel ask before dropping them.
  dirty?: boolean;
}) {
  // Its place among the open dialogs is taken once, when it opens; a new `onClose` at each render keeps it.
  const close = useRef(onClose);
  close.current = onClose;
  const unsaved = useRef(dirty);
  unsaved.current = dirty;
  const [asking, setAsking] = useState(false);
  const guarded = useRef(() => (unsaved.current ? setAsking(true) : close.current()));
  useEffect(() => {
    const self = {};
    open.push(self);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && open[open.length - 1] === self) guarded.current();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      open.splice(open.indexOf(self), 1);
    };
  }, []);
  return (
    <Backdrop onMouseDown={(e) => e.target === e.currentTarget && !dirty && onClose()}>
      <GuardedClose.Provider value={guarded.current}>
        <div className={wide ? 'modal wide' : 'modal'} role="dialog" aria-label={title} data-testid={testId}>
          <header className="modal-head">
            <h2>{title}</h2>
            <button className="icon-button" aria-label="Close" onClick={guarded.current}>
              ×
            </button>
          </header>
          <div className="modal-body">{children}</div>
          {footer && <footer className="modal-foot">{footer}</footer>}
          {below && <div className="modal-below">{below}</div>}
        </div>
      </GuardedClose.Provider>
      {asking && (
        <Modal
          title="Discard changes?"
          onClose={() => setAsking(false)}
          testId="discard-dialog"
          footer={
            <>
              <button className="button" onClick={() => setAsking(false)} data-testid="discard-keep" autoFocus>
                Keep editing
              </button>
              <button className="button danger" onClick={() => close.current()} data-testid="discard-confirm">
                Discard
              </button>
            </>
          }
        >
          <p>What you changed in "{title}" is not saved yet.</p>
        </Modal>
      )}
    </Backdrop>
  );
}

// A text shown exactly as the core worded it.
export function ErrorLine({ text, testId }: { text: string | null; testId?: string }) {
  if (!text) return null;
  return (
    <p className="error-line" role="alert" data-testid={testId ?? 'form-error'}>
      {text}
    </p>
  );
}

// A sentence the user can act on, with the core's own text as the details beneath it.
export function ExplainedError({ text, sentence, testId }: { text: string; sentence: string; testId: string }) {
  return (
    <div className="error-line" role="alert" data-testid={testId}>
      <span data-testid={`${testId}-text`}>{sentence}</span>
      <small className="details" data-testid={`${testId}-details`}>
        {text}
      </small>
    </div>
  );
}

// The dialog's error line in a slot that is always there and keeps one line's height, so a refusal does not
// push the dialog's buttons around.
export function ErrorSlot({ children }: { children: ReactNode }) {
  return (
    <div className="error-slot" data-testid="error-slot">
      {children}
    </div>
  );
}
