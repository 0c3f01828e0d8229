// The server ends cleanly whatever runs beside its calls: sessions closed (or stopped by SIGTERM)
// while the new-version look-up waits on a package index that holds its answer all exit with
// status 0, at once rather than after the look-up's time-out, and give the held requests up. A release document that
// cannot be read gives the notice without notes, once.
import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { after, before, test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { INITIALIZE, spawnServer, startServer, waitFor } from './harness.mjs';

// A look-up's requests time out after 3 s: a session that waited for its look-up before ending
// would take that long at least.
const EXIT_BOUND_MS = 2500;
const SESSIONS = Number(process.env.PRICELOOM_CLEAN_EXIT_SESSIONS ?? 40);
const SIDE_BY_SIDE = 4;
const INPUT_CLOSED = '클라이언트가 입력을 닫아';

// a build with a memory or race checker gets its options (scripts/test runs this file so)
const CHECKER_ENV = Object.fromEntries(
  ['TSAN_OPTIONS', 'ASAN_OPTIONS', 'UBSAN_OPTIONS'].filter((n) => process.env[n]).map((n) => [n, process.env[n]]),
);

let fixture;
let releaseHeld;
const held = new Promise((resolve) => (releaseHeld = resolve));

before(async () => {
  fixture = await startFixture();
});

after(async () => {
  releaseHeld();
  await fixture?.close();
});

// a package index and a code host of the session's own that answer only once the tests are over
// (or the server gives the request up)
function holdingSources(session) {
  const index = `/held/${session}/index`;
  const releases = `/held/${session}/repo`;
  const holding = (body) => async (req) => {
    await Promise.race([held, req.closed]);
    return { body };
  };
  fixture.route('GET', `${index}/priceloom-mcp/json`, holding({ info: { version: '99.0.0' } }));
  fixture.route('GET', `${releases}/releases/latest`, holding({ body: '- 새 기능' }));
  return { PACKAGE_INDEX: index, RELEASES: releases };
}

// initialize, one call, then the input closed: at once (the look-up is just starting as the
// process ends) or once the call is answered and the look-up is held; or, then, SIGTERM sent with
// the input left open. How the process ended, and how long it took after the close.
async function session(n, atOnce, bySignal = false) {
  const endpoints = holdingSources(`s${n}`);
  const { child, home, ended, send, stdout, stderr } = await spawnServer({ fixture, endpoints, env: CHECKER_ENV });
  const lookUps = () => fixture.requests.filter((r) => r.path.startsWith(`/held/s${n}/`));
  const answered = () => stdout().split('\n').some((l) => l.includes('"id":1'));
  try {
    send(INITIALIZE);
    send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    send({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'get_bourse_hours', arguments: {} } });
    if (!atOnce) {
      await waitFor(() => answered() && lookUps().length >= 2 && lookUps().every((r) => !r.done),
        `session ${n}: the call answered and the look-up held`);
    }
    const closedAt = Date.now();
    if (bySignal) child.kill('SIGTERM');
    else child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    const end = await ended;
    clearTimeout(timer);
    const tookMs = Date.now() - closedAt;
    // the server went away from the requests it was waiting on (nothing else closes them)
    await waitFor(() => lookUps().every((r) => r.done), `session ${n}: the held requests given up`);
    return { n, atOnce, bySignal, end, tookMs, stderr: stderr(), stdout: stdout() };
  } finally {
    child.kill('SIGKILL');
    await rm(home, { recursive: true, force: true });
  }
}

test('sessions closed during a held update look-up all exit with status 0, without waiting for it', async () => {
  const results = [];
  for (let first = 0; first < SESSIONS; first += SIDE_BY_SIDE) {
    const batch = [];
    for (let n = first; n < Math.min(SESSIONS, first + SIDE_BY_SIDE); n++) batch.push(session(n, n % 2 === 0, n % 4 === 3));
    results.push(...(await Promise.all(batch)));
  }
  for (const { n, atOnce, bySignal, end, tookMs, stderr, stdout } of results) {
    const how = atOnce ? 'closed at once' : bySignal ? 'stopped by SIGTERM during the look-up' : 'closed during the look-up';
    const which = `session ${n} (${how})`;
    assert.deepEqual(end, { code: 0, signal: null }, `${which}: ${stderr}`);
    assert.doesNotMatch(stderr, /Sanitizer|runtime error/, which);
    const reply = stdout.split('\n').filter((l) => l.includes('"id":1')).map((l) => JSON.parse(l));
    assert.equal(reply.length, 1, `${which}: the call answered once`);
    // closed at once, a call not done within the grace after the close is answered so instead
    if (reply[0].result.isError) {
      assert.ok(atOnce, `${which}: ${JSON.stringify(reply[0])}`);
      assert.ok(reply[0].result.content[0].text.startsWith(INPUT_CLOSED), `${which}: ${JSON.stringify(reply[0])}`);
    }
    if (!atOnce) assert.ok(tookMs < EXIT_BOUND_MS, `${which} took ${tookMs} ms to exit: ${stderr}`);
  }
});

test('a release document that cannot be read gives the notice without notes, looked up once', async () => {
  const releases = '/euc-kr/repo';
  fixture.route('GET', '/euc-kr/index/priceloom-mcp/json', { body: { info: { version: '99.0.0' } } });
  // EUC-KR bytes where UTF-8 belongs: no JSON reader takes them
  fixture.route('GET', `${releases}/releases/latest`, {
    headers: { 'content-type': 'application/json; charset=euc-kr' },
    body: Buffer.concat([Buffer.from('{"body": "- '), Buffer.from([0xba, 0xaf, 0xb0, 0xe6]), Buffer.from('"}')]),
  });
  const server = await startServer({
    fixture,
    endpoints: { PACKAGE_INDEX: '/euc-kr/index', RELEASES: releases },
    env: CHECKER_ENV,
  });
  const asked = (prefix) => fixture.requests.filter((r) => r.path.startsWith(prefix)).length;
  try {
    const call = async () =>
      (await server.client.callTool({ name: 'get_bourse_hours', arguments: {} })).content.map((c) => c.text).join('\n');
    // a result carries what the check that finished before it found
    let notice = '';
    await waitFor(async () => {
      const text = await call();
      if (text.includes('PriceLoom 업데이트 정보')) notice = text;
      return notice !== '';
    }, 'a result with the update notice');
    assert.match(notice, /새 버전: v99\.0\.0/);
    assert.match(notice, /주요 변경:\n\(릴리즈 노트 없음\)/);
    for (let i = 0; i < 5; i++) assert.doesNotMatch(await call(), /PriceLoom 업데이트 정보/, 'the notice is given once');
    assert.equal(asked(releases), 1, 'the release document was asked for once');
  } finally {
    await server.close();
  }
});
