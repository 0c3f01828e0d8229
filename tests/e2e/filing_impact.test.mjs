// The disclosure-date reaction tool end to end: the built server fetches daily bars and
// investor flow from the fixture standing in for the Korean portal, and answers with the
// Korean report followed by its meta envelope.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { startServer } from './harness.mjs';

const ENDPOINTS = { HANWEB_FCHART: '', HANWEB_MSTOCK: '' };
const CHART = '/siseJson.nhn';
const TREND = '/api/stock/005930/trend';

// date, close, volume; the 8th did not trade
const BARS = [
  ['20260105', 70000, 1000000],
  ['20260106', 70500, 1200000],
  ['20260107', 71000, 1500000],
  ['20260108', 71200, 0],
  ['20260109', 71500, 2500000],
  ['20260112', 72000, 5000000],
  ['20260113', 71800, 3000000],
  ['20260114', 73000, 2000001],
];

function chartText() {
  const lines = ["[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],"];
  for (const [day, close, volume] of BARS) lines.push(`["${day}", ${close}, ${close}, ${close}, ${close}, ${volume}, 51.2],`);
  lines.push(']');
  return lines.join('\n');
}

// newest first, figures as display text; no row for the 13th
const FLOW = [
  ['20260114', '73,000', '+1,200', '2,000,001', '-50', '+2,500'],
  ['20260112', '72,000', '+500', '5,000,000', '+300', '+1,500'],
  ['20260109', '71,500', '+300', '2,500,000', '-200', '0'],
  ['20260107', '71,000', '+500', '1,500,000', '+1,000', '-500'],
].map(([bizdate, close, change, volume, organ, foreigner]) => ({
  bizdate,
  closePrice: close,
  compareToPreviousClosePrice: change,
  accumulatedTradingVolume: volume,
  organPureBuyQuant: organ,
  foreignerPureBuyQuant: foreigner,
  individualPureBuyQuant: '0',
}));

function split(result) {
  assert.equal(result.isError, false, result.content?.[0]?.text);
  const text = result.content[0].text;
  const start = text.indexOf('\n\nRESULT_META_JSON_START\n');
  assert.ok(start > 0, text);
  const end = text.indexOf('\nRESULT_META_JSON_END', start);
  const meta = JSON.parse(text.slice(start + '\n\nRESULT_META_JSON_START\n'.length, end));
  return { report: text.slice(0, start), meta };
}

async function withServer(routes, fn) {
  const fixture = await startFixture();
  routes(fixture);
  const server = await startServer({ fixture, endpoints: ENDPOINTS });
  try {
    await fn(server.client, fixture);
  } finally {
    await server.close();
    await fixture.close();
  }
}

const ARGS = { code: '005930', event_date: '2026-01-10', before: 2, after: 3 };

test('a weekend event gives the reaction report and its envelope', async () => {
  await withServer(
    (f) => {
      f.route('GET', CHART, { body: chartText(), headers: { 'content-type': 'text/plain; charset=utf-8' } });
      f.route('GET', TREND, { body: FLOW });
    },
    async (client, fixture) => {
      const { report, meta } = split(await client.callTool({ name: 'get_filing_impact', arguments: ARGS }));
      const lines = report.split('\n');
      assert.equal(lines[0], '# 이벤트 반응 — 005930 (event_date=2026-01-10, 기준 거래일=2026-01-12)');
      assert.equal(lines[2], '분석 구간: 2026-01-07 ~ 2026-01-14 (D-2 ~ D+3 거래일)');
      assert.equal(
        lines[4],
        '**발표 당일(D0) 움직임: 직전 거래일(2026-01-09) 종가 71,500원 → 2026-01-12 종가 72,000원, +0.70%**',
      );
      assert.ok(lines.includes('| D+1 | 2026-01-13 | 71,800 | D0→D+1 | -0.28% | 3,000,000 |'), report);
      assert.ok(lines.includes('| D+3 | — | — | — | — | — |'), report);
      assert.ok(lines.includes('| D-2~D-1 | 2 | +800 | -500 |'), report);
      assert.ok(lines.includes('| D0~D+3 | 2 | +250 | +4,000 |'), report);
      assert.ok(lines.includes('| 판정 | 일부만 사용 가능(partial) |'), report);

      assert.equal(meta.meta_v, 4);
      assert.equal(meta.data_basis, 'last_close');
      assert.equal(meta.data_as_of, '2026-01-14');
      assert.equal(meta.data_completeness, 'partial');
      assert.deepEqual(meta.entity, { stock_code: '005930' });
      assert.deepEqual(meta.coverage, {
        requested: { unit: 'trading_day', before: 2, after: 3 },
        effective: { unit: 'trading_day', before: 2, after: 2 },
        truncated: true,
        coverage_complete: false,
        reason: 'insufficient_post_event_history',
      });
      assert.deepEqual(meta.warnings, [
        '기준 거래일 이후 거래된 날이 모자라 일부 시점은 등락률을 계산하지 못했어요.',
        '구간 일부 거래일만 수급이 있어요. 표의 합계는 구간 전체 합이 아니에요(수급은 최근 250거래일까지만 조회해요).',
      ]);
      assert.deepEqual(meta.event_window, {
        requested: { before: 2, after: 3 },
        actual: { before: 2, after: 2 },
        basis_trading_date: '2026-01-12',
        basis_selection: 'next_trading_session',
        alignment_gap_calendar_days: 2,
        last_usable_trading_date: '2026-01-14',
        day0: { prev_date: '2026-01-09', prev_close: 71500, change_pct: 0.7, status: 'available' },
        disclosure_time: 'unknown',
      });
      assert.deepEqual(meta.flow_window, {
        pre_status: 'available',
        post_status: 'available',
        pre_complete: true,
        post_complete: false,
      });

      const chart = fixture.requests.find((r) => r.path === CHART);
      assert.equal(chart.query.count, '500');
      assert.equal(chart.query.timeframe, 'day');
      assert.equal(chart.query.symbol, '005930');
      const trend = fixture.requests.find((r) => r.path === TREND);
      assert.equal(trend.query.pageSize, '60');
    },
  );
});

