// get_bars through the brokers, end to end: the real priceloom under the MCP client and the
// real priceloom-broker connecting through the broker stand-ins, one shared home and a real
// Secret Service. Every bar is checked against the stand-ins' market, the same session must come
// out alike through every broker, and no key or token shows up in any output or file.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, mkdtemp, rm, symlink } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { assertNoBrokerSecrets, ownBrokerKeys, startBrokerFixture } from './broker_fixture.mjs';
import { barTime, dayMinutes, marketOf, minuteBar } from './broker_fixture_bars.mjs';
import { startFixture } from './fixture_server.mjs';
import { hasKeychain, runRaw, startServer, YAHOO_ENDPOINTS } from './harness.mjs';

const skip = hasKeychain ? false : 'needs a Secret Service: run under tests/support/with-keyring';
const DAY = '20260312'; // a Thursday, a full session on both markets
const DAY_ISO = '2026-03-12';
const EXPERIMENTAL = { HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS: '1' };
const NO_PRIMARY =
  '한국 종목 분봉은 증권사(한국투자증권·키움증권) Open API 연결이 필요해요. 증권사 연결 후 다시 시도하세요.';

// ---- the rig: one home, the broker stand-ins, a Yahoo stand-in, every output kept

async function barsRig(t) {
  const rig = {
    home: await mkdtemp(path.join(tmpdir(), 'priceloom-bars-e2e-')),
    fixture: await startBrokerFixture({ keys: ownBrokerKeys() }),
    yahoo: await startFixture(),
    outputs: [],
    servers: [],
  };
  rig.priceloomHome = path.join(rig.home, '.priceloom');
  t.after(async () => {
    for (const server of rig.servers) await server.stop();
    await rig.fixture.close();
    await rig.yahoo.close();
    await rm(rig.home, { recursive: true, force: true });
  });
  return rig;
}

async function barsBroker(rig, request, env = {}) {
  const r = await runRaw('priceloom-broker', {
    args: ['--json', '--non-interactive', '--stdin'],
    lines: [{ contract_version: 1, ...request }],
    home: rig.home,
    keychain: true,
    env: { ...rig.fixture.env(), ...env },
  });
  rig.outputs.push(r.stdout, r.stderr);
  assert.equal(r.code, 0, r.stdout);
  return JSON.parse(r.stdout);
}

// a saved connection; the chart requests of its connection test are not the server's
async function connect(rig, provider, env) {
  const saved = await barsBroker(
    rig,
    { action: 'verify_and_save', provider, profile: 'real', credentials: rig.fixture.keys[provider] },
    env,
  );
  assert.equal(saved.verification.auth, 'ok');
  rig.fixture.barLog.splice(0);
}
const setMode = (rig, mode) => barsBroker(rig, { action: 'set_data_source_mode', provider: 'kis', mode });

// the server on the rig's home, reaching the keychain, the brokers and Yahoo on loopback
async function barsServer(rig, env = {}) {
  const server = await startServer({
    fixture: rig.yahoo,
    endpoints: YAHOO_ENDPOINTS,
    env: { ...rig.fixture.env(), ...env },
    home: rig.home,
    keychain: true,
  });
  let stopped = false;
  server.stop = async () => {
    if (stopped) return;
    stopped = true;
    rig.outputs.push(server.stderr());
    await server.close();
  };
  rig.servers.push(server);
  return server;
}

// one get_bars call: the parsed answer, or the Korean text of a tool error
async function getBars(rig, server, args) {
  const result = await server.client.callTool({ name: 'get_bars', arguments: args });
  const text = result.content?.[0]?.text ?? '';
  rig.outputs.push(text);
  if (result.isError) return { error: text };
  const out = JSON.parse(text);
  out.rows = out.bars.map((row) => Object.fromEntries(out.columns.map((c, i) => [c, row[i]])));
  return out;
}

function okBars(answer) {
  assert.equal(answer.error, undefined, answer.error);
  return answer;
}

// ---- what the bars must be: the stand-ins' minutes, aggregated inside the regular session

function sessionOf(symbol) {
  return marketOf(symbol) === 'KR'
    ? { open: 9 * 60, close: 15 * 60 + 30, offset: '+09:00' }
    : { open: 9 * 60 + 30, close: 16 * 60, offset: '-04:00' };
}

// The row at the close itself (KRX's 15:30 print, the US 16:00 print) joins the last bucket.
// `day` and `session` name another session than DAY's (a short day).
function expectedBars(symbol, width, day = DAY, session = sessionOf(symbol)) {
  const s = session;
  const dayIso = barTime.isoDay(day);
  const stamp = (minute) => `${dayIso}T${barTime.hhmm(minute)}:00${s.offset}`;
  const buckets = new Map();
  for (const minute of dayMinutes(symbol)) {
    if (minute < s.open || minute > s.close) continue;
    const offset = minute - s.open;
    const index = Math.floor((offset === s.close - s.open ? offset - 1 : offset) / width);
    if (!buckets.has(index)) buckets.set(index, []);
    buckets.get(index).push(minuteBar(symbol, day, minute));
  }
  return [...buckets.entries()].map(([index, bars]) => ({
    start_at: stamp(s.open + index * width),
    end_at: stamp(Math.min(s.open + (index + 1) * width, s.close)),
    open: bars[0].openValue,
    high: Math.max(...bars.map((b) => b.highValue)),
    low: Math.min(...bars.map((b) => b.lowValue)),
    close: bars.at(-1).closeValue,
    volume: bars.reduce((sum, b) => sum + b.volume, 0),
  }));
}

const priced = (rows) =>
  rows.map(({ start_at, end_at, open, high, low, close, volume }) => ({ start_at, end_at, open, high, low, close, volume }));

function chartCalls(rig, route) {
  return rig.fixture.barLog.filter((e) => route === undefined || e.route === route);
}

// no fixture key, secret or token in any output, any server log or any file under the home
async function assertNoSecretsInBars(rig) {
  for (const server of rig.servers) await server.stop();
  await assertNoBrokerSecrets(rig.fixture, rig.outputs, rig.home);
}

// ---- tests

