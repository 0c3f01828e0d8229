// The US price tools under the official MCP client, with Yahoo played by the fixture server.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { startServer, YAHOO_ENDPOINTS } from './harness.mjs';

// Thursday 2024-03-14, 16:00 New York: a session long over, whatever today is
const CLOSE_0314 = 1710446400;

function routeSession(fixture) {
  fixture.route('GET', '/', { status: 404, headers: { 'set-cookie': 'A3=d=AQAB&S=e2e; Path=/' }, body: '' });
  fixture.route('GET', '/v1/test/getcrumb', (req) =>
    (req.headers.cookie ?? '').includes('A3=') ? { body: 'e2e/crumb' } : { status: 401, body: '' },
  );
}

const AAPL_QUOTE = {
  symbol: 'AAPL',
  longName: 'Apple Inc.',
  regularMarketPrice: 172.75,
  regularMarketPreviousClose: 170.5,
  regularMarketOpen: 171.1,
  regularMarketDayHigh: 174.0,
  regularMarketDayLow: 170.9,
  regularMarketVolume: 60139500,
  regularMarketTime: CLOSE_0314,
  marketState: 'CLOSED',
  currency: 'USD',
  exchange: 'NMS',
};

function routeQuote(fixture) {
  fixture.route('GET', '/v7/finance/quote', { body: { quoteResponse: { result: [AAPL_QUOTE], error: null } } });
  fixture.route('GET', '/v10/finance/quoteSummary/AAPL', {
    body: { quoteSummary: { result: [{ quoteType: { symbol: 'AAPL' }, assetProfile: { sector: 'Technology' } }], error: null } },
  });
  fixture.route('GET', '/ws/fundamentals-timeseries/v1/finance/timeseries/AAPL', {
    body: { timeseries: { result: [] } },
  });
}

function parse(result) {
  assert.equal(result.isError, false, result.content?.[0]?.text);
  return JSON.parse(result.content[0].text);
}

