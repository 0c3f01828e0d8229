// Minute-chart routes of the broker stand-ins, over one deterministic market: the price and
// volume of every minute are a function of the symbol, the day and the minute. A KRX day holds
// the rows 09:00–15:19 plus the 15:30 closing print; a US day (New York wall clock) holds
// 04:00–19:59, of which 09:30–16:00 is the regular session. Days are weekdays; the stream runs
// back across them, as the brokers' charts do. Each route pages the way its broker does (KIS:
// time cursor and KEYB; Kiwoom: cont-yn/next-key headers; Toss: before/nextBefore), numbers
// the pages of one fetch, and can be told to fail a given page (429 with Retry-After, 5xx).

export const KIS_KR_CHART = '/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice';
export const KIS_US_CHART = '/uapi/overseas-price/v1/quotations/inquire-time-itemchartprice';

const KIS_KR_PAGE = 120;
const KIS_US_MAX_ROWS = 120;
const KIWOOM_PAGE = 100;
const TOSS_MAX_COUNT = 200;
const HISTORY_DAYS = 30; // how far back the stream goes

// minutes of the day (from midnight) that carry a row
const KRX_MINUTES = [...Array.from({ length: 380 }, (_, i) => 540 + i), 930];
const US_MINUTES = Array.from({ length: 960 }, (_, i) => 240 + i);
export const US_REGULAR = { open: 570, close: 960 };

export function marketOf(symbol) {
  return /^[0-9A-Z]{6}$/.test(symbol) && /\d/.test(symbol) ? 'KR' : 'US';
}

// ---- days: 'YYYYMMDD' texts, weekdays only

function dayDate(ymd) {
  return new Date(Date.UTC(Number(ymd.slice(0, 4)), Number(ymd.slice(4, 6)) - 1, Number(ymd.slice(6, 8))));
}

function ymdOf(date) {
  return date.toISOString().slice(0, 10).replaceAll('-', '');
}

function shiftDay(ymd, step) {
  const d = dayDate(ymd);
  do d.setUTCDate(d.getUTCDate() + step);
  while (d.getUTCDay() === 0 || d.getUTCDay() === 6);
  return ymdOf(d);
}

const isWeekday = (ymd) => ![0, 6].includes(dayDate(ymd).getUTCDay());

// the wall-clock day of `now` in a zone
function localDay(zone, now = new Date()) {
  const format = new Intl.DateTimeFormat('en-CA', { timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit' });
  return format.format(now).replaceAll('-', '');
}

// minutes east of UTC of New York on a day (taken at noon: every row lies after the 02:00 switch)
function nyOffsetMinutes(ymd) {
  const noon = new Date(dayDate(ymd).getTime() + 16 * 3600_000);
  const name = new Intl.DateTimeFormat('en-US', { timeZone: 'America/New_York', timeZoneName: 'longOffset' })
    .formatToParts(noon)
    .find((p) => p.type === 'timeZoneName').value; // "GMT-04:00"
  const m = /GMT([+-])(\d\d):(\d\d)/.exec(name);
  return (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3]));
}

const pad = (n, w = 2) => String(n).padStart(w, '0');
const hhmmss = (minute) => `${pad(Math.floor(minute / 60))}${pad(minute % 60)}00`;
const hhmm = (minute) => `${pad(Math.floor(minute / 60))}:${pad(minute % 60)}`;
const isoDay = (ymd) => `${ymd.slice(0, 4)}-${ymd.slice(4, 6)}-${ymd.slice(6, 8)}`;

// New York wall clock of a row -> epoch milliseconds
function usInstant(ymd, minute) {
  return dayDate(ymd).getTime() + (minute - nyOffsetMinutes(ymd)) * 60_000;
}

// an instant written with the Korean offset, as Toss stamps its candles
function kstIso(ms) {
  return `${new Date(ms + 9 * 3600_000).toISOString().slice(0, 19)}+09:00`;
}

// ---- the market

function seedOf(text) {
  let h = 7;
  for (const c of text) h = (h * 31 + c.charCodeAt(0)) % 100_003;
  return h;
}

