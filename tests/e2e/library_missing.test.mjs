// Tools on a machine without one of the libraries the program loads at first use: each library
// refused in turn (the test shim makes its dlopen fail), the tools that can reach it called, and
// none answers as if it had found nothing. Every answer is one of: an error whose text names the
// library and its package, a result marked partial with that text, or a result that did not
// need the library (not naming it). Without libcurl every tool is called, since every source
// needs it; and without ICU the work after `initialize` still starts the new-version check.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { ownBrokerKeys, startBrokerFixture } from './broker_fixture.mjs';
import { startFixture } from './fixture_server.mjs';
import { binaryPath, hasKeychain, runRaw, startServer, waitFor, YAHOO_ENDPOINTS } from './harness.mjs';

// `refuse`: what the shim refuses (a part of the file name); the answer names the library by
// `names` and the package to install by `install`
const LIBRARIES = {
  libcurl: { refuse: 'libcurl', names: /libcurl 라이브러리\(libcurl\.so\.4\)/, install: /libcurl4 패키지를 설치한 뒤/ },
  libxml2: { refuse: 'libxml2', names: /libxml2 라이브러리\(libxml2\.so\.2\)/, install: /libxml2 패키지를 설치한 뒤/ },
  libzip: { refuse: 'libzip', names: /libzip 라이브러리\(libzip\.so\.4\)/, install: /libzip4 패키지를 설치한 뒤/ },
  libcrypto: {
    refuse: 'libcrypto',
    names: /OpenSSL libcrypto 라이브러리\(libcrypto\.so\.3\)/,
    install: /libssl3 패키지를 설치한 뒤/,
  },
  icu: { refuse: 'libicuuc', names: /ICU 라이브러리\(libicuuc\.so\.\d+\)/, install: /libicu\d+ 패키지를 설치한 뒤/ },
  libsecret: {
    refuse: 'libsecret',
    names: /libsecret 라이브러리\(libsecret-1\.so\.0\)/,
    install: /libsecret-1-0 패키지를 설치한 뒤/,
  },
};

const SHIM = binaryPath('priceloom-test-refuse-dlopen.so');
// without the shim nothing would be refused, and every row would pass for the wrong reason
const refusing = (library) => {
  assert.ok(existsSync(SHIM), `${SHIM} is not built`);
  return { LD_PRELOAD: SHIM, PRICELOOM_TEST_REFUSE_DLOPEN: LIBRARIES[library].refuse };
};

const HANWEB_ENDPOINTS = {
  HANWEB_STOCK: '/stock',
  HANWEB_MSTOCK: '/m',
  HANWEB_POLLING: '/polling',
  HANWEB_FCHART: '/fchart',
};
const ALL_ENDPOINTS = { ...YAHOO_ENDPOINTS, ...HANWEB_ENDPOINTS, MASTER: '', KIND: '/kind' };
const HTML = { 'content-type': 'text/html; charset=utf-8' };

// How an answer stands to a refused library: 'said' (an error naming it and its package),
// 'partial' (a result marked partial whose text names both), 'unneeded' (a result that does not
// name it); anything else is a fault of its own ('error elsewhere', 'named but not partial').
function verdict(result, library) {
  const { names, install } = LIBRARIES[library];
  const text = result.content.map((c) => c.text ?? '').join('\n');
  const named = names.test(text) && install.test(text);
  if (result.isError) return named ? 'said' : 'error elsewhere';
  if (!named) return 'unneeded';
  return JSON.parse(result.content[0].text)._meta?.data_completeness === 'partial' ? 'partial' : 'named but not partial';
}

const MISSING = ['said', 'partial'];

async function call(server, name, args) {
  const result = await server.client.callTool({ name, arguments: args });
  return { result, text: result.content.map((c) => c.text ?? '').join('\n') };
}

// Calls each row [tool, arguments, verdicts allowed, check of an answer that did not need it]
// and asserts every answer; what each call gave goes to the test's diagnostics (the table of
// tools × refused library).
async function assertTable(t, server, library, rows) {
  const seen = [];
  for (const [name, args, allowed, check] of rows) {
    const { result, text } = await call(server, name, args);
    const got = verdict(result, library);
    seen.push({ name, got, text: text.slice(0, 300) });
    t.diagnostic(`${library} × ${name}: ${got}`);
    assert.ok(allowed.includes(got), `${library} × ${name}: ${got} (allowed: ${allowed})\n${text.slice(0, 800)}`);
    if (got === 'unneeded' && check) check(JSON.parse(result.content[0].text), name);
  }
  return seen;
}

