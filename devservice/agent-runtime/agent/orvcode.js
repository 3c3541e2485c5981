#!/usr/bin/env node
// The stand-in coding agent: reads its per-tab configuration (OPENCODE_CONFIG_DIR/opencode.json, else
// OPENCODE_CONFIG_CONTENT), connects to the "terminal" MCP server with the SDK client, lists the tools and
// calls list_terminals. Then each typed line "call <tool> <json arguments>" calls a tool; "quit" ends it.
// CommonJS, as the runtime ships it without a file extension.
'use strict';
const { execFileSync } = require('node:child_process');
const { randomBytes } = require('node:crypto');
const { mkdirSync, readFileSync } = require('node:fs');
const { join } = require('node:path');
const { createInterface } = require('node:readline');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const say = (text) => process.stdout.write(`${text}\r\n`);

function readConfig() {
  const dir = process.env.OPENCODE_CONFIG_DIR;
  if (dir) {
    try {
      return JSON.parse(readFileSync(join(dir, 'opencode.json'), 'utf8'));
    } catch {
      // falls back to the environment copy
    }
  }
  return JSON.parse(process.env.OPENCODE_CONFIG_CONTENT ?? '{}');
}

// Keeps this conversation in <data root>/orvcode/opencode.db (the sqlite3 shell writes it), so that a later tab in
// the same folder can resume it.
function recordSession(resumed) {
  const root = process.env.XDG_DATA_HOME || (process.env.HOME ? join(process.env.HOME, '.local', 'share') : null);
  if (!root) return null;
  const id = resumed ?? `ses_${randomBytes(8).toString('hex')}`;
  const q = (t) => `'${String(t).replace(/'/g, "''")}'`;
  try {
    mkdirSync(join(root, 'orvcode'), { recursive: true });
    const sql =
      'CREATE TABLE IF NOT EXISTS session (id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT NOT NULL, time_updated INTEGER, time_archived INTEGER);' +
      `INSERT OR REPLACE INTO session VALUES(${q(id)}, NULL, ${q(process.cwd())}, ${Date.now()}, NULL);`;
    execFileSync('sqlite3', [join(root, 'orvcode', 'opencode.db'), sql], { stdio: 'ignore' });
    return id;
  } catch {
    return null;
  }
}

async function main() {
  const args = process.argv.slice(2);
  const at = args.indexOf('--session');
  const resumed = at >= 0 ? args[at + 1] : null;
  say(`[orvcode] stand-in agent cwd:${process.cwd()}${resumed ? ` resume:${resumed}` : ''}`);
  const session = recordSession(resumed);
  if (session) say(`[orvcode] session:${session}`);
  // Whether the account's credentials came through the environment (never the key itself).
  say(`[orvcode] credentials:${process.env.OVX_API_KEY ? 'yes' : 'no'}`);
  const terminal = readConfig()?.mcp?.terminal;
  if (!terminal?.url) {
    say('[orvcode] no terminal MCP server configured');
    return;
  }
  const transport = new StreamableHTTPClientTransport(new URL(terminal.url), {
    requestInit: { headers: terminal.headers ?? {} },
  });
  const client = new Client({ name: 'orvcode-standin', version: '0.0.1' });
  await client.connect(transport);
  const tools = await client.listTools();
  say(`[orvcode] tools:${tools.tools.length}`);
  const call = async (name, input) => {
    try {
      const r = await client.callTool({ name, arguments: input }, undefined, { timeout: terminal.timeout ?? 150000 });
      say(`[orvcode] ${name} -> ${r.content?.[0]?.text ?? ''}`);
    } catch (e) {
      say(`[orvcode] ${name} failed: ${e?.message ?? e}`);
    }
  };
  await call('list_terminals', {});
  const rl = createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    const text = line.trim();
    if (text === 'quit') {
      void transport.terminateSession().finally(() => process.exit(0));
      return;
    }
    const m = /^call\s+(\S+)\s*(.*)$/.exec(text);
    if (!m) return;
    let input = {};
    try {
      input = m[2] ? JSON.parse(m[2]) : {};
    } catch (e) {
      say(`[orvcode] bad arguments: ${e.message}`);
      return;
    }
    void call(m[1], input);
  });
}

main().catch((e) => say(`[orvcode] failed: ${e?.message ?? e}`));
