// Answers that are what was asked, through the real server: a request holding a lone surrogate
// escape is answered by its id, a broken SEC ticker file is a failed read that is not kept, an
// end without a start is refused, a portal server error is a failed source, a repeated last page
// is no next page, and a Yahoo answer over the memory budget says its advice once.
import assert from 'node:assert/strict';
import { gzipSync } from 'node:zlib';
import { test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { INITIALIZE, runRaw, startServer, YAHOO_ENDPOINTS } from './harness.mjs';

const FFFD = '\ufffd';

function parse(result) {
  assert.equal(result.isError, false, result.content?.[0]?.text);
  return JSON.parse(result.content[0].text);
}

test('a lone surrogate escape is read as U+FFFD and the request answered by its id as sent', async () => {
  const fixture = await startFixture();
  const server = await startServer({ fixture });
  try {
    // the client writes each of these as a \uXXXX escape without its partner
    const shapes = [
      ['00593\ud800', `00593${FFFD}`],
      ['0059\udbff3', `0059${FFFD}3`],
      ['\udc00', FFFD],
      ['\ude00\ud83d', FFFD + FFFD],
      ['\ud83d\ud83d\ude00', `${FFFD}\u{1F600}`],
    ];
    for (const [sent, read] of shapes) {
      const result = await server.client.callTool({ name: 'get_disclosure_list', arguments: { code: sent } });
      assert.equal(result.isError, true);
      assert.ok(result.content[0].text.includes(`받은 값: '${read}'`), result.content[0].text);
    }
  } finally {
    await server.close();
    await fixture.close();
  }

  // a tool name and a string id, written as raw lines
  const run = await runRaw('priceloom', {
    lines: [
      INITIALIZE,
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_disclosure_lis\\ud800","arguments":{}}}',
      '{"jsonrpc":"2.0","id":"p\\udc00","method":"ping"}',
    ],
  });
  const replies = run.replies;
  const unknown = replies.find((r) => r.id === 1);
  assert.equal(unknown?.error?.code, -32602, run.stdout);
  assert.ok(unknown.error.message.includes(`get_disclosure_lis${FFFD}`), unknown.error.message);
  // the id comes back as it was sent, escape and all, so the client can match it
  assert.deepEqual(replies.find((r) => r.id === 'p\udc00')?.result, {}, run.stdout);
  assert.ok(run.stdout.includes('{"jsonrpc":"2.0","id":"p\\udc00","result":{}}'), run.stdout);
  assert.equal(
    replies.some((r) => r.id === null),
    false,
    run.stdout,
  );
});

test('a SEC ticker file without the known shape is a failed read, and the mended file is read next', async () => {
  const fixture = await startFixture();
  let file = { s: 'x' };
  fixture.route('GET', '/files/company_tickers.json', () => ({ body: file }));
  fixture.route('GET', '/data/submissions/CIK0000000042.json', {
    body: { name: 'Answer Corp', tickers: ['ANS'], filings: { recent: { form: [] } } },
  });
  const server = await startServer({
    fixture,
    endpoints: { SEC_WWW: '', SEC_DATA: '/data' },
    env: { PRICELOOM_SEC_CONTACT: 'e2e@example.com' },
  });
  try {
    for (const broken of [{ s: 'x' }, {}]) {
      file = broken;
      const failed = await server.client.callTool({ name: 'sec_get_submissions', arguments: { ticker: 'ANS' } });
      assert.equal(failed.isError, true, failed.content[0].text);
      assert.match(failed.content[0].text, /티커 맵 조회 실패/);
      assert.doesNotMatch(failed.content[0].text, /티커 목록에 없는/);
    }
    file = { 0: { cik_str: 42, ticker: 'ANS', title: 'Answer Corp' } };
    const out = parse(await server.client.callTool({ name: 'sec_get_submissions', arguments: { ticker: 'ANS' } }));
    assert.equal(out.cik, 42);
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('us_get_history: an end without a start is refused before Yahoo is asked', async () => {
  const fixture = await startFixture();
  fixture.route('GET', '/v8/finance/chart/AAPL', { body: { chart: { result: [{ meta: {} }], error: null } } });
  const server = await startServer({ fixture, endpoints: YAHOO_ENDPOINTS });
  try {
    const refused = await server.client.callTool({ name: 'us_get_history', arguments: { ticker: 'AAPL', end: '2024-01-05' } });
    assert.equal(refused.isError, true);
    assert.match(refused.content[0].text, /시작일\(start, YYYY-MM-DD\)을 함께 입력/);
    assert.equal(fixture.requests.filter((r) => r.path === '/v8/finance/chart/AAPL').length, 0);
  } finally {
    await server.close();
    await fixture.close();
  }
});

// 24 MB can never fit a budget of 16 MB: waiting cannot help, so the setting to raise is named
// (and no advice to try again in a while follows it)
test('a Yahoo answer larger than the whole memory budget names the setting to raise, once', async () => {
  const fixture = await startFixture();
  fixture.route('GET', '/v8/finance/chart/AAPL', {
    headers: { 'content-type': 'application/json', 'content-encoding': 'gzip' },
    body: gzipSync(Buffer.from(' '.repeat(24 << 20) + '{}')),
  });
  const server = await startServer({ fixture, endpoints: YAHOO_ENDPOINTS, env: { PRICELOOM_HTTP_BODY_BUDGET_MB: '16' } });
  try {
    const failed = await server.client.callTool({ name: 'us_get_history', arguments: { ticker: 'AAPL' } });
    assert.equal(failed.isError, true);
    const text = failed.content[0].text;
    assert.match(text, /메모리 한도\(16MB\)를 넘을 만큼 커서 지금 설정으로는 받을 수 없어요\. PRICELOOM_HTTP_BODY_BUDGET_MB 값을/);
    assert.equal(text.split('다시 시도해 주세요.').length - 1, 1, text);
    assert.equal(text.includes('잠시 후'), false, text);
  } finally {
    await server.close();
    await fixture.close();
  }
});

// The answer itself fits, but the table and rows made of it would pass the whole budget: what a
// history builds counts too, so the setting to raise is named instead of memory running over it
test('a Yahoo history whose rows alone pass the memory budget names the setting to raise', async () => {
  const fixture = await startFixture();
  const stamps = Array.from({ length: 30000 }, (_, i) => 946684800 + i * 86400);
  const price = stamps.map((_, i) => 100 + (i % 97) / 4);
  const volume = stamps.map((_, i) => 1000000 + i);
  const meta = { symbol: 'AAPL', currency: 'USD', exchangeTimezoneName: 'America/New_York', gmtoffset: -18000 };
  const quote = { open: price, high: price, low: price, close: price, volume };
  fixture.route('GET', '/v8/finance/chart/AAPL', {
    body: {
      chart: {
        result: [{ meta, timestamp: stamps, indicators: { quote: [quote], adjclose: [{ adjclose: price }] } }],
        error: null,
      },
    },
  });
  const server = await startServer({ fixture, endpoints: YAHOO_ENDPOINTS, env: { PRICELOOM_HTTP_BODY_BUDGET_MB: '16' } });
  try {
    const failed = await server.client.callTool({ name: 'us_get_history', arguments: { ticker: 'AAPL', period: 'max' } });
    assert.equal(failed.isError, true, failed.content?.[0]?.text?.slice(0, 300));
    assert.match(failed.content[0].text, /메모리 한도\(16MB\)를 넘을 만큼 커서 지금 설정으로는 받을 수 없어요\. PRICELOOM_HTTP_BODY_BUDGET_MB 값을/);
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('the portal: a server error is a failed source, and a repeated last page is no next page', async () => {
  const fixture = await startFixture();
  const entries = (from, to) =>
    Array.from({ length: to - from }, (_, i) => ({ title: `공시 ${from + i}`, author: 'KOSCOM', datetime: '2026-09-03T06:52:44' }));
  // 40 disclosures; every page past the end answers with the last page again
  fixture.route('GET', '/m/api/stock/005930/disclosure', (req) => {
    const page = Math.min(Number(req.query.page), 2);
    return { body: entries((page - 1) * 20, page * 20) };
  });
  fixture.route('GET', '/m/api/stock/000660/disclosure', {
    status: 500,
    headers: { 'content-type': 'text/html' },
    body: '<html>Internal Server Error</html>',
  });
  const server = await startServer({ fixture, endpoints: { HANWEB_MSTOCK: '/m' } });
  try {
    const args = (page) => ({ code: '005930', page, page_size: 20 });
    assert.equal(parse(await server.client.callTool({ name: 'get_disclosure_list', arguments: args(1) })).has_next, true);
    const last = parse(await server.client.callTool({ name: 'get_disclosure_list', arguments: args(2) }));
    assert.equal(last.has_next, false);
    assert.equal(last.disclosures.length, 20);

    const failed = await server.client.callTool({
      name: 'get_disclosure_list',
      arguments: { code: '000660', page: 1, page_size: 20 },
    });
    assert.equal(failed.isError, true);
    assert.equal(failed.content[0].text, '공시 목록(000660): 네이버가 오류로 응답했어요(HTTP 500). 잠시 후 다시 시도해 주세요.');
  } finally {
    await server.close();
    await fixture.close();
  }
});