// ---- without libcurl: every tool ---------------------------------------------------------------

// Arguments for every tool: a value for each parameter it requires, by the parameter's name
const BY_NAME = {
  code: '005930',
  codes: ['005930', '000660'],
  ticker: 'AAPL',
  tickers: ['AAPL', 'MSFT'],
  query: '삼성전자',
  nid: '77',
  hanweb_url: 'https://n.news.naver.com/mnews/article/015/0000000002',
  theme_name: '조선',
  sector_name: '반도체',
  group_ids: ['125'],
  days: 5,
  tag: 'Revenues',
  accession: '0000320193-24-000123',
  document: 'aapl-20240928.htm',
  preset: 'day_gainers',
  sector_key: 'technology',
  min_yield: 3,
  code_or_name: '005930',
  date_from: '2026-03-02',
  date_to: '2026-03-12',
  day: '2026-03-12',
  event_date: '2026-03-12',
  symbol: '005930',
};
const BY_TOOL = {
  group_period_changes: { kind: 'theme' },
  get_market_investor_trend: { market: 'KOSPI' },
  get_report_detail: { kind: 'company' },
  watchlist_add: { code: '005930', name: '삼성전자' },
  get_detailed_investor_flow: { code: '005930' },
  get_supply_pressure: { code: '005930' },
  sec_get_submissions: { ticker: 'AAPL' },
  sec_get_concept_latest: { ticker: 'AAPL' },
  sec_press_release_exhibits: { ticker: 'AAPL' },
  sec_read_filing: { ticker: 'AAPL' },
};
// tools that ask no source: they answer without the library
const LOCAL = new Set(['get_bourse_hours', 'watchlist_list', 'watchlist_add', 'watchlist_remove', 'watchlist_clear']);
// tools that need a connected broker before any source: without one they say so first
const BROKER_FIRST = new Set(['get_detailed_investor_flow', 'get_supply_pressure']);

function argumentsFor(tool) {
  const args = {};
  for (const name of tool.inputSchema.required ?? []) {
    assert.ok(name in BY_NAME || name in (BY_TOOL[tool.name] ?? {}), `no test value for ${tool.name}.${name}`);
    args[name] = BY_NAME[name];
  }
  return { ...args, ...BY_TOOL[tool.name] };
}

test('without libcurl no tool answers as if its source had nothing', async (t) => {
  const fixture = await startFixture();
  const server = await startServer({ fixture, endpoints: ALL_ENDPOINTS, env: refusing('libcurl') });
  try {
    const { tools } = await server.client.listTools();
    assert.ok(tools.length > 80, `only ${tools.length} tools listed`);
    const rows = tools.map((tool) => {
      if (LOCAL.has(tool.name)) return [tool.name, argumentsFor(tool), ['unneeded']];
      if (BROKER_FIRST.has(tool.name)) return [tool.name, argumentsFor(tool), [...MISSING, 'error elsewhere']];
      return [tool.name, argumentsFor(tool), MISSING];
    });
    const seen = await assertTable(t, server, 'libcurl', rows);
    // the broker-first tools refused for want of a broker, not for anything found empty
    for (const { name, got, text } of seen)
      if (got === 'error elsewhere') assert.match(text, /연결/, `${name}: ${text}`);
    // nothing was sent anywhere
    assert.deepEqual(fixture.requests.map((r) => r.path), []);
  } finally {
    await server.close();
    await fixture.close();
  }
});

// ---- the libraries of one kind of content each -------------------------------------------------

const QUOTE = { symbol: 'AAPL', longName: 'Apple Inc.', quoteType: 'EQUITY', currency: 'USD', regularMarketPrice: 172.75 };
const EARNINGS_PAGE = `<html><body><table>
<thead><tr><th>Symbol</th><th>Company</th><th>Earnings Date</th><th>EPS Estimate</th><th>Reported EPS</th><th>Surprise (%)</th></tr></thead>
<tbody><tr><td>AAPL</td><td>Apple Inc.</td><td>Jan 30, 2020, 4 PM EST</td><td>2.35</td><td>2.40</td><td>+2.13</td></tr></tbody>
</table></body></html>`;
const FEED = `<?xml version="1.0"?><rss version="2.0"><channel>
<item><title>Apple unveils</title><pubDate>Tue, 01 Apr 2025 13:05:00 +0900</pubDate><link>https://news.example/1</link></item>
</channel></rss>`;

