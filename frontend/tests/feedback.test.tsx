// The feedback dialog: opened by the tray's event or from the settings, refusing what the core would refuse
// before anything is sent, showing the core's stages while the logs go up, then the result or the error.
import { describe, expect, test } from 'vitest';
import { bytesLeft, FeedbackHost, feedbackProblem, feedbackText } from '../src/ui/Feedback';
import { SettingsDialog } from '../src/ui/Settings';
import { FakeCore, signedInCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { current, mount, q, click, type, emit } = viewHarness();

describe('the rules the core applies to the text', () => {
  test.each([
    ['', 'Description is required'],
    [' \n\t ', 'Description is required'],
    ['x'.repeat(5000 - 'Problem:\n'.length), null],
    ['x'.repeat(5001 - 'Problem:\n'.length), 'Description too long (max 5000 chars)'],
    // 1700 characters of three bytes each are 5100 bytes.
    ['€'.repeat(1700), 'Description too long (max 5000 chars)'],
    // Trailing spaces count: the core measures before it trims.
    ['x'.repeat(4980) + ' '.repeat(20), 'Description too long (max 5000 chars)'],
  ])('%#', (text, problem) => {
    expect(feedbackProblem('bug', text)).toBe(problem);
  });

  test('the kind leads the text and the counter counts bytes', () => {
    expect(feedbackText('idea', 'Tabs in rows')).toBe('Suggestion:\nTabs in rows');
    expect(bytesLeft('bug', '€')).toBe(5000 - 'Problem:\n'.length - 3);
  });
});

describe('the dialog', () => {
  test('the tray opens it; a blank or too long text is refused without calling the core', async () => {
    await mount(new FakeCore(), <FeedbackHost />);
    expect(q('feedback-dialog')).toBeNull();
    await emit('app:open-feedback', null);
    expect(q('feedback-dialog')).not.toBeNull();

    await click(q('feedback-send'));
    expect(q('feedback-error')!.textContent).toBe('Description is required');
    await type(q('feedback-description'), '€'.repeat(1700));
    expect(q('feedback-left')!.textContent).toContain('over the limit');
    await click(q('feedback-send'));
    expect(q('feedback-error')!.textContent).toBe('Description too long (max 5000 chars)');
    expect(current.core.callsOf('feedback_submit')).toEqual([]);
  });

  test('sending with logs shows the stages, then the reference and why the logs are missing', async () => {
    let finish: (r: unknown) => void = () => {};
    const core = new FakeCore().on('feedback_submit', () => new Promise((resolve) => (finish = resolve)));
    await mount(core, <FeedbackHost />);
    await emit('app:open-feedback', null);
    await type(q('feedback-description'), 'It froze after resume');
    await click(q('feedback-send'));
    expect(core.callsOf('feedback_submit')).toEqual([
      { request: { description: 'Problem:\nIt froze after resume', attach_log: true } },
    ]);
    await emit('feedback:upload-progress', { type: 'compressing' });
    expect(q('feedback-stage')!.textContent).toBe('Packing the logs…');
    expect((q('feedback-send') as HTMLButtonElement).disabled).toBe(true);
    await emit('feedback:upload-progress', { type: 'uploading', percent: 0 });
    expect(q('feedback-stage')!.textContent).toBe('Uploading the logs…');

    finish({ success: true, feedback_id: 'fb_1', error: null, log_upload_error: 'Azure upload HTTP 403 body:non_json', dump_count: 0 });
    await emit('feedback:upload-progress', { type: 'uploading', percent: 100 });
    expect(q('feedback-sent')!.textContent).toContain('reference fb_1');
    expect(q('feedback-logs-missing')!.textContent).toContain('Azure upload HTTP 403 body:non_json');
  });

  test('a refusal shows the core words and keeps the text for another try', async () => {
    const core = new FakeCore().on('feedback_submit', () => ({
      success: false,
      feedback_id: null,
      error: 'Not authenticated',
      log_upload_error: 'Not authenticated',
      dump_count: 0,
    }));
    await mount(core, <FeedbackHost />);
    await emit('app:open-feedback', null);
    await click(q('feedback-attach-logs'));
    await type(q('feedback-description'), 'Signed out');
    await click(q('feedback-send'));
    expect(core.callsOf('feedback_submit')[0].request.attach_log).toBe(false);
    expect(q('feedback-error')!.textContent).toBe('Not authenticated');
    expect((q('feedback-description') as HTMLTextAreaElement).value).toBe('Signed out');
    expect(q('feedback-sent')).toBeNull();
  });

  test('the settings open it too', async () => {
    let closed = false;
    await mount(
      signedInCore().on('fonts_list_monospace', () => []),
      <>
        <SettingsDialog onClose={() => (closed = true)} hasTray={false} />
        <FeedbackHost />
      </>,
    );
    await click(q('open-feedback'));
    expect(closed).toBe(true);
    expect(q('feedback-dialog')).not.toBeNull();
  });
});
