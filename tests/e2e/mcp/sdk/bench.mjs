// 1,000 list_port_forwards calls from the MCP SDK client, one after another; prints the median and p99 in ms.
//   node bench.mjs <url> <token> [calls]
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, count = '1000'] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: 'orv-bench', version: '1.0.0' });
await client.connect(transport);
for (let i = 0; i < 20; i++) await client.callTool({ name: 'list_port_forwards', arguments: {} });
const times = [];
for (let i = 0; i < Number(count); i++) {
  const t0 = process.hrtime.bigint();
  await client.callTool({ name: 'list_port_forwards', arguments: {} });
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(JSON.stringify({ calls: times.length, median_ms: at(0.5), p99_ms: at(0.99), max_ms: times.at(-1) }));
await transport.terminateSession();
await client.close();
