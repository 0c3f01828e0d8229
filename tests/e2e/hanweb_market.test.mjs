// Market-wide tools of the Korean portal under the official MCP client: a ranking with the
// watch-list star, exchange rates, index quotes, the ETF list (an EUC-KR body), an ETF's
// page and its distributions, with the portal's hosts pointed at the fixture server.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { startServer } from './harness.mjs';

const ENDPOINTS = { HANWEB_STOCK: '', HANWEB_MSTOCK: '', HANWEB_POLLING: '', HANWEB_FINANCE: '', WISEREPORT: '' };

let fixture;
let server;

function parse(result) {
  assert.equal(result.isError, false, result.content?.[0]?.text);
  return JSON.parse(result.content[0].text);
}

function eucKr(text) {
  return execFileSync('iconv', ['-f', 'UTF-8', '-t', 'EUC-KR'], { input: Buffer.from(text, 'utf8') });
}

function listRow(code, name, extra = {}) {
  return {
    itemcode: code,
    itemname: name,
    type: 'ST',
    tradeStopYn: 'N',
    nowPrice: '71,000',
    prevChangeRate: '2.5',
    tradeVolume: '1,000',
    tradeAmount: '71000000',
    marketSum: '4000000000000',
    tradingSessionType: 'REGULAR_MARKET',
    ...extra,
  };
}

function fxRow(day, close, name) {
  return {
    localTradedAt: day,
    closePrice: close,
    fluctuations: '3.50',
    fluctuationsRatio: '0.25',
    fluctuationsType: { code: name === 'FALLING' ? '5' : '2', name },
  };
}

before(async () => {
  fixture = await startFixture();
  fixture.route('GET', '/api/domestic/market/stock/default', (req) => {
    if (req.query.orderType === 'priceTop') {
      return { body: [listRow('005930', '삼성전자'), listRow('bad', '코드 없음'), listRow('000660', 'SK하이닉스', { prevChangeRate: '-1.25' })] };
    }
    return { body: [] };
  });
  fixture.route('GET', '/front-api/marketIndex/prices', (req) => {
    if (req.query.page !== '1') return { body: { result: [] } };
    return {
      body: {
        result: [
          fxRow('2026-10-08', '1,385.50', 'FALLING'),
          fxRow('2026-10-07', '1,389.00', 'RISING'),
          { localTradedAt: '', closePrice: '1,380.00' },
          fxRow('2026-10-06', '1,385.50', 'UNCHANGED'),
        ],
      },
    };
  });
  fixture.route('GET', '/api/realtime/domestic/index/KOSPI,KOSDAQ', {
    body: {
      datas: [
        { itemCode: 'KOSPI', closePrice: '2,650.31', compareToPreviousClosePrice: '-12.50', fluctuationsRatio: '-0.47', accumulatedTradingValueRaw: '9876543' },
        { itemCode: 'KOSDAQ', closePrice: '850.12', compareToPreviousClosePrice: '3.10', fluctuationsRatio: '0.37' },
      ],
    },
  });
  const etfs = {
    resultCode: 'success',
    result: {
      etfItemList: [
        { itemcode: '069500', etfTabCode: 1, itemname: 'KODEX 200', nowVal: 38450, nav: 38460.5, changeRate: 0.39, threeMonthEarnRate: 5.1, quant: 4500123, marketSum: 70000 },
        { itemcode: '091160', etfTabCode: 2, itemname: 'KODEX 반도체', nowVal: 41000, nav: 41010.1, changeRate: -1.2, threeMonthEarnRate: 12.3, quant: 900000, marketSum: 9000 },
        { itemcode: '091230', etfTabCode: 2, itemname: 'TIGER 반도체', nowVal: 39000, nav: 39005.0, changeRate: -1.1, threeMonthEarnRate: 11.0, quant: 300000, marketSum: 5000 },
        { itemcode: '114260', etfTabCode: 6, itemname: 'KODEX 국고채3년', nowVal: 60000, nav: 60001.0, changeRate: 0.01, threeMonthEarnRate: 0.8, quant: 20000, marketSum: 8000 },
      ],
    },
  };
  fixture.route('GET', '/api/sise/etfItemList.nhn', {
    headers: { 'content-type': 'text/plain;charset=EUC-KR' },
    body: eucKr(JSON.stringify(etfs)),
  });
  fixture.route('GET', '/api/domestic/detail/069500/ETFDividend', { body: { dividendYieldTtm: '1.52' } });
  fixture.route('GET', '/api/domestic/detail/069500/ETFDividendHist', {
    body: [
      { id: { itemCode: '069500', exDividendAt: '20250730' }, dividendAmount: '120' },
      { id: { itemCode: '069500', exDividendAt: '20251030' }, dividendAmount: '1,050' },
      { id: { itemCode: '069500', exDividendAt: '20250429' }, dividendAmount: '-' },
      { id: { itemCode: '069500', exDividendAt: '20250130' }, dividendAmount: '95' },
    ],
  });
  fixture.route('GET', '/v2/ETF/index.aspx', {
    headers: { 'content-type': 'text/html; charset=utf-8' },
    body: [
      '<script>',
      'var summary_data = {"CMP_KOR":"KODEX 200","CMP_ENG":"KODEX 200","BASE_IDX_NM_KOR":"코스피 200","ISSUE_NM_KOR":"삼성자산운용","ETF_TYP_SVC_NM":"시장대표","TOT_PAY":"0.150"};',
      'var status_data = {"CLS_PRC":"38,450","ERN3":"5.10"};',
      'var CU_data = {"grid_data":[{"TRD_DT":"2026.10.07","STK_NM_KOR":"삼성전자","AGMT_STK_CNT":8000,"ETF_WEIGHT":25.5}]};',
      '</script><h3>주주현황</h3>[기준:26.10.07]',
    ].join('\n'),
  });
  server = await startServer({ fixture, endpoints: ENDPOINTS });
});

