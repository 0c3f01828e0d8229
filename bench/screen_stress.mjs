// The 3,000-stock chart screen run again and again, each run in a new server process against a
// local fixture market: every run must answer, and no server may die (a crash under load shows
// up as a closed connection or a signal). Not part of the test suite: it takes minutes.
//
//   PRICELOOM_BIN_DIR=$PWD/build/bin node bench/screen_stress.mjs [runs=100] [stocks=3000]
//
// Prints one line a run and a summary; exits 1 when any run failed.
import { startFixture } from '../tests/e2e/fixture_server.mjs';
import { startServer } from '../tests/e2e/harness.mjs';

const runs = Number(process.argv[2] ?? 100);
const stocks = Number(process.argv[3] ?? 3000);

function code(i) {
  return String(100000 + i * 10).padStart(6, '0');
}

function listRow(i) {
  return {
    itemcode: code(i),
    itemname: `종목${i}`,
    type: 'ST',
    tradeStopYn: 'N',
    nowPrice: '10,000',
    prevChangeRate: '0.5',
    tradeVolume: '1,000',
    marketSum: String(1_000_000 - i),
    tradingSessionType: 'REGULAR_MARKET',
  };
}

// `count` daily bars, a walk whose direction depends on the code
function chartText(symbol, count) {
  const seed = Number(symbol) % 997;
  const end = Date.UTC(2026, 5, 8);
  const lines = ["[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],"];
  let close = 5000 + seed * 10;
  for (let i = 0; i < count; i += 1) {
    const day = new Date(end - (count - 1 - i) * 86400000).toISOString().slice(0, 10).replaceAll('-', '');
    close = Math.max(100, close + ((seed * 31 + i * 17) % 41) - 19);
    lines.push(`["${day}", ${close}, ${close + 20}, ${close - 20}, ${close}, ${1000 + ((i * seed) % 5000)}, 10.0],`);
  }
  return `${lines.join('\n')}\n]`;
}

const fixture = await startFixture();
const half = Math.ceil(stocks / 2);
fixture.route('GET', '/api/domestic/market/stock/default', (req) => {
  if (req.query.alertType) return { body: [] };  // no stock under a market alert
  const first = req.query.marketType === 'KOSPI' ? 0 : half;
  const count = req.query.marketType === 'KOSPI' ? half : stocks - half;
  // startIdx counts pages
  const size = Number(req.query.pageSize ?? 100);
  const start = Number(req.query.startIdx ?? 0) * size;
  const rows = [];
  for (let i = start; i < Math.min(count, start + size); i += 1) rows.push(listRow(first + i));
  return { body: rows };
});
fixture.route('GET', '/siseJson.nhn', (req) => ({ body: chartText(req.query.symbol, Number(req.query.count)) }));

const endpoints = { HANWEB_STOCK: '', HANWEB_FCHART: '', HANWEB_MSTOCK: '', HANWEB_POLLING: '' };
let failures = 0;
const started = Date.now();
for (let run = 1; run <= runs; run += 1) {
  const server = await startServer({ fixture, endpoints, env: { PRICELOOM_HTTP_MAX_PER_HOST: '16' } });
  const child = server.client.transport._process;
  const t0 = Date.now();
  let outcome;
  try {
    const result = await server.client.callTool(
      { name: 'screen_chart', arguments: { preset: '정배열', limit: stocks } },
      undefined,
      { timeout: 120000 },
    );
    const out = result.isError ? null : JSON.parse(result.content[0].text);
    outcome = out ? `ok evaluated=${out.evaluated} matches=${out.match_count}` : `error ${result.content[0].text}`;
    if (!out || out.evaluated !== stocks) failures += 1;
  } catch (error) {
    failures += 1;
    outcome = `FAILED ${error.message} (exit ${child?.exitCode}, signal ${child?.signalCode})\n${server.stderr().slice(-2000)}`;
  }
  await server.close().catch(() => {});
  if (child?.signalCode) {
    failures += outcome.startsWith('FAILED') ? 0 : 1;
    outcome += ` server ended by ${child.signalCode}`;
  }
  console.log(`run ${run}/${runs}: ${outcome} in ${Date.now() - t0} ms`);
  fixture.requests.length = 0;
}
await fixture.close();
console.log(`${runs} runs of a ${stocks}-stock screen, ${failures} failed, ${Math.round((Date.now() - started) / 1000)} s`);
process.exit(failures ? 1 : 0);
