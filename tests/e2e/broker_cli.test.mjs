// The real priceloom-broker in JSON mode against broker stand-ins on 127.0.0.1 and a real
// Secret Service: connections are verified, saved, switched and removed, every run answers
// exactly one JSON document, and no key or token shows up in any output or file of the home.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { assertNoBrokerSecrets, BROKER_KEYS, startBrokerFixture } from './broker_fixture.mjs';
import { startFixture } from './fixture_server.mjs';
import { binaryPath, hasKeychain, runRaw, startServer, YAHOO_ENDPOINTS } from './harness.mjs';

const run = promisify(execFile);
const skip = hasKeychain ? false : 'needs a Secret Service: run under tests/support/with-keyring';
const FLAGS = ['--json', '--non-interactive', '--stdin'];

// one test's home, fixture and everything the command printed
async function brokerRig(t, fixtureOptions) {
  const rig = {
    home: await mkdtemp(path.join(tmpdir(), 'priceloom-broker-e2e-')),
    fixture: await startBrokerFixture(fixtureOptions),
    outputs: [],
  };
  rig.priceloomHome = path.join(rig.home, '.priceloom');
  t.after(async () => {
    await rig.fixture.close();
    await rm(rig.home, { recursive: true, force: true });
  });
  return rig;
}

async function broker(rig, request, env = {}) {
  const r = await runRaw('priceloom-broker', {
    args: FLAGS,
    lines: [request],
    home: rig.home,
    keychain: true,
    env: { ...rig.fixture.env(), ...env },
  });
  rig.outputs.push(r.stdout, r.stderr);
  assert.equal(r.stderr, '');
  assert.equal(r.stdout.split('\n').length, 2, `exactly one line: ${r.stdout}`);
  return { code: r.code, answer: JSON.parse(r.stdout) };
}

const request = (action, provider, extra = {}) => ({ contract_version: 1, action, provider, ...extra });

async function readState(rig) {
  return JSON.parse(await readFile(path.join(rig.priceloomHome, 'broker_state.json'), 'utf8'));
}

// no fixture key, secret or token in any output or any file under the home
async function assertNoSecretsLeft(rig) {
  await assertNoBrokerSecrets(rig.fixture, rig.outputs, rig.home);
}

async function keychainLookup(service, username) {
  try {
    const { stdout } = await run('secret-tool', ['lookup', 'service', service, 'username', username]);
    return stdout;
  } catch {
    return null;
  }
}