test('KIS: a KRX session in 1m and 5m, then from the cache, until the CLI disconnects', { skip }, async (t) => {
  const rig = await barsRig(t);
  await connect(rig, 'kis');
  const server = await barsServer(rig);
  // legacy is the default: no broker is asked
  const legacy = await getBars(rig, server, { symbol: '005930', interval: '1m', trading_date: DAY_ISO });
  assert.ok(legacy.error?.includes('데이터 사용 방식(data_source_mode)이 legacy라 증권사 API를 호출하지 않아요.'), legacy.error);
  assert.deepEqual(chartCalls(rig), []);

  // the mode the CLI switches is seen by the running server on its next call
  await setMode(rig, 'auto');
  const minute = okBars(await getBars(rig, server, { symbol: '005930', interval: '1m', trading_date: DAY_ISO, row_limit: 381 }));
  assert.equal(minute.provider, 'kis');
  assert.equal(minute.source_endpoint, 'domestic_minute');
  assert.equal(minute.rows.length, 381);
  assert.deepEqual(priced(minute.rows), expectedBars('005930', 1));
  // the 15:30 closing print is the 15:29 bar; every bar is whole and closed
  const print = minuteBar('005930', DAY, 15 * 60 + 30);
  assert.deepEqual(priced(minute.rows.slice(-1))[0], {
    start_at: `${DAY_ISO}T15:29:00+09:00`,
    end_at: `${DAY_ISO}T15:30:00+09:00`,
    open: print.openValue,
    high: print.highValue,
    low: print.lowValue,
    close: print.closeValue,
    volume: print.volume,
  });
  assert.ok(minute.rows.every((r) => r.complete === true && r.data_integrity === 'complete'));
  assert.equal(minute.coverage.complete, true);
  assert.equal(minute.coverage.resume_cursor, undefined);
  assert.equal(minute._meta.provider, 'kis');
  assert.equal(minute._meta.data_completeness ?? 'complete', 'complete');
  // four pages back from the close, each cursor one minute before the page's earliest bar
  const pages = chartCalls(rig, 'kis.kr');
  assert.deepEqual(
    pages.map((e) => [e.page, e.cursor]),
    [
      [1, `${DAY}/153000`],
      [2, `${DAY}/132000`],
      [3, `${DAY}/112000`],
      [4, `${DAY}/092000`],
    ],
  );

  // 5m comes from the same session: no further request
  const five = okBars(await getBars(rig, server, { symbol: '005930', interval: '5m', trading_date: DAY_ISO, row_limit: 200 }));
  assert.equal(five.rows.length, 77);
  assert.deepEqual(priced(five.rows), expectedBars('005930', 5));
  assert.equal(five.rows.at(-1).start_at, `${DAY_ISO}T15:25:00+09:00`);
  assert.equal(chartCalls(rig).length, 4);
  await server.stop();

  // a new server process: the closed, complete session comes from the disk cache
  const again = await barsServer(rig);
  const cached = okBars(await getBars(rig, again, { symbol: '005930', interval: '1m', trading_date: DAY_ISO, row_limit: 381 }));
  assert.deepEqual(priced(cached.rows), expectedBars('005930', 1));
  assert.equal(chartCalls(rig).length, 4);

  await barsBroker(rig, { action: 'disconnect_provider', provider: 'kis' });
  const gone = await getBars(rig, again, { symbol: '005930', interval: '1m', trading_date: DAY_ISO });
  assert.ok(gone.error?.includes(NO_PRIMARY), gone.error);
  assert.equal(chartCalls(rig).length, 4);
  await assertNoSecretsInBars(rig);
});

// the regular session of AAPL on DAY: the 16:00 print joins the 15:59 bar
function expectedUsSession() {
  const expected = expectedBars('AAPL', 1);
  assert.equal(expected.length, 390);
  assert.equal(expected.at(-1).start_at, `${DAY_ISO}T15:59:00-04:00`);
  return expected;
}

const US_DAY = { symbol: 'AAPL', interval: '1m', trading_date: DAY_ISO, venue: 'NAS' };
const maybeMissing = (day) => `${barTime.isoDay(day)} 정규장 봉을 끝까지 이어 받지 못해 빠진 분이 있을 수 있어요. 받은 봉만 돌려줘요.`;

test('KIS: one US session, whole and of that day only', { skip }, async (t) => {
  const rig = await barsRig(t);
  await connect(rig, 'kis');
  await setMode(rig, 'auto');
  const server = await barsServer(rig);
  // more rows than the session holds: the session's own bars, nothing of the day before
  const out = okBars(await getBars(rig, server, { ...US_DAY, source: 'kis', row_limit: 400 }));
  assert.equal(out.provider, 'kis');
  assert.equal(out.source_endpoint, 'overseas_minute');
  assert.equal(out.timezone, 'America/New_York');
  assert.deepEqual([...new Set(out.rows.map((r) => r.start_at.slice(0, 10)))], [DAY_ISO], 'bars of another day');
  assert.equal(out.coverage.complete, true, `${JSON.stringify(out.coverage)} ${out.warnings}`);
  assert.equal(out._meta.data_completeness ?? 'complete', 'complete');
  assert.deepEqual(priced(out.rows), expectedUsSession());
  // paged back with KEYB from the end of the day, NEXT set on every page
  const pages = chartCalls(rig, 'kis.us');
  assert.equal(pages[0].cursor, '20260313000000');
  assert.ok(pages.every((e, i) => e.page === i + 1 && /^\d{14}$/.test(e.cursor)));
  assert.ok(rig.fixture.kis.requests.filter((r) => r.path.endsWith('itemchartprice')).slice(1).every((r) => r.query.NEXT === '1'));
  // a closed, whole session is not asked again
  const again = okBars(await getBars(rig, server, { ...US_DAY, source: 'kis', row_limit: 400 }));
  assert.deepEqual(priced(again.rows), expectedUsSession());
  assert.equal(chartCalls(rig, 'kis.us').length, pages.length);
  await assertNoSecretsInBars(rig);
});