// Yahoo (a quote, its earnings page and headline feed), the portal (a report, a theme list),
// the KRX master host and a package index, all on one fixture
function routeSources(fixture) {
  fixture.route('GET', '/', { status: 404, headers: { 'set-cookie': 'A3=d=AQAB&S=e2e; Path=/' }, body: '' });
  fixture.route('GET', '/v1/test/getcrumb', (req) =>
    (req.headers.cookie ?? '').includes('A3=') ? { body: 'e2e/crumb' } : { status: 401, body: '' },
  );
  fixture.route('GET', '/v7/finance/quote', (req) => ({
    body: { quoteResponse: { result: req.query.symbols === 'AAPL' ? [QUOTE] : [], error: null } },
  }));
  fixture.route('GET', '/v10/finance/quoteSummary/AAPL', {
    body: { quoteSummary: { result: [{ quoteType: { symbol: 'AAPL', quoteType: 'EQUITY' } }], error: null } },
  });
  fixture.route('GET', '/ws/fundamentals-timeseries/v1/finance/timeseries/AAPL', { body: { timeseries: { result: [] } } });
  fixture.route('GET', '/calendar/earnings', { headers: HTML, body: EARNINGS_PAGE });
  fixture.route('GET', '/rss/2.0/headline', { headers: { 'content-type': 'application/rss+xml' }, body: FEED });
  fixture.route('GET', '/stock/api/stockSecurity/researches/v2/company/77', {
    body: { goalPrice: 90000, content: '<p>목표주가 상향</p>' },
  });
  const groups = (list) => (req) => {
    const page = Number(req.query.page);
    const size = Number(req.query.pageSize);
    return { body: { groups: list.slice((page - 1) * size, page * size) } };
  };
  fixture.route('GET', '/m/api/stocks/theme', groups([{ no: 125, name: '조선', totalCount: 1 }]));
  fixture.route('GET', '/m/api/stocks/theme/125', {
    body: {
      stocks: [{ itemCode: '009540', stockName: 'HD한국조선해양', closePriceRaw: '10000', marketValueRaw: '9' }],
      totalCount: 1,
    },
  });
  // a small market of rising stocks for the chart screen
  const stocks = [['300010', '오르는주', 'KOSPI'], ['400010', '코스닥주', 'KOSDAQ']];
  fixture.route('GET', '/stock/api/domestic/market/stock/default', (req) => ({
    body: req.query.startIdx !== '0' ? [] : stocks.filter((s) => s[2] === req.query.marketType).map(([code, name]) => ({
      itemcode: code,
      itemname: name,
      type: 'ST',
      tradeStopYn: 'N',
      nowPrice: '10,000',
      prevChangeRate: '0.5',
      tradeVolume: '1,000',
      marketSum: '9000',
      tradingSessionType: 'REGULAR_MARKET',
    })),
  }));
  fixture.route('GET', '/fchart/siseJson.nhn', (req) => {
    const lines = ["[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],"];
    const count = Number(req.query.count);
    for (let i = 0; i < count; i += 1) {
      const day = new Date(Date.UTC(2026, 5, 8) - (count - 1 - i) * 86400000).toISOString().slice(0, 10).replaceAll('-', '');
      lines.push(`["${day}", ${10000 + i}, ${10020 + i}, ${9980 + i}, ${10000 + i}, ${1000 + i}, 10.0],`);
    }
    return { body: `${lines.join('\n')}\n]` };
  });
  // the archive is never opened without libzip: any bytes of an archive's least size stand for it
  for (const market of ['kospi', 'kosdaq']) {
    const body = Buffer.alloc(64);
    body.write('PK\x05\x06');
    fixture.route('GET', `/common/master/${market}_code.mst.zip`, { headers: { 'content-type': 'application/zip' }, body });
  }
}

// a result that did not need the library still carries what was asked for
const quoted = (out) => assert.equal(out.ticker ?? out.symbol, 'AAPL', JSON.stringify(out));