// One minute of a symbol: prices in ticks (KRW 100 or USD 0.01) and as the texts a broker
// sends, a reference (previous close) for the sign Kiwoom puts in front, and the volume.
export function minuteBar(symbol, ymd, minute) {
  const market = marketOf(symbol);
  const seed = seedOf(`${symbol}:${ymd}`);
  const base = market === 'KR' ? 700 : 18_000; // ticks
  const open = base + ((seed * (minute + 3)) % 60);
  const close = base + ((seed * (minute + 7)) % 60);
  const high = Math.max(open, close) + ((seed + minute) % 4);
  const low = Math.min(open, close) - ((seed * minute) % 4);
  const volume = 1000 + ((seed * 13 * (minute + 1)) % 9000);
  const text = (ticks) => (market === 'KR' ? String(ticks * 100) : (ticks / 100).toFixed(2));
  const ticks = { open, high, low, close };
  const bar = { volume, reference: base + 30, ticks, market };
  for (const [k, v] of Object.entries(ticks)) {
    bar[k] = text(v);
    bar[`${k}Value`] = Number(text(v));
  }
  bar.signed = (k) => `${ticks[k] >= bar.reference ? '+' : '-'}${bar[k]}`;
  return bar;
}

// every row of a day, in time order
export function dayMinutes(symbol) {
  return marketOf(symbol) === 'KR' ? KRX_MINUTES : US_MINUTES;
}

// Rows at or before (day, minute), newest first, across earlier weekdays; a day in `halted`
// has no row at all, and no minute of a `quiet` stretch ({day, from, to}, both ends included)
// has a row.
function* rowsBack(symbol, ymd, minute, halted = [], quiet = []) {
  const minutes = dayMinutes(symbol);
  const traded = (day, m) => !quiet.some((q) => q.day === day && m >= q.from && m <= q.to);
  let day = isWeekday(ymd) ? ymd : shiftDay(ymd, -1);
  let limit = day === ymd ? minute : 24 * 60;
  for (let n = 0; n < HISTORY_DAYS; n += 1) {
    for (let i = minutes.length - 1; i >= 0 && !halted.includes(day); i -= 1) {
      if (minutes[i] <= limit && traded(day, minutes[i])) yield { day, minute: minutes[i] };
    }
    day = shiftDay(day, -1);
    limit = 24 * 60;
  }
}

function take(iterator, count) {
  const out = [];
  for (const row of iterator) {
    out.push(row);
    if (out.length >= count) break;
  }
  return out;
}

// rows grouped into bars of `width` minutes (KIS's NMIN), newest first
function groupRows(symbol, rows, width) {
  if (width === 1) return rows.map((r) => ({ ...r, bar: minuteBar(symbol, r.day, r.minute) }));
  const groups = [];
  for (const r of rows) {
    const start = Math.floor(r.minute / width) * width;
    const last = groups.at(-1);
    if (last && last.day === r.day && last.minute === start) last.parts.push(r);
    else groups.push({ day: r.day, minute: start, parts: [r] });
  }
  return groups.map((g) => {
    const bars = g.parts.map((p) => minuteBar(symbol, p.day, p.minute)); // newest first
    const ticks = {
      open: bars.at(-1).ticks.open,
      close: bars[0].ticks.close,
      high: Math.max(...bars.map((b) => b.ticks.high)),
      low: Math.min(...bars.map((b) => b.ticks.low)),
    };
    const bar = { volume: bars.reduce((a, b) => a + b.volume, 0) };
    for (const [k, v] of Object.entries(ticks)) bar[k] = (v / 100).toFixed(2);
    return { day: g.day, minute: g.minute, bar };
  });
}

// ---- the routes

// every row sent twice in a row, the page holding as many rows as before
function doubled(rows, size) {
  return rows.slice(0, Math.ceil(size / 2)).flatMap((r) => [r, r]).slice(0, size);
}