test('Kiwoom and Toss: the same US session as KIS, and KRX through Kiwoom', { skip }, async (t) => {
  const rig = await barsRig(t);
  for (const provider of ['kis', 'kiwoom', 'toss']) await connect(rig, provider, EXPERIMENTAL);
  await setMode(rig, 'auto');
  const server = await barsServer(rig, EXPERIMENTAL);
  for (const [source, endpoint] of [
    ['kiwoom', 'kiwoom_us_minute'],
    ['toss', 'toss_candles'],
  ]) {
    const out = okBars(await getBars(rig, server, { ...US_DAY, source, row_limit: 390 }));
    assert.equal(out.provider, source, source);
    assert.equal(out.source_endpoint, endpoint);
    assert.equal(out.timezone, 'America/New_York');
    assert.deepEqual(priced(out.rows), expectedUsSession(), source);
    assert.equal(out.coverage.complete, true, `${source}: ${JSON.stringify(out.coverage)} ${out.warnings}`);
  }
  // Kiwoom paged with the continuation headers; Toss from the day's last second, New York time
  const kiwoomPages = chartCalls(rig, 'kiwoom.us');
  assert.equal(kiwoomPages[0].cursor, '');
  assert.ok(kiwoomPages.slice(1).every((e, i) => e.page === i + 2 && e.cursor.startsWith('K')));
  assert.equal(chartCalls(rig, 'toss.candles')[0].cursor, `${DAY_ISO}T23:59:59-04:00`);

  // KRX through Kiwoom as the source: the same session as through KIS
  const kr = { symbol: '005930', trading_date: DAY_ISO };
  const viaKiwoom = okBars(await getBars(rig, server, { ...kr, interval: '1m', source: 'kiwoom', row_limit: 381 }));
  assert.equal(viaKiwoom.provider, 'kiwoom');
  assert.equal(viaKiwoom.source_endpoint, 'kiwoom_kr_minute');
  assert.deepEqual(priced(viaKiwoom.rows), expectedBars('005930', 1));
  const fiveKiwoom = okBars(await getBars(rig, server, { ...kr, interval: '5m', source: 'kiwoom' }));
  assert.deepEqual(priced(fiveKiwoom.rows), expectedBars('005930', 5));
  // "auto" takes the primary broker, KIS, connected first
  const fiveAuto = okBars(await getBars(rig, server, { ...kr, interval: '5m' }));
  assert.equal(fiveAuto.provider, 'kis');
  assert.deepEqual(priced(fiveAuto.rows), expectedBars('005930', 5));
  // Toss serves no KRX bars
  const toss = await getBars(rig, server, { ...kr, interval: '1m', source: 'toss' });
  assert.ok(toss.error, 'Toss refuses KRX bars');
  // a server without the experimental switch never uses Toss, though it is connected
  const plain = await barsServer(rig);
  const hidden = await getBars(rig, plain, { ...US_DAY, source: 'toss' });
  assert.ok(hidden.error?.includes('토스증권 연결은 고객용 버전에서 제공하지 않아요.'), hidden.error);
  await assertNoSecretsInBars(rig);
});

test('a page failing after bars were received: a partial result that is not kept', { skip }, async (t) => {
  const rig = await barsRig(t);
  await connect(rig, 'kis');
  await connect(rig, 'kiwoom');
  await setMode(rig, 'auto');
  const server = await barsServer(rig);
  const args = { symbol: '005930', interval: '1m', trading_date: DAY_ISO, row_limit: 381 };

  rig.fixture.failPage('kis.kr', 3, 429, { retryAfter: 2 });
  const partial = okBars(await getBars(rig, server, args));
  assert.equal(partial.provider, 'kis');
  assert.equal(partial.coverage.complete, false);
  assert.equal(partial.coverage.pages, 3);
  assert.equal(partial.coverage.failure_status, 'rate_limited');
  assert.equal(partial.coverage.resume_cursor, '112000');
  assert.ok(partial.warnings.includes('페이지 3 조회 실패(rate_limited). 이미 받은 구간만 돌려줘요.'), partial.warnings);
  assert.equal(partial._meta.data_completeness, 'partial');
  // the newest two pages: 15:30 back to 11:21
  assert.deepEqual(priced(partial.rows), expectedBars('005930', 1).filter((b) => b.start_at >= `${DAY_ISO}T11:21`));
  assert.deepEqual(
    chartCalls(rig, 'kis.kr').map((e) => e.status),
    [200, 200, 429],
  );

  // nothing partial was stored: the next call asks again and gets the whole session
  const whole = okBars(await getBars(rig, server, args));
  assert.equal(whole.coverage.complete, true);
  assert.deepEqual(priced(whole.rows), expectedBars('005930', 1));
  assert.equal(chartCalls(rig, 'kis.kr').length, 7);

  // a broker outage on page 5 of a Kiwoom US day
  // its first pages are after-hours rows: the regular session starts on page 3
  rig.fixture.failPage('kiwoom.us', 5, 503);
  const down = okBars(
    await getBars(rig, server, { symbol: 'AAPL', interval: '1m', trading_date: DAY_ISO, venue: 'NAS', source: 'kiwoom' }),
  );
  assert.equal(down.coverage.complete, false);
  assert.equal(down.coverage.failure_status, 'provider_unavailable');
  assert.equal(down.coverage.resume_cursor, chartCalls(rig, 'kiwoom.us')[4].cursor);
  assert.ok(down.warnings.includes('페이지 5 조회 실패(provider_unavailable). 이미 받은 구간만 돌려줘요.'), down.warnings);
  assert.equal(down._meta.data_completeness, 'partial');
  // a failure on the first page is an error, never an empty result
  rig.fixture.failPage('kis.kr', 1, 500);
  const first = await getBars(rig, server, { ...args, trading_date: '2026-03-11' });
  assert.ok(first.error?.includes('provider_unavailable'), first.error);
  await assertNoSecretsInBars(rig);
});

const HALF_DAY = '20261127'; // the day after Thanksgiving: the US session closes at 13:00
const HALF_SESSION = { open: 9 * 60 + 30, close: 13 * 60, offset: '-05:00' };

test('a US half day: the whole short session through KIS, Kiwoom and Toss, kept and served again', { skip }, async (t) => {
  const rig = await barsRig(t);
  for (const provider of ['kis', 'kiwoom', 'toss']) await connect(rig, provider, EXPERIMENTAL);
  await setMode(rig, 'auto');
  const args = { symbol: 'AAPL', interval: '1m', trading_date: barTime.isoDay(HALF_DAY), venue: 'NAS', row_limit: 400 };
  const expected = expectedBars('AAPL', 1, HALF_DAY, HALF_SESSION);
  assert.equal(expected.length, 210);
  const server = await barsServer(rig, EXPERIMENTAL);
  for (const source of ['kis', 'kiwoom', 'toss']) {
    const out = okBars(await getBars(rig, server, { ...args, source }));
    assert.equal(out.provider, source);
    assert.deepEqual(priced(out.rows), expected, source);
    assert.equal(out.coverage.complete, true, `${source}: ${JSON.stringify(out.coverage)} ${out.warnings}`);
  }
  const asked = chartCalls(rig).length;
  await server.stop();
  // a new process serves the same whole sessions from the disk cache
  const again = await barsServer(rig, EXPERIMENTAL);
  for (const source of ['kis', 'kiwoom', 'toss']) {
    assert.deepEqual(priced(okBars(await getBars(rig, again, { ...args, source })).rows), expected, source);
  }
  assert.equal(chartCalls(rig).length, asked);
  await assertNoSecretsInBars(rig);
});

