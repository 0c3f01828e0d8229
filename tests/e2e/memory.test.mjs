// Answers that would take more memory than the server allows fail that one call with a Korean
// message, and the server answers the next call. A wait for room in that memory is the
// program's, never the source's time: calls that wait longer than a request's time-out still get
// their answers, and one whose own deadline passes while it waits says so.
import assert from 'node:assert/strict';
import { gzipSync } from 'node:zlib';
import { test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { startServer, YAHOO_ENDPOINTS } from './harness.mjs';

const ENDPOINTS = { HANWEB_MSTOCK: '', HANWEB_STOCK: '', HANWEB_POLLING: '', HANWEB_FCHART: '' };

test('a small answer that inflates into a huge tree fails alone, in Korean', async () => {
  const fixture = await startFixture();
  // 12 MB of "{}," squeezed into a few kilobytes: each element becomes a JSON object in memory
  const inflating = gzipSync(Buffer.from('[' + '{},'.repeat(4 << 20) + '{}]'));
  fixture.route('GET', '/api/domestic/detail/005930/sosok', { body: { sosok: 'KOSPI', isNxtYn: 'N' } });
  fixture.route('GET', '/api/domestic/detail/005930/detail', {
    headers: { 'content-type': 'application/json; charset=utf-8', 'content-encoding': 'gzip' },
    body: inflating,
  });
  fixture.route('GET', '/siseJson.nhn', {
    headers: { 'content-type': 'text/plain; charset=utf-8' },
    body: "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n[\"20260710\", 70000, 70500, 69500, 70200, 1000000, 51.2]\n]",
  });
  const server = await startServer({ fixture, endpoints: ENDPOINTS, env: { PRICELOOM_HTTP_BODY_BUDGET_MB: '16' } });
  try {
    for (let round = 0; round < 2; round++) {
      const failed = await server.client.callTool({ name: 'get_current_price', arguments: { code: '005930' } });
      assert.equal(failed.isError, true, failed.content?.[0]?.text);
      assert.match(failed.content[0].text, /메모리 한도\(16MB\)/);
      const bars = await server.client.callTool({ name: 'get_ohlcv', arguments: { code: '005930', count: 1 } });
      assert.equal(bars.isError, false, bars.content?.[0]?.text);
    }
  } finally {
    await server.close();
    await fixture.close();
  }
});

// Readers of answers that are not JSON (chart text, pages, markup inside JSON) build within the
// same budget: each inflating answer fails its call alone with the Korean over-the-limit text,
// and the same call answers once the source sends an ordinary answer.
test('answers that are not JSON and inflate fail alone, in Korean, and the next call works', async () => {
  const fixture = await startFixture();
  const gzipped = (type, text) => ({
    headers: { 'content-type': type, 'content-encoding': 'gzip' },
    body: gzipSync(Buffer.from(text)),
  });
  const plain = (type, text) => ({ headers: { 'content-type': type }, body: text });
  const header = "[['날짜', '시가', '고가', '저가', '종가', '거래량'],\n";
  const bar = '["20240102", 1000, 1010, 990, 1005, 12345],\n';
  const chart = header + bar.repeat((4 << 20) / bar.length) + ']';
  const oneBar = header + bar + ']';
  const kindRow =
    '<tr><td>1</td><td>2024-01-02 10:00</td><td>회사</td>' +
    "<td><a onclick=\"openDisclsViewer('20240102000001')\">공시</a></td><td>제출인</td></tr>";
  const readers = [
    {
      name: 'daily chart text by count',
      route: ['GET', '/siseJson.nhn'],
      type: 'text/plain; charset=utf-8',
      inflating: chart,
      normal: oneBar,
      call: { name: 'get_ohlcv', arguments: { code: '005930', count: 100000 } },
    },
    {
      name: 'daily chart text by period',
      route: ['GET', '/siseJson.naver'],
      type: 'text/plain; charset=utf-8',
      inflating: chart,
      normal: oneBar,
      call: { name: 'get_ohlcv', arguments: { code: '005930', start: '2024-01-01', end: '2024-01-31' } },
    },
    {
      name: 'research report summary',
      route: ['GET', '/api/stockSecurity/researches/v2/company/77'],
      type: 'application/json; charset=utf-8',
      inflating: JSON.stringify({ content: '<html><body>' + '<p>'.repeat((4 << 20) / 3) + '</body></html>' }),
      normal: JSON.stringify({ content: '<p>목표주가 상향</p>' }),
      call: { name: 'get_report_detail', arguments: { nid: '77', kind: 'company' } },
    },
    {
      name: 'KRX disclosure channel list',
      route: ['POST', '/disclosure/details.do'],
      type: 'text/html; charset=utf-8',
      inflating: '<table><tbody>' + kindRow.repeat((4 << 20) / kindRow.length) + '</tbody></table>',
      normal: '<table><tbody>' + kindRow + '</tbody></table>',
      call: { name: 'get_kind_disclosure_page', arguments: { code: '005930', date_from: '2024-01-01', date_to: '2024-01-31' } },
    },
  ];
  const server = await startServer({
    fixture,
    endpoints: { HANWEB_FCHART: '', HANWEB_SISE: '', HANWEB_STOCK: '', KIND: '' },
    env: { PRICELOOM_HTTP_BODY_BUDGET_MB: '24' },
  });
  try {
    for (const reader of readers) {
      fixture.route(...reader.route, gzipped(reader.type, reader.inflating));
      const failed = await server.client.callTool(reader.call);
      assert.equal(failed.isError, true, `${reader.name}: ${failed.content?.[0]?.text?.slice(0, 200)}`);
      assert.match(failed.content[0].text, /한도/, reader.name);
      fixture.route(...reader.route, plain(reader.type, reader.normal));
      const answered = await server.client.callTool(reader.call);
      assert.equal(answered.isError, false, `${reader.name}: ${answered.content?.[0]?.text}`);
    }
  } finally {
    await server.close();
    await fixture.close();
  }
});

// Yahoo played by the fixture: the session step, quotes for any symbols, and a chart per ticker
// whose answer is a 9 MB body (three bars and white space) that the route writes itself.
const CLOSE_0314 = 1710446400;
const MiB = 1 << 20;

function routeYahoo(fixture, tickers, stream) {
  fixture.route('GET', '/', { status: 404, headers: { 'set-cookie': 'A3=d=AQAB&S=e2e; Path=/' }, body: '' });
  fixture.route('GET', '/v1/test/getcrumb', (req) =>
    (req.headers.cookie ?? '').includes('A3=') ? { body: 'e2e/crumb' } : { status: 401, body: '' },
  );
  fixture.route('GET', '/v7/finance/quote', (req) => ({
    body: {
      quoteResponse: {
        result: String(req.query.symbols ?? '').split(',').map((symbol) => ({
          symbol,
          regularMarketPrice: 172.75,
          regularMarketPreviousClose: 170.5,
          regularMarketTime: CLOSE_0314,
          marketState: 'CLOSED',
          currency: 'USD',
          exchange: 'NMS',
        })),
        error: null,
      },
    },
  }));
  for (const ticker of tickers) {
    const chart = JSON.stringify({
      chart: {
        result: [
          {
            meta: { symbol: ticker, exchangeTimezoneName: 'America/New_York', gmtoffset: -14400, regularMarketTime: CLOSE_0314 },
            timestamp: [1710250200, 1710336600, 1710423000],
            indicators: {
              quote: [{ open: [1, 2, 3], high: [1, 2, 3], low: [1, 2, 3], close: [1, 2, 3], volume: [10, 20, 30] }],
              adjclose: [{ adjclose: [1, 2, 3] }],
            },
          },
        ],
        error: null,
      },
    });
    const body = Buffer.from(chart.padEnd(9 * MiB, ' '));
    fixture.route('GET', `/v8/finance/chart/${ticker}`, {
      headers: { 'content-type': 'application/json', 'content-length': String(body.length) },
      stream: (res) => stream(ticker, res, body),
    });
  }
}

// Writes all but the last bytes of `body`, and resolves once they are out of the fixture: more
// than the sockets between can hold, so the server is reading them, holding the memory its
// answer takes.
function writeHead(res, body) {
  return new Promise((resolve) => res.write(body.subarray(0, body.length - 16), resolve));
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Five answers of 9 MB and a budget of 16 MB: one at a time. Each answer is read for 4.5 s, well
// within Yahoo's 15 s, but the last call waits for memory about 18 s, longer than that time-out
// (which used to fail it as a source that did not answer).
test('calls that wait for memory longer than a request time-out all get their answers', async () => {
  const fixture = await startFixture();
  const tickers = ['AAPL', 'MSFT', 'NVDA', 'AMZN', 'GOOG'];
  routeYahoo(fixture, tickers, async (ticker, res, body) => {
    await writeHead(res, body);
    await sleep(4500);
    res.end(body.subarray(body.length - 16));
  });
  const server = await startServer({ fixture, endpoints: YAHOO_ENDPOINTS, env: { PRICELOOM_HTTP_BODY_BUDGET_MB: '16' } });
  try {
    const answers = await Promise.all(
      tickers.map((ticker) =>
        server.client.callTool({ name: 'us_get_history', arguments: { ticker } }, undefined, { timeout: 120000 }),
      ),
    );
    answers.forEach((answer, i) => {
      assert.equal(answer.isError, false, `${tickers[i]}: ${answer.content?.[0]?.text}`);
      const out = JSON.parse(answer.content[0].text);
      assert.equal(out.ticker, tickers[i]);
      assert.equal(out.rows.length, 3);
    });
  } finally {
    await server.close();
    await fixture.close();
  }
});

// A call whose deadline (3 s) passes while another call holds the memory it waits for says that
// it waited for memory and names the setting; the source is not blamed, and the other call,
// once its source finishes, gets its answer.
test('a call whose deadline passes while it waits for memory says so and names the setting', async () => {
  const fixture = await startFixture();
  let holding;
  const held = new Promise((resolve) => (holding = resolve));
  let release;
  const released = new Promise((resolve) => (release = resolve));
  routeYahoo(fixture, ['MSFT', 'AAPL'], async (ticker, res, body) => {
    await writeHead(res, body);
    if (ticker === 'MSFT') {
      holding();
      await released;
    }
    res.end(body.subarray(body.length - 16));
  });
  const server = await startServer({
    fixture,
    endpoints: YAHOO_ENDPOINTS,
    env: { PRICELOOM_HTTP_BODY_BUDGET_MB: '16', PRICELOOM_CALL_DEADLINE_SECONDS: '3' },
  });
  try {
    // asked with progress notes, so its deadline is the long one
    const holder = server.client.callTool({ name: 'us_get_history', arguments: { ticker: 'MSFT' } }, undefined, {
      onprogress: () => {},
      timeout: 120000,
    });
    await held;
    const waited = await server.client.callTool({ name: 'us_get_history', arguments: { ticker: 'AAPL' } });
    release();
    const text = waited.content?.[0]?.text ?? '';
    assert.equal(waited.isError, true, text);
    assert.match(text, /제한 시간\(3초\)/);
    assert.match(text, /메모리 한도\(16MB\)가 차서 자리가 나기를 기다리던 중이었어요/);
    assert.match(text, /PRICELOOM_HTTP_BODY_BUDGET_MB/);
    for (const blame of ['provider_unavailable', '응답이 오지 않았어요', '응답이 느린']) assert.equal(text.includes(blame), false, text);
    const answer = await holder;
    assert.equal(answer.isError, false, answer.content?.[0]?.text);
    assert.equal(JSON.parse(answer.content[0].text).rows.length, 3);
  } finally {
    await server.close();
    await fixture.close();
  }
});
