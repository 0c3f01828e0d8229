// Long calls under the official MCP client: progress notifications, a time-out that progress
// resets, cancelling, the overall deadline, local tools that answer while sources are slow,
// and long results handed out page by page.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { startServer, waitFor } from './harness.mjs';

const ENDPOINTS = { HANWEB_MSTOCK: '', HANWEB_STOCK: '', HANWEB_POLLING: '', HANWEB_FCHART: '' };

let fixture;
let server;
// chart answers wait this long (per code prefix "9": stalled)
let chartDelayMs = 40;
// chart requests this picks are held until the client gives them up
let holding = () => false;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function chartText(code, count) {
  const base = 1000 + (Number(code) % 50) * 100;
  const lines = ["[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],"];
  for (let i = 0; i < count; i++) {
    const day = new Date(Date.UTC(1990, 0, 1) + i * 86400000).toISOString().slice(0, 10).replaceAll('-', '');
    const c = base + (i % 100) * 10;
    lines.push(`["${day}", ${c}, ${c + 5}, ${c - 5}, ${c}, ${100 + i}, 10.0],`);
  }
  return lines.join('\n') + '\n]';
}

function codes(first, n) {
  return Array.from({ length: n }, (_, i) => String(first + i).padStart(6, '0'));
}

function parse(result) {
  assert.equal(result.isError, false, result.content?.[0]?.text);
  return JSON.parse(result.content[0].text);
}

before(async () => {
  fixture = await startFixture();
  fixture.route('GET', '/siseJson.nhn', async (req) => {
    if (holding(req)) await req.closed;
    await sleep(req.query.symbol.startsWith('9') ? 4000 : chartDelayMs);
    return { headers: { 'content-type': 'text/plain; charset=utf-8' }, body: chartText(req.query.symbol, Number(req.query.count)) };
  });
  server = await startServer({ fixture, endpoints: ENDPOINTS });
});

after(async () => {
  await server?.close();
  await fixture?.close();
});

test('a 500-code scan sends rising progress and outlives a short time-out that progress resets', async () => {
  const seen = [];
  // slow enough answers that the whole scan takes well past the time-out on any machine
  chartDelayMs = 150;
  const started = Date.now();
  let result;
  try {
    result = await server.client.callTool(
      { name: 'scan_stocks_to_snapshot', arguments: { codes: codes(100000, 500), days: 20, include_financial: false } },
      undefined,
      { onprogress: (p) => seen.push(p), timeout: 1500, resetTimeoutOnProgress: true },
    );
  } finally {
    chartDelayMs = 40;
  }
  assert.ok(Date.now() - started > 1500, 'the scan ran longer than the time-out');
  assert.ok(result.content?.[0]?.text, 'the scan answered');
  assert.ok(seen.length >= 3, `progress notifications: ${seen.length}`);
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i].progress > seen[i - 1].progress, 'progress rises');
  assert.ok(seen.every((p) => typeof p.message === 'string' && /건|조회/.test(p.message)));
  // the 500 codes' chart phase at least, and the last note says the work it knows is done
  assert.ok(seen.at(-1).total >= 200, JSON.stringify(seen.slice(-3)));
  assert.equal(seen.at(-1).progress, seen.at(-1).total);
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i].total >= seen[i - 1].total, 'the total never falls');
});

test('a cancelled scan stops its requests and the server answers the next call', async () => {
  // the scan's chart reads never end by themselves: once the eight a host takes at once have
  // arrived, no other can start before the cancel
  const ours = () => fixture.requests.filter((r) => r.path === '/siseJson.nhn' && r.query.symbol.startsWith('2'));
  holding = (req) => req.query.symbol.startsWith('2');
  const controller = new AbortController();
  try {
    const call = server.client.callTool(
      { name: 'scan_stocks_to_snapshot', arguments: { codes: codes(200000, 500), days: 20, include_financial: false } },
      undefined,
      { signal: controller.signal, timeout: 60000 },
    );
    await waitFor(() => ours().length >= 8, 'eight chart reads of the scan');
    controller.abort();
    await assert.rejects(call);
    // the server gives up the reads in flight: the cancel reached the work
    await waitFor(() => ours().every((r) => r.done), 'the reads in flight given up');
    // a fan-out that went on would start the next reads as these end: give it a moment to show
    await sleep(300);
    assert.equal(ours().length, 8, 'no new request after the cancel');
  } finally {
    holding = () => false;
  }
  const list = parse(await server.client.callTool({ name: 'watchlist_list', arguments: {} }));
  assert.deepEqual(list.stocks, []);
});