test('a walk that missed part of the session: partial, saying what is missing, and never kept', { skip }, async (t) => {
  const rig = await barsRig(t);
  for (const provider of ['kis', 'kiwoom', 'toss']) await connect(rig, provider, EXPERIMENTAL);
  await setMode(rig, 'auto');
  const server = await barsServer(rig, EXPERIMENTAL);
  // each case on a day of its own: the whole session of one case is kept and would answer the next
  const kr = (day, source = 'kis') => ({ symbol: '005930', interval: '1m', trading_date: barTime.isoDay(day), source, row_limit: 381 });
  const us = { ...US_DAY, source: 'toss', row_limit: 390 };
  const missing = (day, from, to) => `${barTime.isoDay(day)} 정규장 ${from}~${to} 구간을 받지 못했어요. 받은 봉만 돌려줘요.`;
  const noRows = (day) => `${barTime.isoDay(day)} 정규장 봉이 하나도 없어요. 그날 거래가 없었거나 공급자가 더 이상 보관하지 않는 날이에요.`;
  const stalled = 'cursor가 진행되지 않아 pagination을 중단했어요.';
  const keyless = '다음 페이지가 있다면서 next-key를 주지 않아 조회를 멈췄어요.';
  const cases = [
    { route: 'kis.kr', quirk: { stallCursor: true }, day: '20260312', rows: 120, warnings: [stalled, missing('20260312', '09:00', '13:20')] },
    { route: 'kis.kr', quirk: { emptyFirst: true }, day: '20260311', rows: 0, warnings: [noRows('20260311')] },
    { route: 'kis.kr', quirk: { otherDayFirst: true }, day: '20260310', rows: 0, warnings: [noRows('20260310')] },
    // an empty page after a full one is no end: 15:30 and 15:19 back to 13:21 came
    { route: 'kis.kr', quirk: { emptyFrom: 2 }, day: '20260306', rows: 120, warnings: [missing('20260306', '09:00', '13:20')] },
    // a continuation without a key, on the first or second page; "no more" on a full page
    { route: 'kiwoom.kr', quirk: { keylessFrom: 1 }, day: '20260312', rows: 100, warnings: [keyless, missing('20260312', '09:00', '13:40')] },
    { route: 'kiwoom.kr', quirk: { keylessFrom: 2 }, day: '20260311', rows: 200, warnings: [keyless, missing('20260311', '09:00', '12:00')] },
    { route: 'kiwoom.kr', quirk: { endFrom: 2 }, day: '20260310', rows: 200, warnings: [missing('20260310', '09:00', '12:00')] },
    // one row over and over: the row limit counts minutes, so the page budget runs out first
    { route: 'kis.kr', quirk: { repeatRow: true }, day: '20260305', rows: 40, warnings: ['페이지 예산(40)을 소진해 중단했어요.'] },
    {
      route: 'toss.candles',
      quirk: { repeatFrom: 2 },
      day: DAY,
      rows: 159, // 16:00 back to 13:21; the 16:00 print joins the 15:59 bar
      warnings: ['nextBefore가 앞 페이지에서 이어지지 않아 조회를 멈췄어요.', missing(DAY, '09:30', '13:20')],
    },
  ];
  for (const c of cases) {
    const name = `${c.route} ${JSON.stringify(c.quirk)}`;
    const args = c.route === 'toss.candles' ? us : kr(c.day, c.route.split('.')[0]);
    rig.fixture.setQuirk(c.route, c.quirk);
    const partial = okBars(await getBars(rig, server, args));
    assert.equal(partial.coverage.complete, false, name);
    assert.equal(partial._meta.data_completeness, 'partial', name);
    assert.equal(partial.rows.length, c.rows, name);
    for (const warning of c.warnings) assert.ok(partial.warnings.includes(warning), `${name}: ${partial.warnings}`);
    if (c.rows === 0) assert.ok(!partial.warnings.some((w) => w.includes('구간을 받지 못했어요')), name);
    // nothing was kept: once the broker behaves, the session is asked again and comes whole
    rig.fixture.setQuirk(c.route, {});
    const before = chartCalls(rig, c.route).length;
    const whole = okBars(await getBars(rig, server, args));
    assert.ok(chartCalls(rig, c.route).length > before, name);
    assert.equal(whole.coverage.complete, true, name);
    assert.deepEqual(priced(whole.rows), c.route === 'toss.candles' ? expectedUsSession() : expectedBars('005930', 1, c.day), name);
  }

  // a stray pre-open row among the newest rows does not end paging, but the walk is broken: the
  // session comes, said to be partial, and is not kept
  rig.fixture.setQuirk('kis.kr', { strayRow: 8 * 60 + 59 });
  const stray = okBars(await getBars(rig, server, kr('20260309')));
  assert.equal(stray.coverage.complete, false);
  assert.deepEqual(priced(stray.rows), expectedBars('005930', 1, '20260309'));
  assert.ok(stray.warnings.includes(maybeMissing('20260309')), `${stray.warnings}`);
  rig.fixture.setQuirk('kis.kr', {});
  const asked = chartCalls(rig, 'kis.kr').length;
  assert.equal(okBars(await getBars(rig, server, kr('20260309'))).coverage.complete, true);
  assert.ok(chartCalls(rig, 'kis.kr').length > asked);
  await assertNoSecretsInBars(rig);
});

