// The Korean portal tools under the real MCP client, with every portal host pointed at the
// fixture server: search, daily bars, a quote, investor flow, a chart page, an unknown code, a
// code refused before any request, and the portal unreachable.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { closedPort, startServer } from './harness.mjs';

const HOSTS = ['FINANCE', 'FCHART', 'SISE', 'MINUTE_CHART', 'MSTOCK', 'STOCK', 'POLLING', 'SEARCH'];
const ENDPOINTS = Object.fromEntries(HOSTS.map((h) => [`HANWEB_${h}`, '']));

function parse(result) {
  assert.equal(result.isError, false, result.content?.[0]?.text);
  return JSON.parse(result.content[0].text);
}

function errorText(result) {
  assert.equal(result.isError, true, result.content?.[0]?.text);
  return result.content[0].text;
}

function portal(fixture) {
  fixture.route('GET', '/front-api/search/autoComplete', (req) => ({
    body: {
      isSuccess: true,
      result: {
        query: req.query.query,
        items: [
          { code: '005930', name: '삼성전자', typeName: '코스피', nationCode: 'KOR' },
          { code: '005935', name: '삼성전자우', typeName: '코스피', nationCode: 'KOR' },
          { code: 'SSNLF', name: '삼성전자 ADR', typeCode: 'OTC', nationCode: 'USA' },
        ],
      },
    },
  }));
  fixture.route('GET', '/siseJson.nhn', {
    headers: { 'content-type': 'text/plain; charset=utf-8' },
    body:
      "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n" +
      Array.from({ length: 40 }, (_, i) => {
        const d = `202607${String(1 + (i % 28)).padStart(2, '0')}`;
        return `["${d}", ${70000 + i * 10}, ${70500 + i * 10}, ${69500 + i * 10}, ${70200 + i * 10}, ${1000000 + i}, 51.2],`;
      }).join('\n') +
      '\n]',
  });
  fixture.route('GET', '/api/domestic/detail/005930/detail', {
    body: {
      itemcode: '005930',
      itemname: '삼성전자',
      tradeTime: '20260710161021',
      tradingSessionType: 'REGULAR_MARKET',
      stdPrice: '70,000',
      nowPrice: '71,000',
      prevChangePrice: '+1,000',
      openPrice: '70,100',
      highPrice: '71,500',
      lowPrice: '69,900',
      tradeVolume: '12,345,678',
      manageStatusGb: '0',
      marketAlertType: '00',
      tradeStopYn: 'N',
    },
  });
  fixture.route('GET', '/api/domestic/detail/005930/sosok', { body: { sosok: 'KOSPI', isNxtYn: 'N' } });
  fixture.route('GET', '/api/domestic/detail/999999/detail', {
    status: 404,
    body: { message: 'Not Found', result: 'invalid item code' },
  });
  fixture.route('GET', '/api/domestic/detail/999999/sosok', { body: { sosok: 'INVALID_ITEMCODE' } });
  fixture.route('GET', '/api/stock/005930/trend', (req) => ({
    body: Array.from({ length: Number(req.query.pageSize) }, (_, i) => ({
      bizdate: `202607${String(10 - i).padStart(2, '0')}`,
      closePrice: '71,000',
      compareToPreviousClosePrice: '+1,000',
      accumulatedTradingVolume: '12,345,678',
      organPureBuyQuant: '-12,000',
      foreignerPureBuyQuant: '+34,000',
      individualPureBuyQuant: '0',
    })),
  }));
}