test('verify_and_save, status, switch, mode and disconnect_provider against the real keychain', { skip }, async (t) => {
  const rig = await brokerRig(t);
  const saved = await broker(rig, request('verify_and_save', 'kis', { profile: 'real', credentials: BROKER_KEYS.kis }));
  assert.equal(saved.code, 0, JSON.stringify(saved.answer));
  assert.deepEqual(saved.answer.verification, { auth: 'ok', kr_intraday: 'available', us_intraday: 'available' });
  assert.deepEqual(saved.answer.status.profiles, { real: { configured: true }, demo: { configured: false } });
  // the token issue and the two probes, with the keys and the issued bearer
  assert.deepEqual(
    rig.fixture.kis.requests.map((r) => `${r.method} ${r.path}`),
    [
      'POST /oauth2/tokenP',
      'GET /uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice',
      'GET /uapi/overseas-price/v1/quotations/inquire-time-itemchartprice',
    ],
  );
  const state = await readState(rig);
  assert.equal(state.state_version, 2);
  const profile = state.providers.kis.profiles.real;
  assert.match(profile.credential_ref, /^r[0-9a-f]{24}$/);
  assert.equal(profile.verified, true);
  assert.deepEqual(profile.capabilities, saved.answer.verification);
  const slotUser = `kis:real:${profile.credential_ref}`;
  assert.ok((await keychainLookup('priceloom-broker-kis', slotUser))?.includes(BROKER_KEYS.kis.app_secret));

  const status = await broker(rig, request('status', 'kis'));
  assert.equal(status.code, 0);
  assert.deepEqual(Object.keys(status.answer), ['ok', 'contract_version', 'action', 'status']);
  assert.equal(status.answer.status.profiles.real.configured, true);
  assert.equal(status.answer.status.active_provider, 'kis');
  assert.deepEqual(status.answer.status.providers.kis.verified_profiles, ['real']);
  assert.deepEqual(Object.keys(status.answer.status.providers.kis).slice(-3), [
    'evidence_contract_version',
    'evidence_groups',
    'flow_reach',
  ]);

  const kiwoom = await broker(rig, request('verify', 'kiwoom', { profile: 'demo', credentials: BROKER_KEYS.kiwoom }));
  assert.equal(kiwoom.code, 0, JSON.stringify(kiwoom.answer));
  assert.deepEqual(kiwoom.answer.verification, { auth: 'ok', kr_intraday: 'available', us_intraday: 'available' });
  assert.equal((await readState(rig)).providers.kiwoom, undefined, 'verify stores nothing');

  const demo = await broker(rig, request('switch_profile', 'kis', { profile: 'demo' }));
  assert.equal(demo.code, 1);
  assert.deepEqual(demo.answer.error, { code: 'profile_not_configured', message: '프로필 demo이(가) 설정되어 있지 않아요' });

  const mode = await broker(rig, request('set_data_source_mode', 'kis', { mode: 'auto' }));
  assert.equal(mode.code, 0);
  assert.equal(mode.answer.status.data_source_mode, 'auto');
  assert.equal((await readState(rig)).data_source_mode, 'auto');

  // what a running server leaves behind: a token entry and both cache folders
  const fingerprint = createHash('sha256')
    .update(`app_key=${BROKER_KEYS.kis.app_key}|app_secret=${BROKER_KEYS.kis.app_secret}`)
    .digest('hex')
    .slice(0, 16);
  const tokenUser = `real:${fingerprint}`;
  const store = run('secret-tool', ['store', '--label=token', 'service', 'priceloom-broker-token-kis', 'username', tokenUser]);
  store.child.stdin.end('{"token": "server-token", "expires_at": 4000000000.0, "issued_at": 1.0}');
  await store;
  assert.ok(await keychainLookup('priceloom-broker-token-kis', tokenUser));
  const bars = path.join(rig.priceloomHome, 'cache', 'market_data', 'kis', 'real');
  const evidence = path.join(rig.priceloomHome, 'cache', 'market_evidence', 'kis', 'real');
  for (const dir of [bars, evidence]) {
    await mkdir(dir, { recursive: true });
    await writeFile(path.join(dir, 'entry.json'), '{}');
  }

  const gone = await broker(rig, request('disconnect_provider', 'kis'));
  assert.equal(gone.code, 0, JSON.stringify(gone.answer));
  assert.deepEqual(Object.keys(gone.answer), [
    'ok',
    'contract_version',
    'action',
    'status',
    'cache_removed',
    'flow_vault_removed',
    'keychain_unnamed',
  ]);
  assert.deepEqual(gone.answer.keychain_unnamed, []);
  assert.deepEqual(gone.answer.status.providers, {});
  assert.equal((await readState(rig)).providers.kis, undefined);
  assert.equal(await keychainLookup('priceloom-broker-kis', slotUser), null);
  assert.equal(await keychainLookup('priceloom-broker-token-kis', tokenUser), null);
  for (const dir of [path.dirname(bars), path.dirname(evidence)]) {
    await assert.rejects(readdir(dir), { code: 'ENOENT' });
  }

  const recovered = await broker(rig, request('recover_cleanup', 'kis'));
  assert.equal(recovered.code, 0);
  assert.deepEqual(recovered.answer.recovered, { removed: [], failed: [] });
  await assertNoSecretsLeft(rig);
});

