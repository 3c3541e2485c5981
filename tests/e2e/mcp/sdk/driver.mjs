// Drives the MCP SDK client for the end-to-end tests, one JSON request per input line, each answered by one
// output line {"id", "ok"} or {"id", "err": {"message", "code"}}. Requests run concurrently.
//
//   {"id": 1, "op": "connect", "url": ..., "token": ..., "name": ...}
//   {"id": 2, "op": "info"}                  identity, version, capabilities and instructions
//   {"id": 3, "op": "list"}                  the tools
//   {"id": 4, "op": "call", "tool": ..., "args": {...}, "timeout": ms}
//   {"id": 5, "op": "close"}                 ends the session (DELETE) and the client
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

let client;
let transport;

function out(line) {
  process.stdout.write(JSON.stringify(line) + '\n');
}

async function run(req) {
  switch (req.op) {
    case 'connect': {
      transport = new StreamableHTTPClientTransport(new URL(req.url), {
        requestInit: { headers: { Authorization: `Bearer ${req.token}` } },
      });
      client = new Client({ name: req.name ?? 'orv-e2e', version: '1.0.0' });
      await client.connect(transport);
      return { sessionId: transport.sessionId ?? null };
    }
    case 'info':
      return {
        server: client.getServerVersion(),
        capabilities: client.getServerCapabilities(),
        instructions: client.getInstructions(),
      };
    case 'list':
      return await client.listTools();
    case 'call':
      return await client.callTool({ name: req.tool, arguments: req.args ?? {} }, undefined, {
        timeout: req.timeout ?? 60000,
      });
    case 'close':
      await transport.terminateSession();
      await client.close();
      return null;
    default:
      throw new Error(`unknown op ${req.op}`);
  }
}

const rl = createInterface({ input: process.stdin });
rl.on('line', (text) => {
  if (!text.trim()) return;
  const req = JSON.parse(text);
  run(req).then(
    (ok) => out({ id: req.id, ok: ok ?? null }),
    (e) => out({ id: req.id, err: { message: String(e?.message ?? e), code: e?.code ?? null } }),
  );
});
rl.on('close', () => {
  setTimeout(() => process.exit(0), 200);
});