// `ctx`: the three fixture servers, `bearerOk(record)`, `kisKeysOk(record)`, `refused400(record)`
export function installBarRoutes({ kis, kiwoom, toss, bearerOk, kisKeysOk, refused400 = () => false }) {
  const log = []; // {route, page, cursor, symbol, status}
  const faults = []; // {route, page, status, retryAfter, times}
  const continuations = new Map(); // route + cursor of the next page -> its page number
  // broker misbehaviour a test asks for, by route: `stallCursor` (KIS KRX serves from the
  // close whatever the cursor), `emptyFirst` (page 1 has no rows), `otherDayFirst` (page 1
  // holds only the day before), `strayRow` (a minute of the day put second on page 1),
  // `repeatFrom` (Toss: from that page on, nextBefore repeats the cursor it was sent),
  // `figures` ({minute, fields}: the row of that minute sent with these field texts; `minutes`
  // instead of `minute`: each of a list), `doubleRows` (every row twice), `repeatRow` (KIS
  // KRX: each page is its first row over and over), `emptyFrom` (KIS KRX: pages from that one
  // on hold no rows), `keylessFrom` (Kiwoom: from that page on, cont-yn Y with an empty
  // next-key), `endFrom` (Kiwoom: from that page on, cont-yn N on a full page), `rawPrices`
  // (Toss: {minute, text}: the four prices of that candle written as the JSON number `text`),
  // `preOpenLast` (KIS KRX: page 1's last row is that minute of the day, before the open),
  // `otherDayAt` ({page, index}: a row of the weekday before at that place of that page; Kiwoom
  // puts it in, Toss puts it in place of the candle there), `twiceUnlike` (KIS KRX: the row of
  // that minute of the day comes again right after itself with another open and volume);
  // the route 'market' takes `halted` (days without any row) and `quiet` (stretches of a day
  // without any row: [{day, from, to}], minutes of the day), on every route
  const quirks = new Map();
  const quirk = (route) => quirks.get(route) ?? {};
  const withFigures = (route, rows, minuteOf) => {
    const f = quirk(route).figures;
    if (!f) return rows;
    const hit = (row) => (f.minutes ?? [f.minute]).includes(minuteOf(row));
    return rows.map((row) => (hit(row) ? { ...row, ...f.fields } : row));
  };
  const market = () => quirk('market');
  const backFrom = (symbol, ymd, minute) => rowsBack(symbol, ymd, minute, market().halted, market().quiet);

  const pageOf = (route, cursor) => continuations.get(`${route} ${cursor}`) ?? 1;
  const expect = (route, cursor, page) => continuations.set(`${route} ${cursor}`, page);

  // a scripted fault for this page, in the broker's own words; with `echo`, every code and
  // message member of each broker's error shape holds echo(request) instead
  function fault(route, page, bodies, record) {
    const f = faults.find((x) => x.route === route && x.page === page && x.times > 0);
    if (!f) return null;
    f.times -= 1;
    if (f.drop) return { drop: true };
    const headers = f.status === 429 ? { 'retry-after': String(f.retryAfter ?? 1) } : {};
    if (f.body !== undefined) return { status: f.status, headers, body: typeof f.body === 'string' ? bodies[f.body] : f.body };
    if (f.echo) {
      const text = f.echo(record);
      const body = { error: { code: text, message: text }, rt_cd: '1', msg_cd: text, msg1: text, return_code: 2, return_msg: text };
      return { status: f.status, headers, body };
    }
    return { status: f.status, headers, body: f.status === 429 ? bodies.limit : bodies.down };
  }

  function serve(route, record, { symbol, cursor }, handler) {
    const page = pageOf(route, cursor);
    const entry = { route, page, cursor, symbol, status: 200 };
    log.push(entry);
    const answer = handler(page);
    entry.status = answer.status ?? 200;
    return answer;
  }

  // KIS: keys and bearer on every call, the TR id of the path
  const kisBodies = {
    limit: { rt_cd: '1', msg_cd: 'EGW00201', msg1: '초당 거래건수를 초과하였습니다.' },
    down: { rt_cd: '1', msg_cd: 'EGW00500', msg1: '시스템 오류입니다.' },
  };
  const kisGuard = (record, trId) => {
    if (!bearerOk(record) || !kisKeysOk(record)) {
      return { status: 401, body: { rt_cd: '1', msg_cd: 'EGW00123', msg1: '기간이 만료된 token 입니다.' } };
    }
    if (record.headers.tr_id !== trId) return { body: { rt_cd: '1', msg_cd: 'OPSQ0002', msg1: '없는 서비스 코드 입니다' } };
    return null;
  };
  const kisOk = (extra) => ({ body: { rt_cd: '0', msg_cd: 'MCA00000', msg1: '정상처리 되었습니다.', ...extra } });
  const kisRefuse = (msg1) => ({ body: { rt_cd: '1', msg_cd: 'OPSQ2001', msg1 } });

  const badRequest400 = { status: 400, body: { rt_cd: '1', msg_cd: 'EGW00002', msg1: '잘못된 요청입니다.', return_code: 2, return_msg: '잘못된 요청입니다', error: { code: 'invalid-request' } } };
  kis.route('GET', KIS_KR_CHART, (record) => {
    if (refused400(record)) return badRequest400;
    const refused = kisGuard(record, 'FHKST03010230');
    if (refused) return refused;
    const q = record.query;
    const symbol = q.FID_INPUT_ISCD ?? '';
    const hour = q.FID_INPUT_HOUR_1 ?? '';
    return serve('kis.kr', record, { symbol, cursor: `${q.FID_INPUT_DATE_1}/${hour}` }, (page) => {
      const failed = fault('kis.kr', page, kisBodies, record);
      if (failed) return failed;
      if (q.FID_COND_MRKT_DIV_CODE !== 'J' || !/^[0-9A-Z]{6}$/.test(symbol)) return kisRefuse('종목코드를 확인하세요');
      const date = q.FID_INPUT_DATE_1 || localDay('Asia/Seoul');
      if (!/^\d{8}$/.test(date) || !/^\d{6}$/.test(hour)) return kisRefuse('입력 일자/시간을 확인하세요');
      const q2 = quirk('kis.kr');
      const minute = q2.stallCursor ? 15 * 60 + 30 : Number(hour.slice(0, 2)) * 60 + Number(hour.slice(2, 4));
      let rows = take(backFrom(symbol, date, minute), KIS_KR_PAGE);
      if (q2.doubleRows) rows = doubled(rows, KIS_KR_PAGE);
      if (q2.repeatRow && rows.length > 0) rows = Array(KIS_KR_PAGE).fill(rows[0]);
      if ((page === 1 && q2.emptyFirst) || (q2.emptyFrom !== undefined && page >= q2.emptyFrom)) rows = [];
      if (page === 1 && q2.otherDayFirst) rows = take(backFrom(symbol, shiftDay(date, -1), 24 * 60), KIS_KR_PAGE);
      if (page === 1 && q2.strayRow !== undefined) rows.splice(1, 0, { day: date, minute: q2.strayRow });
      if (page === 1 && q2.preOpenLast !== undefined && rows.length > 0) rows[rows.length - 1] = { day: date, minute: q2.preOpenLast };
      if (rows.length > 0 && !q2.stallCursor) {
        // the next page goes on from the day's earliest row, or from its earliest from the open on
        const ofDay = rows.filter((r) => r.day === date);
        for (const earliest of [ofDay.at(-1), ofDay.filter((r) => r.minute >= 9 * 60).at(-1)]) {
          if (earliest) expect('kis.kr', `${q.FID_INPUT_DATE_1}/${hhmmss(earliest.minute - 1)}`, page + 1);
        }
      }
      const newest = rows[0] ? minuteBar(symbol, rows[0].day, rows[0].minute) : null;
      const output2 = rows.flatMap(({ day, minute: m }) => {
        const b = minuteBar(symbol, day, m);
        const row = {
          stck_bsop_date: day,
          stck_cntg_hour: hhmmss(m),
          stck_prpr: b.close,
          stck_oprc: b.open,
          stck_hgpr: b.high,
          stck_lwpr: b.low,
          cntg_vol: String(b.volume),
          acml_tr_pbmn: String(b.volume * b.closeValue),
        };
        if (q2.twiceUnlike !== m || day !== date) return [row];
        return [row, { ...row, stck_oprc: b.high, cntg_vol: String(b.volume + 7) }];
      });
      return kisOk({
        output1: { hts_kor_isnm: '삼성전자', stck_prpr: newest?.close ?? '0' },
        output2: withFigures('kis.kr', output2, (row) => `${row.stck_bsop_date}/${row.stck_cntg_hour}`),
      });
    });
  });

  kis.route('GET', KIS_US_CHART, (record) => {
    if (refused400(record)) return badRequest400;
    const refused = kisGuard(record, 'HHDFS76950200');
    if (refused) return refused;
    const q = record.query;
    const symbol = q.SYMB ?? '';
    const keyb = q.KEYB ?? '';
    return serve('kis.us', record, { symbol, cursor: keyb }, (page) => {
      const failed = fault('kis.us', page, kisBodies, record);
      if (failed) return failed;
      if (!['NYS', 'NAS', 'AMS'].includes(q.EXCD) || !/^[A-Z][A-Z.]*$/.test(symbol)) return kisRefuse('종목 정보가 없습니다');
      const width = Number(q.NMIN);
      const count = Number(q.NREC);
      if (![1, 3, 5, 10, 15, 30, 60].includes(width) || !(count >= 1 && count <= KIS_US_MAX_ROWS)) {
        return kisRefuse('입력 조건을 확인하세요');
      }
      if (keyb !== '' && (!/^\d{14}$/.test(keyb) || q.NEXT !== '1')) return kisRefuse('KEYB를 확인하세요');
      // without KEYB: from the newest row
      const date = keyb === '' ? localDay('America/New_York') : keyb.slice(0, 8);
      const minute = keyb === '' ? 24 * 60 : Number(keyb.slice(8, 10)) * 60 + Number(keyb.slice(10, 12));
      // enough minutes for `count` bars of `width`
      const rows = groupRows(symbol, take(backFrom(symbol, date, minute), count * width + width), width).slice(0, count);
      const earliest = rows.at(-1);
      if (earliest) {
        const back = earliest.minute - width;
        const next = back >= 0 ? `${earliest.day}${hhmmss(back)}` : `${shiftDay(earliest.day, -1)}${hhmmss(24 * 60 - width)}`;
        expect('kis.us', next, page + 1);
      }
      return kisOk({
        output1: { rsym: `D${q.EXCD}${symbol}`, zdiv: '4', nrec: String(rows.length) },
        output2: withFigures(
          'kis.us',
          rows.map(({ day, minute: m, bar }) => ({
            tymd: day,
            xymd: day,
            xhms: hhmmss(m),
            open: bar.open,
            high: bar.high,
            low: bar.low,
            last: bar.close,
            evol: String(bar.volume),
            eamt: String(Math.round(bar.volume * Number(bar.close))),
          })),
          (row) => `${row.xymd}/${row.xhms}`,
        ),
      });
    });
  });

  // Kiwoom: the API id in a header, continuation through the cont-yn and next-key headers
  const kiwoomBodies = {
    limit: { return_code: 5, return_msg: '허용된 요청 개수를 초과하였습니다' },
    down: { return_code: 1, return_msg: '시스템 점검 중입니다' },
  };
  const kiwoomChart = (route, apiId, rowsKey, begin, rowOf) => (record) => {
    if (refused400(record)) return badRequest400;
    if (!bearerOk(record)) return { status: 401, body: { return_code: 3, return_msg: '토큰이 유효하지 않습니다' } };
    if (record.headers['api-id'] !== apiId) return { body: { return_code: 2, return_msg: 'api-id 오류' } };
    let body;
    try {
      body = JSON.parse(record.body.toString('utf8'));
    } catch {
      return { body: { return_code: 2, return_msg: '요청 본문 오류' } };
    }
    const more = record.headers['cont-yn'] === 'Y';
    const key = more ? String(record.headers['next-key'] ?? '') : '';
    const symbol = String(body.stk_cd ?? '');
    return serve(route, record, { symbol, cursor: key }, (page) => {
      const failed = fault(route, page, kiwoomBodies, record);
      if (failed) return failed;
      const start = begin(body);
      if (typeof start === 'string') return { body: { return_code: 2, return_msg: start } };
      let from = start;
      if (more) {
        const m = /^K(\d{8})(\d{4})$/.exec(key);
        if (!m) return { body: { return_code: 2, return_msg: '연속조회키 오류' } };
        from = { day: m[1], minute: Number(m[2]) };
      }
      const q = quirk(route);
      const distinct = q.doubleRows ? KIWOOM_PAGE / 2 : KIWOOM_PAGE;
      let rows = take(backFrom(symbol, from.day, from.minute), distinct + 1);
      const next = rows.length > distinct ? rows.pop() : null;
      if (q.doubleRows) rows = doubled(rows, 2 * rows.length);
      let nextKey = next ? `K${next.day}${pad(next.minute, 4)}` : '';
      let goesOn = next !== null;
      if (q.keylessFrom !== undefined && page >= q.keylessFrom) nextKey = '';
      if (q.endFrom !== undefined && page >= q.endFrom) goesOn = false;
      if (goesOn && nextKey) expect(route, nextKey, page + 1);
      const stray = q.otherDayAt;
      if (stray && stray.page === page) rows.splice(stray.index, 0, { day: shiftDay(from.day, -1), minute: 15 * 60 + 30 });
      return {
        headers: { 'cont-yn': goesOn ? 'Y' : 'N', 'next-key': nextKey, 'api-id': apiId },
        body: {
          [rowsKey]: withFigures(
            route,
            rows.map((r) => rowOf(minuteBar(symbol, r.day, r.minute), r)),
            (row) => `${row.cntr_tm.slice(0, 8)}/${row.cntr_tm.slice(8)}`,
          ),
          return_code: 0,
          return_msg: '정상적으로 처리되었습니다',
        },
      };
    });
  };
  const cntrTm = (r) => `${r.day}${hhmmss(r.minute)}`;
  kiwoom.route(
    'POST',
    '/api/dostk/chart',
    kiwoomChart(
      'kiwoom.kr',
      'ka10080',
      'stk_min_pole_chart_qry',
      (body) => {
        if (!/^[0-9A-Z]{6}$/.test(String(body.stk_cd ?? ''))) return '종목코드 오류';
        if (body.tic_scope !== '1') return '틱범위 오류';
        const day = body.base_dt || localDay('Asia/Seoul');
        return /^\d{8}$/.test(day) ? { day, minute: 24 * 60 } : '기준일자 오류';
      },
      (b, r) => ({
        cur_prc: b.signed('close'),
        trde_qty: String(b.volume),
        cntr_tm: cntrTm(r),
        open_pric: b.signed('open'),
        high_pric: b.signed('high'),
        low_pric: b.signed('low'),
      }),
    ),
  );
  kiwoom.route(
    'POST',
    '/api/us/chart',
    kiwoomChart(
      'kiwoom.us',
      'usa06011',
      'result_list',
      (body) => {
        if (!['NY', 'ND', 'NA'].includes(body.stex_tp)) return '거래소구분 오류';
        if (!/^[A-Z0-9]+$/.test(String(body.stk_cd ?? ''))) return '종목코드 오류';
        if (body.tic_scope !== '1' || body.exrt_appl_tp !== '0') return '조회 조건 오류';
        return /^\d{8}$/.test(body.strt_dt ?? '') ? { day: body.strt_dt, minute: 24 * 60 - 1 } : '시작일자 오류';
      },
      (b, r) => ({
        cntr_tm: cntrTm(r),
        bus_dt: r.day,
        open_pric: b.signed('open'),
        high_pric: b.signed('high'),
        low_pric: b.signed('low'),
        cur_prc: b.signed('close'),
        trde_qty: String(b.volume),
      }),
    ),
  );

  // Toss: candles newest first up to `before` (inclusive), `nextBefore` repeats the last one
  const tossBodies = {
    limit: { error: { code: 'rate-limit-exceeded', message: '요청이 너무 많습니다' } },
    down: { error: { code: 'internal-server-error', message: '일시적인 오류입니다' } },
  };
  toss.route('GET', '/api/v1/candles', (record) => {
    if (refused400(record)) return badRequest400;
    if (!bearerOk(record)) return { status: 401, body: { error: { code: 'unauthorized' } } };
    const q = record.query;
    const symbol = q.symbol ?? '';
    const before = q.before ?? '';
    return serve('toss.candles', record, { symbol, cursor: before }, (page) => {
      const failed = fault('toss.candles', page, tossBodies, record);
      if (failed) return failed;
      const bad = (message) => ({ status: 400, body: { error: { code: 'invalid-request', message } } });
      if (q.interval !== '1m' || marketOf(symbol) !== 'US') return bad('지원하지 않는 조회 조건');
      const count = Number(q.count ?? TOSS_MAX_COUNT);
      if (!(count >= 1 && count <= TOSS_MAX_COUNT)) return bad('count 범위 오류');
      const limitMs = before === '' ? Date.now() : Date.parse(before);
      if (Number.isNaN(limitMs) || (before !== '' && !/(Z|[+-]\d\d:\d\d)$/.test(before))) return bad('before 형식 오류');
      // the New York day of the bound, then rows back from its minute
      const ny = new Date(limitMs + nyOffsetMinutes(ymdOf(new Date(limitMs))) * 60_000);
      const tq = quirk('toss.candles');
      let rows = take(backFrom(symbol, ymdOf(ny), ny.getUTCHours() * 60 + ny.getUTCMinutes() + 1), count + 2)
        .filter((r) => usInstant(r.day, r.minute) <= limitMs)
        .slice(0, count);
      if (tq.doubleRows) rows = doubled(rows, count);
      const stray = tq.otherDayAt;
      if (stray && stray.page === page && rows.length > stray.index) {
        rows[stray.index] = { day: shiftDay(rows[stray.index].day, -1), minute: 15 * 60 + 59 };
      }
      const raw = tq.rawPrices;
      const candles = rows.map((r) => {
        const b = minuteBar(symbol, r.day, r.minute);
        const f = tq.figures;
        const stamp = `${r.day}/${hhmmss(r.minute)}`;
        const odd = f && (f.minutes ?? [f.minute]).includes(stamp) ? { ...f.fields } : {};
        if (raw && raw.minute === stamp) {
          for (const k of ['openPrice', 'highPrice', 'lowPrice', 'closePrice']) odd[k] = 'RAW-NUMBER';
        }
        return {
          timestamp: kstIso(usInstant(r.day, r.minute)),
          openPrice: b.openValue,
          highPrice: b.highValue,
          lowPrice: b.lowValue,
          closePrice: b.closeValue,
          volume: b.volume,
          currency: 'USD',
          ...odd,
        };
      });
      const repeat = quirk('toss.candles').repeatFrom;
      const nextBefore =
        candles.length !== count ? null : repeat !== undefined && page >= repeat ? before : candles.at(-1).timestamp;
      if (nextBefore) expect('toss.candles', nextBefore, page + 1);
      if (raw) {
        // the prices as a JSON number no double holds
        const body = JSON.stringify({ result: { candles, nextBefore } }).replaceAll('"RAW-NUMBER"', raw.text);
        return { headers: { 'content-type': 'application/json' }, body };
      }
      return { body: { result: { candles, nextBefore } } };
    });
  });

  return {
    // every chart request: {route, page, cursor, symbol, status}
    barLog: log,
    // page `page` of a fetch on `route` ('kis.kr', 'kis.us', 'kiwoom.kr', 'kiwoom.us',
    // 'toss.candles') answers `status` (429 carries Retry-After) `times` times; `echo(request)`
    // gives the text its error members hold (a broker echoing what it was sent); `body`: the
    // body sent instead, an object or 'limit' (the broker's own "too many requests" body, under
    // whatever status); `drop`: the connection is closed without any answer
    failPage(route, page, status, { retryAfter = 1, times = 1, echo = null, body = undefined, drop = false } = {}) {
      faults.push({ route, page, status, retryAfter, times, echo, body, drop });
    },
    // every scripted fault not yet spent goes
    clearFaults() {
      faults.length = 0;
    },
    // the misbehaviour of `route` from now on (see `quirks`); {} for none
    setQuirk(route, options) {
      quirks.set(route, options);
    },
  };
}

// helpers for tests: the bars a client should end up with
export const barTime = { hhmm, isoDay, usInstant, kstIso, nyOffsetMinutes, shiftDay };
