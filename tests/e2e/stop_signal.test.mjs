// A stop signal (SIGTERM from a client, SIGINT from Ctrl-C, SIGHUP from a terminal that went
// away) ends the server as the end of its input does: calls in flight are answered, the source
// requests they wait on are given up, the folder of its long results goes with it and it exits
// with status 0. A run that did not get to tidy up (killed mid-write) is tidied by the next start,
// half-written files included, while a running server's folder is left alone.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { INITIALIZE, spawnServer, startServer, waitFor } from './harness.mjs';

const ENDPOINTS = { HANWEB_MSTOCK: '', HANWEB_STOCK: '', HANWEB_POLLING: '', HANWEB_FCHART: '' };
const INPUT_CLOSED = '클라이언트가 입력을 닫아';
// bars of one call: a result this long is kept in its own file from the start
const LONG = 30000;

let fixture;

function chartText(count) {
  const lines = ["[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],"];
  for (let i = 0; i < count; i++) {
    const day = new Date(Date.UTC(1900, 0, 1) + i * 86400000).toISOString().slice(0, 10).replaceAll('-', '');
    const c = 1000 + (i % 100) * 10;
    lines.push(`["${day}", ${c}, ${c + 5}, ${c - 5}, ${c}, ${100 + i}, 10.0],`);
  }
  return lines.join('\n') + '\n]';
}

// charts come at once
before(async () => {
  fixture = await startFixture();
  fixture.route('GET', '/siseJson.nhn', (req) => ({
    headers: { 'content-type': 'text/plain; charset=utf-8' },
    body: chartText(Number(req.query.count)),
  }));
});

// a code of its own whose quote is held until the server gives it up
let heldCodes = 0;
function heldQuote() {
  const code = String(900000 + heldCodes++);
  const held = async (req) => {
    await req.closed;
    return { body: {} };
  };
  for (const part of ['detail', 'sosok']) fixture.route('GET', `/api/domestic/detail/${code}/${part}`, held);
  return code;
}

after(async () => {
  await fixture?.close();
});

const pagesOf = (home) => path.join(home, '.priceloom', 'pages');

// every file below the pages folder, as "<folder>/<file>"
function pageFiles(home) {
  const pages = pagesOf(home);
  if (!existsSync(pages)) return [];
  return readdirSync(pages).flatMap((folder) => readdirSync(path.join(pages, folder)).map((f) => `${folder}/${f}`));
}

const call = (id, name, args) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } });

// A server on raw stdio with a long result kept in its page file and a call waiting on a held
// quote; the replies it wrote, and how it ended once sent `signals` one after another.
async function stoppedBySignals(signals, label) {
  const server = await spawnServer({ fixture, endpoints: ENDPOINTS });
  const { child, home, ended, send, stdout, stderr } = server;
  const replies = () => stdout().split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
  const heldCode = heldQuote();
  const quotes = () => fixture.requests.filter((r) => r.path.startsWith(`/api/domestic/detail/${heldCode}/`));
  const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
  try {
    send(INITIALIZE);
    send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    send(call(1, 'get_ohlcv', { code: '005930', count: LONG }));
    await waitFor(() => replies().some((m) => m.id === 1), `${label}: the long result`);
    const first = JSON.parse(replies().find((m) => m.id === 1).result.content[0].text);
    assert.equal(first.paging.has_next, true, label);
    assert.deepEqual(pageFiles(home).map((f) => f.split('-')[0]), [String(child.pid)], `${label}: its page file`);
    send(call(2, 'get_current_price', { code: heldCode }));
    await waitFor(() => quotes().length > 0, `${label}: the call waiting on the portal`);
    for (const signal of signals) child.kill(signal);
    const end = await ended;
    // the server went away from the request its call waited on (nothing else ends it)
    await waitFor(() => quotes().every((r) => r.done), `${label}: the held quote given up`);
    return { end, replies: replies(), stderr: stderr(), left: existsSync(pagesOf(home)) ? readdirSync(pagesOf(home)) : [] };
  } finally {
    clearTimeout(timer);
    child.kill('SIGKILL');
    await rm(home, { recursive: true, force: true });
  }
}

