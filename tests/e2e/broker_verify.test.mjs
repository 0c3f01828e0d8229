// What a connection test may claim, end to end with the real priceloom-broker and priceloom: a
// test that reached no broker, or met only a server error at the token request, says the keys
// were not tested and saves nothing, in JSON and in the prompt mode, for every broker; the server then says what it knows, no more. The broker
// tools name a missing libcurl as the command line does, and a supply-pressure refusal names
// supply pressure.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { brokerRig, filesUnder } from './broker_fixture.mjs';
import { binaryPath, closedPort, hasKeychain, runRaw, startServer } from './harness.mjs';

const skip = hasKeychain ? false : 'needs a Secret Service: run under tests/support/with-keyring';
const FLAGS = ['--json', '--non-interactive', '--stdin'];
const EXPERIMENTAL = { HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS: '1' };
const REFUSE_CURL = { LD_PRELOAD: binaryPath('priceloom-test-refuse-dlopen.so'), PRICELOOM_TEST_REFUSE_DLOPEN: 'libcurl' };
const UNTESTED = { auth: 'unverified', kr_intraday: 'unverified', us_intraday: 'unverified' };
const NAMES = { kis: '한국투자증권', kiwoom: '키움증권', toss: '토스증권' };
const ORIGINS = {
  kis: ['PRICELOOM_ENDPOINT_KIS_REAL', 'PRICELOOM_ENDPOINT_KIS_DEMO'],
  kiwoom: ['PRICELOOM_ENDPOINT_KIWOOM_REAL', 'PRICELOOM_ENDPOINT_KIWOOM_DEMO'],
  toss: ['PRICELOOM_ENDPOINT_TOSS_REAL'],
};
const request = (action, provider, extra = {}) => ({ contract_version: 1, action, provider, ...extra });

async function broker(rig, body, env) {
  const r = await runRaw('priceloom-broker', { args: FLAGS, lines: [body], home: rig.home, keychain: true, env });
  rig.outputs.push(r.stdout, r.stderr);
  assert.equal(r.stderr, '');
  assert.equal(r.stdout.split('\n').length, 2, `exactly one line: ${r.stdout}`);
  return { code: r.code, answer: JSON.parse(r.stdout) };
}

async function stateOf(rig) {
  try {
    return JSON.parse(await readFile(path.join(rig.priceloomHome, 'broker_state.json'), 'utf8'));
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw error;
  }
}

// no key, secret or token of the stand-in, nor any of `typed`, in an output or a file of the
// home (these tests may see no token issued at all)
async function assertNoSecrets(rig, typed = []) {
  const secrets = [...rig.fixture.secrets(), ...typed];
  const texts = [...rig.outputs, ...rig.servers.map((server) => server.stderr())];
  for (const file of await filesUnder(rig.home)) texts.push(await readFile(file, 'latin1'));
  for (const text of texts) for (const secret of secrets) assert.ok(!text.includes(secret), `a secret leaked: ${secret}`);
}

// every origin of a provider pointed at one place
const pointed = (provider, origin) => Object.fromEntries(ORIGINS[provider].map((name) => [name, origin]));

async function serve(rig, env) {
  const server = await startServer({ env, home: rig.home, keychain: true });
  rig.servers.push(server);
  return async (name, args) => {
    const result = await server.client.callTool({ name, arguments: args }, undefined, { timeout: 60000 });
    const text = result.content?.[0]?.text ?? '';
    rig.outputs.push(text);
    return { error: result.isError === true, text };
  };
}