test('rows out of time order, or a minute sent twice unlike: partial, the gap told, never kept', { skip }, async (t) => {
  const rig = await barsRig(t);
  for (const provider of ['kis', 'kiwoom', 'toss']) await connect(rig, provider, EXPERIMENTAL);
  await setMode(rig, 'auto');
  const server = await barsServer(rig, EXPERIMENTAL);
  // each case on a day of its own, as a whole session once fetched is kept
  const kr = (day, source) => ({ symbol: '005930', interval: '1m', trading_date: barTime.isoDay(day), source, row_limit: 381 });
  const us = (day) => ({ symbol: 'AAPL', interval: '1m', trading_date: barTime.isoDay(day), venue: 'NAS', source: 'toss', row_limit: 390 });
  const missing = (day, from, to) => `${barTime.isoDay(day)} 정규장 ${from}~${to} 구간을 받지 못했어요. 받은 봉만 돌려줘요.`;
  const cases = [
    // page 1 ends with 08:30 of the day: the page asked from its last session row shows the day
    // going on, so the whole session comes but the walk was broken
    { route: 'kis.kr', quirk: { preOpenLast: 8 * 60 + 30 }, args: kr('20260304', 'kis'), rows: 381, warnings: [maybeMissing('20260304')] },
    // a row of the day before, second on page 1: the walk goes on to the real end
    { route: 'kiwoom.kr', quirk: { otherDayAt: { page: 1, index: 1 } }, args: kr('20260304', 'kiwoom'), rows: 381, warnings: [maybeMissing('20260304')] },
    // the same at the end of page 1, the broker saying more follows: its key is followed
    { route: 'kiwoom.kr', quirk: { otherDayAt: { page: 1, index: 100 } }, args: kr('20260227', 'kiwoom'), rows: 381, warnings: [maybeMissing('20260227')] },
    // a candle of the day before inside page 2, in place of 15:00
    { route: 'toss.candles', quirk: { otherDayAt: { page: 2, index: 100 } }, args: us('20260311'), rows: 389, warnings: [maybeMissing('20260311')] },
    // one among page 1's after-hours candles: a broken walk, not a day out of Toss's range
    { route: 'toss.candles', quirk: { otherDayAt: { page: 1, index: 3 } }, args: us('20260310'), rows: 390, warnings: [maybeMissing('20260310')] },
    {
      route: 'kis.kr',
      quirk: { twiceUnlike: 10 * 60 + 5 },
      args: kr('20260303', 'kis'),
      rows: 381,
      warnings: ['2026-03-03 10:05 봉이 서로 다른 값으로 두 번 왔어요. 어느 쪽이 맞는지 알 수 없어 먼저 받은 값을 돌려주고, 온전한 결과로 보지 않아요.'],
    },
  ];
  for (const c of cases) {
    const name = `${c.route} ${JSON.stringify(c.quirk)}`;
    rig.fixture.setQuirk(c.route, c.quirk);
    const partial = okBars(await getBars(rig, server, c.args));
    assert.equal(partial.coverage.complete, false, name);
    assert.equal(partial._meta.data_completeness, 'partial', name);
    assert.equal(partial.rows.length, c.rows, name);
    for (const warning of c.warnings) assert.ok(partial.warnings.includes(warning), `${name}: ${partial.warnings}`);
    assert.ok(!partial.warnings.some((w) => w.includes('제공 범위 밖')), `${name}: ${partial.warnings}`);
    // nothing was kept: once the broker behaves, the session is asked again and comes whole
    rig.fixture.setQuirk(c.route, {});
    const before = chartCalls(rig, c.route).length;
    const whole = okBars(await getBars(rig, server, c.args));
    assert.ok(chartCalls(rig, c.route).length > before, name);
    assert.equal(whole.coverage.complete, true, `${name}: ${whole.warnings}`);
    const day = c.args.trading_date.replaceAll('-', '');
    assert.deepEqual(priced(whole.rows), expectedBars(c.args.symbol, 1, day), name);
  }
  await assertNoSecretsInBars(rig);
});

test('impossible figures from a broker are unreadable rows: strict JSON, the rest of the session intact', { skip }, async (t) => {
  const rig = await barsRig(t);
  for (const provider of ['kis', 'kiwoom', 'toss']) await connect(rig, provider, EXPERIMENTAL);
  await setMode(rig, 'auto');
  const server = await barsServer(rig, EXPERIMENTAL);
  const clock = (minute) => `${barTime.hhmm(minute).replace(':', '')}00`;
  const cases = [
    { route: 'kis.kr', fields: { stck_prpr: '1E+400' }, args: { symbol: '005930', interval: '1m', trading_date: DAY_ISO, source: 'kis' } },
    { route: 'kis.us', fields: { high: '1e309', last: '1e309' }, args: { ...US_DAY, source: 'kis' } },
    { route: 'kis.us', fields: { high: '1.00', low: '2.00' }, args: { ...US_DAY, source: 'kis', trading_date: '2026-03-11' } },
    { route: 'kiwoom.us', fields: { open_pric: '-0', low_pric: '-0' }, args: { ...US_DAY, source: 'kiwoom' } },
    { route: 'toss.candles', fields: { volume: -5 }, args: { ...US_DAY, source: 'toss' } },
  ];
  for (const c of cases) {
    const name = `${c.route} ${JSON.stringify(c.fields)}`;
    const minute = c.args.symbol === 'AAPL' ? 11 * 60 : 10 * 60;
    const day = c.args.trading_date.replaceAll('-', '');
    rig.fixture.setQuirk(c.route, { figures: { minute: `${day}/${clock(minute)}`, fields: c.fields } });
    const result = await server.client.callTool({ name: 'get_bars', arguments: { ...c.args, row_limit: 400 } });
    const text = result.content[0].text;
    assert.ok(!/Infinity|NaN/.test(text), name);
    const out = okBars(await getBars(rig, server, { ...c.args, row_limit: 400 }));
    // a session with a row left out is partial and never kept
    assert.equal(out.coverage.complete, false, name);
    assert.equal(out._meta.data_completeness, 'partial', name);
    assert.ok(out.warnings.includes('해석할 수 없는 행 1개를 제외했어요.'), `${name}: ${out.warnings}`);
    const stamp = `${c.args.trading_date}T${barTime.hhmm(minute)}:00`;
    assert.equal(out.rows.filter((r) => r.start_at.startsWith(stamp)).length, 0, name);
    assert.equal(out.rows.length, (c.args.symbol === 'AAPL' ? 390 : 381) - 1, name);
    rig.fixture.setQuirk(c.route, {});
    const before = chartCalls(rig, c.route).length;
    const whole = okBars(await getBars(rig, server, { ...c.args, row_limit: 400 }));
    assert.ok(chartCalls(rig, c.route).length > before, name);
    assert.equal(whole.coverage.complete, true, name);
    assert.equal(whole.rows.length, c.args.symbol === 'AAPL' ? 390 : 381, name);
  }
  await assertNoSecretsInBars(rig);
});

test('symbols a file cannot be named after are fetched and kept; a symbol no source knows is refused', { skip }, async (t) => {
  const rig = await barsRig(t);
  await connect(rig, 'toss', EXPERIMENTAL);
  await setMode(rig, 'auto');
  const server = await barsServer(rig, EXPERIMENTAL);
  for (const symbol of ['BRK/B', '^GSPC', 'BRK B', '..']) {
    const out = okBars(await getBars(rig, server, { ...US_DAY, symbol, source: 'toss', row_limit: 390 }));
    assert.equal(out.coverage.complete, true, symbol);
    assert.equal(out.rows.length, 390, symbol);
  }
  const asked = chartCalls(rig).length;
  await server.stop();
  const again = await barsServer(rig, EXPERIMENTAL);
  for (const symbol of ['BRK/B', '^GSPC', 'BRK B', '..']) {
    const out = okBars(await getBars(rig, again, { ...US_DAY, symbol, source: 'toss', row_limit: 390 }));
    assert.equal(out.rows.at(-1).close, minuteBar(symbol, DAY, 16 * 60).closeValue, symbol);
  }
  assert.equal(chartCalls(rig).length, asked, 'served from the disk cache');
  for (const symbol of ['ＡＡＰＬ', 'A'.repeat(21), 'AB\u0001C']) {
    const refused = await getBars(rig, again, { ...US_DAY, symbol, source: 'toss' });
    assert.ok(refused.error?.includes('종목 기호(symbol)'), refused.error);
    assert.ok(!refused.error.includes('캐시'), refused.error);
  }
  await assertNoSecretsInBars(rig);
});