test('a long bar history comes page by page with no bar lost or repeated', async () => {
  const first = parse(await server.client.callTool({ name: 'get_ohlcv', arguments: { code: '300000', count: 3000 } }));
  assert.equal(first.paging.has_next, true);
  assert.equal('has_next' in first, false, 'the cursor layer keeps its state in paging');
  assert.match(first.paging.note, /cursor/);
  assert.ok(first._meta.warnings.includes(first.paging.note));
  const bars = [...first.bars];
  let page = first;
  while (page.next_cursor) {
    page = parse(await server.client.callTool({ name: 'get_ohlcv', arguments: { code: '300000', cursor: page.next_cursor } }));
    assert.ok(JSON.stringify(page).length < 100000);
    bars.push(...page.bars);
  }
  assert.equal(bars.length, 3000);
  assert.equal(new Set(bars.map((b) => b.date)).size, 3000);
});

test('a local tool answers long before 60 slow calls in flight end', async () => {
  const slow = codes(900000, 60).map((code) =>
    server.client.callTool({ name: 'get_ohlcv', arguments: { code, count: 10 } }, undefined, { timeout: 60000 }).catch((e) => e));
  // the slow calls hold all eight places for the fixture's host
  const stalled = () => fixture.requests.filter((r) => r.path === '/siseJson.nhn' && r.query.symbol.startsWith('9')).length;
  await waitFor(() => stalled() >= 8, 'eight slow chart reads in flight');
  const started = Date.now();
  const list = parse(await server.client.callTool({ name: 'watchlist_list', arguments: {} }));
  const hours = await server.client.callTool({ name: 'get_bourse_hours', arguments: {} });
  // the slow calls take 4 s: an answer well inside that did not queue behind them, with room
  // for a loaded two-core machine
  assert.ok(Date.now() - started < 2500, `local tools took ${Date.now() - started} ms`);
  assert.equal(list.count, 0);
  assert.equal(hours.isError, false);
  // the slow calls are left to the close: their work stops with the session
  void slow;
});

test('a call past its deadline fails in time with a Korean message', async () => {
  const slowServer = await startServer({ fixture, endpoints: ENDPOINTS, env: { PRICELOOM_CALL_DEADLINE_SECONDS: '2' } });
  try {
    const started = Date.now();
    const result = await slowServer.client.callTool({ name: 'get_ohlcv', arguments: { code: '999999', count: 10 } });
    const took = Date.now() - started;
    assert.equal(result.isError, true);
    assert.match(result.content[0].text, /제한 시간\(2초\)/);
    assert.ok(took >= 1900 && took < 3500, `answered after ${took} ms`);
  } finally {
    await slowServer.close();
  }
});