test('a test that reached no broker has not tested the keys and saves nothing', { skip }, async (t) => {
  const rig = await brokerRig(t, 'verify');
  const refused = `http://127.0.0.1:${await closedPort()}`;
  // a plain-HTTP stand-in spoken to over TLS: the handshake fails
  const noTls = rig.fixture.kis.url.replace(/^http:/, 'https:');
  const silences = [
    ['connection refused', refused, /ConnectError/],
    ['TLS failure', noTls, /SSLError/],
  ];
  for (const provider of ['kis', 'kiwoom', 'toss']) {
    for (const [kind, origin, reason] of silences) {
      const env = { ...rig.fixture.env(), ...EXPERIMENTAL, ...pointed(provider, origin) };
      for (const action of ['verify', 'verify_and_save']) {
        const label = `${provider} ${kind} ${action}`;
        const credentials = action === 'verify' ? { ...rig.fixture.keys[provider] } : rig.fixture.keys[provider];
        if (action === 'verify') for (const name of Object.keys(credentials)) credentials[name] = 'a';
        const r = await broker(rig, request(action, provider, { profile: 'real', credentials }), env);
        assert.equal(r.code, 1, `${label}: ${JSON.stringify(r.answer)}`);
        assert.deepEqual(Object.keys(r.answer), ['ok', 'contract_version', 'error', 'verification', 'warnings'], label);
        assert.equal(r.answer.ok, false, label);
        assert.equal(r.answer.error.code, 'broker_unreachable', label);
        const message = r.answer.error.message;
        assert.ok(message.startsWith(`${NAMES[provider]} 서버에서 키를 판단할 답을 받지 못해 키를 시험하지 못했어요`), `${label}: ${message}`);
        assert.equal(message.includes('저장하지 않았어요'), action === 'verify_and_save', `${label}: ${message}`);
        assert.deepEqual(r.answer.verification, UNTESTED, label);
        assert.match(r.answer.warnings[0], reason, label);
        assert.doesNotMatch(JSON.stringify(r.answer), /연결 성공|"auth":"ok"/, label);
      }
    }
  }
  assert.equal(await stateOf(rig), null);

  // the prompt mode: the same refusal, no "connected" line, nothing saved
  const prompt = await runRaw('priceloom-broker', {
    args: ['--interactive'],
    lines: ['kis', 'real', 'KEY1234567890', 'SECRET1234567890'],
    home: rig.home,
    keychain: true,
    env: { ...rig.fixture.env(), ...pointed('kis', refused) },
  });
  rig.outputs.push(prompt.stdout, prompt.stderr);
  assert.equal(prompt.code, 1, prompt.stdout);
  assert.ok(prompt.stdout.includes('"code": "broker_unreachable"'), prompt.stdout);
  assert.ok(prompt.stdout.includes('"auth": "unverified"'), prompt.stdout);
  assert.ok(!prompt.stdout.includes('연결 성공'), prompt.stdout);
  assert.ok(!prompt.stdout.includes('KEY1234567890') && !prompt.stdout.includes('SECRET1234567890'), prompt.stdout);
  assert.equal(await stateOf(rig), null);
  const status = await broker(rig, request('status', 'kis'), rig.fixture.env());
  // (its "profiles" also read the version-1 slots other test files share, so they say nothing here)
  assert.equal(status.answer.status.providers.kis, undefined, JSON.stringify(status.answer));

  // the server has nothing to describe as answering: no broker is connected
  await broker(rig, request('set_data_source_mode', 'kis', { mode: 'auto' }), rig.fixture.env());
  const call = await serve(rig, rig.fixture.env());
  const bars = await call('get_bars', { symbol: '005930', interval: '5m', source: 'kis' });
  assert.equal(bars.error, true, bars.text);
  assert.ok(bars.text.includes('한국투자증권 연결이 없어요'), bars.text);
  assert.doesNotMatch(bars.text, /응답은 오지만/);
  await assertNoSecrets(rig, ['KEY1234567890', 'SECRET1234567890']);
});

test('a server error to the token request tests nothing and keeps the earlier keys; a rate limit still settles them', { skip }, async (t) => {
  const rig = await brokerRig(t, 'verify');
  rig.fixture.rules.kisTokenPerMinute = true;
  const env = rig.fixture.env();
  const first = await broker(rig, request('verify_and_save', 'kis', { profile: 'real', credentials: rig.fixture.keys.kis }), env);
  assert.equal(first.code, 0, JSON.stringify(first.answer));
  const before = await stateOf(rig);
  // mistyped keys while every token endpoint answers 503: nothing judged them
  rig.fixture.rules.tokenOutage = true;
  const typo = { app_key: 'TYPO-KEY-0123456789', app_secret: 'TYPO-SECRET-0123456789' };
  for (const provider of ['kis', 'kiwoom']) {
    const credentials = provider === 'kis' ? typo : { app_key: typo.app_key, secret_key: typo.app_secret };
    const r = await broker(rig, request('verify_and_save', provider, { profile: 'real', credentials }), env);
    assert.equal(r.code, 1, JSON.stringify(r.answer));
    assert.equal(r.answer.error.code, 'broker_unreachable', provider);
    assert.ok(r.answer.error.message.includes('시험하지 못한 키는 저장하지 않았어요'), r.answer.error.message);
    assert.deepEqual(r.answer.verification, UNTESTED, provider);
    assert.match(r.answer.warnings[0], /HTTP 503/, provider);
  }
  const prompt = await runRaw('priceloom-broker', {
    args: ['--interactive'], lines: ['kis', 'real', typo.app_key, typo.app_secret], home: rig.home, keychain: true, env,
  });
  rig.outputs.push(prompt.stdout, prompt.stderr);
  assert.equal(prompt.code, 1, prompt.stdout);
  assert.ok(!prompt.stdout.includes('연결 성공'), prompt.stdout);
  assert.deepEqual(await stateOf(rig), before);
  rig.fixture.rules.tokenOutage = false;
  const status = await broker(rig, request('status', 'kis'), env);
  assert.equal(status.answer.status.profiles.real.configured, true, JSON.stringify(status.answer));

  // the same good keys again within KIS's minute: the rate limit is the broker's word on these
  // keys, so they are saved with their warning, and the charts stay open
  const again = await broker(rig, request('verify_and_save', 'kis', { profile: 'real', credentials: rig.fixture.keys.kis }), env);
  assert.equal(again.code, 0, JSON.stringify(again.answer));
  assert.deepEqual(again.answer.verification, { auth: 'ok', kr_intraday: 'unverified', us_intraday: 'unverified' });
  assert.ok(again.answer.warnings.length > 0, JSON.stringify(again.answer));
  await broker(rig, request('set_data_source_mode', 'kis', { mode: 'auto' }), env);
  const call = await serve(rig, env);
  const bars = await call('get_bars', { symbol: '005930', interval: '5m' });
  assert.equal(bars.error, true, bars.text);
  assert.ok(bars.text.includes('kis 의 kr_intraday 는 연결 시험에서 제공 여부를 확인하지 못했어요.'), bars.text);
  assert.doesNotMatch(bars.text, /응답은 오지만/);
  await assertNoSecrets(rig, [typo.app_key, typo.app_secret]);
});

