// Stand-ins for the three brokers' Open APIs on 127.0.0.1: token issue and the minute charts
// (KIS: KRX and US chart; Kiwoom: "kr_chart" ka10080 and "us_chart" usa06011; Toss: candles;
// the routes and their market live in broker_fixture_bars.mjs), with the brokers' own rules:
// keys and bearer tokens checked (else refused), KIS issuing one token per key a minute
// (switchable), Toss refusing a caller whose address is not allowed. The request logs keep the
// tokens, so a test can look for them anywhere they must not be.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { installBarRoutes } from './broker_fixture_bars.mjs';

import { startFixture } from './fixture_server.mjs';
import { addFlowRoutes } from './broker_fixture_flow.mjs';

export const BROKER_KEYS = {
  kis: { app_key: 'KIS-APPKEY-e2e-7c1d', app_secret: 'KIS-APPSECRET-e2e-93fa' },
  kiwoom: { app_key: 'KW-APPKEY-e2e-51aa', secret_key: 'KW-SECRETKEY-e2e-0b2e' },
  toss: { client_id: 'TOSS-CLIENT-e2e-4d07', client_secret: 'TOSS-SECRET-e2e-e8c3' },
};

function json(body, status = 200, headers = {}) {
  return { status, headers, body };
}

// keys of one test alone: servers keep tokens in the keychain under a digest of the keys, and
// other test files share the keychain
export function ownBrokerKeys() {
  const tag = randomBytes(4).toString('hex');
  const tagged = (fields) => Object.fromEntries(Object.entries(fields).map(([name, value]) => [name, `${value}-${tag}`]));
  return Object.fromEntries(Object.entries(BROKER_KEYS).map(([provider, fields]) => [provider, tagged(fields)]));
}

// One test's home, its own keys' broker stand-ins, the servers it starts and everything printed;
// all of it closed and removed when the test ends.
export async function brokerRig(t, label) {
  const rig = {
    home: await mkdtemp(path.join(tmpdir(), `priceloom-${label}-e2e-`)),
    fixture: await startBrokerFixture({ keys: ownBrokerKeys() }),
    outputs: [],
    servers: [],
  };
  rig.priceloomHome = path.join(rig.home, '.priceloom');
  t.after(async () => {
    for (const server of rig.servers) await server.close().catch(() => {});
    await rig.fixture.close();
    await rm(rig.home, { recursive: true, force: true });
  });
  return rig;
}

function parseBody(record) {
  try {
    return JSON.parse(record.body.toString('utf8'));
  } catch {
    return null;
  }
}

