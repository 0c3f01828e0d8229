// Statements, themes, sectors and multi-stock tools of the Korean portal under the official
// MCP client, with the portal's hosts pointed at the fixture server.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { startServer } from './harness.mjs';

const ENDPOINTS = { HANWEB_MSTOCK: '', HANWEB_STOCK: '', HANWEB_POLLING: '', HANWEB_FCHART: '' };

let fixture;
let server;

function parse(result) {
  assert.equal(result.isError, false, result.content?.[0]?.text);
  return JSON.parse(result.content[0].text);
}

function statement(titles, rows) {
  return {
    financeInfo: {
      trTitleList: titles.map(([title, key, estimate]) => ({ title, key, ...(estimate ? { isConsensus: 'Y' } : {}) })),
      rowList: rows.map(([title, columns]) => ({
        title,
        columns: Object.fromEntries(Object.entries(columns).map(([k, value]) => [k, { value }])),
      })),
    },
  };
}

function member(code, name, cap) {
  return {
    itemCode: code,
    stockName: name,
    closePriceRaw: '10000',
    fluctuationsRatio: '2.5',
    accumulatedTradingVolumeRaw: '1234',
    marketValueRaw: String(cap),
  };
}

// a member list served by page and pageSize
function members(list, extra = {}) {
  return (req) => {
    const page = Number(req.query.page);
    const size = Number(req.query.pageSize);
    return { body: { stocks: list.slice((page - 1) * size, page * size), totalCount: list.length, ...extra } };
  };
}

function groups(list) {
  return (req) => {
    const page = Number(req.query.page);
    const size = Number(req.query.pageSize);
    return { body: { groups: list.slice((page - 1) * size, page * size) } };
  };
}

function chartText(code, count) {
  const base = 1000 + (Number(code) % 50) * 100;
  const lines = ["[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],"];
  for (let i = 0; i < count; i++) {
    const day = `2026${String(1 + Math.floor(i / 28)).padStart(2, '0')}${String(1 + (i % 28)).padStart(2, '0')}`;
    const c = base + i * 10;
    lines.push(`["${day}", ${c}, ${c + 5}, ${c - 5}, ${c}, ${100 + i}, 10.0],`);
  }
  return lines.join('\n') + '\n]';
}

