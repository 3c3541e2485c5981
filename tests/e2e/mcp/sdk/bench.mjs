// list_port_forwards calls from the MCP SDK client, one after another in one session (1,000 by default);
// prints the calls per second, the median and p99 in ms, and the medians of the first and the last tenth of the
// calls (a server that slows with use shows the last above the first).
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
const started = process.hrtime.bigint();
for (let i = 0; i < Number(count); i++) {
  const t0 = process.hrtime.bigint();
  await client.callTool({ name: 'list_port_forwards', arguments: {} });
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
const tenth = Math.max(1, Math.floor(times.length / 10));
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const first_tenth_median_ms = median(times.slice(0, tenth));
const last_tenth_median_ms = median(times.slice(-tenth));
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(
  JSON.stringify({
    calls: times.length,
    calls_per_s: times.length / seconds,
    median_ms: at(0.5),
    p99_ms: at(0.99),
    max_ms: times.at(-1),
    first_tenth_median_ms,
    last_tenth_median_ms,
  }),
);
await transport.terminateSession();
await client.close();