test('without libcurl the broker tools name the library and its package', { skip }, async (t) => {
  const rig = await brokerRig(t, 'verify');
  for (const provider of ['kiwoom', 'kis']) {
    const saved = await broker(rig, request('verify_and_save', provider, { profile: 'real', credentials: rig.fixture.keys[provider] }), rig.fixture.env());
    assert.equal(saved.code, 0, JSON.stringify(saved.answer));
  }
  await broker(rig, request('set_data_source_mode', 'kis', { mode: 'auto' }), rig.fixture.env());
  const before = rig.fixture.kis.requests.length + rig.fixture.kiwoom.requests.length;
  const call = await serve(rig, { ...rig.fixture.env(), ...REFUSE_CURL });
  const calls = [
    ['get_bars', { symbol: '005930', interval: '5m', source: 'kis' }],
    ['get_bars', { symbol: '005930', interval: '5m', source: 'kiwoom' }],
    ['get_detailed_investor_flow', { code: '005930' }],
    ['get_supply_pressure', { code: '005930', kinds: ['short_selling'] }],
  ];
  for (const [name, args] of calls) {
    const r = await call(name, args);
    const label = `${name} ${JSON.stringify(args)}: ${r.text}`;
    assert.equal(r.error, true, label);
    assert.ok(r.text.includes('libcurl 라이브러리(libcurl.so.4)'), label);
    assert.ok(r.text.includes('libcurl4 패키지를 설치한 뒤'), label);
    assert.doesNotMatch(r.text, /no-http/, label);
  }
  assert.equal(rig.fixture.kis.requests.length + rig.fixture.kiwoom.requests.length, before);
  await assertNoSecrets(rig);
});

test('supply pressure refused for want of a broker names supply pressure', { skip }, async (t) => {
  const rig = await brokerRig(t, 'verify');
  await broker(rig, request('set_data_source_mode', 'kis', { mode: 'auto' }), rig.fixture.env());
  const call = await serve(rig, rig.fixture.env());
  const cases = [
    [{ code: '005930' }, '연결된 증권사가 없습니다. 수급 압력은 증권사 Open API 연결이 필요합니다.'],
    [{ codes: ['005930', '000660'] }, '연결된 증권사가 없습니다. 수급 압력은 증권사 Open API 연결이 필요합니다.'],
    [{ code: '005930', source: 'hanweb' }, 'hanweb 로는 수급 압력을 받을 수 없습니다.'],
  ];
  for (const [args, said] of cases) {
    const r = await call('get_supply_pressure', args);
    assert.equal(r.error, true, r.text);
    assert.ok(r.text.includes(said), `${JSON.stringify(args)}: ${r.text}`);
    assert.doesNotMatch(r.text, /상세 수급/);
  }
  // the investor-flow tool keeps its own name
  const flow = await call('get_detailed_investor_flow', { code: '005930' });
  assert.ok(flow.text.includes('상세 수급은 증권사 Open API 연결이 필요합니다.'), flow.text);
});