const TABLES = {
  // web pages and feeds
  libxml2: [
    ['us_get_earnings', { ticker: 'AAPL' }, MISSING],
    ['us_get_earnings_events', { ticker: 'AAPL' }, MISSING],
    ['us_get_news', { ticker: 'AAPL', limit: 3 }, MISSING],
    ['get_report_detail', { nid: '77', kind: 'company' }, MISSING],
    ['us_get_price', { ticker: 'AAPL' }, ['unneeded'], quoted],
  ],
  // the KRX master archive
  libzip: [
    ['get_market_flags', { market: 'KOSPI' }, MISSING],
    ['get_market_flags', { code: '123450' }, MISSING],
    // the screen can go without the master's exclusions: partial, saying why
    ['screen_chart', { preset: '정배열', exclude: '관리종목' }, ['partial']],
    ['us_get_price', { ticker: 'AAPL' }, ['unneeded'], quoted],
  ],
  // Unicode text beyond ASCII (ASCII needs none)
  icu: [
    ['get_theme_stocks', { theme_name: '조선' }, MISSING],
    ['us_get_price', { ticker: 'aapl' }, ['unneeded'], quoted],
    ['us_get_earnings', { ticker: 'AAPL' }, ['unneeded'], (out) => assert.equal(out.history.length, 1)],
  ],
};

for (const [library, rows] of Object.entries(TABLES)) {
  test(`without ${library} the tools that read with it say so`, async (t) => {
    const fixture = await startFixture();
    routeSources(fixture);
    fixture.route('GET', '/index/priceloom-mcp/json', { body: { info: { version: '0.0.1' } } });
    const server = await startServer({
      fixture,
      endpoints: { ...ALL_ENDPOINTS, PACKAGE_INDEX: '/index' },
      env: refusing(library),
    });
    try {
      // the new-version check starts after initialize all the same, before any call
      await waitFor(() => fixture.requests.some((r) => r.path === '/index/priceloom-mcp/json'), 'the update check');
      await assertTable(t, server, library, rows);
      // the same again: the library stays missing, and nothing was kept as an answer
      await assertTable(t, server, library, rows.filter(([, , allowed]) => allowed === MISSING));
    } finally {
      await server.close();
      await fixture.close();
    }
  });
}

// ---- a connected broker: its keys (libsecret) and their digest (libcrypto) -------------------

const skip = hasKeychain ? false : 'needs a Secret Service: run under tests/support/with-keyring';

test('without libsecret or libcrypto a connected broker is never asked as if it had nothing', { skip }, async (t) => {
  const brokers = await startBrokerFixture({ keys: ownBrokerKeys() });
  const yahoo = await startFixture();
  routeSources(yahoo);
  const home = await mkdtemp(path.join(tmpdir(), 'priceloom-libmissing-e2e-'));
  t.after(async () => {
    await brokers.close();
    await yahoo.close();
    await rm(home, { recursive: true, force: true });
  });
  const broker = async (request) => {
    const r = await runRaw('priceloom-broker', {
      args: ['--json', '--non-interactive', '--stdin'],
      lines: [{ contract_version: 1, ...request }],
      home,
      keychain: true,
      env: brokers.env(),
    });
    assert.equal(r.code, 0, r.stdout);
    return JSON.parse(r.stdout);
  };
  const saved = await broker({ action: 'verify_and_save', provider: 'kis', profile: 'real', credentials: brokers.keys.kis });
  assert.equal(saved.verification.auth, 'ok');
  await broker({ action: 'set_data_source_mode', provider: 'kis', mode: 'auto' });

  const rows = [
    ['get_bars', { symbol: '005930', interval: '5m', source: 'kis' }, MISSING],
    ['get_bars', { symbol: 'AAPL', market: 'US', venue: 'NAS', interval: '5m', source: 'kis' }, MISSING],
    ['get_detailed_investor_flow', { code: '005930', source: 'kis' }, MISSING],
    ['get_supply_pressure', { code: '005930', source: 'kis' }, MISSING],
    ['get_bars', { symbol: '005930', interval: '5m' }, MISSING],
    ['get_detailed_investor_flow', { code: '005930' }, MISSING],
    ['get_supply_pressure', { code: '005930' }, MISSING],
    ['us_get_price', { ticker: 'AAPL' }, ['unneeded'], quoted],
  ];
  for (const library of ['libsecret', 'libcrypto']) {
    const server = await startServer({
      fixture: yahoo,
      endpoints: YAHOO_ENDPOINTS,
      env: { ...brokers.env(), ...refusing(library) },
      home,
      keychain: true,
    });
    try {
      await assertTable(t, server, library, rows);
    } finally {
      await server.close();
    }
  }
});
