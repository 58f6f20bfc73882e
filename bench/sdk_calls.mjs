// One client of the MCP TypeScript SDK, over its Streamable HTTP transport,
// against "/mcp" of a service whose child answers each tools/call after a
// fixed time (bench/fast_tool.c with NV_BENCH_CALL_MS): times one call alone
// and 8 calls sent at once (Promise.all), in rounds that alternate which of
// the two goes first, and prints each round and the median ratio
// 8 at once / one call. A relay that carries the 8 side by side gives about
// 1; one that carries them in turn gives about 8.
//
//   node sdk_calls.mjs URL [ROUNDS]
//
// Each round prints "round N: one call MS ms, 8 at once MS ms" on a line of
// its own (nv_bench_load reads these). The script runs beside the SDK's
// packages, which tests/e2e/npm_setup.sh installs into the build tree (the
// bench build copies the script there); without them it says how to install
// them and exits 77.
import { performance } from 'node:perf_hooks';

const kAtOnce = 8;
const [url, roundsText = '5'] = process.argv.slice(2);
if (!url) {
  console.error('usage: node sdk_calls.mjs URL [ROUNDS]');
  process.exit(2);
}

let sdk;
try {
  sdk = {
    ...(await import('@modelcontextprotocol/sdk/client/index.js')),
    ...(await import('@modelcontextprotocol/sdk/client/streamableHttp.js')),
  };
} catch (error) {
  if (error?.code !== 'ERR_MODULE_NOT_FOUND') throw error;
  const here = new URL('.', import.meta.url).pathname;
  console.error(
    `sdk_calls.mjs: the MCP SDK is not installed beside ${here}.\n` +
      'The bench build copies this script to BUILD/tests/e2e/node; install the SDK there with\n' +
      '  tests/e2e/npm_setup.sh PROJECT_ROOT BUILD/tests/e2e/node\n' +
      'and run that copy (bench/mcp_side_by_side.sh does).',
  );
  process.exit(77);
}

const client = new sdk.Client({ name: 'nv-bench-sdk-calls', version: '1.0.0' });
await client.connect(new sdk.StreamableHTTPClientTransport(new URL(url)));

const call = () =>
  client.callTool({
    name: 'vellix',
    arguments: { command: 'view', file: 'report.docx', mode: 'text' },
  });

// Milliseconds until every one of `count` calls sent at once has its result.
async function timed(count) {
  const start = performance.now();
  const results = await Promise.all(Array.from({ length: count }, call));
  const elapsed = performance.now() - start;
  for (const result of results) {
    if (result.isError) throw new Error(`tool call failed: ${JSON.stringify(result)}`);
  }
  return elapsed;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

await timed(kAtOnce); // warm-up: the connections and the child's first calls
const ratios = [];
const rounds = Math.max(1, Number.parseInt(roundsText, 10) || 1);
for (let round = 1; round <= rounds; round += 1) {
  let one;
  let many;
  if (round % 2) {
    one = await timed(1);
    many = await timed(kAtOnce);
  } else {
    many = await timed(kAtOnce);
    one = await timed(1);
  }
  ratios.push(many / one);
  console.log(`round ${round}: one call ${one.toFixed(1)} ms, ${kAtOnce} at once ${many.toFixed(1)} ms`);
}
console.log(
  `median ratio ${kAtOnce} at once / one call: ${median(ratios).toFixed(3)} ` +
    `(${Math.min(...ratios).toFixed(3)}-${Math.max(...ratios).toFixed(3)})`,
);
await client.close();
