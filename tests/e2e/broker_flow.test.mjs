// The investor-flow and supply-pressure tools of the real priceloom under the MCP client, with
// brokers connected by the real priceloom-broker through the stand-ins on 127.0.0.1, one shared
// home and a real Secret Service: what each broker's answers become, paging of a large batch,
// the cache of settled rows, a profile switch while answers are in flight, legacy mode and bad
// input. No key, secret or token may show up in any output or file of the home.
import assert from 'node:assert/strict';
import { readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { assertNoBrokerSecrets, brokerRig, filesUnder } from './broker_fixture.mjs';
import {
  HUGE_FIGURE,
  KIS_PROGRAM_HOURS,
  brokerDaysBack,
  closeOf,
  kisInvestorRow,
  kisProgramRow,
  kisShortRow,
  kiwoomInvestorValues,
  kiwoomPressureRows,
  tradingDaysBack,
} from './broker_fixture_flow.mjs';
import { hasKeychain, runRaw, startServer } from './harness.mjs';

const skip = hasKeychain ? false : 'needs a Secret Service: run under tests/support/with-keyring';
const FLAGS = ['--json', '--non-interactive', '--stdin'];
const BASE = '2026-08-28'; // a Friday, the fixture's newest session
const ALL_KINDS = ['program_trading', 'short_selling', 'credit', 'securities_lending', 'foreign_holding', 'cfd'];

// Kiwoom category -> ka10059 field, in the order the values come
const KIWOOM_CATEGORIES = [
  ['individual', 'ind_invsr'],
  ['foreign_registered', 'frgnr_invsr'],
  ['institution_total', 'orgn'],
  ['financial_investment', 'fnnc_invt'],
  ['insurance', 'insrnc'],
  ['investment_trust', 'invtrt'],
  ['other_financial', 'etc_fnnc'],
  ['bank', 'bank'],
  ['pension_fund', 'penfnd_etc'],
  ['private_equity_fund', 'samo_fund'],
  ['government', 'natn'],
  ['other_corporation', 'etc_corp'],
  ['domestic_foreign', 'natfor'],
];
// KIS category -> FHKST01010900 quantity field
const KIS_CATEGORIES = [
  ['individual', 'prsn_ntby_qty'],
  ['foreign', 'frgn_ntby_qty'],
  ['institution_total', 'orgn_ntby_qty'],
  ['individual_buy', 'prsn_shnu_vol'],
  ['foreign_buy', 'frgn_shnu_vol'],
  ['institution_total_buy', 'orgn_shnu_vol'],
  ['individual_sell', 'prsn_seln_vol'],
  ['foreign_sell', 'frgn_seln_vol'],
  ['institution_total_sell', 'orgn_seln_vol'],
];

const iso = (ymd) => `${ymd.slice(0, 4)}-${ymd.slice(4, 6)}-${ymd.slice(6, 8)}`;
const compact = (day) => day.replaceAll('-', '');
const codes = (from, count) => Array.from({ length: count }, (_, i) => String(from + i).padStart(6, '0'));

// the settled Kiwoom values of one day, as the tools must give them
function kiwoomExpected(code, ymd, measure = 'net_quantity') {
  const raw = kiwoomInvestorValues(code, ymd, measure);
  const out = Object.fromEntries(KIWOOM_CATEGORIES.map(([name, field]) => [name, raw[field]]));
  out.foreign = raw.frgnr_invsr + raw.natfor;
  return out;
}

async function broker(rig, action, provider, extra = {}) {
  const r = await runRaw('priceloom-broker', {
    args: FLAGS,
    lines: [{ contract_version: 1, action, provider, ...extra }],
    home: rig.home,
    keychain: true,
    env: rig.fixture.env(),
  });
  rig.outputs.push(r.stdout, r.stderr);
  const answer = JSON.parse(r.stdout);
  assert.equal(r.code, 0, `${action}: ${r.stdout}`);
  return answer;
}

// Kiwoom (first saved, so primary) and KIS on their real profiles, mode "auto"
async function connectBoth(rig) {
  await broker(rig, 'verify_and_save', 'kiwoom', { profile: 'real', credentials: rig.fixture.keys.kiwoom });
  await broker(rig, 'verify_and_save', 'kis', { profile: 'real', credentials: rig.fixture.keys.kis });
  const status = await broker(rig, 'set_data_source_mode', 'kiwoom', { mode: 'auto' });
  assert.equal(status.status.active_provider, 'kiwoom');
  assert.equal(status.status.data_source_mode, 'auto');
}

// the real server on the rig's home, reaching the session's Secret Service
async function serve(rig) {
  const server = await startServer({ env: rig.fixture.env(), home: rig.home, keychain: true });
  rig.servers.push(server);
  const call = async (name, args) => {
    const result = await server.client.callTool({ name, arguments: args }, undefined, { timeout: 60000 });
    const text = result.content?.[0]?.text ?? '';
    rig.outputs.push(text);
    return { isError: result.isError === true, text };
  };
  return {
    server,
    call,
    async ok(name, args) {
      const r = await call(name, args);
      assert.equal(r.isError, false, r.text);
      return JSON.parse(r.text);
    },
    async refused(name, args) {
      const r = await call(name, args);
      assert.equal(r.isError, true, r.text);
      return r.text;
    },
  };
}

// no fixture key, secret or token in any output, server log or file under the home
async function assertNoSecretsLeft(rig) {
  await assertNoBrokerSecrets(rig.fixture, [...rig.outputs, ...rig.servers.map((s) => s.stderr())], rig.home);
}

// the investor-flow and supply requests the stand-ins answered, not those refused for their token
const flowLog = (rig, tr) => rig.fixture.flow.log.filter((e) => !e.refused && (tr === undefined || e.tr === tr));

test('investor flow through Kiwoom as primary and KIS on request', { skip }, async (t) => {
  const rig = await brokerRig(t, 'flow');
  await connectBoth(rig);
  const tools = await serve(rig);

  // one stock, 20 days: one ka10059 page, the newest day still unsettled
  const one = await tools.ok('get_detailed_investor_flow', { code: '005930', days: 20, base_date: BASE });
  assert.equal(one.provider, 'kiwoom');
  assert.equal(one._meta.provider, 'kiwoom');
  assert.equal(one._meta.provider_profile, 'real');
  assert.equal(one._meta.data_as_of, BASE);
  assert.equal(one._meta.data_completeness, 'partial', 'an unsettled day is no complete answer');
  assert.equal(one._meta.data_basis, 'realtime', 'the unsettled newest day still moves');
  const [dataset] = one.records;
  assert.equal(dataset.symbol, '005930');
  assert.equal(dataset.unit, 'shares');
  assert.equal(dataset.data_state, 'provisional');
  const days = tradingDaysBack('20260828', 20);
  assert.deepEqual(dataset.rows.map((r) => r.date), days.map(iso));
  const [newest, settled] = dataset.rows;
  assert.equal(newest.data_state, 'provisional');
  assert.deepEqual(newest.unsettled, ['individual', 'government']);
  const expectedNewest = kiwoomExpected('005930', days[0]);
  delete expectedNewest.individual;
  delete expectedNewest.government;
  assert.deepEqual(newest.values, expectedNewest);
  assert.equal(settled.data_state, 'final');
  assert.deepEqual(Object.keys(settled.values), [...KIWOOM_CATEGORIES.map(([n]) => n), 'foreign']);
  assert.deepEqual(settled.values, kiwoomExpected('005930', days[1]));
  for (const row of dataset.rows.slice(1)) assert.equal(Object.keys(row.values).length, 14);
  assert.ok(
    one.warnings.includes(
      '2026-08-28 는 아직 정산 전입니다. 투자자 구분 합이 맞지 않아 비어 있는 항목을 0으로 채우지 않고 미정산으로 표시했습니다.',
    ),
    JSON.stringify(one.warnings),
  );
  assert.deepEqual(
    flowLog(rig).map((e) => [e.tr, e.body, e.contYn, e.nextKey]),
    [['ka10059', { dt: '20260828', stk_cd: '005930', amt_qty_tp: '2', trde_tp: '0', unit_tp: '1' }, null, null]],
  );

  // 120 days in amounts: a second page asked with the continuation headers
  rig.fixture.flow.log.length = 0;
  const long = await tools.ok('get_detailed_investor_flow', {
    code: '000660',
    days: 120,
    measure: 'net_amount',
    base_date: BASE,
  });
  assert.equal(long.records[0].unit, 'KRW_million');
  assert.deepEqual(long.coverage, { pages: 2, rows: 120, complete: true, requested_rows: 120 });
  assert.equal(long.records[0].rows.length, 120);
  assert.equal(new Set(long.records[0].rows.map((r) => r.date)).size, 120);
  assert.deepEqual(long.records[0].rows[50].values, kiwoomExpected('000660', tradingDaysBack('20260828', 120)[50], 'net_amount'));
  const pages = flowLog(rig, 'ka10059');
  assert.equal(pages.length, 2);
  assert.equal(pages[0].body.amt_qty_tp, '1');
  assert.deepEqual([pages[0].contYn, pages[1].contYn], [null, 'Y']);
  assert.equal(pages[1].nextKey, '00066020260828100');

  // KIS on request: three categories with buying and selling, the same day unsettled as empty texts
  rig.fixture.flow.log.length = 0;
  const kis = await tools.ok('get_detailed_investor_flow', { code: '005930', days: 20, source: 'kis', base_date: BASE });
  assert.equal(kis.provider, 'kis');
  const kisRows = kis.records[0].rows;
  assert.equal(kisRows.length, 20);
  assert.deepEqual(kisRows[0].unsettled, KIS_CATEGORIES.map(([n]) => n));
  assert.deepEqual(kisRows[0].values, {});
  const raw = kisInvestorRow('005930', compact(kisRows[1].date));
  assert.deepEqual(kisRows[1].values, Object.fromEntries(KIS_CATEGORIES.map(([n, f]) => [n, Number(raw[f])])));
  assert.equal(kisRows[1].values.individual, kisRows[1].values.individual_buy - kisRows[1].values.individual_sell);
  assert.deepEqual(
    flowLog(rig).map((e) => [e.broker, e.tr, e.query]),
    [['kis', 'FHKST01010900', { FID_COND_MRKT_DIV_CODE: 'J', FID_INPUT_ISCD: '005930' }]],
  );

  // 30 stocks of 5 days, page by page: every stock once
  rig.fixture.flow.log.length = 0;
  const thirty = codes(100000, 30);
  let page = await tools.ok('get_detailed_investor_flow', { codes: thirty, days: 5, base_date: BASE });
  const seen = [];
  let pageCount = 0;
  for (;;) {
    pageCount += 1;
    assert.equal(page.provider, 'kiwoom');
    for (const record of page.records) {
      assert.equal(record.rows.length, 5);
      seen.push(record.symbol);
    }
    if (!page.next_cursor) break;
    page = await tools.ok('get_detailed_investor_flow', { cursor: page.next_cursor });
  }
  assert.ok(pageCount > 1, 'the batch is paged');
  assert.deepEqual(seen, thirty);
  assert.deepEqual(flowLog(rig, 'ka10059').map((e) => e.symbol).sort(), thirty);

  // 31 distinct stocks are refused whole, before any request
  rig.fixture.flow.log.length = 0;
  const refused = await tools.refused('get_detailed_investor_flow', { codes: codes(100000, 31), base_date: BASE });
  assert.match(refused, /한 번에 조회할 수 있는 종목은 최대 30개입니다 \(요청 31개\)\./);
  assert.deepEqual(rig.fixture.flow.log, []);
  await assertNoSecretsLeft(rig);
});

test('supply pressure of all six kinds through Kiwoom and through KIS', { skip }, async (t) => {
  const rig = await brokerRig(t, 'flow');
  await connectBoth(rig);
  const tools = await serve(rig);

  const kiwoom = await tools.ok('get_supply_pressure', { code: '005930', kinds: ALL_KINDS, days: 30, base_date: BASE });
  assert.equal(kiwoom.provider, 'kiwoom');
  const blocks = kiwoom.blocks;
  assert.deepEqual(Object.keys(blocks), ALL_KINDS);
  for (const kind of ALL_KINDS.slice(0, 5)) {
    assert.equal(blocks[kind].status, 'ok', kind);
    assert.equal(blocks[kind].granularity, 'daily', kind);
    assert.equal(blocks[kind].data_as_of, BASE, kind);
  }
  assert.equal(blocks.cfd.status, 'unsupported');
  assert.equal(blocks.cfd.unavailable_reason, 'not_provided_by_provider');
  assert.deepEqual(blocks.cfd.rows, []);
  assert.deepEqual(blocks.cfd.warnings, ['cfd 는 kiwoom 가 제공하지 않습니다.']);
  // amounts in millions become won; the doubled minus is one minus
  const program = kiwoomPressureRows('ka90013', '005930', tradingDaysBack('20260828', 35));
  assert.equal(blocks.program_trading.rows.length, 30);
  for (const [i, row] of blocks.program_trading.rows.entries()) {
    const rawRow = program[i];
    assert.equal(row.date, iso(rawRow.dt));
    assert.equal(row.measures.net_amount, Number(rawRow.prm_netprps_amt.replace(/^--/, '-')) * 1_000_000);
    assert.equal(row.measures.close, Number(rawRow.cur_prc.slice(1)));
  }
  assert.ok(program.slice(0, 30).some((r) => r.prm_netprps_amt.startsWith('--')), 'a doubled minus was read');
  assert.equal(blocks.short_selling.rows.length, tradingDaysBack('20260828', 30).filter((d) => d >= '20260729').length);
  assert.deepEqual(blocks.credit.warnings, ['공급자 원본에서 단위를 독립 확인하지 못한 값은 환산하지 않았습니다: balance_amount']);
  const sent = Object.fromEntries(flowLog(rig).map((e) => [e.tr, e.body]));
  assert.deepEqual(sent, {
    ka90013: { stk_cd: '005930' },
    ka10014: { stk_cd: '005930', strt_dt: '20260729', end_dt: '20260828' },
    ka10013: { stk_cd: '005930', qry_tp: '1', dt: '20260828' },
    ka20068: { stk_cd: '005930' },
    ka10008: { stk_cd: '005930' },
  });

  // KIS for a past day: short selling fetched; its intraday program trading cannot be that day's
  rig.fixture.flow.log.length = 0;
  const kis = await tools.ok('get_supply_pressure', { code: '005930', kinds: ALL_KINDS, source: 'kis', base_date: BASE });
  assert.equal(kis.provider, 'kis');
  const states = Object.fromEntries(
    Object.entries(kis.blocks).map(([k, b]) => [k, [b.status, b.unavailable_reason, b.granularity]]),
  );
  assert.deepEqual(states, {
    program_trading: ['unsupported', 'latest_session_only', 'intraday'],
    short_selling: ['ok', null, 'daily'],
    credit: ['unverified', 'empty_response_not_verified', 'unknown'],
    securities_lending: ['unsupported', 'market_level_only', 'unknown'],
    foreign_holding: ['unsupported', 'not_provided_by_provider', 'unknown'],
    cfd: ['unsupported', 'not_provided_by_provider', 'unknown'],
  });
  assert.deepEqual(kis.blocks.program_trading.warnings, [
    'program_trading은 이 증권사가 최근 거래일의 장중 값만 제공합니다. 기준일 2026-08-28의 값은 드릴 수 없습니다.',
  ]);
  const shortRows = kis.blocks.short_selling.rows;
  assert.equal(shortRows[0].measures.short_value, Number(kisShortRow('005930', '20260828').ssts_tr_pbmn));
  assert.deepEqual(
    flowLog(rig).map((e) => [e.tr, e.query]),
    [
      [
        'FHPST04830000',
        { FID_COND_MRKT_DIV_CODE: 'J', FID_INPUT_ISCD: '005930', FID_INPUT_DATE_1: '20260729', FID_INPUT_DATE_2: '20260828' },
      ],
    ],
  );

  // KIS on the latest session (no base date): the intraday series, newest minute first
  rig.fixture.flow.log.length = 0;
  const latest = await tools.ok('get_supply_pressure', { code: '005930', kinds: ['program_trading'], source: 'kis' });
  const intraday = latest.blocks.program_trading;
  assert.equal(intraday.status, 'ok');
  assert.equal(intraday.granularity, 'intraday');
  assert.deepEqual(intraday.warnings, ['이 증권사의 프로그램매매는 장중 시계열입니다. 일별 값과 직접 비교하지 마세요.']);
  assert.deepEqual(
    intraday.rows.map((r) => r.observed_at.slice(11)),
    KIS_PROGRAM_HOURS.map((h) => `${h.slice(0, 2)}:${h.slice(2, 4)}:${h.slice(4)}+09:00`),
  );
  assert.equal(intraday.rows[0].measures.net_amount, Number(kisProgramRow('005930', '153000').whol_smtn_ntby_tr_pbmn));
  assert.deepEqual(flowLog(rig).map((e) => [e.tr, Object.keys(e.query)]), [
    ['FHPPG04650100', ['FID_COND_MRKT_DIV_CODE', 'FID_INPUT_ISCD']],
  ]);
  await assertNoSecretsLeft(rig);
});

test('a settled stock comes from the cache the second time; an unsettled one is asked again', { skip }, async (t) => {
  const rig = await brokerRig(t, 'flow');
  await connectBoth(rig);
  rig.fixture.flow.rules.settled.add('000660');
  const tools = await serve(rig);
  const ask = (code) => tools.ok('get_detailed_investor_flow', { code, days: 20, base_date: BASE });

  const first = await ask('000660');
  assert.equal(first.records[0].data_state, 'final');
  assert.notEqual(first._meta.data_completeness, 'partial');
  assert.equal(first._meta.data_basis, 'last_close');
  assert.notEqual(first.coverage.from_cache, true);
  assert.equal(flowLog(rig).length, 1, JSON.stringify(flowLog(rig)));
  const again = await ask('000660');
  assert.equal(flowLog(rig).length, 1, 'no second request');
  assert.equal(again.coverage.from_cache, true);
  assert.deepEqual(again.records[0].rows, first.records[0].rows);
  const entries = await filesUnder(path.join(rig.priceloomHome, 'cache', 'market_evidence', 'kiwoom', 'real'));
  assert.equal(entries.length, 1);

  // the unsettled newest day is never stored, so 19 settled days do not cover 20
  await ask('005930');
  await ask('005930');
  assert.deepEqual(flowLog(rig).map((e) => e.symbol), ['000660', '005930', '005930']);
  await assertNoSecretsLeft(rig);
});

test('a file of the build before spans is served where that build served it, and stays so after a write', { skip }, async (t) => {
  const rig = await brokerRig(t, 'flow');
  await connectBoth(rig);
  rig.fixture.flow.rules.settled.add('000660');
  const tools = await serve(rig);
  const ask = (days, base) => tools.ok('get_detailed_investor_flow', { code: '000660', days, base_date: base });
  const first = await ask(20, BASE);
  assert.equal(flowLog(rig).length, 1);

  // the file as that build wrote it: everything but the spans
  const folder = path.join(rig.priceloomHome, 'cache', 'market_evidence', 'kiwoom', 'real');
  const [file] = (await readdir(folder)).filter((name) => name.startsWith('000660__'));
  const entry = JSON.parse(await readFile(path.join(folder, file), 'utf8'));
  assert.ok(Array.isArray(entry.spans), JSON.stringify(entry.spans));
  delete entry.spans;
  await writeFile(path.join(folder, file), JSON.stringify(entry));

  // what it answered then, it answers now: the window back from the base date's last trading day
  const served = async (days, base) => {
    const got = await ask(days, base);
    assert.equal(got.coverage.from_cache, true, `${days} on ${base}`);
    assert.equal(got._meta.data_completeness, 'complete', `${days} on ${base}`);
    const last = base === '2026-08-30' ? '20260828' : compact(base);
    assert.deepEqual(got.records[0].rows.map((r) => r.date), tradingDaysBack(last, days).map(iso), `${days} on ${base}`);
    return got;
  };
  assert.deepEqual((await served(20, BASE)).records[0].rows, first.records[0].rows);
  await served(5, '2026-08-20');
  await served(2, '2026-08-30');
  assert.equal(flowLog(rig).length, 1, 'no request while the older file answers');

  // a fetch for days the file lacks writes it again: the older rows stay whole and served
  await ask(3, '2026-07-20');
  assert.equal(flowLog(rig).length, 2);
  await served(20, BASE);
  await served(3, '2026-07-20');
  assert.equal(flowLog(rig).length, 2);
  await assertNoSecretsLeft(rig);
});

test('the cache answers only for a whole window of trading days, and a hit says what it holds', { skip }, async (t) => {
  const rig = await brokerRig(t, 'flow');
  await connectBoth(rig);
  rig.fixture.flow.rules.settled.add('000660');
  const tools = await serve(rig);
  const ask = (days, base) => tools.ok('get_detailed_investor_flow', { code: '000660', days, base_date: base });
  const steps = [
    // [days, base date, requests so far, from the cache]
    [3, '2026-08-20', 1, false],
    [3, BASE, 2, false],
    // six settled days on or before the base date are stored, but not 08-25 to 08-21
    [6, BASE, 3, false],
    [6, BASE, 3, true],
    // a Sunday: no fetch has said yet that the broker has no row after Friday; once one has,
    // the Sunday is answered from the cache
    [2, '2026-08-30', 4, false],
    [2, '2026-08-30', 4, true],
    [7, '2026-08-18', 5, false],
  ];
  for (const [days, base, requests, cached] of steps) {
    const got = await ask(days, base);
    const last = base === '2026-08-30' ? '20260828' : compact(base);
    assert.deepEqual(got.records[0].rows.map((r) => r.date), tradingDaysBack(last, days).map(iso), `${days} on ${base}`);
    assert.equal(flowLog(rig).length, requests, `${days} on ${base}`);
    assert.equal(got.coverage.from_cache === true, cached, `${days} on ${base}`);
    assert.equal(got._meta.data_completeness, 'complete');
    if (cached) {
      assert.deepEqual(got.coverage, { rows: days, complete: true, requested_rows: days, from_cache: true });
      assert.deepEqual(got.warnings, []);
    }
  }
  await assertNoSecretsLeft(rig);
});

test('the cache holds exactly the days the broker sent, whatever the calendar says', { skip }, async (t) => {
  const rig = await brokerRig(t, 'flow');
  await connectBoth(rig);
  const { rules } = rig.fixture.flow;
  rules.settled.add('000660');
  // a Wednesday the stock did not trade, and a substitute holiday on which the broker has a row
  const halted = new Set(['20260826']);
  rules.halted.set('000660', halted);
  rules.extraDays.add('20260817');
  const tools = await serve(rig);
  const ask = (days, base) => tools.ok('get_detailed_investor_flow', { code: '000660', days, base_date: base });
  const sent = (days, base) => brokerDaysBack(compact(base), days, { extra: rules.extraDays, missing: halted }).map(iso);
  const steps = [
    // [days, base date, requests so far, from the cache]
    [5, BASE, 1, false],
    [5, BASE, 1, true],
    // on the halted day itself the stored fetch already says what the broker has
    [3, '2026-08-26', 1, true],
    [10, '2026-08-20', 2, false],
    [10, '2026-08-20', 2, true],
    [4, '2026-08-18', 2, true],
  ];
  let firstRows;
  for (const [days, base, requests, cached] of steps) {
    const got = await ask(days, base);
    const rows = got.records[0].rows;
    assert.deepEqual(rows.map((r) => r.date), sent(days, base), `${days} on ${base}`);
    assert.equal(flowLog(rig, 'ka10059').length, requests, `${days} on ${base}`);
    assert.equal(got.coverage.from_cache === true, cached, `${days} on ${base}`);
    assert.equal(got._meta.data_completeness, 'complete', `${days} on ${base}`);
    if (!firstRows) firstRows = rows;
    else if (days === 5 && base === BASE) assert.deepEqual(rows, firstRows, 'a hit gives back the very rows');
  }
  assert.ok(sent(10, '2026-08-20').includes('2026-08-17'));
  assert.ok(!sent(5, BASE).includes('2026-08-26'));
  await assertNoSecretsLeft(rig);
});

test('a figure past the range of a double is unreadable where read, never stored, and fails no other stock', { skip }, async (t) => {
  const rig = await brokerRig(t, 'flow');
  await connectBoth(rig);
  const { rules } = rig.fixture.flow;
  for (const code of ['005930', '000660']) rules.settled.add(code);
  rules.huge.add('000660');
  const tools = await serve(rig);
  const days = tradingDaysBack('20260828', 5);
  const unreadable = `${iso(days[1])} 는 종가나 거래량 값을 읽을 수 없어 확정된 행으로 보지 않았습니다.`;
  const requests = () => flowLog(rig, 'ka10059').filter((e) => e.symbol === '000660').length;

  // Kiwoom: the close "+1E+400" of a balanced day leaves that day unsettled, without a close
  for (let round = 1; round <= 2; round += 1) {
    const batch = await tools.ok('get_detailed_investor_flow', { codes: ['005930', '000660'], days: 5, base_date: BASE });
    assert.deepEqual(batch.records.map((r) => r.symbol), ['005930', '000660']);
    assert.deepEqual(batch.entity_failures, []);
    const [good, bad] = batch.records;
    assert.equal(good.data_state, 'final');
    assert.ok(good.rows.every((r) => typeof r.close === 'number'));
    const row = bad.rows[1];
    assert.equal(row.date, iso(days[1]));
    assert.equal(row.data_state, 'provisional');
    assert.equal(row.balance_ok, true);
    assert.equal(row.close, null);
    assert.deepEqual(row.values, kiwoomExpected('000660', days[1]));
    assert.equal(bad.data_state, 'provisional');
    assert.ok(batch.warnings.includes(unreadable), JSON.stringify(batch.warnings));
    assert.equal(batch._meta.data_completeness, 'partial');
    // the unreadable day was not stored: the stock is asked again every time
    assert.equal(requests(), round);
  }

  // KIS: the same close, the same answer
  const kis = await tools.ok('get_detailed_investor_flow', { code: '000660', days: 5, source: 'kis', base_date: BASE });
  const kisRow = kis.records[0].rows[1];
  assert.deepEqual([kisRow.date, kisRow.data_state, kisRow.close], [iso(days[1]), 'provisional', null]);
  assert.ok(kis.warnings.includes(unreadable), JSON.stringify(kis.warnings));

  // a program-trading amount of 1E+400 drops that measure of that day alone, in both stocks' answers
  const pressure = await tools.ok('get_supply_pressure', {
    codes: ['005930', '000660'],
    kinds: ['program_trading'],
    base_date: BASE,
  });
  assert.deepEqual(pressure.entity_failures, []);
  const program = (code) => pressure.entities.find((e) => e.code === code).blocks.program_trading;
  assert.equal(program('005930').data_completeness, 'complete');
  assert.equal(program('000660').status, 'ok');
  assert.equal(program('000660').data_completeness, 'partial');
  assert.equal('buy_amount' in program('000660').rows[1].measures, false);
  assert.equal(typeof program('000660').rows[1].measures.sell_amount, 'number');
  assert.ok(
    program('000660').warnings.includes('값이 너무 커서 계산할 수 없는 항목은 해당 행에서 뺐습니다: buy_amount'),
    JSON.stringify(program('000660').warnings),
  );

  // the broker sends good rows again: a whole answer, stored, then served from the cache
  rules.huge.delete('000660');
  const mended = await tools.ok('get_detailed_investor_flow', { code: '000660', days: 5, base_date: BASE });
  assert.equal(mended.records[0].rows[1].close, closeOf('000660', days[1]));
  assert.equal(mended._meta.data_completeness, 'complete');
  assert.equal(requests(), 3);
  const hit = await tools.ok('get_detailed_investor_flow', { code: '000660', days: 5, base_date: BASE });
  assert.equal(hit.coverage.from_cache, true);
  assert.equal(requests(), 3);

  // a stored entry holding such a figure reads as damaged: fetched again and written whole
  const folder = path.join(rig.priceloomHome, 'cache', 'market_evidence', 'kiwoom', 'real');
  const [file] = (await readdir(folder)).filter((name) => name.startsWith('000660__'));
  const entry = JSON.parse(await readFile(path.join(folder, file), 'utf8'));
  const stored = entry.payload.rows.find((r) => r.date === iso(days[1]));
  stored.close = HUGE_FIGURE;
  await writeFile(path.join(folder, file), JSON.stringify(entry));
  const refetched = await tools.ok('get_detailed_investor_flow', { code: '000660', days: 5, base_date: BASE });
  assert.notEqual(refetched.coverage.from_cache, true);
  assert.equal(refetched.records[0].rows[1].close, closeOf('000660', days[1]));
  assert.equal(requests(), 4);
  assert.ok(!(await readFile(path.join(folder, file), 'utf8')).includes(HUGE_FIGURE));
  await assertNoSecretsLeft(rig);
});

test('a stalled walk and figures past 64 bits give partial answers that are never cached', { skip }, async (t) => {
  const rig = await brokerRig(t, 'flow');
  await connectBoth(rig);
  for (const code of ['035420', '005380']) rig.fixture.flow.rules.settled.add(code);
  rig.fixture.flow.rules.stalled.add('035420');
  rig.fixture.flow.rules.hostile.add('005380');
  const tools = await serve(rig);

  // the continuation key comes back unchanged: 100 of 120 days, said so, and asked again next time
  for (let round = 1; round <= 2; round += 1) {
    const stalled = await tools.ok('get_detailed_investor_flow', { code: '035420', days: 120, base_date: BASE });
    assert.deepEqual(stalled.coverage, { pages: 2, rows: 100, complete: false, requested_rows: 120 });
    assert.equal(stalled.records[0].rows.length, 100);
    const oldest = iso(tradingDaysBack('20260828', 100)[99]);
    assert.deepEqual(stalled.warnings, [
      `연속 조회 키가 앞 쪽과 같아 더 나아가지 못해 2쪽에서 멈췄습니다. 요청한 120거래일 중 100거래일만 받았습니다 (${oldest} 이전은 없음).`,
    ]);
    assert.equal(stalled._meta.data_completeness, 'partial');
    assert.equal(stalled._meta.provider_status, 'partial');
    assert.equal(flowLog(rig, 'ka10059').length, 2 * round);
  }

  // four principal figures of 2^62 do not balance: the day is unsettled and has no "foreign"
  const hostile = await tools.ok('get_detailed_investor_flow', { code: '005380', days: 5, base_date: BASE });
  const [, wrapped] = hostile.records[0].rows;
  assert.equal(wrapped.date, iso(tradingDaysBack('20260828', 2)[1]));
  assert.equal(wrapped.data_state, 'provisional');
  assert.equal(wrapped.balance_ok, false);
  assert.equal(wrapped.principal_sum, null);
  assert.equal('foreign' in wrapped.values, false);
  assert.equal(hostile._meta.data_completeness, 'partial');

  // a 36-digit amount drops that measure of that day alone; the other kinds are untouched
  const pressure = await tools.ok('get_supply_pressure', {
    code: '005380',
    kinds: ['program_trading', 'credit'],
    base_date: BASE,
  });
  const program = pressure.blocks.program_trading;
  assert.equal(program.status, 'ok');
  assert.equal(program.data_completeness, 'partial');
  assert.equal('sell_amount' in program.rows[1].measures, false);
  assert.equal(typeof program.rows[1].measures.buy_amount, 'number');
  assert.equal(typeof program.rows[0].measures.sell_amount, 'number');
  assert.ok(program.warnings.includes('값이 너무 커서 계산할 수 없는 항목은 해당 행에서 뺐습니다: sell_amount'), JSON.stringify(program.warnings));
  assert.equal(pressure.blocks.credit.status, 'ok');
  assert.equal(pressure.blocks.credit.data_completeness, 'complete');
  assert.equal(pressure._meta.data_completeness, 'partial');

  const entries = await filesUnder(path.join(rig.priceloomHome, 'cache', 'market_evidence', 'kiwoom', 'real')).catch(() => []);
  assert.ok(!entries.some((e) => String(e).includes('035420')), JSON.stringify(entries));
  await assertNoSecretsLeft(rig);
});

test('a profile switch while the answers are in flight refuses the whole request', { skip }, async (t) => {
  const rig = await brokerRig(t, 'flow');
  await broker(rig, 'verify_and_save', 'kiwoom', { profile: 'demo', credentials: rig.fixture.keys.kiwoom });
  await broker(rig, 'verify_and_save', 'kiwoom', { profile: 'real', credentials: rig.fixture.keys.kiwoom });
  const before = await broker(rig, 'set_data_source_mode', 'kiwoom', { mode: 'auto' });
  assert.equal(before.status.providers.kiwoom.active_profile, 'real');
  const tools = await serve(rig);
  const changed =
    '조회 중 kiwoom 연결이 변경되어 결과를 반환하지 않습니다. 다시 요청해 주세요. [error_code: provider_changed_during_request]';

  // every stock's answer arrives after the switch: nothing of it is returned or stored
  const three = ['005930', '000660', '035420'];
  rig.fixture.flow.hold();
  const pending = tools.call('get_detailed_investor_flow', { codes: three, days: 5, base_date: BASE });
  await rig.fixture.flow.parked(3);
  const switched = await broker(rig, 'switch_profile', 'kiwoom', { profile: 'demo' });
  assert.equal(switched.status.providers.kiwoom.active_profile, 'demo');
  rig.fixture.flow.release();
  const result = await pending;
  assert.equal(result.isError, true, result.text);
  assert.equal(result.text, changed);
  assert.deepEqual(flowLog(rig).map((e) => e.symbol).sort(), [...three].sort());
  await assert.rejects(readdir(path.join(rig.priceloomHome, 'cache', 'market_evidence')), { code: 'ENOENT' });

  // the next request runs on the new profile
  const after = await tools.ok('get_detailed_investor_flow', { code: '005930', days: 5, base_date: BASE });
  assert.equal(after.profile, 'demo');

  // the same for supply pressure, switching back
  rig.fixture.flow.hold();
  const pressure = tools.call('get_supply_pressure', { codes: ['005930', '000660'], kinds: ['short_selling'], base_date: BASE });
  await rig.fixture.flow.parked(2);
  await broker(rig, 'switch_profile', 'kiwoom', { profile: 'real' });
  rig.fixture.flow.release();
  const refused = await pressure;
  assert.equal(refused.isError, true, refused.text);
  assert.equal(refused.text, changed);
  await assertNoSecretsLeft(rig);
});

test('a stock the broker does not know fails alone, in Korean', { skip }, async (t) => {
  const rig = await brokerRig(t, 'flow');
  await connectBoth(rig);
  rig.fixture.flow.rules.unknown.add('999990');
  const tools = await serve(rig);

  const batch = await tools.ok('get_detailed_investor_flow', { codes: ['005930', '999990'], days: 5, base_date: BASE });
  assert.deepEqual(batch.records.map((r) => r.symbol), ['005930']);
  assert.deepEqual(batch.entity_failures, [{ code: '999990', reason: 'entity_not_found' }]);
  assert.equal(batch.coverage.complete, false);
  assert.equal(batch._meta.data_completeness, 'partial');

  const single = await tools.refused('get_detailed_investor_flow', { code: '999990', base_date: BASE });
  assert.match(single, /^[가-힣]/);
  assert.ok(single.includes('999990'), single);
  assert.ok(single.endsWith('[error_code: entity_not_found]'), single);
  await assertNoSecretsLeft(rig);
});

test('legacy mode calls no broker and says how to switch', { skip }, async (t) => {
  const rig = await brokerRig(t, 'flow');
  await broker(rig, 'verify_and_save', 'kiwoom', { profile: 'real', credentials: rig.fixture.keys.kiwoom });
  const tools = await serve(rig);
  const legacy =
    '데이터 사용 방식(data_source_mode)이 legacy라 증권사 API를 호출하지 않아요. data_source_mode를 auto로 바꾸면 키움증권 데이터를 쓸 수 있어요.';
  const flow = await tools.refused('get_detailed_investor_flow', { code: '005930', base_date: BASE });
  assert.ok(flow.includes(legacy), flow);
  const pressure = await tools.refused('get_supply_pressure', { code: '005930', base_date: BASE });
  assert.ok(pressure.includes(legacy), pressure);
  assert.deepEqual(rig.fixture.flow.log, []);
  await assertNoSecretsLeft(rig);
});

test('bad input is refused in Korean before any broker request', { skip }, async (t) => {
  const rig = await brokerRig(t, 'flow');
  await connectBoth(rig);
  const tools = await serve(rig);
  const oneOf = /^code\(종목 하나\)와 codes\(여러 종목\) 중 하나만 넣어 주세요\./;
  const notCode = (value) => new RegExp(`^종목코드는 6자리 숫자·영문이어야 해요\\(받은 값: '${value}'\\)\\.`);
  const notDay = (value) => `base_date는 YYYY-MM-DD 형식의 날짜여야 해요(받은 값: '${value}').`;
  const tooMany = '한 번에 조회할 수 있는 종목은 최대 30개입니다 (요청 31개).';
  const cases = [
    ['get_detailed_investor_flow', {}, oneOf],
    ['get_detailed_investor_flow', { code: '005930', codes: ['000660'] }, oneOf],
    ['get_detailed_investor_flow', { code: '   ' }, notCode('   ')],
    ['get_detailed_investor_flow', { code: '5930' }, notCode('5930')],
    ['get_detailed_investor_flow', { codes: ['005930', '00-660'] }, notCode('00-660')],
    ['get_detailed_investor_flow', { code: '005930', base_date: '2026/08/28' }, notDay('2026/08/28')],
    ['get_detailed_investor_flow', { code: '005930', base_date: '2026-02-30' }, notDay('2026-02-30')],
    ['get_detailed_investor_flow', { code: '005930', measure: 'net_value' }, /"net_quantity", "net_amount" \(받은 값: "net_value"\)/],
    ['get_detailed_investor_flow', { codes: codes(200000, 31) }, tooMany],
    ['get_supply_pressure', {}, oneOf],
    ['get_supply_pressure', { code: 'ABCDEFG' }, notCode('ABCDEFG')],
    [
      'get_supply_pressure',
      { code: '005930', kinds: ['short_selling', 'margin'] },
      "지원하지 않는 수급 종류: margin (지원: ('program_trading', 'short_selling', 'credit', 'securities_lending', 'foreign_holding', 'cfd'))",
    ],
    ['get_supply_pressure', { codes: codes(200000, 31) }, tooMany],
    ['get_supply_pressure', { code: '005930', base_date: '28-08-2026' }, notDay('28-08-2026')],
    [
      'get_detailed_investor_flow',
      { codes: ['005930', 5] },
      /`codes` 인자의 2번째 항목에는 문자열 값을 넣어 주세요\(받은 값의 형식: 정수\)/,
    ],
    [
      'get_detailed_investor_flow',
      { code: '005930', base_date: '2099-01-02' },
      /^기준일 2099-01-02는 아직 오지 않은 날이에요\. 가장 최근 거래일은 \d{4}-\d{2}-\d{2}(이에요|예요)\./,
    ],
    ['get_supply_pressure', { code: '005930', base_date: '2099-01-02' }, /^기준일 2099-01-02는 아직 오지 않은 날이에요/],
  ];
  for (const [name, args, expected] of cases) {
    const r = await tools.call(name, args);
    assert.equal(r.isError, true, `${name} ${JSON.stringify(args)}: ${r.text}`);
    if (typeof expected === 'string') assert.equal(r.text, expected);
    else assert.match(r.text, expected, `${name} ${JSON.stringify(args)}`);
  }
  assert.deepEqual(rig.fixture.flow.log, []);
  await assertNoSecretsLeft(rig);
});