test('legacy mode: KRX minute bars refused, US daily bars from Yahoo, no broker asked', { skip }, async (t) => {
  const rig = await barsRig(t);
  await connect(rig, 'kis');
  rig.yahoo.route('GET', '/', { status: 404, headers: { 'set-cookie': 'A3=d=AQAB&S=e2e; Path=/' }, body: '' });
  rig.yahoo.route('GET', '/v1/test/getcrumb', { body: 'e2e/crumb' });
  const days = ['20260310', '20260311', '20260312'];
  const daily = days.map((d) => minuteBar('AAPL', d, 600));
  rig.yahoo.route('GET', '/v8/finance/chart/AAPL', {
    body: {
      chart: {
        result: [
          {
            meta: { symbol: 'AAPL', exchangeTimezoneName: 'America/New_York', gmtoffset: -14400 },
            timestamp: days.map((d) => barTime.usInstant(d, 570) / 1000),
            indicators: {
              quote: [
                {
                  open: daily.map((b) => b.openValue),
                  high: daily.map((b) => b.highValue),
                  low: daily.map((b) => b.lowValue),
                  close: daily.map((b) => b.closeValue),
                  volume: daily.map((b) => b.volume),
                },
              ],
            },
          },
        ],
        error: null,
      },
    },
  });
  const server = await barsServer(rig);
  const kr = await getBars(rig, server, { symbol: '005930', interval: '1m', trading_date: DAY_ISO });
  assert.ok(
    kr.error?.includes(
      '데이터 사용 방식(data_source_mode)이 legacy라 증권사 API를 호출하지 않아요. data_source_mode를 auto로 바꾸면 한국투자증권 데이터를 쓸 수 있어요.',
    ),
    kr.error,
  );
  // the mode refuses an explicit broker before its missing exchange is looked at
  for (const source of ['kis', 'kiwoom']) {
    const refused = await getBars(rig, server, { symbol: 'AAPL', interval: '1m', trading_date: DAY_ISO, source });
    assert.ok(refused.error?.includes('데이터 사용 방식(data_source_mode)이 legacy'), `${source}: ${refused.error}`);
  }
  const us = okBars(await getBars(rig, server, { symbol: 'AAPL', interval: '1d', trading_date: DAY_ISO }));
  assert.equal(us.provider, 'yahoo');
  assert.deepEqual(
    us.rows.map((r) => [r.start_at.slice(0, 10), r.open, r.close, r.volume]),
    days.map((d, i) => [barTime.isoDay(d), daily[i].openValue, daily[i].closeValue, daily[i].volume]),
  );
  assert.equal(rig.yahoo.requests.filter((r) => r.path === '/v8/finance/chart/AAPL')[0].query.interval, '1d');
  assert.deepEqual(chartCalls(rig), []);
  assert.deepEqual(rig.fixture.kis.requests.length, 3, 'only the connection test reached KIS');
  await assertNoSecretsInBars(rig);
});

test('a broker whose error echoes the request: no key or token in the get_bars error', { skip }, async (t) => {
  const rig = await barsRig(t);
  for (const provider of ['kis', 'kiwoom', 'toss']) await connect(rig, provider, EXPERIMENTAL);
  await setMode(rig, 'auto');
  const server = await barsServer(rig, EXPERIMENTAL);
  const echoes = [
    (record) => Object.entries(record.headers).map(([name, value]) => `${name}: ${value}`).join('\n'),
    (record) => String(record.headers.authorization ?? '').replace(/^Bearer /i, ''),
    (record) => String(record.headers.appsecret ?? record.headers.authorization ?? ''),
  ];
  const calls = [
    ['kis.us', 'kis'],
    ['kiwoom.us', 'kiwoom'],
    ['toss.candles', 'toss'],
  ];
  // a trading day of its own each time, so nothing comes from a cache
  const days = ['02', '03', '04', '05', '06', '09', '10', '11', '13'].map((d) => `2026-03-${d}`);
  for (const echo of echoes) {
    for (const [route, source] of calls) {
      rig.fixture.failPage(route, 1, 400, { echo });
      const trading_date = days.shift();
      const out = await getBars(rig, server, { ...US_DAY, trading_date, source });
      assert.ok(out.error?.includes('provider_unavailable'), `${source}: ${out.error}`);
    }
  }
  await assertNoSecretsInBars(rig);
});

test('a FIFO or a device as the connection state: said at once by the CLI and by the server, no connection', { skip }, async (t) => {
  const rig = await barsRig(t);
  await mkdir(rig.priceloomHome, { recursive: true });
  const state = path.join(rig.priceloomHome, 'broker_state.json');
  const kinds = [() => execFileSync('mkfifo', [state]), () => symlink('/dev/zero', state)];
  for (const make of kinds) {
    await rm(state, { force: true });
    await make();
    // unreadable is not empty: the CLI names the file instead of reporting no connection
    const r = await runRaw('priceloom-broker', {
      args: ['--json', '--non-interactive', '--stdin'],
      lines: [{ contract_version: 1, action: 'status', provider: 'kis' }],
      home: rig.home,
      keychain: true,
      env: rig.fixture.env(),
    });
    rig.outputs.push(r.stdout, r.stderr);
    assert.equal(r.code, 1, r.stdout);
    const status = JSON.parse(r.stdout);
    assert.equal(status.error.code, 'state_unreadable', r.stdout);
    assert.ok(status.error.message.includes(state), r.stdout);
    const server = await barsServer(rig);
    // well inside the server's own deadline: a read that waits on the file fails here
    const result = await server.client.callTool(
      { name: 'get_bars', arguments: { symbol: '005930', interval: '1m', trading_date: DAY_ISO } },
      undefined,
      { timeout: 20000 },
    );
    const text = result.content?.[0]?.text ?? '';
    rig.outputs.push(text);
    // no connection, and said as what it is: the file named, not "no broker"
    assert.ok(result.isError && text.includes(`연결 상태 파일을 읽을 수 없어요: ${state} (일반 파일이 아니에요`), text);
    assert.ok(!text.includes(NO_PRIMARY), text);
    await server.stop();
  }
});

