// The chart screen under the official MCP client: a preset screen over a small generated
// market, with the portal's list and chart hosts pointed at the fixture server.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { startServer } from './harness.mjs';

const ENDPOINTS = { HANWEB_STOCK: '', HANWEB_FCHART: '' };

// code, name, market, market cap, won per bar (a steady rise keeps the averages in ascending
// order; the gentler the rise, the nearer the close to its averages)
const STOCKS = [
  ['300010', '급등주', 'KOSPI', 9000, 100],
  ['300020', '오르는주', 'KOSPI', 8000, 5],
  ['300030', '내리는주', 'KOSPI', 7000, -4],
  ['300045', '오르는주우', 'KOSPI', 6500, 1],
  ['300040', '천천히주', 'KOSPI', 6000, 1],
  ['400010', '코스닥주', 'KOSDAQ', 7500, 3],
];

let fixture;
let server;

function listRow([code, name, , cap]) {
  return {
    itemcode: code,
    itemname: name,
    type: 'ST',
    tradeStopYn: 'N',
    nowPrice: '10,000',
    prevChangeRate: '0.5',
    tradeVolume: '1,000',
    marketSum: String(cap),
    tradingSessionType: 'REGULAR_MARKET',
  };
}

// `count` daily bars ending 2026-06-08, oldest first, in the portal's chart text
function chartText(slope, count) {
  const end = Date.UTC(2026, 5, 8);
  const lines = ["[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],"];
  for (let i = 0; i < count; i += 1) {
    const day = new Date(end - (count - 1 - i) * 86400000).toISOString().slice(0, 10).replaceAll('-', '');
    const close = 10000 + slope * i;
    lines.push(`["${day}", ${close}, ${close + 20}, ${close - 20}, ${close}, ${1000 + i}, 10.0],`);
  }
  return `${lines.join('\n')}\n]`;
}

before(async () => {
  fixture = await startFixture();
  fixture.route('GET', '/api/domestic/market/stock/default', (req) => {
    if (req.query.startIdx !== '0') return { body: [] };
    return { body: STOCKS.filter((s) => s[2] === req.query.marketType).map(listRow) };
  });
  fixture.route('GET', '/siseJson.nhn', (req) => {
    const stock = STOCKS.find((s) => s[0] === req.query.symbol);
    return { body: chartText(stock ? stock[4] : -1, Number(req.query.count)) };
  });
  server = await startServer({ fixture, endpoints: ENDPOINTS });
});

after(async () => {
  await server?.close();
  await fixture?.close();
});

test('a preset screen ranks the matches of a generated market', async () => {
  const result = await server.client.callTool({
    name: 'screen_chart',
    arguments: { preset: '정배열', exclude: '우선주' },
  });
  assert.equal(result.isError, false, result.content?.[0]?.text);
  const out = JSON.parse(result.content[0].text);
  assert.deepEqual(
    out.matches.map((m) => m.code),
    ['300040', '400010', '300020'],
  );
  assert.deepEqual(out.matches.map((m) => m.rank), [1, 2, 3]);
  assert.equal(out.matches[0].name, '천천히주');
  assert.equal(out.matches[0].values[0].condition, '정배열');
  assert.equal(out.sort, '종가가 이평 뭉치에 가까운 순');
  assert.equal(out.description, '이평 5·20·60일 + 정배열 + 종가가 이평 뭉치에서 5.0% 이내');
  assert.deepEqual(out.dropped, { 우선주: 1 });
  assert.equal(out.universe.read, 5);
  assert.equal(out.universe.cut, false);
  assert.equal(out._meta.data_completeness, 'complete');
  const bars = fixture.requests.filter((r) => r.path === '/siseJson.nhn');
  assert.equal(bars.length, 5);
  assert.ok(bars.every((r) => r.query.count === '120'));
});

test('a refused condition comes back as the screener message', async () => {
  const result = await server.client.callTool({ name: 'screen_chart', arguments: { preset: '엉터리' } });
  assert.equal(result.isError, true);
  assert.equal(result.content[0].text, '모르는 프리셋입니다: "엉터리". 쓸 수 있는 값: 이평수렴, 정배열, 역배열, 변동성수축');
});
