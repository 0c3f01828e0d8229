// The US research tools under the official MCP client, with Yahoo played by the fixture server.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { startServer, YAHOO_ENDPOINTS } from './harness.mjs';

const QUOTES = {
  AAPL: { symbol: 'AAPL', longName: 'Apple Inc.', quoteType: 'EQUITY', currency: 'USD', regularMarketPrice: 172.75 },
  KO: {
    symbol: 'KO',
    longName: 'The Coca-Cola Company',
    quoteType: 'EQUITY',
    dividendYield: 3.1,
    dividendRate: 1.94,
    exDividendDate: 1710460800,
    regularMarketPrice: 62.5,
  },
};

function routeYahoo(fixture) {
  fixture.route('GET', '/', { status: 404, headers: { 'set-cookie': 'A3=d=AQAB&S=e2e; Path=/' }, body: '' });
  fixture.route('GET', '/v1/test/getcrumb', (req) =>
    (req.headers.cookie ?? '').includes('A3=') ? { body: 'e2e/crumb' } : { status: 401, body: '' },
  );
  fixture.route('GET', '/v7/finance/quote', (req) => ({
    body: { quoteResponse: { result: QUOTES[req.query.symbols] ? [QUOTES[req.query.symbols]] : [], error: null } },
  }));
  for (const symbol of Object.keys(QUOTES)) {
    fixture.route('GET', `/v10/finance/quoteSummary/${symbol}`, {
      body: { quoteSummary: { result: [{ quoteType: { symbol, quoteType: 'EQUITY' } }], error: null } },
    });
    fixture.route('GET', `/ws/fundamentals-timeseries/v1/finance/timeseries/${symbol}`, {
      body: { timeseries: { result: [] } },
    });
  }
}

function parse(result) {
  assert.equal(result.isError, false, result.content?.[0]?.text);
  return JSON.parse(result.content[0].text);
}

async function withServer(setup, body) {
  const fixture = await startFixture();
  routeYahoo(fixture);
  setup(fixture);
  const server = await startServer({ fixture, endpoints: YAHOO_ENDPOINTS });
  try {
    await body(server, fixture);
  } finally {
    await server.close();
    await fixture.close();
  }
}

const EARNINGS_PAGE = `<html><body><table>
<thead><tr><th>Symbol</th><th>Company</th><th>Earnings Date</th><th>EPS Estimate</th><th>Reported EPS</th><th>Surprise (%)</th></tr></thead>
<tbody>
<tr><td>AAPL</td><td>Apple Inc.</td><td>Oct 29, 2036, 4 PM EDT</td><td>1.77</td><td>-</td><td>-</td></tr>
<tr><td>AAPL</td><td>Apple Inc.</td><td>Jan 30, 2020, 4 PM EST</td><td>2.35</td><td>2.40</td><td>+2.13</td></tr>
</tbody></table></body></html>`;

test('us_get_earnings: the calendar page split into upcoming and history', async () => {
  await withServer(
    (fixture) => {
      fixture.route('GET', '/calendar/earnings', { headers: { 'content-type': 'text/html; charset=utf-8' }, body: EARNINGS_PAGE });
    },
    async (server, fixture) => {
      const out = parse(await server.client.callTool({ name: 'us_get_earnings', arguments: { ticker: 'aapl' } }));
      assert.equal(out.ticker, 'AAPL');
      assert.deepEqual(out.upcoming, [
        { earnings_date: '2036-10-29T16:00:00-04:00', eps_estimate: 1.77, reported_eps: null, 'surprise(%)': null },
      ]);
      assert.deepEqual(out.history, [
        { earnings_date: '2020-01-30T16:00:00-05:00', eps_estimate: 2.35, reported_eps: 2.4, 'surprise(%)': 2.13 },
      ]);
      assert.match(out.fetched_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+09:00$/);
      assert.equal(out._meta.market, 'US');
      assert.equal(out._meta.provider, 'yahoo');
      const page = fixture.requests.find((r) => r.path === '/calendar/earnings');
      assert.equal(page.query.symbol, 'AAPL');
    },
  );
});