test('refused keys, a refused address and a token outage', { skip }, async (t) => {
  const rig = await brokerRig(t);
  const wrong = await broker(
    rig,
    request('verify_and_save', 'kis', { profile: 'real', credentials: { ...BROKER_KEYS.kis, app_secret: 'not-the-secret' } }),
  );
  assert.equal(wrong.code, 1);
  assert.deepEqual(wrong.answer, {
    ok: false,
    contract_version: 1,
    error: { code: 'credential_invalid', message: '인증에 실패했어요. 키를 다시 확인하세요.' },
  });
  await assert.rejects(readFile(path.join(rig.priceloomHome, 'broker_state.json')), { code: 'ENOENT' });

  // Toss is experimental: refused unless switched on
  const tossRequest = request('verify_and_save', 'toss', { profile: 'real', credentials: BROKER_KEYS.toss });
  const hidden = await broker(rig, tossRequest);
  assert.equal(hidden.answer.error.code, 'provider_not_public');
  rig.fixture.rules.tossIpDenied = true;
  const denied = await broker(rig, tossRequest, { HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS: '1' });
  assert.equal(denied.code, 1);
  assert.equal(denied.answer.error.code, 'ip_not_allowed');
  assert.equal(rig.fixture.toss.requests.length, 1);
  rig.fixture.rules.tossIpDenied = false;
  const toss = await broker(rig, tossRequest, { HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS: '1' });
  assert.deepEqual(toss.answer.verification, { auth: 'ok', kr_intraday: 'unavailable', us_intraday: 'available' });

  // an outage at token issue (503) is no verdict on the keys: not tested, nothing saved
  rig.fixture.rules.tokenOutage = true;
  const before = await readState(rig);
  const outage = await broker(rig, request('verify_and_save', 'kis', { profile: 'demo', credentials: BROKER_KEYS.kis }));
  assert.equal(outage.code, 1, JSON.stringify(outage.answer));
  assert.equal(outage.answer.error.code, 'broker_unreachable');
  assert.deepEqual(outage.answer.verification, { auth: 'unverified', kr_intraday: 'unverified', us_intraday: 'unverified' });
  assert.deepEqual(await readState(rig), before);
  await assertNoSecretsLeft(rig);
});

test('a second KIS token within the minute is refused by the broker and leaves the keys untested', { skip }, async (t) => {
  const rig = await brokerRig(t, { kisTokenPerMinute: true });
  const body = request('verify', 'kis', { profile: 'real', credentials: BROKER_KEYS.kis });
  const first = await broker(rig, body);
  assert.equal(first.answer.verification.kr_intraday, 'available');
  const second = await broker(rig, body);
  assert.equal(second.code, 1, JSON.stringify(second.answer));
  assert.equal(second.answer.error.code, 'rate_limited');
  assert.deepEqual(second.answer.verification, { auth: 'unverified', kr_intraday: 'unverified', us_intraday: 'unverified' });
  // the answer says why, and when to try again
  assert.equal(second.answer.warnings.length, 1);
  assert.match(second.answer.warnings[0], /1분에 한 번만 발급해요.*1분쯤 지난 뒤 다시/);
  assert.ok(second.answer.error.message.includes(second.answer.warnings[0]), second.answer.error.message);
  // the second run got no token (one refused issue) and so reached no chart
  assert.deepEqual(
    rig.fixture.kis.requests.map((r) => r.path.split('/').pop()),
    ['tokenP', 'inquire-time-dailychartprice', 'inquire-time-itemchartprice', 'tokenP'],
  );
  await assertNoSecretsLeft(rig);
});

test('two runs started together both keep their change', { skip }, async (t) => {
  const rig = await brokerRig(t);
  const [mode, saved] = await Promise.all([
    broker(rig, request('set_data_source_mode', 'kiwoom', { mode: 'auto' })),
    broker(rig, request('verify_and_save', 'kiwoom', { profile: 'real', credentials: BROKER_KEYS.kiwoom })),
  ]);
  assert.equal(mode.code, 0, JSON.stringify(mode.answer));
  assert.equal(saved.code, 0, JSON.stringify(saved.answer));
  const state = await readState(rig);
  assert.equal(state.data_source_mode, 'auto');
  assert.equal(state.providers.kiwoom.profiles.real.verified, true);
  assert.deepEqual(state.pending_operations, []);
  await assertNoSecretsLeft(rig);
});

test('the prompt mode over a pipe registers a connection without echoing the keys', { skip }, async (t) => {
  const rig = await brokerRig(t);
  const r = await runRaw('priceloom-broker', {
    args: ['--interactive'],
    lines: ['', 'demo', BROKER_KEYS.kis.app_key, `  ${BROKER_KEYS.kis.app_secret}  `],
    home: rig.home,
    keychain: true,
    env: rig.fixture.env(),
  });
  rig.outputs.push(r.stdout, r.stderr);
  assert.equal(r.code, 0, r.stdout);
  assert.equal(r.stderr, '');
  assert.ok(r.stdout.startsWith(`증권사 Open API 연결\nPRICELOOM_HOME = ${rig.priceloomHome}\n`), r.stdout);
  assert.ok(r.stdout.includes('앱 키 (app_key): 앱 시크릿 (app_secret): {\n  "ok": true,'), r.stdout);
  // the follow-up names the program as it can be run from here (build/bin is not on PATH)
  const hint = r.stdout.trimEnd().split('\n').at(-1);
  const parts = hint.match(/^  echo '(\{[^']*\})' \| (\S+) --json --non-interactive --stdin$/);
  assert.ok(parts, hint);
  assert.equal(parts[2], binaryPath('priceloom-broker'));
  const state = await readState(rig);
  assert.equal(state.providers.kis.profiles.demo.verified, true);
  assert.equal(state.data_source_mode, 'legacy');
  // and it does what it says
  const switched = await broker(rig, JSON.parse(parts[1]));
  assert.equal(switched.code, 0, JSON.stringify(switched.answer));
  assert.equal((await readState(rig)).data_source_mode, 'auto');
  await assertNoSecretsLeft(rig);
});