test('us_get_price: one quote with its envelope', async () => {
  const fixture = await startFixture();
  routeSession(fixture);
  routeQuote(fixture);
  const server = await startServer({ fixture, endpoints: YAHOO_ENDPOINTS });
  try {
    const out = parse(await server.client.callTool({ name: 'us_get_price', arguments: { ticker: 'aapl' } }));
    assert.equal(out.ticker, 'AAPL');
    assert.equal(out.price, 172.75);
    assert.equal(out.previous_close, 170.5);
    assert.equal(out.change_percent, ((172.75 - 170.5) / 170.5) * 100);
    assert.equal(out.quote_time, CLOSE_0314);
    assert.equal(out._meta.market, 'US');
    assert.equal(out._meta.data_basis, 'last_close');
    assert.equal(out._meta.price_session, 'regular');
    assert.equal(out._meta.data_as_of, '2024-03-14');
    assert.equal(out._meta.provider, 'yahoo');
    assert.equal(out._meta.provider_status, 'ok');
    const quoteRequest = fixture.requests.find((r) => r.path === '/v7/finance/quote');
    assert.equal(quoteRequest.query.crumb, 'e2e/crumb');
    assert.match(quoteRequest.headers['user-agent'], /Mozilla\/5\.0/);
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('us_get_history: daily bars, the last one filled from the quote and annotated', async () => {
  const fixture = await startFixture();
  routeSession(fixture);
  routeQuote(fixture);
  fixture.route('GET', '/v8/finance/chart/AAPL', {
    body: {
      chart: {
        result: [
          {
            meta: {
              symbol: 'AAPL',
              exchangeTimezoneName: 'America/New_York',
              gmtoffset: -14400,
              regularMarketTime: CLOSE_0314,
              regularMarketPrice: 172.75,
            },
            timestamp: [1710250200, 1710336600, 1710423000],
            indicators: {
              quote: [
                {
                  open: [172.9, 172.8, 171.1],
                  high: [174.4, 173.2, 174.0],
                  low: [171.8, 170.8, 170.9],
                  close: [173.2, 171.1, null],
                  volume: [59825400, 52488700, 60139500],
                },
              ],
              adjclose: [{ adjclose: [172.6, 170.5, null] }],
            },
          },
        ],
        error: null,
      },
    },
  });
  const server = await startServer({ fixture, endpoints: YAHOO_ENDPOINTS });
  try {
    const out = parse(await server.client.callTool({ name: 'us_get_history', arguments: { ticker: 'AAPL' } }));
    assert.equal(out.ticker, 'AAPL');
    assert.equal(out.rows.length, 3);
    assert.equal(out.rows[0].date, '2024-03-12T00:00:00-04:00');
    assert.equal(out.rows[0]._quality, undefined);
    const last = out.rows[2];
    assert.equal(last.close, 172.75);
    assert.equal(last.adj_close, 172.75);
    assert.equal(last.volume, 60139500);
    assert.deepEqual(last._quality, {
      missing: [],
      filled: {
        close: { source: 'quote.regularMarketPrice', quote_day: '2024-03-14', reason: 'quote_same_session' },
        adj_close: { source: 'quote.regularMarketPrice', quote_day: '2024-03-14', reason: 'quote_same_session' },
      },
      fill_status: 'filled',
    });
    assert.equal(out._meta.market, 'US');
    assert.equal(out._meta.data_as_of, '2024-03-14');
    assert.equal(out._meta.data_basis, 'last_close');
    assert.equal(out._meta.price_session, 'regular');
    assert.equal(out._meta.data_completeness, 'complete');
    const chart = fixture.requests.find((r) => r.path === '/v8/finance/chart/AAPL');
    assert.equal(chart.query.range, '1mo');
    assert.equal(chart.query.interval, '1d');
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('us_get_history: a chart naming the ticker twice unlike is a failed read; twice alike is read once', async () => {
  const fixture = await startFixture();
  routeSession(fixture);
  routeQuote(fixture);
  const chart = (symbol, close) => ({
    meta: { symbol, exchangeTimezoneName: 'America/New_York', regularMarketTime: CLOSE_0314, regularMarketPrice: close },
    timestamp: [1710336600, 1710423000],
    indicators: { quote: [{ open: [171, 172], high: [174, 175], low: [170, 171], close: [171.1, close], volume: [100, 200] }] },
  });
  // the same entry with its members in the reverse order
  const reversed = (value) =>
    Array.isArray(value)
      ? value.map(reversed)
      : value && typeof value === 'object'
        ? Object.fromEntries(Object.entries(value).reverse().map(([k, v]) => [k, reversed(v)]))
        : value;
  const answers = {
    'BRK-B': [chart('BRK-B', 412.5), reversed(chart('brk-b', 412.5))],
    'KRW=X': [chart('KRW=X', 1330.5), chart('KRW=X', 1331.25)],
  };
  for (const [symbol, result] of Object.entries(answers)) {
    fixture.route('GET', `/v8/finance/chart/${encodeURIComponent(symbol)}`, { body: { chart: { result, error: null } } });
  }
  const server = await startServer({ fixture, endpoints: YAHOO_ENDPOINTS });
  try {
    const alike = parse(await server.client.callTool({ name: 'us_get_history', arguments: { ticker: 'BRK.B' } }));
    assert.equal(alike.ticker, 'BRK-B');
    assert.deepEqual(
      alike.rows.map((r) => r.close),
      [171.1, 412.5],
    );
    assert.equal(alike._meta.data_completeness, 'complete');

    const unlike = await server.client.callTool({ name: 'us_get_history', arguments: { ticker: 'KRW=X' } });
    assert.equal(unlike.isError, true);
    assert.match(unlike.content[0].text, /KRW=X의 시세가 서로 다른 값으로 두 번 들어 있는 응답/);
    assert.match(unlike.content[0].text, /source_parse_error/);
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('us_get_multi_prices: one entry per listed ticker in order, each ticker asked once, at most 100 entries', async () => {
  const fixture = await startFixture();
  routeSession(fixture);
  routeQuote(fixture);
  // only AAPL is known
  fixture.route('GET', '/v7/finance/quote', (req) => ({
    body: { quoteResponse: { result: req.query.symbols === 'AAPL' ? [AAPL_QUOTE] : [], error: null } },
  }));
  const server = await startServer({ fixture, endpoints: YAHOO_ENDPOINTS });
  const asked = (symbol) => fixture.requests.filter((r) => r.path === '/v7/finance/quote' && r.query.symbols === symbol).length;
  try {
    const out = parse(
      await server.client.callTool({ name: 'us_get_multi_prices', arguments: { tickers: ['AAPL', 'ZZZZ', 'aapl', 'AAPL '] } }),
    );
    assert.equal(out.results.length, 4);
    assert.equal(out.results[0].ticker, 'AAPL');
    assert.equal(out.results[0].price, 172.75);
    assert.deepEqual(out.results[1], { ticker: 'ZZZZ', error: 'not found' });
    assert.deepEqual(out.results[2], out.results[0]);
    assert.deepEqual(out.results[3], out.results[0]);
    assert.equal(out._meta.data_completeness, 'partial');
    assert.equal(asked('AAPL'), 1);
    assert.equal(asked('ZZZZ'), 1);

    // the cap counts entries: 101 of one ticker are refused before anything is sent
    const before = fixture.requests.length;
    const refused = await server.client.callTool({ name: 'us_get_multi_prices', arguments: { tickers: Array(101).fill('MSFT') } });
    assert.equal(refused.isError, true);
    assert.match(refused.content[0].text, /tickers 항목 100개까지/);
    assert.equal(fixture.requests.length, before);
    const hundred = parse(await server.client.callTool({ name: 'us_get_multi_prices', arguments: { tickers: Array(100).fill('aapl') } }));
    assert.equal(hundred.results.length, 100);
    assert.ok(hundred.results.every((r) => r.price === 172.75));
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('quote answers for another symbol, for none or twice unlike are that ticker\'s failure in both quote tools', async () => {
  const fixture = await startFixture();
  routeSession(fixture);
  const own = (symbol, fields) => ({ symbol, regularMarketTime: CLOSE_0314, marketState: 'CLOSED', ...fields });
  // what Yahoo's quote list answers to a request for each symbol
  const answers = {
    AAPL: [AAPL_QUOTE],
    MSFT: [AAPL_QUOTE], // another symbol's entry only
    NVDA: [{ regularMarketPrice: 880.5 }], // an entry naming no symbol
    AMD: [own('AMD', { regularMarketPrice: 180.5 }), own('AMD', { regularMarketPrice: 181.25 })],
    INTC: [own('INTC', { longName: 'Intel Corporation' })], // its own entry, without a price
  };
  fixture.route('GET', '/v7/finance/quote', (req) => ({
    body: { quoteResponse: { result: answers[req.query.symbols] ?? [], error: null } },
  }));
  for (const symbol of Object.keys(answers)) {
    fixture.route('GET', `/v10/finance/quoteSummary/${symbol}`, {
      body: { quoteSummary: { result: [{ quoteType: { symbol } }], error: null } },
    });
  }
  const server = await startServer({ fixture, endpoints: YAHOO_ENDPOINTS });
  try {
    const failures = { MSFT: /다른 종목 AAPL/, NVDA: /종목이 적히지 않은/, AMD: /두 번/ };
    for (const [ticker, said] of Object.entries(failures)) {
      const one = await server.client.callTool({ name: 'us_get_price', arguments: { ticker } });
      assert.equal(one.isError, true, ticker);
      assert.match(one.content[0].text, said, ticker);
      assert.match(one.content[0].text, /source_parse_error/, ticker);
    }
    const priceless = parse(await server.client.callTool({ name: 'us_get_price', arguments: { ticker: 'INTC' } }));
    assert.equal(priceless.price, null);
    assert.equal(priceless.name, 'Intel Corporation');
    assert.equal(priceless._meta.data_completeness, 'partial');

    const multi = parse(
      await server.client.callTool({ name: 'us_get_multi_prices', arguments: { tickers: ['MSFT', 'NVDA', 'AMD', 'INTC', 'AAPL'] } }),
    );
    const [msft, nvda, amd, intc, aapl] = multi.results;
    for (const [row, ticker] of [[msft, 'MSFT'], [nvda, 'NVDA'], [amd, 'AMD']]) {
      assert.equal(row.ticker, ticker);
      assert.match(row.error, failures[ticker], ticker);
      assert.equal(row.price, undefined, ticker);
    }
    assert.equal(intc.price, null);
    assert.equal(intc.error, undefined);
    assert.equal(aapl.price, 172.75);
    assert.equal(multi._meta.data_completeness, 'partial');
    assert.equal(multi._meta.provider_status, 'partial');
    assert.equal(multi._meta.warnings.length, 2, JSON.stringify(multi._meta.warnings));
    assert.ok(multi._meta.warnings.some((w) => w.startsWith('3개 티커는')));
    assert.ok(multi._meta.warnings.some((w) => w.startsWith('1개 티커는') && w.includes('현재가가 없어')));
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('blank, invisible and malformed entries get rows of their own and are never sent; the good ones are answered', async () => {
  const fixture = await startFixture();
  routeSession(fixture);
  const MSFT_QUOTE = { ...AAPL_QUOTE, symbol: 'MSFT', longName: 'Microsoft Corporation', regularMarketPrice: 401.5 };
  fixture.route('GET', '/v7/finance/quote', (req) => ({
    body: { quoteResponse: { result: { AAPL: [AAPL_QUOTE], MSFT: [MSFT_QUOTE] }[req.query.symbols] ?? [], error: null } },
  }));
  for (const symbol of ['AAPL', 'MSFT'])
    fixture.route('GET', `/v10/finance/quoteSummary/${symbol}`, {
      body: { quoteSummary: { result: [{ quoteType: { symbol } }], error: null } },
    });
  const server = await startServer({ fixture, endpoints: YAHOO_ENDPOINTS });
  const quoteRequests = () => fixture.requests.filter((r) => r.path === '/v7/finance/quote' || r.path.startsWith('/v10/'));
  try {
    const entries = [
      ['AAPL', null],
      [' ', /빈 항목/],
      ['\u200b', /빈 항목/],
      ['\ufeff \u2060', /빈 항목/],
      ['\ud800', /깨진 문자/],
      ['😀', /쓸 수 없는 문자/],
      ['005930\u0000', /제어 문자/],
      [null, /빈 항목/],
      ['MSFT', null],
    ];
    const out = parse(await server.client.callTool({ name: 'us_get_multi_prices', arguments: { tickers: entries.map(([t]) => t) } }));
    assert.equal(out.results.length, entries.length);
    entries.forEach(([ticker, said], i) => {
      const row = out.results[i];
      if (said === null) {
        assert.equal(typeof row.price, 'number', JSON.stringify(row));
        return;
      }
      assert.match(row.error, said, JSON.stringify(row));
    });
    assert.equal(out.results[0].price, 172.75);
    assert.equal(out.results[8].price, 401.5);
    assert.deepEqual([...new Set(quoteRequests().map((r) => r.query.symbols ?? r.path.split('/').pop()))].sort(), ['AAPL', 'MSFT']);
    assert.equal(out._meta.data_completeness, 'partial');
    // a null entry beside a ticker: the ticker's row, then the null entry's own
    const pair = parse(await server.client.callTool({ name: 'us_get_multi_prices', arguments: { tickers: ['AAPL', null] } }));
    assert.equal(pair.results.length, 2);
    assert.equal(pair.results[0].ticker, 'AAPL');
    assert.equal(pair.results[0].price, 172.75);
    assert.deepEqual(pair.results[1], { ticker: null, error: '빈 항목이라 조회하지 않았어요. 티커를 넣어 주세요 (예: AAPL).' });
    assert.equal(pair._meta.data_completeness, 'partial');

    // only blank entries: refused, nothing sent
    const before = fixture.requests.length;
    const blank = await server.client.callTool({ name: 'us_get_multi_prices', arguments: { tickers: [' ', '\u200b'] } });
    assert.equal(blank.isError, true);
    // one ticker that cannot be one: refused in Korean, nothing sent
    for (const ticker of ['\ud800', '😀', '005930\u0000', '\u200b']) {
      const one = await server.client.callTool({ name: 'us_get_price', arguments: { ticker } });
      assert.equal(one.isError, true, JSON.stringify(ticker));
      assert.match(one.content[0].text, /티커/, JSON.stringify(ticker));
    }
    assert.equal(fixture.requests.length, before);
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('Yahoo answering 429: a Korean rate-limited tool error, and the server stays up', async () => {
  const fixture = await startFixture();
  routeSession(fixture);
  fixture.route('GET', '/v7/finance/quote', { status: 429, body: 'Too Many Requests' });
  fixture.route('GET', '/v8/finance/chart/MSFT', { status: 429, body: 'Too Many Requests\r\n' });
  const server = await startServer({ fixture, endpoints: YAHOO_ENDPOINTS });
  try {
    const price = await server.client.callTool({ name: 'us_get_price', arguments: { ticker: 'MSFT' } });
    assert.equal(price.isError, true);
    assert.match(price.content[0].text, /요청 과다/);
    assert.match(price.content[0].text, /rate_limited/);
    assert.doesNotMatch(price.content[0].text, /e2e\/crumb|crumb=/);

    const history = await server.client.callTool({ name: 'us_get_history', arguments: { ticker: 'MSFT' } });
    assert.equal(history.isError, true);
    assert.match(history.content[0].text, /rate_limited/);

    const multi = parse(await server.client.callTool({ name: 'us_get_multi_prices', arguments: { tickers: ['MSFT'] } }));
    assert.match(multi.results[0].error, /요청 과다.*\(YahooRateLimitError\)\.$/);
    assert.equal(multi._meta.data_completeness, 'none');

    const { tools } = await server.client.listTools();
    assert.ok(tools.some((t) => t.name === 'us_get_info'));
  } finally {
    await server.close();
    await fixture.close();
  }
});
