// Investor-flow and supply-pressure answers of the two brokers' stand-ins: Kiwoom's daily
// investor report ka10059 (100 rows a page, "cont-yn"/"next-key" continuation) and its five
// supply TRs (ka90013 program trading, ka10014 short selling, ka10013 credit, ka20068 securities
// lending, ka10008 foreign holding); KIS's daily investors FHKST01010900, daily short selling
// FHPST04830000 and intraday program trading FHPPG04650100. Values are a function of the stock
// code, the day and the field, so a test can compute what it must get. The newest day of an
// investor report is sent unsettled the way each broker sends it (Kiwoom: zeros that do not add
// up; KIS: empty texts) unless the code is listed as settled; a code listed as unknown gets an
// empty list. `hold()` parks every answer until `release()`, so a test can change the
// connection while requests are in flight.

export const KIWOOM_INVESTOR_FIELDS = [
  'ind_invsr',
  'frgnr_invsr',
  'orgn',
  'fnnc_invt',
  'insrnc',
  'invtrt',
  'etc_fnnc',
  'bank',
  'penfnd_etc',
  'samo_fund',
  'natn',
  'etc_corp',
  'natfor',
];
const KIWOOM_INSTITUTION_PARTS = KIWOOM_INVESTOR_FIELDS.slice(3, 11);

// field prefixes of KIS's three investor groups: individuals, foreigners, institutions
const KIS_GROUPS = ['prsn', 'frgn', 'orgn'];

export const FLOW_PATHS = {
  kiwoomStockInfo: '/api/dostk/stkinfo',
  kiwoomMarket: '/api/dostk/mrkcond',
  kiwoomShort: '/api/dostk/shsa',
  kiwoomLending: '/api/dostk/slb',
  kiwoomForeign: '/api/dostk/frgnistt',
  kisInvestor: '/uapi/domestic-stock/v1/quotations/inquire-investor',
  kisShort: '/uapi/domestic-stock/v1/quotations/daily-short-sale',
  kisProgram: '/uapi/domestic-stock/v1/quotations/program-trade-by-stock',
};