after(async () => {
  await server?.close();
  await fixture?.close();
});

test('a trade-value ranking in the portal order, with the watched stock starred', async () => {
  parse(await server.client.callTool({ name: 'watchlist_add', arguments: { code: '000660', name: 'SK하이닉스' } }));
  const out = parse(await server.client.callTool({
    name: 'get_volume_ranking',
    arguments: { market: 'kospi', count: 5, sort_by: 'trade_value' },
  }));
  const asked = fixture.requests.filter((r) => r.path === '/api/domestic/market/stock/default').at(-1);
  assert.equal(asked.query.orderType, 'priceTop');
  assert.equal(asked.query.marketType, 'KOSPI');
  assert.equal(asked.query.pageSize, '5');
  assert.equal(out.market, 'KOSPI');
  assert.equal(out.sort_by, 'trade_value');
  assert.deepEqual(out.rows.map((r) => [r.rank, r.code, r.change_rate, r.watch]), [
    [1, '005930', '+2.50%', undefined],
    [2, '000660', '-1.25%', '★'],
  ]);
  assert.equal(out.rows[0].trade_value_est_krw, 71000000);
  assert.equal(out._meta.price_session, 'regular');
  assert.equal(out._meta.data_completeness, 'complete');
});

test('daily won exchange rates, newest first, falling days signed', async () => {
  const out = parse(await server.client.callTool({ name: 'get_krw_fx_daily', arguments: { days: 5 } }));
  const asked = fixture.requests.find((r) => r.path === '/front-api/marketIndex/prices');
  assert.equal(asked.query.reutersCode, 'FX_USDKRW');
  assert.equal(asked.query.category, 'exchange');
  assert.deepEqual(out.rows, [
    { date: '2026-10-08', close: 1385.5, change: -3.5, change_rate: -0.25 },
    { date: '2026-10-07', close: 1389.0, change: 3.5, change_rate: 0.25 },
    { date: '2026-10-06', close: 1385.5, change: 3.5, change_rate: 0.25 },
  ]);
  assert.equal(out._meta.data_as_of, '2026-10-08');
  assert.match(out.basis, /매매기준율/);
});

test('KOSPI and KOSDAQ index quotes from one request', async () => {
  const out = parse(await server.client.callTool({ name: 'get_market_index', arguments: {} }));
  assert.deepEqual(out.indices, [
    { index: 'KOSPI', value: 2650.31, change_value: -12.5, change_rate: -0.47, trading_value: 9876543 },
    { index: 'KOSDAQ', value: 850.12, change_value: 3.1, change_rate: 0.37 },
  ]);
  assert.equal(out._meta.data_completeness, 'complete');
});

test('the ETF list from its EUC-KR body, filtered by a Korean word and ranked by volume', async () => {
  const out = parse(await server.client.callTool({
    name: 'get_etf_list',
    arguments: { keyword: ' 반도체 ', sort_by: 'Volume', limit: 5 },
  }));
  assert.deepEqual(out.items.map((i) => [i.code, i.name, i.category, i.volume]), [
    ['091160', 'KODEX 반도체', '국내 업종/테마', 900000],
    ['091230', 'TIGER 반도체', '국내 업종/테마', 300000],
  ]);
  assert.equal(out.total, 2);
  assert.equal(out.sort_by, 'quant');
  assert.equal(out.sort_label, '거래량 많은 순');
  assert.equal(out.quotes_live, true);

  const bonds = parse(await server.client.callTool({ name: 'get_etf_list', arguments: { category: '채권' } }));
  assert.deepEqual(bonds.items.map((i) => i.code), ['114260']);

  const refused = await server.client.callTool({ name: 'get_etf_list', arguments: { sort_by: 'price' } });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, "ETF 목록 정렬 기준이 아닙니다: 'price' (가능: marketSum, quant, threeMonthEarnRate, nav)");
});

test("an ETF's distributions, newest first, and its page", async () => {
  const out = parse(await server.client.callTool({ name: 'get_fund_payouts', arguments: { code: '069500' } }));
  assert.deepEqual(out.summary, { dividendYieldTtm: '1.52' });
  assert.deepEqual(out.rows, [
    { ex_date: '2025-10-30', amount: 1050 },
    { ex_date: '2025-07-30', amount: 120 },
    { ex_date: '2025-01-30', amount: 95 },
  ]);
  assert.equal(out.truncated, false);
  assert.equal(out.count, 3);
  assert.equal(out._meta.data_as_of, '2025-10-30');
  assert.deepEqual(out._meta.entity, { stock_code: '069500' });

  const detail = parse(await server.client.callTool({ name: 'get_etf_detail', arguments: { code: '069500' } }));
  assert.equal(fixture.requests.find((r) => r.path === '/v2/ETF/index.aspx').query.cmp_cd, '069500');
  assert.equal(detail.base_index, '코스피 200');
  assert.equal(detail.total_fee, 0.15);
  assert.equal(detail.price, 38450);
  assert.equal(detail.status_as_of, '2026-10-07');
  assert.deepEqual(detail.holdings, [{ name: '삼성전자', shares: 8000, weight: 25.5 }]);
  assert.equal(detail._meta.data_as_of, '2026-10-07');
  assert.deepEqual(detail._meta.entity, { stock_code: '069500', name: 'KODEX 200' });
});
