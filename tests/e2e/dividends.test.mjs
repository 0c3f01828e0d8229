// The dividend tools under the official MCP client, with the portal's hosts pointed at the
// fixture server: a KRX dividend screen over a generated market list (with a watched stock),
// and an ETF's distribution summary over distributions and bars dated around today.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { startServer } from './harness.mjs';

const ENDPOINTS = { HANWEB_STOCK: '', HANWEB_MSTOCK: '', HANWEB_FCHART: '', HANWEB_SISE: '', HANWEB_POLLING: '' };
const DAY = 86400000;

let fixture;
let server;

function parse(result) {
  assert.equal(result.isError, false, result.content?.[0]?.text);
  return JSON.parse(result.content[0].text);
}

// Seoul's calendar day `offset` days from today, as [YYYY, MM, DD] texts
function seoulDay(offset) {
  const d = new Date(Date.now() + 9 * 3600000 + offset * DAY);
  return [String(d.getUTCFullYear()), String(d.getUTCMonth() + 1).padStart(2, '0'), String(d.getUTCDate()).padStart(2, '0'), d.getUTCDay()];
}

// 40 stocks in market-cap order: every fifth has no dividend, every seventh is halted, the
// yields step down from 8.0 by 0.2
const LIST = Array.from({ length: 40 }, (_, i) => {
  const code = String(100000 + i * 10).padStart(6, '0');
  const noDividend = i % 5 === 4;
  return {
    itemcode: code,
    itemname: `종목${i}`,
    type: 'ST',
    tradeStopYn: i % 7 === 6 ? 'Y' : 'N',
    nowPrice: '10,000',
    marketSum: String((40 - i) * 1e11),
    dividend: noDividend ? '0' : '500',
    dividendRate: noDividend ? '0.00' : (8 - i * 0.2).toFixed(2),
    eps: '1,000',
    tradingSessionType: 'REGULAR_MARKET',
  };
});

// weekday bars of the last 40 days (close 100), one distribution of 10 on the eleventh bar and
// monthly ones before the bars
const BARS = [];
for (let off = -40; off <= -1; off++) {
  const [y, m, d, wd] = seoulDay(off);
  if (wd !== 0 && wd !== 6) BARS.push(`${y}${m}${d}`);
}
const EX_IN_BARS = BARS[10];
const MONTHLY = Array.from({ length: 10 }, (_, i) => seoulDay(-60 - 30 * i).slice(0, 3).join(''));

before(async () => {
  fixture = await startFixture();
  fixture.route('GET', '/api/domestic/market/stock/default', (req) => {
    if (req.query.marketType !== 'KOSPI' || req.query.startIdx !== '0') return { body: [] };
    return { body: LIST };
  });
  fixture.route('GET', '/api/domestic/detail/069500/ETFDividend', { body: { dividendYieldTtm: '1.52' } });
  fixture.route('GET', '/api/domestic/detail/069500/ETFDividendHist', {
    body: [EX_IN_BARS, ...MONTHLY].map((day, i) => ({
      id: { itemCode: '069500', exDividendAt: day },
      dividendAmount: i === 0 ? '10' : '5',
    })),
  });
  fixture.route('GET', '/siseJson.nhn', {
    headers: { 'content-type': 'text/plain; charset=utf-8' },
    body:
      "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n" +
      BARS.map((d) => `["${d}", 100, 100, 100, 100, 1000, 0.0],`).join('\n') +
      '\n]',
  });
  server = await startServer({ fixture, endpoints: ENDPOINTS });
});

after(async () => {
  await server?.close();
  await fixture?.close();
});

test('a KRX dividend screen over the whole list, reasons counted, the watched stock starred', async () => {
  parse(await server.client.callTool({ name: 'watchlist_add', arguments: { code: '100020', name: '종목2' } }));
  const out = parse(await server.client.callTool({
    name: 'screen_krx_dividends',
    arguments: { market: 'KOSPI', min_yield: 5, max_payout: 50, limit: 5 },
  }));
  const expected = LIST.filter((r, i) => r.tradeStopYn === 'N' && i % 5 !== 4 && Number(r.dividendRate) >= 5);
  assert.equal(out.universe_count, 40);
  assert.equal(out.matched_count, expected.length);
  assert.deepEqual(out.rows.map((r) => r.code), expected.slice(0, 5).map((r) => r.itemcode));
  assert.equal(out.rows[0].payout, 50.0);
  assert.deepEqual(out.rows.filter((r) => r.watched).map((r) => [r.code, r.watch_mark]), [['100020', '★']]);
  assert.equal(out.rows[1].watch_mark, '');
  const halted = LIST.filter((r, i) => r.tradeStopYn === 'Y').length;
  assert.equal(out.skipped['거래정지'], halted);
  assert.equal(out.skipped['배당 기록 없음'], LIST.filter((r, i) => i % 5 === 4 && r.tradeStopYn === 'N').length);
  assert.equal(
    Object.values(out.skipped).reduce((a, b) => a + b, 0) + out.matched_count,
    40,
  );
  assert.equal(out._meta.data_completeness, 'complete');
  assert.equal(out._meta.price_session, 'regular');
});

test('an ETF distribution summary: trailing year, monthly frequency, total return on rebuilt closes', async () => {
  const start = `${BARS[0].slice(0, 4)}-${BARS[0].slice(4, 6)}-${BARS[0].slice(6)}`;
  const out = parse(await server.client.callTool({
    name: 'get_etf_distribution_summary',
    arguments: { code: '069500', start },
  }));
  assert.equal(out.trailing_12m.count, 11);
  assert.equal(out.trailing_12m.total, 60.0);
  assert.equal(out.frequency.label, '월분배');
  assert.equal(out.frequency.events_2y, 11);
  const tr = out.total_return;
  assert.equal(tr.start_date, start);
  assert.equal(tr.start_price, 110.0);
  assert.equal(tr.end_price, 100.0);
  assert.equal(tr.distribution_total, 10.0);
  assert.equal(tr.distribution_count, 1);
  assert.ok(Math.abs(tr.total_return_pct) < 1e-9, String(tr.total_return_pct));
  assert.equal(tr.start_estimated, true);
  assert.deepEqual(out.missing_ex_dates, []);
  const asked = fixture.requests.filter((r) => r.path === '/siseJson.nhn').at(-1);
  assert.equal(asked.query.symbol, '069500');
  assert.equal(out._meta.entity.stock_code, '069500');
});
