// Calls waiting on a slow source stop when asked: the client closing its input gets every call
// answered before the server exits, and a fan-out at its deadline hands back what it has, its
// requests in flight ended in the time kept for handing back.
import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { after, before, test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { INITIALIZE, spawnServer, startServer, waitFor } from './harness.mjs';

const HOSTS = ['FINANCE', 'FCHART', 'SISE', 'MINUTE_CHART', 'MSTOCK', 'STOCK', 'POLLING', 'SEARCH'];
const ENDPOINTS = Object.fromEntries(HOSTS.map((h) => [`HANWEB_${h}`, '']));
const INPUT_CLOSED = '클라이언트가 입력을 닫아';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// a fixture's wait that does not keep the test process alive after the tests
const stall = (ms) => new Promise((resolve) => setTimeout(resolve, ms).unref());

let fixture;

function chartText(code, count) {
  const base = 1000 + (Number(code) % 50) * 100;
  const lines = ["[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],"];
  for (let i = 0; i < count; i++) {
    const day = new Date(Date.UTC(2026, 0, 1) + i * 86400000).toISOString().slice(0, 10).replaceAll('-', '');
    const c = base + (i % 10) * 10;
    lines.push(`["${day}", ${c}, ${c + 5}, ${c - 5}, ${c}, ${100 + i}, 10.0],`);
  }
  return lines.join('\n') + '\n]';
}

function codes(first, n) {
  return Array.from({ length: n }, (_, i) => String(first + i).padStart(6, '0'));
}

// the portal's quote of one stock, answered after `delayMs`
function slowQuote(code, delayMs) {
  fixture.route('GET', `/api/domestic/detail/${code}/detail`, async () => {
    await stall(delayMs);
    return {
      body: {
        itemcode: code, itemname: `종목${code}`, tradeTime: '20260710161021', tradingSessionType: 'REGULAR_MARKET',
        stdPrice: '70,000', nowPrice: '71,000', prevChangePrice: '+1,000', openPrice: '70,100', highPrice: '71,500',
        lowPrice: '69,900', tradeVolume: '12,345', manageStatusGb: '0', marketAlertType: '00', tradeStopYn: 'N',
      },
    };
  });
  fixture.route('GET', `/api/domestic/detail/${code}/sosok`, async () => {
    await stall(delayMs);
    return { body: { sosok: 'KOSPI', isNxtYn: 'N' } };
  });
}

// chart answers of codes starting with "79" never come in time (the call's requests must be
// ended by it); the others come at once
before(async () => {
  fixture = await startFixture();
  fixture.route('GET', '/siseJson.nhn', async (req) => {
    if (req.query.symbol.startsWith('79')) await stall(30000);
    return { headers: { 'content-type': 'text/plain; charset=utf-8' }, body: chartText(req.query.symbol, Number(req.query.count)) };
  });
});

after(async () => {
  await fixture?.close();
});

// The server on raw stdio, its input left open until close(): the replies as they came, and
// how the process ended.
async function rawServer(env = {}) {
  const { child, home, ended, send, stdout, stderr } = await spawnServer({ fixture, endpoints: ENDPOINTS, env });
  send(INITIALIZE);
  send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  return {
    send,
    replies: () => stdout().split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l)),
    stderr,
    // closes the input; resolves with how the process ended (killed after 20 s: a failure)
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
      const end = await ended;
      clearTimeout(timer);
      await rm(home, { recursive: true, force: true });
      return end;
    },
  };
}

test('every call waiting on a slow portal is answered when the client closes its input, every round', async () => {
  for (let round = 0; round < 5; round++) {
    const asked = codes(600000 + round * 10, 3);
    // the portal never answers in time: the close always finds the calls waiting
    for (const code of asked) slowQuote(code, 60000);
    const server = await rawServer();
    const seen = () => fixture.requests.filter((r) => asked.some((c) => r.path === `/api/domestic/detail/${c}/detail`)).length;
    asked.forEach((code, i) =>
      server.send({ jsonrpc: '2.0', id: i + 1, method: 'tools/call', params: { name: 'get_current_price', arguments: { code } } }));
    // all three wait on the portal a while (a transfer that only looks up now and then misses
    // the close), then the client goes away
    await waitFor(() => seen() >= 3, 'the three calls reaching the portal');
    assert.equal(seen(), 3, 'the three calls reached the portal');
    await sleep(300 + round * 250);
    const end = await server.close();
    assert.deepEqual(end, { code: 0, signal: null }, `round ${round}: ${server.stderr()}`);
    for (const id of [1, 2, 3]) {
      const answers = server.replies().filter((m) => m.id === id);
      assert.equal(answers.length, 1, `round ${round}: call ${id} answered once`);
      assert.equal(answers[0].result.isError, true);
      assert.ok(answers[0].result.content[0].text.startsWith(INPUT_CLOSED), answers[0].result.content[0].text);
    }
  }
});

test('a scan at a short deadline hands back the codes done and names those left, at every deadline tried', async () => {
  // 12 charts come at once, the last 8 stall: those 8 are in flight at the wrap-up, eight at a time
  for (const seconds of [5, 2]) {
    const done = codes(780000 + seconds * 100, 12);
    const stalled = codes(790000 + seconds * 100, 8);
    const asked = [...done, ...stalled];
    fixture.route('GET', `/api/realtime/domestic/stock/${asked.join(',')}`, {
      body: { datas: asked.map((code) => ({ itemCode: code, stockName: `종목${code}`, closePriceRaw: '10000' })) },
    });
    const server = await startServer({ fixture, endpoints: ENDPOINTS, env: { PRICELOOM_CALL_DEADLINE_SECONDS: String(seconds) } });
    try {
      const result = await server.client.callTool(
        { name: 'scan_stocks_to_snapshot', arguments: { codes: asked, days: 20, include_financial: false } },
        undefined,
        { timeout: 60000 },
      );
      assert.equal(result.isError, false, `${seconds} s: ${result.content?.[0]?.text}`);
      const out = JSON.parse(result.content[0].text);
      assert.deepEqual(out.rows.map((r) => r.code), done);
      assert.ok(out.rows.every((r) => r.bars_count === 20 && r.name === `종목${r.code}`));
      assert.deepEqual(out.missing_codes, stalled);
      assert.deepEqual([...out._meta.unfinished.items].sort(), stalled);
      assert.equal(out._meta.unfinished.reason, 'deadline');
      assert.equal(out._meta.data_completeness, 'partial');
      assert.ok(out._meta.warnings.some((w) => w.includes(`제한 시간(${seconds}초)`)), JSON.stringify(out._meta.warnings));
    } finally {
      await server.close();
    }
  }
});