test('a call whose deadline passes while it waits inside the program says so, not that the source was slow', async () => {
  // a fixture of its own whose chart reads are held until the client gives them up
  const portal = await startFixture();
  portal.route('GET', '/siseJson.nhn', async (req) => {
    await req.closed;
    return { headers: { 'content-type': 'text/plain; charset=utf-8' }, body: chartText(req.query.symbol, 10) };
  });
  const held = () => portal.requests.filter((r) => r.path === '/siseJson.nhn').length;
  const text = (result) => {
    assert.equal(result.isError, true, result.content?.[0]?.text);
    return result.content[0].text;
  };
  const call = (srv, code, options = {}) =>
    srv.client.callTool({ name: 'get_ohlcv', arguments: { code, count: 10 } }, undefined, { timeout: 60000, ...options });
  // sixteen calls of one source run at once, each with its request out (and, seeing progress, the
  // longer budget, so none of them ends first): the seventeenth waits in line all its two seconds
  const lane = await startServer({
    fixture: portal,
    endpoints: ENDPOINTS,
    env: { PRICELOOM_CALL_DEADLINE_SECONDS: '2', PRICELOOM_PROGRESS_CALL_DEADLINE_SECONDS: '60', PRICELOOM_HTTP_MAX_PER_HOST: '16' },
  });
  try {
    const running = codes(510000, 16).map((code) => call(lane, code, { onprogress: () => {} }).catch((e) => e));
    await waitFor(() => held() >= 16, 'sixteen chart reads held');
    const waited = text(await call(lane, '520000'));
    assert.match(waited, /제한 시간\(2초\)/);
    assert.match(waited, /먼저 실행 중인 다른 조회 16건이 끝나기를 기다리느라 차례가 오지 않아 이 조회는 시작하지도 못했어요/);
    for (const blame of ['응답이 느린', 'provider_unavailable']) assert.equal(waited.includes(blame), false, waited);
    assert.equal(held(), 16, 'the call in line sent a request');
    void running;  // their work stops with the session
  } finally {
    await lane.close();
  }
  // one request to the host at a time: a second call waits for the place the first call's request holds
  const capped = await startServer({
    fixture: portal, endpoints: ENDPOINTS, env: { PRICELOOM_CALL_DEADLINE_SECONDS: '2', PRICELOOM_HTTP_MAX_PER_HOST: '1' },
  });
  try {
    const before = held();
    const first = call(capped, '530000');
    await waitFor(() => held() > before, 'the first chart read held');
    const second = text(await call(capped, '530001'));
    assert.match(second, /요청 수 한도\(1개, PRICELOOM_HTTP_MAX_PER_HOST\)가 다른 조회들의 요청으로 차 있어/);
    assert.equal(second.includes('응답이 느린'), false, second);
    // the call whose request was out all its time puts it down to the source
    assert.match(text(await first), /데이터 출처의 응답이 느린 것 같아요/);
  } finally {
    await capped.close();
    await portal.close();
  }
});

test('a client closing mid-scan stops every request and the server exits by itself', async () => {
  // a fixture of its own: the shared server's slow calls of an earlier test keep theirs open
  const portal = await startFixture();
  portal.route('GET', '/siseJson.nhn', async (req) => {
    await sleep(150);
    return { headers: { 'content-type': 'text/plain; charset=utf-8' }, body: chartText(req.query.symbol, Number(req.query.count)) };
  });
  const own = await startServer({ fixture: portal, endpoints: ENDPOINTS });
  const child = own.client.transport._process;
  try {
    const scan = own.client
      .callTool({ name: 'scan_stocks_to_snapshot', arguments: { codes: codes(400000, 500), days: 20, include_financial: false } },
        undefined, { timeout: 60000 })
      .catch((e) => e);
    const scanned = () => portal.requests.filter((r) => r.path === '/siseJson.nhn').length;
    await waitFor(() => scanned() >= 10, 'ten chart reads of the scan');
    const started = Date.now();
    await own.close();
    const took = Date.now() - started;
    // the client waits two seconds before it sends SIGTERM: the server was gone long before
    assert.equal(child.signalCode, null, `ended by ${child.signalCode}`);
    assert.equal(child.exitCode, 0);
    assert.ok(took < 1900, `closed after ${took} ms`);
    // every connection of the ended server closed: all it sent is read, and the scan stopped
    // far from its end
    await waitFor(() => portal.openConnections() === 0, 'the connections of the ended server closed');
    assert.ok(scanned() < 500, `${scanned()} chart reads after the close`);
    await scan;
  } finally {
    await portal.close();
  }
});