test('us_get_dividends: summary, history and pairs; a refused read is a tool error', async () => {
  await withServer(
    (fixture) => {
      fixture.route('GET', '/v8/finance/chart/KO', {
        body: {
          chart: {
            result: [
              {
                meta: { symbol: 'KO', exchangeTimezoneName: 'America/New_York', gmtoffset: -14400 },
                events: {
                  dividends: {
                    1710423000: { amount: 0.485, date: 1710423000 },
                    1701354600: { amount: 0.46, date: 1701354600 },
                  },
                },
              },
            ],
            error: null,
          },
        },
      });
    },
    async (server, fixture) => {
      const out = parse(await server.client.callTool({ name: 'us_get_dividends', arguments: { ticker: 'KO', limit: 1 } }));
      assert.equal(out.ticker, 'KO');
      assert.equal(out.dividend_yield, 3.1);
      assert.equal(out.ex_dividend_date, 1710460800);
      assert.deepEqual(out.all_dividends, [
        ['2023-11-30', 0.46],
        ['2024-03-14', 0.485],
      ]);
      assert.deepEqual(out.history, [{ date: '2024-03-14T00:00:00-04:00', dividends: 0.485 }]);
      assert.equal(out._meta.data_as_of, '2024-03-14');

      fixture.route('GET', '/v8/finance/chart/KO', { status: 429, body: 'Too Many Requests' });
      const limited = await server.client.callTool({ name: 'us_get_dividends', arguments: { ticker: 'KO', limit: 2 } });
      assert.equal(limited.isError, true);
      assert.match(limited.content[0].text, /rate_limited/);
      assert.doesNotMatch(limited.content[0].text, /crumb/);
    },
  );
});

test('us_get_sector: key normalised and encoded, records with keys', async () => {
  await withServer(
    (fixture) => {
      fixture.route('GET', '/v1/finance/sectors/financial-services', {
        body: {
          data: {
            overview: { companiesCount: 1300, marketCap: { raw: 9.5e12, fmt: '9.5T' }, description: 'Banks', industriesCount: 15 },
            topCompanies: [
              { symbol: 'JPM', name: 'JPMorgan', rating: 'Buy', marketWeight: { raw: 0.1 } },
              { symbol: 'V', name: 'Visa', rating: 'Buy', marketWeight: { raw: 0.08 } },
            ],
          },
        },
      });
    },
    async (server, fixture) => {
      const out = parse(
        await server.client.callTool({ name: 'us_get_sector', arguments: { sector_key: ' Financial_Services ', top_n: 1 } }),
      );
      assert.equal(out.sector, 'financial-services');
      assert.equal(out.companies_count, 1300);
      assert.equal(out.market_cap, 9.5e12);
      assert.equal(out.employee_count, null);
      assert.deepEqual(out.top_companies, [{ symbol: 'JPM', name: 'JPMorgan', rating: 'Buy', market_weight: 0.1 }]);

      const unknown = await server.client.callTool({ name: 'us_get_sector', arguments: { sector_key: 'a/b' } });
      assert.equal(unknown.isError, true);
      assert.match(unknown.content[0].text, /섹터 'a\/b' 데이터 없음/);
      assert.ok(fixture.requests.some((r) => r.url.startsWith('/v1/finance/sectors/a%2Fb?')));
    },
  );
});