test('the flow source down gives a partial reaction marked as a provider error', async () => {
  await withServer(
    (f) => {
      f.route('GET', CHART, { body: chartText(), headers: { 'content-type': 'text/plain; charset=utf-8' } });
      f.route('GET', TREND, { status: 503, body: { message: 'unavailable' } });
    },
    async (client) => {
      // "date" is an alias of event_date
      const args = { code: '005930', date: '20260110', before: 2, after: 3 };
      const { report, meta } = split(await client.callTool({ name: 'get_filing_impact', arguments: args }));
      const lines = report.split('\n');
      assert.ok(lines.includes('| D-2~D-1 | — | — | — |'), report);
      assert.ok(lines.includes('| D0~D+3 | — | — | — |'), report);
      assert.ok(
        lines.includes('- D0~D+3: 이 기간 수급 데이터 없음 — 수급을 불러오지 못했어요 (`FLOW_UNAVAILABLE_FOR_EVENT_WINDOW`)'),
        report,
      );
      assert.ok(lines.includes('- 위 구간의 기관·외국인 값은 순매매 0이 아니라 데이터가 없는 거예요.'), report);
      assert.ok(report.includes('- `PROVIDER_ERROR` — 데이터를 불러오지 못했어요. 데이터가 없는 것과는 달라요.'), report);
      // the price reaction itself still stands
      assert.ok(lines.includes('| D+1 | 2026-01-13 | 71,800 | D0→D+1 | -0.28% | 3,000,000 |'), report);

      assert.equal(meta.data_completeness, 'partial');
      assert.deepEqual(meta.flow_window, {
        pre_status: 'unavailable',
        post_status: 'unavailable',
        pre_complete: false,
        post_complete: false,
      });
      assert.equal(meta.warnings.length, 3);
      assert.ok(meta.warnings[2].startsWith('데이터를 불러오지 못했어요.'));
    },
  );
});

test('an unusable date is refused before any request; a bar failure is a Korean tool error', async () => {
  await withServer(
    (f) => {
      f.route('GET', CHART, { status: 500, body: '<html>error</html>', headers: { 'content-type': 'text/html' } });
      f.route('GET', TREND, { body: FLOW });
    },
    async (client, fixture) => {
      let result = await client.callTool({
        name: 'get_filing_impact',
        arguments: { code: '005930', event_date: '2026-02-30' },
      });
      assert.equal(result.isError, true);
      assert.equal(result.content[0].text, 'event_date(2026-02-30)를 날짜로 해석할 수 없어요.');
      assert.equal(fixture.requests.length, 0);

      result = await client.callTool({ name: 'get_filing_impact', arguments: ARGS });
      assert.equal(result.isError, true);
      assert.ok(result.content[0].text.startsWith('일봉 주가를 불러오지 못해 이벤트 반응을 계산하지 못했어요(005930).'),
        result.content[0].text);
    },
  );
});

test('an event before the price history gets the short report without figures', async () => {
  await withServer(
    (f) => {
      f.route('GET', CHART, { body: chartText(), headers: { 'content-type': 'text/plain; charset=utf-8' } });
      f.route('GET', TREND, { body: FLOW });
    },
    async (client) => {
      const { report, meta } = split(
        await client.callTool({ name: 'get_filing_impact', arguments: { code: '005930', event_date: '2022-08-20' } }),
      );
      assert.equal(report.split('\n')[2], '**이 날짜의 주가를 가지고 있지 않아요.**');
      assert.ok(report.includes('| 얼마나 벗어났나 | 1,234일 |'), report);
      assert.ok(report.endsWith('_이 도구가 보는 주가는 일봉 500개(약 2년)까지예요._'), report);
      assert.equal(meta.data_completeness, 'none');
      assert.equal(meta.coverage.reason, 'source_limit');
      assert.equal(meta.event_window.basis_trading_date, null);
      assert.equal(meta.flow_window.post_status, 'unavailable');
    },
  );
});