before(async () => {
  fixture = await startFixture();
  // statements of 005930
  fixture.route(
    'GET',
    '/api/stock/005930/finance/annual',
    { body: statement([['2024.12.', 'a1'], ['2025.12.', 'a2'], ['2026.12.', 'a3', true]], [
      ['매출액', { a1: '3,008,709', a2: '3,300,000', a3: '3,500,000' }],
      ['EPS', { a1: '5,000', a2: '6,000', a3: '7,000' }],
      ['주당배당금', { a1: '1,446', a2: '1,500' }],
    ]) },
  );
  fixture.route(
    'GET',
    '/api/stock/005930/finance/quarter',
    { body: statement([['2026.03.', 'q1'], ['2026.06.', 'q2']], [['매출액', { q1: '790,000', q2: '800,000' }]]) },
  );
  fixture.route('GET', '/api/stock/005930/integration', {
    body: {
      stockName: '삼성전자',
      totalInfos: [
        { code: 'marketValue', value: '480조 1,234억' },
        { code: 'dividendYieldRatio', value: '2.05%', valueDesc: '2025.12.' },
        { code: 'dividend', value: '1,446원' },
      ],
    },
  });
  // themes: 조선 and its neighbour 조선기자재
  fixture.route('GET', '/api/stocks/theme', groups([
    { no: 331, name: '조선기자재', totalCount: 37, changeRate: '1.2', riseCount: 20, steadyCount: 2, fallCount: 15 },
    { no: 125, name: '조선', totalCount: 3, changeRate: '-0.5', riseCount: 1, steadyCount: 0, fallCount: 2 },
  ]));
  fixture.route('GET', '/api/stocks/theme/125', members(
    [member('009540', 'HD한국조선해양', 9), member('010140', '삼성중공업', 8), member('042660', '한화오션', 7)],
    { themeItemInfoMap: { '009540': '국내 대표 조선 지주회사', '010140': '' } },
  ));
  // one sector
  fixture.route('GET', '/api/stocks/industry', groups([{ no: 278, name: '반도체와반도체장비', totalCount: 2 }]));
  fixture.route('GET', '/api/stocks/industry/278', members([member('005930', '삼성전자', 480), member('000660', 'SK하이닉스', 150)]));
  // quotes of many codes in one path
  fixture.route('GET', '/api/realtime/domestic/stock/005930,000660', {
    body: {
      datas: [
        { itemCode: '000660', stockName: 'SK하이닉스', closePriceRaw: '200000', fluctuationsRatio: '1.5',
          compareToPreviousClosePriceRaw: '3000', accumulatedTradingVolumeRaw: '100', marketSessionType: 'REGULAR_MARKET' },
        { itemCode: '005930', stockName: '삼성전자', closePriceRaw: '71000', fluctuationsRatio: '-0.7',
          compareToPreviousClosePriceRaw: '-500', accumulatedTradingVolumeRaw: '200', marketValueFullRaw: '480000000000000' },
      ],
    },
  });
  fixture.route('GET', '/api/realtime/domestic/stock/005930,000660,035420', {
    body: {
      datas: [
        { itemCode: '000660', stockName: 'SK하이닉스', closePriceRaw: '200000' },
        { itemCode: '005930', stockName: '삼성전자', closePriceRaw: '71000' },
        { itemCode: '035420', stockName: '인터넷플랫폼', closePriceRaw: '180000' },
      ],
    },
  });
  fixture.route('GET', '/siseJson.nhn', (req) => {
    if (req.query.symbol === '035420') return { status: 500, headers: { 'content-type': 'text/html' }, body: '<html>x</html>' };
    return { headers: { 'content-type': 'text/plain; charset=utf-8' }, body: chartText(req.query.symbol, Number(req.query.count)) };
  });
  server = await startServer({ fixture, endpoints: ENDPOINTS });
});

after(async () => {
  await server?.close();
  await fixture?.close();
});

test('get_financials joins the tables and states the current dividend', async () => {
  const out = parse(await server.client.callTool({ name: 'get_financials', arguments: { code: '005930' } }));
  assert.equal(out.name, '삼성전자');
  assert.deepEqual(out._periods, { annual: ['2024.12', '2025.12', '2026.12(E)'], quarterly: ['2026.03', '2026.06'] });
  assert.deepEqual(out['매출액'], ['3,008,709', '3,300,000', '3,500,000', '790,000', '800,000']);
  assert.deepEqual(out['EPS(원)'], ['5,000', '6,000', '7,000', '-', '-']);
  assert.deepEqual(out['주당배당금(원)'], ['1,446', '1,500', '-', '-', '-']);
  assert.deepEqual(out._dividend_now, { yield: 2.05, dps: '1,446원', basis: '2025.12' });
  assert.equal(out.dividend_now_text, '2.05% (최근 주당배당금 1,446원 ÷ 현재가, 배당 기준 2025.12)');
  assert.equal(out['시가총액'], '480조 1,234억');
  assert.equal(out._meta.data_basis, 'filing');
  assert.equal(out._meta.data_period, '2026.06');
  assert.deepEqual(out._meta.entity, { stock_code: '005930', name: '삼성전자' });
});

test('get_financials of an answer without tables says no figures were found', async () => {
  for (const part of ['finance/annual', 'finance/quarter', 'integration'])
    fixture.route('GET', `/api/stock/000020/${part}`, { body: {} });
  const out = parse(await server.client.callTool({ name: 'get_financials', arguments: { code: '000020' } }));
  assert.equal(out.code, '000020');
  assert.equal(out._periods, undefined);
  assert.equal(out._meta.data_completeness, 'none');
  assert.deepEqual(out._meta.warnings, [
    '네이버 재무 응답에서 000020의 재무 수치를 찾지 못했어요. 없는 종목코드이거나 응답에 재무표가 없었어요. 종목코드가 맞는지 search_stock 도구로 확인해 주세요.',
  ]);
});