test('a quiet start after pre-market trades: the thin US session is whole, kept and not asked again', { skip }, async (t) => {
  const rig = await barsRig(t);
  for (const provider of ['kis', 'kiwoom', 'toss']) await connect(rig, provider, EXPERIMENTAL);
  await setMode(rig, 'auto');
  // nothing traded 09:30–09:33; the pre-market rows come right after 09:34
  rig.fixture.setQuirk('market', { quiet: [{ day: DAY, from: 9 * 60 + 30, to: 9 * 60 + 33 }] });
  const expected = expectedUsSession().filter((b) => b.start_at >= `${DAY_ISO}T09:34`);
  assert.equal(expected.length, 386);
  const server = await barsServer(rig, EXPERIMENTAL);
  for (const source of ['kis', 'kiwoom', 'toss']) {
    const args = { ...US_DAY, source, row_limit: 400 };
    const out = okBars(await getBars(rig, server, args));
    assert.equal(out.coverage.complete, true, `${source}: ${JSON.stringify(out.coverage)} ${out.warnings}`);
    assert.equal(out._meta.data_completeness ?? 'complete', 'complete', source);
    assert.ok(!out.warnings.some((w) => w.includes('받지 못했어요')), `${source}: ${out.warnings}`);
    assert.deepEqual(priced(out.rows), expected, source);
    const asked = chartCalls(rig).length;
    assert.deepEqual(priced(okBars(await getBars(rig, server, args)).rows), expected, source);
    assert.equal(chartCalls(rig).length, asked, `${source}: kept and not asked again`);
  }
  await assertNoSecretsInBars(rig);
});

test('a thin US session whole at its open: the page after it failing leaves it whole and kept', { skip }, async (t) => {
  const rig = await barsRig(t);
  for (const provider of ['kis', 'kiwoom', 'toss']) await connect(rig, provider, EXPERIMENTAL);
  await setMode(rig, 'auto');
  // two days alike: nothing traded 09:30–09:33, the pre-market rows right after 09:34
  const DAY2 = '20260311';
  rig.fixture.setQuirk('market', {
    quiet: [DAY, DAY2].map((day) => ({ day, from: 9 * 60 + 30, to: 9 * 60 + 33 })),
  });
  const server = await barsServer(rig, EXPERIMENTAL);
  const routes = { kis: 'kis.us', kiwoom: 'kiwoom.us', toss: 'toss.candles' };
  for (const [source, route] of Object.entries(routes)) {
    // the first day tells how many pages the walk takes down to the open
    const before = chartCalls(rig, route).length;
    okBars(await getBars(rig, server, { ...US_DAY, source, row_limit: 400 }));
    const walked = chartCalls(rig, route).slice(before);
    const last = Math.max(...walked.map((e) => e.page));
    // KIS names its pages by time: none was asked from before the day's open
    if (route === 'kis.us') assert.ok(walked.every((e) => e.cursor >= `${DAY}093000`), JSON.stringify(walked));
    // on the second day every page after that one fails, is rate-limited or unreadable
    rig.fixture.failPage(route, last + 1, 500, { times: 3 });
    rig.fixture.failPage(route, last + 2, 429, { times: 3 });
    const args = { ...US_DAY, trading_date: barTime.isoDay(DAY2), source, row_limit: 400 };
    const from = chartCalls(rig, route).length;
    const out = okBars(await getBars(rig, server, args));
    assert.equal(out.coverage.complete, true, `${source}: ${JSON.stringify(out.coverage)} ${out.warnings}`);
    assert.equal(out._meta.data_completeness ?? 'complete', 'complete', source);
    const expected = expectedBars('AAPL', 1, DAY2).filter((b) => b.start_at >= `${barTime.isoDay(DAY2)}T09:34`);
    assert.deepEqual(priced(out.rows), expected, source);
    assert.ok(chartCalls(rig, route).slice(from).every((e) => e.page <= last), `${source}: a page past the open was asked`);
    const asked = chartCalls(rig).length;
    assert.deepEqual(priced(okBars(await getBars(rig, server, args)).rows), expected, source);
    assert.equal(chartCalls(rig).length, asked, `${source}: kept and not asked again`);
  }
  await assertNoSecretsInBars(rig);
});

test('every row sent twice: minutes are counted once and the whole session is kept', { skip }, async (t) => {
  const rig = await barsRig(t);
  for (const provider of ['kis', 'kiwoom', 'toss']) await connect(rig, provider, EXPERIMENTAL);
  await setMode(rig, 'auto');
  const server = await barsServer(rig, EXPERIMENTAL);
  const kr = { symbol: '005930', interval: '1m', trading_date: DAY_ISO, row_limit: 381 };
  const cases = [
    { route: 'kis.kr', args: { ...kr, source: 'kis' }, expected: expectedBars('005930', 1) },
    { route: 'kiwoom.kr', args: { ...kr, source: 'kiwoom' }, expected: expectedBars('005930', 1) },
    { route: 'toss.candles', args: { ...US_DAY, source: 'toss', row_limit: 390 }, expected: expectedUsSession() },
  ];
  for (const c of cases) {
    rig.fixture.setQuirk(c.route, { doubleRows: true });
    const out = okBars(await getBars(rig, server, c.args));
    assert.equal(out.coverage.complete, true, `${c.route}: ${out.warnings}`);
    assert.deepEqual(priced(out.rows), c.expected, c.route);
    assert.ok(out.warnings.some((w) => /^중복 timestamp 봉 \d+개를 제거했어요\.$/.test(w)), `${c.route}: ${out.warnings}`);
    rig.fixture.setQuirk(c.route, {});
    const asked = chartCalls(rig, c.route).length;
    assert.deepEqual(priced(okBars(await getBars(rig, server, c.args)).rows), c.expected, c.route);
    assert.equal(chartCalls(rig, c.route).length, asked, `${c.route}: kept and served again`);
  }
  await assertNoSecretsInBars(rig);
});

