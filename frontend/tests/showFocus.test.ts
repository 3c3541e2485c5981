import { afterEach, expect, test } from 'vitest';
import { mayTakeFocus } from '../src/terminal/showFocus';

afterEach(() => {
  document.body.innerHTML = '';
});

// What holds the focus when a terminal comes to the front, and whether the terminal takes it.
const cases: [string, string, boolean][] = [
  ['a text field of a form', '<form><input id="f" type="text"></form>', false],
  ['a field with no type given', '<input id="f">', false],
  ['a password field of a dialog', '<div role="dialog"><input id="f" type="password"></div>', false],
  ['a text area', '<textarea id="f"></textarea>', false],
  ['a list to choose from', '<select id="f"><option>a</option></select>', false],
  ['an editable text', '<div id="f" contenteditable="true">note</div>', false],
  ['another terminal\'s input', '<div class="xterm"><textarea id="f" class="xterm-helper-textarea"></textarea></div>', true],
  ['the button that opened the tab', '<button id="f">New tab</button>', true],
  ['a box to tick', '<input id="f" type="checkbox">', true],
];

test.each(cases)('focus on %s', (_what, html, takes) => {
  document.body.innerHTML = html;
  const el = document.getElementById('f') as HTMLElement;
  el.focus();
  expect(mayTakeFocus(el)).toBe(takes);
});

test('nothing focused, or a field taken off the page, keeps nobody from the terminal', () => {
  expect(mayTakeFocus(null)).toBe(true);
  expect(mayTakeFocus(document.body)).toBe(true);
  const gone = document.createElement('input');
  expect(mayTakeFocus(gone)).toBe(true);
});