test('SIGTERM, SIGINT and SIGHUP end the server as the end of input does, its page folder gone', async () => {
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    const { end, replies, stderr, left } = await stoppedBySignals([signal], signal);
    assert.deepEqual(end, { code: 0, signal: null }, `${signal}: ${stderr}`);
    assert.deepEqual(left, [], `${signal}: nothing left in the pages folder`);
    const answers = replies.filter((m) => m.id === 2);
    assert.equal(answers.length, 1, `${signal}: the call in flight answered once`);
    assert.equal(answers[0].result.isError, true);
    assert.ok(answers[0].result.content[0].text.startsWith(INPUT_CLOSED), answers[0].result.content[0].text);
  }
});

test('a second signal while the server ends still leaves nothing behind', async () => {
  for (let round = 0; round < 3; round++) {
    const { end, stderr, left } = await stoppedBySignals(['SIGTERM', 'SIGINT'], `round ${round}`);
    // two signals sent together may come as one (an orderly end) or as two, in either order
    // (an end at once with the second one's status)
    assert.ok(end.signal === null && [0, 128 + 2, 128 + 15].includes(end.code), `round ${round}: ${JSON.stringify(end)} ${stderr}`);
    assert.deepEqual(left, [], `round ${round}: nothing left in the pages folder`);
  }
});

test('a signal while long results are being kept leaves no page file nor temporary', async () => {
  for (let round = 0; round < 4; round++) {
    const { child, home, ended, send, stdout, stderr } = await spawnServer({ fixture, endpoints: ENDPOINTS });
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    try {
      send(INITIALIZE);
      send({ jsonrpc: '2.0', method: 'notifications/initialized' });
      for (let i = 1; i <= 8; i++) send(call(i, 'get_ohlcv', { code: String(100000 + i), count: LONG + i }));
      // the first result is in its file, others are on their way to theirs
      await waitFor(() => pageFiles(home).length > 0 || stdout().includes('"id":'), `round ${round}: a long result kept`);
      child.kill(round % 2 ? 'SIGINT' : 'SIGTERM');
      const end = await ended;
      assert.deepEqual(end, { code: 0, signal: null }, `round ${round}: ${stderr()}`);
      assert.deepEqual(existsSync(pagesOf(home)) ? readdirSync(pagesOf(home)) : [], [], `round ${round}`);
    } finally {
      clearTimeout(timer);
      child.kill('SIGKILL');
      await rm(home, { recursive: true, force: true });
    }
  }
});

test('a start removes what an ended run left, half-written files too, and leaves a running server alone', async () => {
  const home = await mkdtemp(path.join(tmpdir(), 'priceloom-e2e-'));
  const servers = [];
  try {
    const running = await startServer({ fixture, endpoints: ENDPOINTS, home });
    servers.push(running);
    const parse = (result) => JSON.parse(result.content[0].text);
    const first = parse(await running.client.callTool({ name: 'get_ohlcv', arguments: { code: '005930', count: LONG } }));
    const [ownFolder] = readdirSync(pagesOf(home));
    assert.ok(ownFolder.startsWith(`${running.pid}-`), ownFolder);
    const ownTemporary = path.join(pagesOf(home), ownFolder, '.00112233aabb.json.0011223344556677.tmp');
    writeFileSync(ownTemporary, '{"tool": ');
    // a run that ended while it wrote a result: its result and the temporary of the next one
    const ended = spawnSync(process.execPath, ['-e', '']).pid;
    const stale = path.join(pagesOf(home), `${ended}-5eed`);
    mkdirSync(stale);
    writeFileSync(path.join(stale, '0123456789ab.json'), '{}\n');
    writeFileSync(path.join(stale, '.ba9876543210.json.fedcba9876543210.tmp'), '{"tool": ');

    servers.push(await startServer({ fixture, endpoints: ENDPOINTS, home }));
    assert.equal(existsSync(stale), false, 'the ended run\'s folder is gone');
    const kept = readdirSync(path.join(pagesOf(home), ownFolder)).sort();
    assert.equal(kept.length, 2, kept.join(', '));
    assert.ok(existsSync(ownTemporary), 'the running server\'s folder is left as it is');
    const next = parse(
      await running.client.callTool({ name: 'get_ohlcv', arguments: { code: '005930', cursor: first.next_cursor } }),
    );
    assert.equal(next.paging.from, first.paging.to + 1);
  } finally {
    for (const server of servers) await server.close();
    await rm(home, { recursive: true, force: true });
  }
});