test('a day the stock did not trade: no bars, said as such, through every broker', { skip }, async (t) => {
  const rig = await barsRig(t);
  for (const provider of ['kis', 'kiwoom', 'toss']) await connect(rig, provider, EXPERIMENTAL);
  await setMode(rig, 'auto');
  const server = await barsServer(rig, EXPERIMENTAL);
  const HALT = '20260311';
  rig.fixture.setQuirk('market', { halted: [HALT] });
  const day = barTime.isoDay(HALT);
  const said = `${day} 정규장 봉이 하나도 없어요. 그날 거래가 없었거나 공급자가 더 이상 보관하지 않는 날이에요.`;
  for (const args of [
    { symbol: '005930', interval: '1m', trading_date: day, source: 'kis' },
    { symbol: '005930', interval: '5m', trading_date: day, source: 'kiwoom' },
    { symbol: 'AAPL', interval: '1m', trading_date: day, source: 'toss' },
  ]) {
    const out = okBars(await getBars(rig, server, args));
    assert.equal(out.rows.length, 0, args.source);
    assert.ok(out.warnings.includes(said), `${args.source}: ${out.warnings}`);
    assert.ok(!out.warnings.some((w) => w.includes('구간을 받지 못했어요')), `${args.source}: ${out.warnings}`);
  }
  // the day after is whole
  const next = okBars(
    await getBars(rig, server, { symbol: '005930', interval: '1m', trading_date: DAY_ISO, source: 'kis', row_limit: 381 }),
  );
  assert.equal(next.coverage.complete, true);
  assert.deepEqual(priced(next.rows), expectedBars('005930', 1));
  await assertNoSecretsInBars(rig);
});

test('figures past a double or past int64 stay exact or unreadable, never wrong', { skip }, async (t) => {
  const rig = await barsRig(t);
  for (const provider of ['kis', 'toss']) await connect(rig, provider, EXPERIMENTAL);
  await setMode(rig, 'auto');
  const server = await barsServer(rig, EXPERIMENTAL);

  // Toss prices as JSON numbers wider than a double come back digit for digit
  const exact = '180.123456789012345678901';
  rig.fixture.setQuirk('toss.candles', { rawPrices: { minute: `${DAY}/110000`, text: exact } });
  const result = await server.client.callTool({ name: 'get_bars', arguments: { ...US_DAY, source: 'toss', row_limit: 390 } });
  const text = result.content[0].text;
  rig.outputs.push(text);
  assert.ok(!result.isError, text);
  JSON.parse(text);
  assert.ok(text.includes(exact), 'the price is written as sent');
  assert.ok(!text.includes('180.12345678901235'), 'no double on the way');
  rig.fixture.setQuirk('toss.candles', {});

  // ten minute volumes of 999999999999999999 sum past int64: that hour is unreadable, the others stand
  const huge = '999999999999999999';
  const minutes = Array.from({ length: 10 }, (_, i) => `${DAY}/10${String(i).padStart(2, '0')}00`);
  rig.fixture.setQuirk('kis.kr', { figures: { minutes, fields: { cntg_vol: huge } } });
  const hourly = okBars(await getBars(rig, server, { symbol: '005930', interval: '60m', trading_date: DAY_ISO, source: 'kis' }));
  assert.ok(hourly.warnings.includes('거래량 합계가 너무 커서 읽을 수 없는 봉 1개를 제외했어요.'), hourly.warnings);
  assert.equal(hourly.coverage.complete, false);
  assert.equal(hourly._meta.data_completeness, 'partial');
  const expected = expectedBars('005930', 60).filter((b) => !b.start_at.startsWith(`${DAY_ISO}T10:00`));
  assert.deepEqual(priced(hourly.rows), expected);
  assert.ok(hourly.rows.every((r) => Number.isSafeInteger(r.volume) && r.volume > 0));
  await assertNoSecretsInBars(rig);
});

test('tokens: odd ones never kept, a past end issues once, refusals that say nothing of the token keep it', { skip }, async (t) => {
  const rig = await barsRig(t);
  for (const provider of ['kis', 'kiwoom', 'toss']) await connect(rig, provider, EXPERIMENTAL);
  await setMode(rig, 'auto');
  const server = await barsServer(rig, EXPERIMENTAL);
  const issuedOf = (prefix) => [...rig.fixture.issued].filter((tok) => tok.startsWith(`${prefix}-`));
  const calls = [
    { prefix: 'KIS', args: (day) => ({ symbol: '005930', interval: '1m', trading_date: day, source: 'kis' }) },
    { prefix: 'KW', args: (day) => ({ symbol: '005930', interval: '1m', trading_date: day, source: 'kiwoom' }) },
    { prefix: 'TOSS', args: (day) => ({ symbol: 'AAPL', interval: '1m', trading_date: day, source: 'toss' }) },
  ];
  for (const c of calls) okBars(await getBars(rig, server, c.args('2026-02-27')));

  // A Hangul token, one with a space, a 10 KB one: refused where issued (the held token was
  // revoked, so the client must issue), and the next good one is taken at once. A session once
  // whole is kept, so each case asks for a day of its own.
  const days = ['2026-03-03', '2026-03-04', '2026-03-05', '2026-03-06', '2026-03-09', '2026-03-10', '2026-03-11', '2026-03-12', '2026-03-13'];
  for (const suffix of ['한글', ' x', 'x'.repeat(10_000)]) {
    for (const c of calls) {
      const day = days.shift();
      rig.fixture.rules.revoked.add(issuedOf(c.prefix).at(-1));
      rig.fixture.rules.tokenSuffix = suffix;
      const refused = await getBars(rig, server, c.args(day));
      assert.ok(refused.error?.includes('source_parse_error'), `${c.prefix} ${suffix.slice(0, 4)}: ${refused.error}`);
      rig.fixture.rules.tokenSuffix = '';
      okBars(await getBars(rig, server, c.args(day)));
    }
  }

  // a token the broker refuses with 400 again and again: a bad request says nothing of the
  // token, so it is kept, and it serves again once the refusals stop
  for (const c of calls) {
    const held = issuedOf(c.prefix).at(-1);
    rig.fixture.rules.refuse400.add(held);
    for (let i = 0; i < 4; i += 1) {
      const failed = await getBars(rig, server, c.args('2026-03-16'));
      assert.ok(failed.error?.includes('http=400'), `${c.prefix}: ${failed.error}`);
    }
    rig.fixture.rules.refuse400.delete(held);
    const before = issuedOf(c.prefix).length;
    okBars(await getBars(rig, server, c.args('2026-03-16')));
    assert.equal(issuedOf(c.prefix).length, before, c.prefix);
  }

  // Kiwoom stating an end already past: the one issue serves the following calls
  rig.fixture.rules.tokenLife.kiwoom = '20200101000000';
  rig.fixture.rules.revoked.add(issuedOf('KW').at(-1));
  const before = issuedOf('KW').length;
  for (const day of ['2026-03-17', '2026-03-18', '2026-03-19']) okBars(await getBars(rig, server, calls[1].args(day)));
  assert.equal(issuedOf('KW').length, before + 1);
  await assertNoSecretsInBars(rig);
});
