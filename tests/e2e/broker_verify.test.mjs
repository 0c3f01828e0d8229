// What a connection test may claim, end to end with the real priceloom-broker and priceloom: only
// a token the broker issued proves keys; a test that reached no broker, or met any other answer
// at the token request, says the keys were not tested and saves nothing, in JSON and in the
// prompt mode, for every broker; a chart check that met a rate limit, an outage or no answer
// stays open and says so; the server then says what it knows, no more. The broker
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
        assert.ok(message.startsWith(`${NAMES[provider]}에서 접근 토큰을 받지 못해 키를 시험하지 못했어요`), `${label}: ${message}`);
        assert.equal(message.includes('저장하지 않았고'), action === 'verify_and_save', `${label}: ${message}`);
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

// Every answer but a token, for every broker, against verify and verify_and_save, in a home
// with no keys and in one with verified keys: never "ok", nothing saved, the earlier keys kept.
const TOKEN_ANSWERS = [
  ['429', () => ({ status: 429, headers: { 'retry-after': '30' }, body: { error: 'too_many_requests' } }), 'rate_limited', /HTTP 429로 답했어요\(요청 한도 초과\)/],
  ['its own rate-limit code', (provider) => ({
    kis: { status: 403, body: { error_code: 'EGW00133', error_description: '접근토큰 발급 잠시 후 다시 시도하세요(1분당 1회)' } },
    kiwoom: { status: 200, body: { return_code: 5, return_msg: '허용된 요청 개수를 초과하였습니다' } },
    toss: { status: 400, body: { error: 'slow_down' } },
  })[provider], 'rate_limited', /1분에 한 번만 발급해요|요청 한도 초과/],
  ['its own rate-limit code under a refusal status', (provider) => ({
    kis: { status: 403, body: { error_code: 'EGW00201', error_description: '초당 거래건수를 초과하였습니다.' } },
    kiwoom: { status: 400, body: { return_code: 5, return_msg: '허용된 요청 개수를 초과하였습니다' } },
    toss: { status: 401, body: { error: { code: 'rate-limit-exceeded' } } },
  })[provider], 'rate_limited', /HTTP 40[013](으로|로) 답했어요\(요청 한도 초과\)/],
  ['503', () => ({ status: 503, body: { error: 'maintenance' } }), 'broker_unreachable', /HTTP 503으로 답했어요\(서버 오류\)/],
  ['200 web page', () => ({ status: 200, headers: { 'content-type': 'text/html; charset=utf-8' }, body: '<!doctype html><h1>시스템 점검 중</h1>' }),
    'broker_unreachable', /토큰 대신 웹 페이지로 답했어요\(HTTP 200/],
  ['200 error body', () => ({ status: 200, body: { error: 'server_error', message: 'try later' } }), 'broker_unreachable', /HTTP 200으로 답했지만 접근 토큰이 없었어요/],
  ['404', () => ({ status: 404, body: '' }), 'broker_unreachable', /HTTP 404로 답했어요/],
  ['time-out', () => 'hang', 'broker_unreachable', /제한 시간 안에 응답이 오지 않았어요 \(TimeoutError\)/],
];

test('only a token proves keys: every other answer to the token request saves nothing and keeps the earlier keys', { skip, timeout: 600_000 }, async (t) => {
  const env = (rig) => ({ ...rig.fixture.env(), ...EXPERIMENTAL });
  const fresh = await brokerRig(t, 'verify');
  const kept = await brokerRig(t, 'verify');
  for (const provider of ['kis', 'kiwoom', 'toss']) {
    const saved = await broker(kept, request('verify_and_save', provider, { profile: 'real', credentials: kept.fixture.keys[provider] }), env(kept));
    assert.equal(saved.code, 0, JSON.stringify(saved.answer));
  }
  const rigs = [['no earlier keys', fresh], ['earlier verified keys', kept]];
  const before = new Map();
  for (const [, rig] of rigs) before.set(rig, await stateOf(rig));
  const typo = (provider) => Object.fromEntries(Object.keys(fresh.fixture.keys[provider]).map((name) => [name, `TYPO-${name}-0123456789`]));
  const check = (label, r, code, said) => {
    assert.equal(r.code, 1, `${label}: ${JSON.stringify(r.answer)}`);
    assert.equal(r.answer.error.code, code, label);
    assert.deepEqual(r.answer.verification, UNTESTED, label);
    assert.equal(r.answer.warnings.length, 1, label);
    assert.match(r.answer.warnings[0], said, label);
    assert.ok(r.answer.error.message.includes(r.answer.warnings[0]), `${label}: ${r.answer.error.message}`);
    assert.doesNotMatch(JSON.stringify(r.answer), /연결 성공|"auth":"ok"/, label);
  };
  const runs = (kind, rig, provider, name, answer, code, said) =>
    ['verify', 'verify_and_save'].map(async (action) => {
      const label = `${kind}: ${provider} ${name} ${action}`;
      const body = request(action, provider, { profile: 'real', credentials: typo(provider) });
      check(label, await broker(rig, body, env(rig)), code, said);
    });
  for (const [kind, rig] of rigs) {
    for (const provider of ['kis', 'kiwoom', 'toss']) {
      for (const [name, answer, code, said] of TOKEN_ANSWERS.filter(([n]) => n !== 'time-out')) {
        rig.fixture.rules.tokenAnswer = { [provider]: answer(provider) };
        for (const run of runs(kind, rig, provider, name, answer, code, said)) await run;
      }
    }
  }
  // the time-outs wait for the clients' own limits (10 and 15 s): they run side by side
  const [, , timeoutCode, timeoutSaid] = TOKEN_ANSWERS.find(([n]) => n === 'time-out');
  const waiting = [];
  for (const [kind, rig] of rigs) {
    rig.fixture.rules.tokenAnswer = { kis: 'hang', kiwoom: 'hang', toss: 'hang' };
    for (const provider of ['kis', 'kiwoom', 'toss']) waiting.push(...runs(kind, rig, provider, 'time-out', null, timeoutCode, timeoutSaid));
  }
  await Promise.all(waiting);
  for (const [kind, rig] of rigs) {
    rig.fixture.rules.tokenAnswer = {};
    assert.deepEqual(await stateOf(rig), before.get(rig), kind);
  }
  for (const provider of ['kis', 'kiwoom', 'toss']) {
    const status = await broker(kept, request('status', provider), env(kept));
    assert.equal(status.answer.status.profiles.real.configured, true, provider);
    assert.deepEqual(status.answer.status.capability_results.real.auth, 'ok', provider);
  }

  // the prompt mode: the same refusal, no "connected" line
  kept.fixture.rules.tokenAnswer = { kis: { status: 429, body: {} } };
  const prompt = await runRaw('priceloom-broker', {
    args: ['--interactive'], lines: ['kis', 'real', 'TYPO-KEY-0123456789', 'TYPO-SECRET-0123456789'], home: kept.home, keychain: true, env: env(kept),
  });
  kept.outputs.push(prompt.stdout, prompt.stderr);
  assert.equal(prompt.code, 1, prompt.stdout);
  assert.ok(prompt.stdout.includes('"code": "rate_limited"'), prompt.stdout);
  assert.ok(!prompt.stdout.includes('연결 성공'), prompt.stdout);
  kept.fixture.rules.tokenAnswer = {};
  assert.deepEqual(await stateOf(kept), before.get(kept));
  await assertNoSecrets(fresh, ['TYPO-KEY-0123456789', 'TYPO-SECRET-0123456789']);
  await assertNoSecrets(kept, ['TYPO-KEY-0123456789', 'TYPO-SECRET-0123456789']);
});

// What a capability check may meet once a token proved the keys, for every broker: a rate limit
// (429 or the broker's own limit code, whatever status it comes under), an outage or no answer
// says nothing of the capability: "ok" with that check "unverified", a warning naming it, and
// that is what is saved and what status shows (unknown, not unsupported); only a refusal code
// makes it "unavailable".
const CHART_ROUTES = { kis: ['kis.kr', 'kis.us'], kiwoom: ['kiwoom.kr', 'kiwoom.us'], toss: ['toss.candles'] };
const CHECK_NAMES = { 'kis.kr': '국내 분봉(kr_intraday)', 'kiwoom.kr': '국내 분봉(kr_intraday)', 'kis.us': '미국 분봉(us_intraday)', 'kiwoom.us': '미국 분봉(us_intraday)', 'toss.candles': '미국 분봉(us_intraday)' };
const CHECK_ANSWERS = [
  ['its own limit code', (provider) => ({ kis: [500, { body: 'limit' }], kiwoom: [200, { body: 'limit' }], toss: [403, { body: 'limit' }] })[provider],
    'unverified', { kis: /HTTP 500으로 답했어요\(요청 한도 초과, EGW00201\)/, kiwoom: /HTTP 200으로 답했어요\(요청 한도 초과, return_code 5\)/, toss: /HTTP 403으로 답했어요\(요청 한도 초과, rate-limit-exceeded\)/ }],
  ['429', () => [429, {}], 'unverified', /HTTP 429로 답했어요\(요청 한도 초과/],
  ['503', () => [503, {}], 'unverified', /HTTP 503으로 답했어요\(서버 오류\)/],
  // (a client may try a dropped connection once more: every try is dropped)
  ['no answer', () => [0, { drop: true, times: 5 }], 'unverified', /확인 요청의 답을 받지 못했어요: 연결이 도중에 끊겼어요 \(ConnectError\)\. .*네트워크 연결과 증권사 서버 상태를 확인한 뒤/],
  ['refusal code', (provider) => ({
    kis: [200, { body: { rt_cd: '1', msg_cd: 'OPSQ2001', msg1: '조회할 수 없는 종목입니다' } }],
    kiwoom: [200, { body: { return_code: 1, return_msg: '조회 권한이 없습니다' } }],
    toss: [404, { body: { error: { code: 'invalid-request', message: '없는 종목' } } }],
  })[provider], 'unavailable', null],
];

test('a capability check that met a rate limit, an outage or no answer is saved and shown as unverified', { skip, timeout: 300_000 }, async (t) => {
  const rig = await brokerRig(t, 'verify');
  const env = { ...rig.fixture.env(), ...EXPERIMENTAL };
  const stateOfCheck = (status, provider, capability) =>
    status.answer.status.providers[provider].flow_reach.find((row) => row.capability === capability)?.state;
  for (const provider of ['kis', 'kiwoom', 'toss']) {
    const saved = await broker(rig, request('verify_and_save', provider, { profile: 'real', credentials: rig.fixture.keys[provider] }), env);
    assert.equal(saved.code, 0, JSON.stringify(saved.answer));
    assert.equal(saved.answer.warnings, undefined, JSON.stringify(saved.answer));
    assert.equal(saved.answer.verification.us_intraday, 'available', provider);
    for (const [name, met, word, said] of CHECK_ANSWERS) {
      const label = `${provider} ${name}`;
      const [status, options] = met(provider);
      for (const route of CHART_ROUTES[provider]) rig.fixture.failPage(route, 1, status, options);
      const r = await broker(rig, request('verify_and_save', provider, { profile: 'real', credentials: rig.fixture.keys[provider] }), env);
      rig.fixture.clearFaults();
      assert.equal(r.code, 0, `${label}: ${JSON.stringify(r.answer)}`);
      assert.equal(r.answer.ok, true, label);
      const want = { auth: 'ok', kr_intraday: provider === 'toss' ? 'unavailable' : word, us_intraday: word };
      assert.deepEqual(r.answer.verification, want, label);
      if (said) {
        const pattern = said instanceof RegExp ? said : said[provider];
        assert.equal(r.answer.warnings.length, CHART_ROUTES[provider].length, `${label}: ${JSON.stringify(r.answer.warnings)}`);
        CHART_ROUTES[provider].forEach((route, i) => {
          const warning = r.answer.warnings[i];
          assert.ok(warning.startsWith(`${CHECK_NAMES[route]} 확인 요청`), `${label}: ${warning}`);
          assert.match(warning, pattern, label);
          assert.ok(warning.includes(`키는 확인됐지만 ${CHECK_NAMES[route]}을 쓸 수 있는지는 확인하지 못했어요(결과 unverified).`), `${label}: ${warning}`);
          assert.ok(warning.endsWith('다시 연결하면 그때 다시 확인해요.'), `${label}: ${warning}`);
        });
      } else {
        assert.equal(r.answer.warnings, undefined, `${label}: ${JSON.stringify(r.answer.warnings)}`);
      }
      // what is saved and shown follows the answer: open stays open, only a refusal is unsupported
      const profile = (await stateOf(rig)).providers[provider].profiles.real;
      assert.deepEqual(profile.capabilities, want, label);
      const shown = await broker(rig, request('status', provider), env);
      assert.deepEqual(shown.answer.status.capability_results.real, want, label);
      const expected = word === 'unverified' ? 'unknown' : 'unsupported';
      if (provider !== 'toss') assert.equal(stateOfCheck(shown, provider, 'kr_intraday'), expected, label);
      assert.equal(stateOfCheck(shown, provider, 'us_intraday'), expected, label);
    }
  }
  await assertNoSecrets(rig);
});

test('the same good keys again within KIS\'s minute save nothing, and the kept keys and token still serve', { skip }, async (t) => {
  const rig = await brokerRig(t, 'verify');
  rig.fixture.rules.kisTokenPerMinute = true;
  const env = rig.fixture.env();
  const first = await broker(rig, request('verify_and_save', 'kis', { profile: 'real', credentials: rig.fixture.keys.kis }), env);
  assert.equal(first.code, 0, JSON.stringify(first.answer));
  const before = await stateOf(rig);
  const again = await broker(rig, request('verify_and_save', 'kis', { profile: 'real', credentials: rig.fixture.keys.kis }), env);
  assert.equal(again.code, 1, JSON.stringify(again.answer));
  assert.equal(again.answer.error.code, 'rate_limited');
  assert.match(again.answer.error.message, /저장하지 않았고, 저장돼 있던 키는 그대로예요\. KIS는 같은 키로 접근 토큰을 1분에 한 번만 발급해요/);
  assert.deepEqual(await stateOf(rig), before);
  await broker(rig, request('set_data_source_mode', 'kis', { mode: 'auto' }), env);
  const call = await serve(rig, env);
  const bars = await call('get_bars', { symbol: '005930', interval: '1m', trading_date: '2026-03-12', source: 'kis', row_limit: 5 });
  assert.equal(bars.error, false, bars.text);
  assert.equal(JSON.parse(bars.text).bars.length, 5);
  // the first test's token, handed to the server, is the only one issued
  assert.equal(rig.fixture.kis.requests.filter((r) => r.path === '/oauth2/tokenP').length, 2);
  assert.equal(rig.fixture.issued.size, 1);
  await assertNoSecrets(rig);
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