test('--help prints the usage with the program as it can be run', async () => {
  for (const args of [['--help'], ['-h']]) {
    const r = await runRaw('priceloom-broker', { args, lines: ['{"contract_version":1}'] });
    assert.equal(r.code, 0, r.stdout);
    assert.equal(r.stderr, '');
    assert.ok(r.stdout.startsWith(`사용법:\n  ${binaryPath('priceloom-broker')} --interactive\n`), r.stdout);
    assert.ok(r.stdout.includes(`| ${binaryPath('priceloom-broker')} --json --non-interactive --stdin\n`), r.stdout);
    assert.match(r.stdout, /data_source_mode/);
    assert.match(r.stdout, /broker_first/);
  }
});

test('the token of the connection test serves the first call right after connecting', { skip }, async (t) => {
  const rig = await brokerRig(t, { kisTokenPerMinute: true });
  const saved = await broker(rig, request('verify_and_save', 'kis', { profile: 'real', credentials: BROKER_KEYS.kis }));
  assert.equal(saved.code, 0, JSON.stringify(saved.answer));
  assert.equal(saved.answer.verification.kr_intraday, 'available');
  await broker(rig, request('set_data_source_mode', 'kis', { mode: 'auto' }));
  const yahoo = await startFixture();
  t.after(() => yahoo.close());
  const server = await startServer({
    fixture: yahoo,
    endpoints: YAHOO_ENDPOINTS,
    env: rig.fixture.env(),
    home: rig.home,
    keychain: true,
  });
  let closed = false;
  const stop = async () => {
    if (closed) return;
    closed = true;
    rig.outputs.push(server.stderr());
    await server.close();
  };
  t.after(stop);
  const result = await server.client.callTool({
    name: 'get_bars',
    arguments: { symbol: '005930', interval: '1m', trading_date: '2026-03-12', source: 'kis', row_limit: 5 },
  });
  const text = result.content?.[0]?.text ?? '';
  rig.outputs.push(text);
  assert.ok(!result.isError, text);
  assert.equal(JSON.parse(text).bars.length, 5);
  // one token for the whole day: the test's, shared once the keys were saved
  assert.equal(rig.fixture.kis.requests.filter((r) => r.path === '/oauth2/tokenP').length, 1);
  await stop();
  await assertNoSecretsLeft(rig);
});

// A save is between its stage and its commit while other runs recover: recovery must leave
// its keys, so that every save that answered ok stays usable. The bound only stops a hang: a
// loaded machine takes three minutes for these 25 rounds of seven runs.
test('recover_cleanup beside running saves never takes their keys', { skip, timeout: 900_000 }, async (t) => {
  const rig = await brokerRig(t);
  const recover = () => broker(rig, request('recover_cleanup', 'kis'));
  for (let round = 0; round < 25; round += 1) {
    const [saved] = await Promise.all([
      broker(rig, request('verify_and_save', 'kis', { profile: 'real', credentials: BROKER_KEYS.kis })),
      recover(),
      recover(),
      recover(),
      recover(),
    ]);
    assert.equal(saved.code, 0, JSON.stringify(saved.answer));
    const after = await recover();
    assert.equal(after.code, 0, JSON.stringify(after.answer));
    const status = await broker(rig, request('status', 'kis'));
    assert.equal(status.answer.status.profiles.real.configured, true, `round ${round}`);
    const state = await readState(rig);
    assert.deepEqual(state.pending_operations, [], `round ${round}`);
    const user = `kis:real:${state.providers.kis.profiles.real.credential_ref}`;
    assert.ok((await keychainLookup('priceloom-broker-kis', user))?.includes(BROKER_KEYS.kis.app_key), `round ${round}`);
  }
  await assertNoSecretsLeft(rig);
});