// FNV-1a of the key: the same stock, day and field always give the same number
function hash(key) {
  let h = 0x811c9dc5;
  for (const c of key) {
    h ^= c.codePointAt(0);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

// a non-zero integer in [-span, span]
function signed(key, span) {
  const v = (hash(key) % (2 * span + 1)) - span;
  return v === 0 ? 1 : v;
}

// a positive integer in [low, low + span)
function positive(key, low, span) {
  return low + (hash(key) % span);
}

function ymd(day) {
  return day.toISOString().slice(0, 10).replaceAll('-', '');
}

export function parseYmd(text) {
  if (!/^\d{8}$/.test(String(text))) return null;
  const day = new Date(Date.UTC(Number(text.slice(0, 4)), Number(text.slice(4, 6)) - 1, Number(text.slice(6, 8))));
  return ymd(day) === text ? day : null;
}

// KRX closures on weekdays from mid-2025 to the end of 2026, as the market calendar has them
const KRX_CLOSED = new Set([
  '20250603', '20250606', '20250815', '20251003', '20251006', '20251007', '20251008', '20251009', '20251225',
  '20251231', '20260101', '20260216', '20260217', '20260218', '20260302', '20260501', '20260505', '20260525',
  '20260603', '20260717', '20260817', '20260924', '20260925', '20261005', '20261009', '20261225', '20261231',
]);

// the fixture's trading days (weekdays the exchange is open) on or before `last`, newest first
export function tradingDaysBack(last, count) {
  const out = [];
  const day = new Date(parseYmd(last));
  while (out.length < count) {
    const wd = day.getUTCDay();
    if (wd !== 0 && wd !== 6 && !KRX_CLOSED.has(ymd(day))) out.push(ymd(day));
    day.setUTCDate(day.getUTCDate() - 1);
  }
  return out;
}

// The days a broker has rows for on or before `last`, newest first: the fixture's trading days
// and the `extra` days the calendar calls closed, less the `missing` days (a halt, a closure the
// calendar lacks).
export function brokerDaysBack(last, count, { extra = new Set(), missing = new Set() } = {}) {
  const out = [];
  const day = new Date(parseYmd(last));
  while (out.length < count) {
    const d = ymd(day);
    const wd = day.getUTCDay();
    const trades = (wd !== 0 && wd !== 6 && !KRX_CLOSED.has(d)) || extra.has(d);
    if (trades && !missing.has(d)) out.push(d);
    day.setUTCDate(day.getUTCDate() - 1);
  }
  return out;
}

// trading days in [from, to], newest first
function tradingDaysBetween(from, to) {
  const out = [];
  if (!parseYmd(from) || !parseYmd(to)) return out;
  for (const d of tradingDaysBack(to, 400)) {
    if (d < from) break;
    out.push(d);
  }
  return out;
}

// Kiwoom's signed texts: "+1234" / "-1234"
const kw = (n) => (n > 0 ? `+${n}` : String(n));
// Kiwoom writes some negative figures with a doubled minus ("--557431")
const kwDouble = (n) => (n < 0 ? `-${n}` : `+${n}`);

export function closeOf(code, day) {
  return positive(`${code}|${day}|close`, 10_000, 90_000);
}

// One settled ka10059 row as numbers: the five principal categories add up to zero and the
// eight institution parts to "orgn". measure: "net_quantity" or "net_amount".
export function kiwoomInvestorValues(code, day, measure) {
  const key = (f) => `${code}|${day}|${measure}|${f}`;
  const v = {};
  for (const f of KIWOOM_INSTITUTION_PARTS) v[f] = signed(key(f), 5_000);
  v.orgn = KIWOOM_INSTITUTION_PARTS.reduce((a, f) => a + v[f], 0);
  v.ind_invsr = signed(key('ind_invsr'), 90_000);
  v.frgnr_invsr = signed(key('frgnr_invsr'), 60_000);
  v.etc_corp = signed(key('etc_corp'), 3_000);
  v.natfor = -(v.ind_invsr + v.frgnr_invsr + v.orgn + v.etc_corp);
  if (v.natfor === 0) {
    v.etc_corp += 1;
    v.natfor -= 1;
  }
  return v;
}

// The raw ka10059 row; an unsettled one carries 0 for "ind_invsr" and "natn", so neither sum holds.
export function kiwoomInvestorRow(code, day, measure, unsettled = false) {
  const v = kiwoomInvestorValues(code, day, measure);
  if (unsettled) {
    v.ind_invsr = 0;
    v.natn = 0;
  }
  const row = {
    dt: day,
    cur_prc: (hash(`${code}|${day}|dir`) % 2 ? '-' : '+') + closeOf(code, day),
    pre_sig: '2',
    pred_pre: '+100',
    flu_rt: '+0.12',
    acc_trde_qty: String(positive(`${code}|${day}|volume`, 100_000, 9_000_000)),
    acc_trde_prica: String(positive(`${code}|${day}|value`, 1_000, 900_000)),
  };
  for (const f of KIWOOM_INVESTOR_FIELDS) row[f] = kw(v[f]);
  return row;
}

// KIS FHKST01010900 row: three categories with buying, selling and net, in quantity and amount;
// an unsettled day has all eighteen empty
export function kisInvestorRow(code, day, unsettled = false) {
  const row = { stck_bsop_date: day, stck_clpr: String(closeOf(code, day)), prdy_vrss: '100', prdy_vrss_sign: '2' };
  for (const g of KIS_GROUPS) {
    const buyQty = positive(`${code}|${day}|${g}|bq`, 1_000, 500_000);
    const sellQty = positive(`${code}|${day}|${g}|sq`, 1_000, 500_000);
    const buyAmt = positive(`${code}|${day}|${g}|ba`, 10, 50_000);
    const sellAmt = positive(`${code}|${day}|${g}|sa`, 10, 50_000);
    const fields = {
      [`${g}_ntby_qty`]: buyQty - sellQty,
      [`${g}_ntby_tr_pbmn`]: buyAmt - sellAmt,
      [`${g}_shnu_vol`]: buyQty,
      [`${g}_shnu_tr_pbmn`]: buyAmt,
      [`${g}_seln_vol`]: sellQty,
      [`${g}_seln_tr_pbmn`]: sellAmt,
    };
    for (const [f, n] of Object.entries(fields)) row[f] = unsettled ? '' : String(n);
  }
  return row;
}

const pressureRows = {
  ka90013: (code, day) => {
    const sell = positive(`${code}|${day}|prm_sell_amt`, 100, 90_000);
    const buy = positive(`${code}|${day}|prm_buy_amt`, 100, 90_000);
    const sellQty = positive(`${code}|${day}|prm_sell_qty`, 1_000, 900_000);
    const buyQty = positive(`${code}|${day}|prm_buy_qty`, 1_000, 900_000);
    return {
      dt: day,
      cur_prc: `-${closeOf(code, day)}`,
      pre_sig: '5',
      trde_qty: String(positive(`${code}|${day}|volume`, 100_000, 9_000_000)),
      prm_sell_amt: String(sell),
      prm_buy_amt: String(buy),
      prm_netprps_amt: kwDouble(buy - sell),
      prm_sell_qty: String(sellQty),
      prm_buy_qty: String(buyQty),
      prm_netprps_qty: kwDouble(buyQty - sellQty),
    };
  },
  ka10014: (code, day) => ({
    dt: day,
    close_pric: `+${closeOf(code, day)}`,
    trde_qty: String(positive(`${code}|${day}|volume`, 100_000, 9_000_000)),
    shrts_qty: String(positive(`${code}|${day}|shrts_qty`, 100, 90_000)),
    ovr_shrts_qty: String(positive(`${code}|${day}|ovr`, 100, 900_000)),
    trde_wght: `+${positive(`${code}|${day}|wght`, 1, 900) / 100}`,
    shrts_trde_prica: String(positive(`${code}|${day}|prica`, 100, 900_000)),
    shrts_avg_pric: String(closeOf(code, day) - 50),
  }),
  ka10013: (code, day) => ({
    dt: day,
    cur_prc: `+${closeOf(code, day)}`,
    trde_qty: String(positive(`${code}|${day}|volume`, 100_000, 9_000_000)),
    new: String(positive(`${code}|${day}|new`, 100, 90_000)),
    rpya: String(positive(`${code}|${day}|rpya`, 100, 90_000)),
    remn: String(positive(`${code}|${day}|remn`, 100_000, 900_000)),
    amt: String(positive(`${code}|${day}|amt`, 1_000, 90_000)),
    shr_rt: `+${positive(`${code}|${day}|shr`, 1, 500) / 100}`,
    remn_rt: `+${positive(`${code}|${day}|remn_rt`, 1, 500) / 100}`,
  }),
  ka20068: (code, day) => ({
    dt: day,
    dbrt_trde_cntrcnt: String(positive(`${code}|${day}|cntr`, 100, 90_000)),
    dbrt_trde_rpy: String(positive(`${code}|${day}|rpy`, 100, 90_000)),
    dbrt_trde_irds: kw(signed(`${code}|${day}|irds`, 50_000)),
    rmnd: String(positive(`${code}|${day}|rmnd`, 100_000, 900_000)),
    remn_amt: String(positive(`${code}|${day}|remn_amt`, 1_000, 90_000)),
  }),
  ka10008: (code, day) => ({
    dt: day,
    close_pric: `-${closeOf(code, day)}`,
    pred_pre: '-100',
    trde_qty: String(positive(`${code}|${day}|volume`, 100_000, 9_000_000)),
    chg_qty: kw(signed(`${code}|${day}|chg`, 90_000)),
    poss_stkcnt: String(positive(`${code}|${day}|poss`, 1_000_000, 9_000_000)),
    wght: `+${positive(`${code}|${day}|wght`, 100, 5_000) / 100}`,
    gain_pos_stkcnt: String(positive(`${code}|${day}|gain`, 1_000_000, 9_000_000)),
    frgnr_limit: '999999999',
    limit_exh_rt: `+${positive(`${code}|${day}|exh`, 100, 5_000) / 100}`,
  }),
};

// rows key and request rule of each Kiwoom supply TR: the rows a request gets
const KIWOOM_PRESSURE = {
  ka90013: { path: FLOW_PATHS.kiwoomMarket, rowsKey: 'stk_daly_prm_trde_trnsn', days: (body, rules) => tradingDaysBack(rules.latestDay, 35) },
  ka10014: {
    path: FLOW_PATHS.kiwoomShort,
    rowsKey: 'shrts_trnsn',
    days: (body) => tradingDaysBetween(body.strt_dt, body.end_dt),
  },
  ka10013: {
    path: FLOW_PATHS.kiwoomStockInfo,
    rowsKey: 'crd_trde_trend',
    days: (body) => (parseYmd(body.dt) ? tradingDaysBack(body.dt, 35) : []),
  },
  ka20068: { path: FLOW_PATHS.kiwoomLending, rowsKey: 'dbrt_trde_trnsn', days: (body, rules) => tradingDaysBack(rules.latestDay, 35) },
  ka10008: { path: FLOW_PATHS.kiwoomForeign, rowsKey: 'stk_frgnr', days: (body, rules) => tradingDaysBack(rules.latestDay, 35) },
};

export function kiwoomPressureRows(apiId, code, days) {
  return days.map((d) => pressureRows[apiId](code, d));
}

export function kisShortRow(code, day) {
  const short = positive(`${code}|${day}|ssts`, 100, 90_000);
  return {
    stck_bsop_date: day,
    stck_clpr: String(closeOf(code, day)),
    prdy_vrss: '-100',
    acml_vol: String(positive(`${code}|${day}|volume`, 100_000, 9_000_000)),
    ssts_cntg_qty: String(short),
    ssts_vol_rlim: String(positive(`${code}|${day}|rlim`, 1, 900) / 100),
    ssts_tr_pbmn: String(short * closeOf(code, day)),
    acml_ssts_cntg_qty: String(short * 10),
    acml_ssts_cntg_qty_rlim: String(positive(`${code}|${day}|arlim`, 1, 900) / 100),
  };
}

// the intraday program-trading rows, newest first: 15:30, then every ten minutes back to 09:00
export const KIS_PROGRAM_HOURS = ['153000', '152000', '151000', '150000', '120000', '090000'];
export function kisProgramRow(code, hour) {
  const sellQty = positive(`${code}|${hour}|sq`, 1_000, 900_000);
  const buyQty = positive(`${code}|${hour}|bq`, 1_000, 900_000);
  const sellAmt = positive(`${code}|${hour}|sa`, 1_000_000, 900_000_000);
  const buyAmt = positive(`${code}|${hour}|ba`, 1_000_000, 900_000_000);
  return {
    bsop_hour: hour,
    stck_prpr: String(closeOf(code, hour)),
    prdy_vrss: '100',
    acml_vol: String(positive(`${code}|${hour}|volume`, 100_000, 9_000_000)),
    whol_smtn_seln_vol: String(sellQty),
    whol_smtn_shnu_vol: String(buyQty),
    whol_smtn_ntby_qty: String(buyQty - sellQty),
    whol_smtn_seln_tr_pbmn: String(sellAmt),
    whol_smtn_shnu_tr_pbmn: String(buyAmt),
    whol_smtn_ntby_tr_pbmn: String(buyAmt - sellAmt),
  };
}

// Figures no 64-bit sum holds: four principal categories of 2^62 (they wrap to a balance of 0)
// and one institution part to match, and a 36-digit program-trading amount (in millions of won)
export const TWO_TO_62 = '4611686018427387904';
const HOSTILE_INVESTOR = {
  ind_invsr: '0',
  frgnr_invsr: TWO_TO_62,
  orgn: TWO_TO_62,
  fnnc_invt: TWO_TO_62,
  insrnc: '0',
  invtrt: '0',
  etc_fnnc: '0',
  bank: '0',
  penfnd_etc: '0',
  samo_fund: '0',
  natn: '0',
  etc_corp: TWO_TO_62,
  natfor: TWO_TO_62,
};
export const HOSTILE_AMOUNT = '9'.repeat(36);
// a number no double holds
export const HUGE_FIGURE = '1E+400';

// Adds the routes to the two broker stand-ins; `bearerOk(record)` tells a token the fixture issued.
export function addFlowRoutes({ kis, kiwoom, bearerOk, kisKeys }) {
  const rules = {
    latestDay: '20260828', // the newest session the brokers know of (for requests without a date)
    pageRows: 100, // ka10059 rows a page
    historyDays: 300, // ka10059 trading days a stock has
    settled: new Set(), // codes whose newest investor day is already settled
    unknown: new Set(), // codes the brokers answer with an empty list
    stalled: new Set(), // codes whose ka10059 continuation key never moves on (page 1 again and again)
    hostile: new Set(), // codes with figures past 64 bits on their second day (ka10059, ka90013)
    // codes whose second day carries a figure past the range of a double, 1E+400: the close
    // (ka10059, FHKST01010900; the row otherwise settled) and a program-trading amount (ka90013)
    huge: new Set(),
    extraDays: new Set(), // days the calendar calls closed on which the brokers still have rows
    halted: new Map(), // code -> days the brokers have no row of (ka10059, FHKST01010900)
  };
  const brokerDays = (code, last, count) =>
    brokerDaysBack(last, count, { extra: rules.extraDays, missing: rules.halted.get(code) ?? new Set() });
  const log = [];
  let holding = false;
  let parked = [];
  let watchers = [];
  const notify = () => {
    watchers = watchers.filter((w) => (parked.length >= w.count ? (w.resolve(), false) : true));
  };
  const gate = async () => {
    if (!holding) return;
    await new Promise((resolve) => {
      parked.push(resolve);
      notify();
    });
  };
  const reply = (body, status = 200, headers = {}) => ({ status, headers, body });
  const bodyOf = (record) => {
    try {
      return JSON.parse(record.body.toString('utf8'));
    } catch {
      return null;
    }
  };
  // the brokers' refusals of a request without a valid token (KIS: or without the keys)
  const kiwoomAuth = (record) =>
    bearerOk(record) ? null : reply({ return_code: 3, return_msg: '토큰이 유효하지 않습니다' }, 401);
  const kisAuth = (record) => {
    const h = record.headers;
    if (bearerOk(record) && h.appkey === kisKeys.app_key && h.appsecret === kisKeys.app_secret) return null;
    return reply({ rt_cd: '1', msg_cd: 'EGW00123', msg1: '기간이 만료된 token 입니다.' }, 401);
  };
  const token = (record) => String(record.headers.authorization ?? '').replace(/^Bearer /i, '');

  // ka10059: every trading day up to "dt" of a `historyDays` history, pageRows a page
  const investorDaily = (record, body) => {
    const day = parseYmd(body.dt);
    const measure = { 2: 'net_quantity', 1: 'net_amount' }[body.amt_qty_tp];
    if (!day || !/^\d{6}$/.test(String(body.stk_cd)) || !measure || body.trde_tp !== '0' || body.unit_tp !== '1') {
      return reply({ return_code: 1, return_msg: '입력 값 오류' });
    }
    let offset = 0;
    if (record.headers['cont-yn'] === 'Y') {
      const m = /^(\d{6})(\d{8})(\d+)$/.exec(String(record.headers['next-key'] ?? ''));
      if (!m || m[1] !== body.stk_cd || m[2] !== body.dt) return reply({ return_code: 1, return_msg: '연속조회 키 오류' });
      offset = Number(m[3]);
    }
    const all = rules.unknown.has(body.stk_cd) ? [] : brokerDays(body.stk_cd, body.dt, rules.historyDays);
    const page = all.slice(offset, offset + rules.pageRows);
    const more = offset + rules.pageRows < all.length;
    const rows = page.map((d, i) =>
      kiwoomInvestorRow(body.stk_cd, d, measure, offset + i === 0 && !rules.settled.has(body.stk_cd)),
    );
    if (rules.hostile.has(body.stk_cd) && offset === 0 && rows.length > 1) Object.assign(rows[1], HOSTILE_INVESTOR);
    if (rules.huge.has(body.stk_cd) && offset === 0 && rows.length > 1) rows[1].cur_prc = `+${HUGE_FIGURE}`;
    const nextOffset = rules.stalled.has(body.stk_cd) ? 0 : offset + rules.pageRows;
    const headers = { 'cont-yn': more ? 'Y' : 'N', 'next-key': more ? `${body.stk_cd}${body.dt}${nextOffset}` : '' };
    return reply({ stk_invsr_orgn: rows, return_code: 0, return_msg: '정상적으로 처리되었습니다' }, 200, headers);
  };

  const kiwoomRoute = (path) => async (record) => {
    const refusal = kiwoomAuth(record);
    const body = bodyOf(record) ?? {};
    const apiId = record.headers['api-id'];
    log.push({
      broker: 'kiwoom',
      tr: apiId,
      symbol: body.stk_cd,
      body,
      contYn: record.headers['cont-yn'] ?? null,
      nextKey: record.headers['next-key'] ?? null,
      token: token(record),
      refused: refusal !== null,
    });
    await gate();
    if (refusal) return refusal;
    if (path === FLOW_PATHS.kiwoomStockInfo && apiId === 'ka10059') return investorDaily(record, body);
    const tr = KIWOOM_PRESSURE[apiId];
    if (!tr || tr.path !== path) return reply({ return_code: 2, return_msg: 'api-id 오류' });
    if (!/^\d{6}$/.test(String(body.stk_cd))) return reply({ return_code: 1, return_msg: '종목코드 오류' });
    if (apiId === 'ka10013' && body.qry_tp !== '1') return reply({ return_code: 1, return_msg: '조회구분 오류' });
    const rows = kiwoomPressureRows(apiId, body.stk_cd, tr.days(body, rules));
    if (rules.hostile.has(body.stk_cd) && apiId === 'ka90013' && rows.length > 1) rows[1].prm_sell_amt = HOSTILE_AMOUNT;
    if (rules.huge.has(body.stk_cd) && apiId === 'ka90013' && rows.length > 1) rows[1].prm_buy_amt = HUGE_FIGURE;
    return reply({ [tr.rowsKey]: rows, return_code: 0, return_msg: '정상적으로 처리되었습니다' }, 200, {
      'cont-yn': 'N',
      'next-key': '',
    });
  };
  for (const p of [FLOW_PATHS.kiwoomStockInfo, FLOW_PATHS.kiwoomMarket, FLOW_PATHS.kiwoomShort, FLOW_PATHS.kiwoomLending, FLOW_PATHS.kiwoomForeign]) {
    kiwoom.route('POST', p, kiwoomRoute(p));
  }

  const kisRoute = (trId, answer) => async (record) => {
    const q = record.query;
    const refusal = kisAuth(record);
    log.push({
      broker: 'kis',
      tr: record.headers.tr_id,
      symbol: q.FID_INPUT_ISCD,
      query: q,
      token: token(record),
      refused: refusal !== null,
    });
    await gate();
    if (refusal) return refusal;
    if (record.headers.tr_id !== trId) return reply({ rt_cd: '1', msg_cd: 'OPSQ0002', msg1: '없는 서비스 코드 입니다' });
    if (q.FID_COND_MRKT_DIV_CODE !== 'J' || !/^\d{6}$/.test(String(q.FID_INPUT_ISCD))) {
      return reply({ rt_cd: '1', msg_cd: 'OPSQ2001', msg1: '입력 값을 확인하세요' });
    }
    return reply({ rt_cd: '0', msg_cd: 'MCA00000', msg1: '정상처리 되었습니다.', ...answer(q) });
  };
  kis.route(
    'GET',
    FLOW_PATHS.kisInvestor,
    kisRoute('FHKST01010900', (q) => {
      const code = q.FID_INPUT_ISCD;
      const output = brokerDays(code, rules.latestDay, rules.unknown.has(code) ? 0 : 30).map((d, i) =>
        kisInvestorRow(code, d, i === 0 && !rules.settled.has(code)),
      );
      if (rules.huge.has(code) && output.length > 1) output[1].stck_clpr = HUGE_FIGURE;
      return { output };
    }),
  );
  kis.route(
    'GET',
    FLOW_PATHS.kisShort,
    kisRoute('FHPST04830000', (q) => ({
      output1: { stck_prpr: String(closeOf(q.FID_INPUT_ISCD, rules.latestDay)) },
      output2: tradingDaysBetween(q.FID_INPUT_DATE_1, q.FID_INPUT_DATE_2).map((d) => kisShortRow(q.FID_INPUT_ISCD, d)),
    })),
  );
  kis.route(
    'GET',
    FLOW_PATHS.kisProgram,
    kisRoute('FHPPG04650100', (q) => ({ output: KIS_PROGRAM_HOURS.map((h) => kisProgramRow(q.FID_INPUT_ISCD, h)) })),
  );

  return {
    rules,
    // every investor-flow or supply request: {broker, tr, symbol, body | query, contYn, nextKey,
    // token, refused}; refused: turned away for its token or keys (a client then gets a new token
    // and asks again, e.g. after reading a token another fixture issued from the keychain)
    log,
    hold() {
      holding = true;
    },
    // resolves once `count` answers are parked
    parked(count) {
      return new Promise((resolve) => {
        watchers.push({ count, resolve });
        notify();
      });
    },
    release() {
      holding = false;
      const waiting = parked;
      parked = [];
      for (const resolve of waiting) resolve();
    },
  };
}
