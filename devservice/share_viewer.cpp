// The view page's script: it reads the share's live output and draws it as text lines of the owner's terminal
// size (the columns and rows the share's status gives, followed as the owner resizes), wrapping at the last
// column as a terminal does, following the cursor moves, line and screen erasing a shell uses (other escape
// sequences, colours among them, are dropped), and, when the share allows input, sends what the viewer types.
#include "share_relay.hpp"

namespace devservice {

std::string viewer_script() {
    return R"JS((() => {
  'use strict';
  const screenEl = document.getElementById('screen');
  const statusEl = document.getElementById('status');
  const MAX_LINES = 5000;
  // `wrap`: a character was just written in the last column; the next one starts the following line (a
  // terminal's pending wrap: a carriage return or cursor move in between cancels it).
  let lines = [''], row = 0, col = 0, rows = 24, cols = 80, wrap = false, pending = '';
  let decoder = new TextDecoder('utf-8');
  let online = false, allowInput = false, ended = false, opened = false, socket = null, retry = 500, drawTimer = 0;

  const top = () => Math.max(0, lines.length - rows);
  const ensure = (r) => { while (lines.length <= r) lines.push(''); };
  function clearAll() { lines = ['']; row = 0; col = 0; wrap = false; pending = ''; decoder = new TextDecoder('utf-8'); draw(); }
  function putChar(ch) {
    if (wrap) { newline(); col = 0; wrap = false; }
    ensure(row);
    let line = lines[row];
    if (line.length < col) line += ' '.repeat(col - line.length);
    lines[row] = line.slice(0, col) + ch + line.slice(col + 1);
    if (col >= cols - 1) { col = cols - 1; wrap = true; } else col += 1;
  }
  function setSize(c, r) {
    if (Number.isInteger(c) && c > 0) cols = c;
    if (Number.isInteger(r) && r > 0) rows = r;
    col = Math.min(col, cols - 1);
    screenEl.style.width = cols + 'ch';
    screenEl.style.minHeight = rows + 'lh';
    screenEl.dataset.cols = String(cols);
    screenEl.dataset.rows = String(rows);
  }
  function newline() {
    row += 1;
    ensure(row);
    if (lines.length > MAX_LINES) {
      const cut = lines.length - MAX_LINES;
      lines.splice(0, cut);
      row -= cut;
    }
  }
  function csi(body, final) {
    const n = body.split(';').map((p) => parseInt(p, 10));
    const a = Number.isNaN(n[0]) ? 0 : n[0];
    ensure(row);
    wrap = false;
    switch (final) {
      case 'A': row = Math.max(top(), row - (a || 1)); break;
      case 'B': row += a || 1; ensure(row); break;
      case 'C': col = Math.min(cols - 1, col + (a || 1)); break;
      case 'D': col = Math.max(0, col - (a || 1)); break;
      case 'G': col = Math.min(cols - 1, Math.max(0, (a || 1) - 1)); break;
      case 'H': case 'f':
        row = top() + Math.max(0, (a || 1) - 1);
        ensure(row);
        col = Math.min(cols - 1, Math.max(0, (Number.isNaN(n[1]) ? 1 : n[1] || 1) - 1));
        break;
      case 'K': {
        const l = lines[row];
        if (a === 0) lines[row] = l.slice(0, col);
        else if (a === 1) lines[row] = ' '.repeat(Math.min(col + 1, l.length)) + l.slice(col + 1);
        else lines[row] = '';
        break;
      }
      case 'J': {
        const t = top();
        if (a === 3) { lines = lines.slice(t); row -= t; ensure(row); break; }
        const from = a === 0 ? row + 1 : t;
        if (a === 0) lines[row] = lines[row].slice(0, col);
        for (let i = from; i < lines.length; i += 1) lines[i] = '';
        break;
      }
      case 'P': { const l = lines[row]; lines[row] = l.slice(0, col) + l.slice(col + (a || 1)); break; }
      case '@': { const l = lines[row]; lines[row] = l.slice(0, col) + ' '.repeat(a || 1) + l.slice(col); break; }
      default: break;
    }
  }
  function feed(text) {
    text = pending + text;
    pending = '';
    for (let i = 0; i < text.length; i += 1) {
      const c = text[i];
      if (c === '\x1b') {
        const next = text[i + 1];
        if (next === undefined) { pending = text.slice(i); break; }
        if (next === '[') {
          let j = i + 2;
          while (j < text.length && !(text.charCodeAt(j) >= 0x40 && text.charCodeAt(j) <= 0x7e)) j += 1;
          if (j >= text.length) { pending = text.slice(i); break; }
          const body = text.slice(i + 2, j);
          if (!/^[?>=<]/.test(body)) csi(body, text[j]);
          i = j;
          continue;
        }
        if (next === ']' || next === 'P' || next === '_' || next === '^') {
          let end = -1;
          for (let j = i + 2; j < text.length; j += 1) {
            if (text[j] === '\x07') { end = j; break; }
            if (text[j] === '\x1b' && text[j + 1] === '\\') { end = j + 1; break; }
          }
          if (end < 0) { pending = text.slice(i); break; }
          i = end;
          continue;
        }
        i += '()*+'.includes(next) ? 2 : 1;
        continue;
      }
      if (c === '\r') { col = 0; wrap = false; }
      else if (c === '\n') { newline(); wrap = false; }
      else if (c === '\b') { col = Math.max(0, col - 1); wrap = false; }
      else if (c === '\t') col = Math.min(cols - 1, (Math.floor(col / 8) + 1) * 8);
      else if (c >= ' ' && c !== '\x7f') putChar(c);
    }
    // An escape that never ends is dropped rather than kept without bound.
    if (pending.length > 4096) pending = '';
    if (!drawTimer) drawTimer = setTimeout(draw, 30);
  }
  function draw() {
    drawTimer = 0;
    screenEl.textContent = lines.join('\n');
  }
  function showStatus() {
    if (ended) statusEl.textContent = 'This share has ended.';
    else if (!socket) statusEl.textContent = opened ? 'Reconnecting…' : 'Connecting…';
    else if (online) statusEl.textContent = allowInput ? 'Live. You may type into this terminal.' : 'Live.';
    else statusEl.textContent = 'The terminal is not being shared right now.';
    statusEl.dataset.online = String(online && !ended);
  }
  function onMessage(e) {
    if (typeof e.data !== 'string') {
      feed(decoder.decode(new Uint8Array(e.data), { stream: true }));
      return;
    }
    let m;
    try { m = JSON.parse(e.data); } catch { return; }
    if (m.type === 'reset') clearAll();
    if (m.type === 'status') {
      online = !!m.online;
      allowInput = !!m.allow_input;
      if (m.ended) ended = true;
      setSize(m.cols, m.rows);
      showStatus();
    }
  }
  function connect() {
    const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + location.pathname.replace(/\/$/, '') + '/live';
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => { socket = ws; opened = true; retry = 500; clearAll(); showStatus(); };
    ws.onmessage = onMessage;
    ws.onclose = (e) => {
      socket = null;
      online = false;
      if (e.code === 4404) ended = true;
      showStatus();
      if (!ended) setTimeout(connect, retry);
      retry = Math.min(retry * 2, 10000);
    };
  }
  const KEYS = { Enter: '\r', Backspace: '\x7f', Tab: '\t', Escape: '\x1b', ArrowUp: '\x1b[A', ArrowDown: '\x1b[B', ArrowRight: '\x1b[C', ArrowLeft: '\x1b[D', Delete: '\x1b[3~', Home: '\x1b[H', End: '\x1b[F' };
  function type(data) {
    if (!allowInput || !socket || !data) return;
    socket.send(JSON.stringify({ type: 'input', data }));
  }
  document.addEventListener('keydown', (e) => {
    if (!allowInput || e.metaKey || e.altKey) return;
    let data = KEYS[e.key];
    if (!data && e.ctrlKey && /^[a-z]$/i.test(e.key)) data = String.fromCharCode(e.key.toLowerCase().charCodeAt(0) - 96);
    else if (!data && !e.ctrlKey && e.key.length === 1) data = e.key;
    if (!data) return;
    e.preventDefault();
    type(data);
  });
  document.addEventListener('paste', (e) => {
    const text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
    if (!allowInput || !text) return;
    e.preventDefault();
    type(text);
  });
  setSize(cols, rows);
  showStatus();
  connect();
})();
)JS";
}

}  // namespace devservice