test('portal tools answer end to end with their envelope', async () => {
  const fixture = await startFixture();
  portal(fixture);
  const server = await startServer({ fixture, endpoints: ENDPOINTS });
  try {
    const { client } = server;
    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    for (const name of ['search_stock', 'get_ohlcv', 'get_current_price', 'get_investor_flow',
      'get_regular_session_close', 'get_chart_page', 'get_multi_chart_page']) {
      assert.ok(names.includes(name), `${name} is listed`);
    }

    const search = parse(await client.callTool({ name: 'search_stock', arguments: { query: '삼성' } }));
    assert.deepEqual(search.results[0],
      { code: '005930', name: '삼성전자', market: '코스피', watched: false, watch_mark: '' });
    assert.equal(search.results.length, 2);
    assert.deepEqual(search.us_tickers, [{ symbol: 'SSNLF', name: '삼성전자 ADR', exchange: 'OTC' }]);
    assert.equal(search.us_tickers_status, 'ok');
    assert.equal(search._meta.loom, 'PriceLoom');

    // a stock put on the watch list carries the star in the next look-up
    await client.callTool({ name: 'watchlist_add', arguments: { code: '005930', name: '삼성전자' } });
    const starred = parse(await client.callTool({ name: 'search_stock', arguments: { query: '삼성' } }));
    assert.deepEqual(starred.results.map((r) => [r.code, r.watch_mark]), [['005930', '★'], [starred.results[1].code, '']]);

    const bars = parse(await client.callTool({ name: 'get_ohlcv', arguments: { code: '005930', count: 40 } }));
    assert.equal(bars.count, 40);
    assert.deepEqual(Object.keys(bars.bars[0]), ['date', 'open', 'high', 'low', 'close', 'volume']);
    assert.equal(bars._meta.data_as_of, '2026-07-12');
    assert.equal(bars._meta.price_session, 'regular');
    const chartRequest = fixture.requests.find((r) => r.path === '/siseJson.nhn');
    assert.deepEqual(chartRequest.query, { symbol: '005930', timeframe: 'day', count: '40', requestType: '0' });

    // `symbol` is an alias of `code`
    const quote = parse(await client.callTool({ name: 'get_current_price', arguments: { symbol: '005930' } }));
    assert.equal(quote.price, 71000);
    assert.equal(quote.name, '삼성전자');
    assert.deepEqual(quote._parse_miss, []);
    assert.equal(quote._meta.data_as_of, '2026-07-10');
    assert.equal(quote._meta.entity.stock_code, '005930');

    const flow = parse(await client.callTool({ name: 'get_investor_flow', arguments: { code: '005930', days: 5 } }));
    assert.equal(flow.rows.length, 5);
    assert.deepEqual(flow.rows[0], {
      date: '2026.07.10', close: 71000, change: 1000, change_rate: 1.43, volume: 12345678,
      institutional: -12000, foreign: 34000, individual: 0,
    });
    assert.equal(flow._meta.data_as_of, '2026-07-10');

    const page = await client.callTool({ name: 'get_chart_page', arguments: { code: '005930' } });
    assert.equal(page.isError, false, page.content?.[0]?.text);
    const html = page.content[0].text;
    assert.match(html, /^<!DOCTYPE html>/i);
    assert.ok(html.includes('삼성전자'));
    assert.match(html, /RESULT_META_JSON_START\n\{.*"data_as_of": "2026-07-12".*\}\nRESULT_META_JSON_END$/s);
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('an unknown code and a malformed code give Korean errors, not crashes', async () => {
  const fixture = await startFixture();
  portal(fixture);
  const server = await startServer({ fixture, endpoints: ENDPOINTS });
  try {
    const { client } = server;
    const unknown = errorText(await client.callTool({ name: 'get_current_price', arguments: { code: '999999' } }));
    assert.equal(unknown, '종목코드(999999)를 찾지 못했어요. 6자리 코드가 맞는지 확인하거나 종목명으로 다시 검색해 주세요.');

    const before = fixture.requests.length;
    const malformed = errorText(await client.callTool({ name: 'get_ohlcv', arguments: { code: '삼성전자' } }));
    assert.match(malformed, /6자리/);
    assert.match(malformed, /search_stock/);
    assert.equal(fixture.requests.length, before, 'no request for a malformed code');

    // the server is still there
    const quote = parse(await client.callTool({ name: 'get_current_price', arguments: { code: '005930' } }));
    assert.equal(quote.price, 71000);
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('the portal down gives a clear Korean error with the failure kind and the server stays up', async () => {
  const port = await closedPort();
  const env = Object.fromEntries(HOSTS.map((h) => [`PRICELOOM_ENDPOINT_HANWEB_${h}`, `http://127.0.0.1:${port}`]));
  const server = await startServer({ env });
  try {
    const { client } = server;
    const down = errorText(await client.callTool({ name: 'get_current_price', arguments: { code: '005930' } }));
    assert.match(down, /네이버 금융에 요청하지 못했어요\(실패 종류: connect\)/);
    const search = errorText(await client.callTool({ name: 'search_stock', arguments: { query: '삼성' } }));
    assert.match(search, /실패 종류: connect/);
    assert.ok(server.stderr().includes('get_current_price'), 'the English detail goes to stderr');
    const { tools } = await client.listTools();
    assert.ok(tools.length > 0);
  } finally {
    await server.close();
  }
});
