import { useEffect, useRef, useState } from 'react';
import { call, on } from '../ipc/commands';
import { errorText, isDesktop } from '../ipc/bridge';
import type { FeedbackProgress, FeedbackSubmitResult } from '../ipc/types';
import { ErrorLine, Modal } from './Modal';

export const FEEDBACK_TYPES = [
  { id: 'bug', label: 'Problem' },
  { id: 'idea', label: 'Suggestion' },
  { id: 'other', label: 'Other' },
] as const;
export type FeedbackType = (typeof FEEDBACK_TYPES)[number]['id'];

// The core takes at most this many bytes of UTF-8 text, counted before it trims the ends.
export const MAX_FEEDBACK_BYTES = 5000;

const encoder = new TextEncoder();

// The text the core receives: the kind of feedback on its first line, then what the user wrote.
export function feedbackText(type: FeedbackType, description: string): string {
  const label = FEEDBACK_TYPES.find((t) => t.id === type)?.label ?? 'Other';
  return `${label}:\n${description}`;
}

// The core's own refusals, checked before sending: nothing but the kind is no feedback.
export function feedbackProblem(type: FeedbackType, description: string): string | null {
  if (description.trim() === '') return 'Description is required';
  if (encoder.encode(feedbackText(type, description)).length > MAX_FEEDBACK_BYTES) return 'Description too long (max 5000 chars)';
  return null;
}

export function bytesLeft(type: FeedbackType, description: string): number {
  return MAX_FEEDBACK_BYTES - encoder.encode(feedbackText(type, description)).length;
}

const STAGE_TEXT: Record<string, string> = {
  preparing: 'Preparing the logs…',
  findingFiles: 'Finding the log files…',
  compressing: 'Packing the logs…',
  uploading: 'Uploading the logs…',
};

function stageText(p: FeedbackProgress): string {
  if (p.type === 'uploading' && p.percent === 100) return 'Logs uploaded; sending…';
  return STAGE_TEXT[p.type] ?? 'Sending…';
}

// Other parts of the window open the dialog through here; the tray does it through "app:open-feedback".
const openers = new Set<() => void>();
export function openFeedback(): void {
  for (const open of openers) open();
}

export function FeedbackDialog({ onClose }: { onClose: () => void }) {
  const [type, setType] = useState<FeedbackType>('bug');
  const [description, setDescription] = useState('');
  const [attachLogs, setAttachLogs] = useState(true);
  const [sending, setSending] = useState(false);
  const [stage, setStage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState<FeedbackSubmitResult | null>(null);

  // Listening from the start: the core's first stage may come before a render after the click.
  const sendingNow = useRef(false);
  useEffect(() => {
    if (!isDesktop()) return;
    let stop: (() => void) | null = null;
    let live = true;
    void on('feedback:upload-progress', (p) => sendingNow.current && setStage(stageText(p))).then((u) => (live ? (stop = u) : u()));
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  const send = async () => {
    const problem = feedbackProblem(type, description);
    if (problem) return setError(problem);
    setError(null);
    sendingNow.current = true;
    setSending(true);
    setStage(attachLogs ? STAGE_TEXT.preparing : 'Sending…');
    try {
      const result = await call('feedback_submit', { request: { description: feedbackText(type, description), attach_log: attachLogs } });
      if (result.success) setSent(result);
      else setError(result.error ?? 'The feedback was not sent');
    } catch (e) {
      setError(errorText(e));
    } finally {
      sendingNow.current = false;
      setSending(false);
      setStage(null);
    }
  };

  if (sent)
    return (
      <Modal
        title="Send feedback"
        onClose={onClose}
        testId="feedback-dialog"
        footer={
          <button className="button primary" onClick={onClose} data-testid="feedback-close">
            Close
          </button>
        }
      >
        <p data-testid="feedback-sent">
          Thank you: your feedback was sent{sent.feedback_id ? ` (reference ${sent.feedback_id})` : ''}.
        </p>
        {sent.log_upload_error && (
          <p className="muted" data-testid="feedback-logs-missing">
            The logs could not be attached: {sent.log_upload_error}
          </p>
        )}
      </Modal>
    );

  const left = bytesLeft(type, description);
  return (
    <Modal
      title="Send feedback"
      onClose={onClose}
      testId="feedback-dialog"
      footer={
        <>
          <button className="button" onClick={onClose}>
            Cancel
          </button>
          <button className="button primary" disabled={sending} onClick={() => void send()} data-testid="feedback-send">
            {sending ? 'Sending…' : 'Send'}
          </button>
        </>
      }
    >
      <div className="settings">
        <label>
          Kind
          <select value={type} onChange={(e) => setType(e.target.value as FeedbackType)} disabled={sending} data-testid="feedback-type">
            {FEEDBACK_TYPES.map((t) => (
              <option key={t.id} value={t.id}>
                {t.label}
              </option>
            ))}
          </select>
        </label>
        <label>
          What happened, or what would help?
          <textarea rows={6} value={description} onChange={(e) => {
              setDescription(e.target.value);
              setError(null);
            }} disabled={sending} data-testid="feedback-description" />
        </label>
        <p className={left < 0 ? 'error-line' : 'muted'} data-testid="feedback-left">
          {left < 0 ? `${-left} bytes over the limit` : `${left} bytes left`}
        </p>
        <label className="check">
          <input type="checkbox" checked={attachLogs} onChange={(e) => setAttachLogs(e.target.checked)} disabled={sending} data-testid="feedback-attach-logs" />
          Attach the program's logs and the latest crash report
        </label>
        {stage && (
          <p className="muted" data-testid="feedback-stage">
            {stage}
          </p>
        )}
        <ErrorLine text={error} testId="feedback-error" />
      </div>
    </Modal>
  );
}

// Keeps the dialog for the whole window: opened from the settings or by the tray's item.
export function FeedbackHost() {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    const show = () => setOpen(true);
    openers.add(show);
    let stop: (() => void) | null = null;
    let live = true;
    if (isDesktop()) void on('app:open-feedback', show).then((u) => (live ? (stop = u) : u()));
    return () => {
      live = false;
      openers.delete(show);
      stop?.();
    };
  }, []);
  return open ? <FeedbackDialog onClose={() => setOpen(false)} /> : null;
}