test('us_screen and us_screen_large_etfs: predefined screen rows; ETF screen asks for ETFs', async () => {
  await withServer(
    (fixture) => {
      fixture.route('GET', '/v1/finance/screener/predefined/saved', {
        body: {
          finance: {
            result: [
              {
                title: 'Day Gainers',
                description: 'Top gainers',
                total: 87,
                quotes: [
                  { symbol: 'XYZ', shortName: 'Xyz', regularMarketPrice: 12.5, regularMarketChangePercent: 14.2, exchange: 'NMS' },
                ],
              },
            ],
            error: null,
          },
        },
      });
      fixture.route('POST', '/v1/finance/screener', (req) => {
        const body = JSON.parse(req.body.toString());
        const quotes = body.offset === 0 ? [{ symbol: 'SPY', quoteType: 'ETF', netAssets: 5.0e11 }] : [];
        return { body: { finance: { result: [{ total: 1, quotes }], error: null } } };
      });
    },
    async (server, fixture) => {
      const out = parse(await server.client.callTool({ name: 'us_screen', arguments: { preset: 'day_gainers', count: 5 } }));
      assert.equal(out.title, 'Day Gainers');
      assert.equal(out.total, 87);
      assert.equal(out.quotes[0].symbol, 'XYZ');
      assert.equal(out.quotes[0].name, 'Xyz');
      assert.equal(out.quotes[0].change_percent, 14.2);
      const request = fixture.requests.find((r) => r.path === '/v1/finance/screener/predefined/saved');
      assert.equal(request.query.scrIds, 'day_gainers');
      assert.equal(request.query.count, '5');

      const etfs = parse(await server.client.callTool({ name: 'us_screen_large_etfs', arguments: {} }));
      assert.deepEqual(
        etfs.quotes.map((q) => [q.symbol, q.quote_type, q.net_assets]),
        [['SPY', 'ETF', 5.0e11]],
      );
      const post = fixture.requests.find((r) => r.path === '/v1/finance/screener');
      const body = JSON.parse(post.body.toString());
      assert.equal(body.quoteType, 'ETF');
      assert.equal(body.sortField, 'fundnetassets');
      assert.equal(body.size, 250);
    },
  );
});

const FEED = `<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel>
<item><title>Apple unveils</title><description>New things</description><pubDate>Tue, 01 Apr 2025 13:05:00 +0900</pubDate><link>https://news.example/1</link></item>
<item><title>Second</title><pubDate>Wed, 02 Apr 2025 09:00:00 GMT</pubDate></item>
</channel></rss>`;

test('us_get_news: the headline feed answers when the client path fails', async () => {
  await withServer(
    (fixture) => {
      fixture.route('POST', '/xhr/ncp', { status: 500, body: 'oops' });
      fixture.route('GET', '/rss/2.0/headline', { headers: { 'content-type': 'application/rss+xml' }, body: FEED });
    },
    async (server, fixture) => {
      const out = parse(await server.client.callTool({ name: 'us_get_news', arguments: { ticker: 'AAPL', limit: 5 } }));
      assert.equal(out.ticker, 'AAPL');
      assert.equal(out.source, 'yahoo_rss');
      assert.deepEqual(out.news[0], {
        title: 'Apple unveils',
        summary: 'New things',
        published: '2025-04-01T04:05:00Z',
        provider: 'Yahoo Finance RSS',
        url: 'https://news.example/1',
      });
      assert.equal(out.news.length, 2);
      assert.equal(out.errors.length, 1);
      assert.match(out.errors[0], /^yahoo: Yahoo Finance[^:]*\(.*YahooHTTPError\)\.$/);
      assert.doesNotMatch(out.errors[0], /crumb|e2e\/crumb|A3=/);
      assert.equal(out._meta.fallback_used, true);
      assert.equal(out._meta.data_as_of, '2025-04-02');
      const feed = fixture.requests.find((r) => r.path === '/rss/2.0/headline');
      assert.deepEqual(feed.query, { s: 'AAPL', region: 'US', lang: 'en-US' });

      fixture.route('GET', '/rss/2.0/headline', { status: 503, body: 'down' });
      const none = parse(await server.client.callTool({ name: 'us_get_news', arguments: { ticker: 'MSFT' } }));
      assert.deepEqual(none.news, []);
      assert.equal(none.errors.length, 2);
      assert.equal(none.errors[1], 'yahoo_rss: 데이터 원천이 오류로 응답했어요(HTTP 503, HTTPStatusError).');
      assert.doesNotMatch(none.errors[1], /\?s=/);
      assert.equal(none._meta.data_completeness, 'none');
    },
  );
});