// options: kisTokenPerMinute (KIS's one issue per key a minute), tokenOutage (every token
// endpoint answers 503), tokenAnswer ({kis, kiwoom, toss}: an answer {status, headers, body} the
// token endpoint gives instead of judging the keys, or 'hang': no answer until the caller gives
// up), tossIpDenied (Toss refuses the caller's address), tokenSuffix (text
// appended to every token handed out), tokenLife ({kis, toss}: the expires_in sent; kiwoom:
// the expires_dt), refuse400 (a set of tokens the charts refuse with 400 instead of taking
// them), revoked (a set of tokens answered 401 from now on); keys: the keys this
// stand-in accepts (default BROKER_KEYS) — test files run side by side on one keychain, where
// servers keep their tokens under a digest of the keys, so a file with servers uses its own
export async function startBrokerFixture({ keys = BROKER_KEYS, ...options } = {}) {
  // shadows the default on purpose: every check below takes this stand-in's own keys
  const BROKER_KEYS = keys;
  const rules = {
    kisTokenPerMinute: false,
    tokenOutage: false,
    tokenAnswer: {},
    tossIpDenied: false,
    tokenSuffix: '',
    tokenLife: {},
    refuse400: new Set(),
    revoked: new Set(),
    ...options,
  };
  const kis = await startFixture();
  const kiwoom = await startFixture();
  const toss = await startFixture();
  const issued = new Set(); // every token handed out
  const kisIssuedAt = new Map(); // app key -> time of its last issue
  let serial = 0;
  const newToken = (prefix) => {
    serial += 1;
    const token = `${prefix}-TOKEN-e2e-${serial}-${Math.random().toString(16).slice(2, 10)}${rules.tokenSuffix}`;
    issued.add(token);
    return token;
  };
  const bearerOk = (record) => {
    const token = String(record.headers.authorization ?? '').replace(/^Bearer /i, '');
    return issued.has(token) && !rules.revoked.has(token);
  };

  // the answer set for this provider's token endpoint, if any
  const imposed = (provider, record) => {
    const answer = rules.tokenAnswer[provider];
    if (answer !== 'hang') return answer;
    return record.closed.then(() => json({}, 504));
  };
  kis.route('POST', '/oauth2/tokenP', (record) => {
    if (rules.tokenAnswer.kis) return imposed('kis', record);
    if (rules.tokenOutage) return json({ error: 'maintenance' }, 503);
    const body = parseBody(record) ?? {};
    if (body.appkey !== BROKER_KEYS.kis.app_key || body.appsecret !== BROKER_KEYS.kis.app_secret) {
      return json({ error_code: 'EGW00103', error_description: '유효하지 않은 AppKey입니다.' }, 403);
    }
    const last = kisIssuedAt.get(body.appkey);
    if (rules.kisTokenPerMinute && last !== undefined && Date.now() - last < 60_000) {
      return json({ error_code: 'EGW00133', error_description: '접근토큰 발급 잠시 후 다시 시도하세요(1분당 1회)' }, 403);
    }
    kisIssuedAt.set(body.appkey, Date.now());
    return json({ access_token: newToken('KIS'), token_type: 'Bearer', expires_in: rules.tokenLife.kis ?? 86400 });
  });
  kiwoom.route('POST', '/oauth2/token', (record) => {
    if (rules.tokenAnswer.kiwoom) return imposed('kiwoom', record);
    if (rules.tokenOutage) return json({ error: 'maintenance' }, 503);
    const body = parseBody(record) ?? {};
    if (body.appkey !== BROKER_KEYS.kiwoom.app_key || body.secretkey !== BROKER_KEYS.kiwoom.secret_key) {
      return json({ return_code: 3, return_msg: '인증에 실패했습니다' });
    }
    return json({ token: newToken('KW'), token_type: 'bearer', expires_dt: rules.tokenLife.kiwoom ?? '20991231235959', return_code: 0 });
  });
  toss.route('POST', '/oauth2/token', (record) => {
    if (rules.tokenAnswer.toss) return imposed('toss', record);
    if (rules.tokenOutage) return json({ error: 'maintenance' }, 503);
    if (rules.tossIpDenied) return json({ error: 'access_denied', error_description: 'ip not allowed' }, 403);
    const form = new URLSearchParams(record.body.toString('utf8'));
    if (form.get('client_id') !== BROKER_KEYS.toss.client_id || form.get('client_secret') !== BROKER_KEYS.toss.client_secret) {
      return json({ error: 'invalid_client' }, 401);
    }
    return json({ access_token: newToken('TOSS'), token_type: 'Bearer', expires_in: rules.tokenLife.toss ?? 3600 });
  });
  const kisKeysOk = (record) =>
    record.headers.appkey === BROKER_KEYS.kis.app_key && record.headers.appsecret === BROKER_KEYS.kis.app_secret;
  const refused400 = (record) => rules.refuse400.has(String(record.headers.authorization ?? '').replace(/^Bearer /i, ''));
  const charts = installBarRoutes({ kis, kiwoom, toss, bearerOk, kisKeysOk, refused400 });

  // investor-flow and supply-pressure answers, behind the same key and token checks
  const flow = addFlowRoutes({ kis, kiwoom, bearerOk, kisKeys: BROKER_KEYS.kis });

  return {
    keys,
    rules,
    flow,
    kis,
    kiwoom,
    toss,
    issued,
    ...charts,
    // PRICELOOM_ENDPOINT_* of the five broker origins, all on this machine
    env() {
      return {
        PRICELOOM_ENDPOINT_KIS_REAL: kis.url,
        PRICELOOM_ENDPOINT_KIS_DEMO: kis.url,
        PRICELOOM_ENDPOINT_KIWOOM_REAL: kiwoom.url,
        PRICELOOM_ENDPOINT_KIWOOM_DEMO: kiwoom.url,
        PRICELOOM_ENDPOINT_TOSS_REAL: toss.url,
      };
    },
    // every text that must never leave standard input or the keychain
    secrets() {
      return [...Object.values(BROKER_KEYS).flatMap((k) => Object.values(k)), ...issued];
    },
    async close() {
      await Promise.all([kis.close(), kiwoom.close(), toss.close()]);
    },
  };
}

export async function filesUnder(dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) out.push(path.join(entry.parentPath ?? entry.path, entry.name));
  }
  return out;
}

// no key, secret or token of the stand-in in any of the texts or any file under the home
export async function assertNoBrokerSecrets(fixture, texts, home) {
  const all = [...texts];
  for (const file of await filesUnder(home)) all.push(await readFile(file, 'latin1'));
  const secrets = fixture.secrets();
  assert.ok(secrets.length > 6);
  for (const text of all) {
    for (const secret of secrets) assert.ok(!text.includes(secret), `a secret leaked: ${secret}`);
  }
}