test('a theme by its Korean name, with reasons and the overlapping theme', async () => {
  const out = parse(await server.client.callTool({ name: 'get_theme_stocks', arguments: { theme_name: '조선' } }));
  assert.equal(out.theme_name, '조선');
  assert.equal(out.theme_id, '125');
  assert.deepEqual(out.stocks.map((s) => s.code), ['009540', '010140', '042660']);
  assert.equal(out.stocks[0].reason, '국내 대표 조선 지주회사');
  assert.equal(out.stocks[1].reason, '');
  assert.equal(out.stocks[0].change_rate, '+2.50%');
  assert.equal(out.total_count, 3);
  assert.equal(out.complete, true);
  assert.deepEqual(out.related_themes, [{ name: '조선기자재', total_count: 37 }]);

  const none = parse(await server.client.callTool({ name: 'get_theme_stocks', arguments: { theme_name: '우주항공' } }));
  assert.equal(none.theme_id, null);
  assert.equal(none._meta.data_completeness, 'none');
  assert.equal(none._meta.warnings[0], "'우주항공'과 이름이 맞는 테마를 찾지 못했어요. list_themes로 테마 이름을 확인해 주세요.");
  const vowel = parse(await server.client.callTool({ name: 'get_theme_stocks', arguments: { theme_name: '2차전지' } }));
  assert.match(vowel._meta.warnings[0], /^'2차전지'와 이름이 맞는 테마를/);

  const list = parse(await server.client.callTool({ name: 'list_themes', arguments: {} }));
  assert.equal(list.themes[1].theme_id, '125');
  assert.equal(list.themes[1].change_rate, '-0.50%');
});

test('a sector by part of its name, and a stock-code list refused before any request', async () => {
  const out = parse(await server.client.callTool({ name: 'get_sector_stocks', arguments: { sector_name: '반도체', count: 1 } }));
  assert.equal(out.sector_name, '반도체와반도체장비');
  assert.equal(out.sector_id, '278');
  assert.deepEqual(out.stocks.map((s) => s.code), ['005930']);
  assert.equal(out.total_count, 2);

  const bad = await server.client.callTool({ name: 'get_multi_stocks', arguments: { codes: ['005930', '../x'] } });
  assert.equal(bad.isError, true);
  assert.match(bad.content[0].text, /6자리 KRX 종목코드/);
});

test('bulk quotes come in request order in one request', async () => {
  const before = fixture.requests.length;
  const out = parse(await server.client.callTool({ name: 'get_multi_stocks', arguments: { codes: ['005930', '000660'] } }));
  assert.deepEqual(out.stocks.map((s) => [s.code, s.price, s.change_rate]), [
    ['005930', 71000, '-0.70%'],
    ['000660', 200000, '+1.50%'],
  ]);
  assert.equal(out.stocks[0].market_cap, 480000000000000);
  assert.equal(out.stocks[1].price_session, 'regular');
  assert.equal(fixture.requests.length - before, 1);
});

test('a scan of a few codes: rows, chart figures and a failing chart left out but stated', async () => {
  const out = parse(await server.client.callTool({
    name: 'scan_stocks_to_snapshot',
    arguments: { codes: ['005930', '000660', '035420'], days: 20, include_financial: false },
  }));
  assert.deepEqual(out.rows.map((r) => r.code), ['005930', '000660', '035420']);
  assert.equal(out.rows[0].name, '삼성전자');
  assert.equal(out.rows[0].bars_count, 20);
  assert.ok(!('high' in out.rows[2]), 'a failed chart has no chart keys');
  assert.ok(!('per_basis' in out.rows[0]));

  const stats = parse(await server.client.callTool({
    name: 'get_multi_chart_stats',
    arguments: { codes: ['005930', '035420'], days: 20 },
  }));
  assert.deepEqual(stats.rows.map((r) => r.code), ['005930']);
  assert.deepEqual(stats.missing_codes, ['035420']);
  assert.equal(stats._meta.data_completeness, 'partial');
  assert.equal(stats.rows[0].adjustment.adjusted_prices, false);
});
