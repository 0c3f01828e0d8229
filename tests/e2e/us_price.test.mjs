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
    body: { quoteSummary: { result: [{ assetProfile: { sector: 'Technology' } }], error: null } },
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
