// The market clock tool under the official MCP client, for a fixed moment.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startServer } from './harness.mjs';

const REPORT_START = 'BOURSE_HOURS_JSON_START';
const REPORT_END = 'BOURSE_HOURS_JSON_END';
const META_START = 'RESULT_META_JSON_START';
const META_END = 'RESULT_META_JSON_END';

// Splits the result text into the report lines, the report JSON line and the envelope.
function split(text) {
  const lines = text.split('\n');
  const start = lines.indexOf(REPORT_START);
  const end = lines.indexOf(REPORT_END);
  const metaStart = lines.indexOf(META_START);
  assert.ok(start > 0 && end === start + 2 && metaStart === end + 2, text);
  assert.equal(lines[start - 1], '');
  assert.equal(lines[end + 1], '');
  assert.equal(lines.at(-1), META_END);
  assert.equal(lines.length, metaStart + 3);
  return {
    lines: lines.slice(0, start - 1),
    reportJson: lines[start + 1],
    report: JSON.parse(lines[start + 1]),
    meta: JSON.parse(lines[metaStart + 1]),
  };
}

test('get_bourse_hours reports both markets for a fixed moment, seen from Seoul', async () => {
  const server = await startServer({ env: { TZ: 'Asia/Seoul' } });
  try {
    const { tools } = await server.client.listTools();
    const tool = tools.find((t) => t.name === 'get_bourse_hours');
    assert.ok(tool, 'get_bourse_hours is listed');
    assert.deepEqual(Object.keys(tool.inputSchema.properties), ['now']);
    assert.equal(tool.annotations?.readOnlyHint, true);

    const result = await server.client.callTool({
      name: 'get_bourse_hours',
      arguments: { now: '2026-10-30T10:00:00+09:00' },
    });
    assert.equal(result.isError, false, result.content?.[0]?.text);
    const { lines, reportJson, report, meta } = split(result.content[0].text);
    assert.deepEqual(lines, [
      '시장 캘린더',
      '- 기준: 2026-10-30T10:00:00+09:00 KST / 2026-10-29T21:00:00-04:00 ET',
      '- 한국장: 정규장 (Regular session)',
      '  세션(현지 시장시각): 정규장 09:00~15:30 · 애프터마켓 16:00~20:00 · 프리마켓 미시행',
      '  정규장 마감까지 5시간 30분 남음',
      '  최근 거래일: 2026-10-30 / 다음 개장: 2026-11-02T09:00+09:00 (현지 시장시각)',
      '- 미국장: 장마감 (Regular and after-hours sessions ended)',
      '  세션(현지 시장시각): 프리마켓 04:00~09:30 · 정규장 09:30~16:00 · 애프터마켓 16:00~20:00',
      '  정규장 개장까지 12시간 30분 남음',
      '  최근 거래일: 2026-10-29 / 다음 개장: 2026-10-30T09:30-04:00 (현지 시장시각)',
      '  → 사용자 현지(KST) 기준 개장: 2026-10-30T22:30+09:00',
      '- ⏰ 미국장 서머타임 해제까지 2일 (2026-11-01, EDT→EST) — 이후 미국장 개장이 사용자 기준 22:30 → 23:30 로 바뀝니다',
    ]);

    // the JSON copy: keys sorted at every level, Korean written as itself, Python separators
    assert.ok(reportJson.startsWith('{"dst": {"krx": {"has_dst": false, "market_has_dst": false}, "us": {'), reportJson);
    assert.ok(reportJson.includes('"closes_in": "5시간 30분"'));
    assert.deepEqual(Object.keys(report), ['dst', 'krx', 'now_et', 'now_kst', 'source', 'us', 'viewer', 'warnings']);
    assert.equal(report.source, 'priceloom.bourse_hours');
    assert.deepEqual(report.viewer, {
      now: '2026-10-30T10:00:00+09:00',
      same_as_kst: true,
      tz: 'KST',
      utc_offset: '+0900',
    });
    assert.equal(report.krx.status, 'regular');
    assert.equal(report.krx.last_trading_day, '2026-10-30');
    assert.equal(report.us.next_open_viewer, '2026-10-30T22:30+09:00');
    assert.deepEqual(report.dst.us, {
      at: '2026-11-01T01:00-05:00',
      cause: 'market',
      days_until: 2,
      from_abbr: 'EDT',
      has_dst: true,
      imminent: true,
      kind: 'end',
      market_has_dst: true,
      open_in_viewer_after: '23:30',
      open_in_viewer_now: '22:30',
      open_time_shifts: true,
      shift_minutes: -60,
      to_abbr: 'EST',
    });
    assert.equal(report.warnings.length, 2);

    // the envelope
    assert.equal(meta.meta_v, 4);
    assert.equal(meta.loom, 'PriceLoom');
    assert.equal(meta.data_as_of, '2026-10-30');
    assert.equal(meta.data_basis, 'realtime');
    assert.equal(meta.session, 'regular');
    assert.match(meta.as_of, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\+09:00$/);
    assert.equal(meta.viewer_tz, undefined);
  } finally {
    await server.close();
  }
});

test('get_bourse_hours reads zone-less time as Seoul time and shows a New York viewer its own time', async () => {
  const server = await startServer({ env: { TZ: 'America/New_York' } });
  try {
    const call = (now) => server.client.callTool({ name: 'get_bourse_hours', arguments: { now } });
    const zoneLess = split((await call('2026-10-30T10:00')).content[0].text);
    const withOffset = split((await call('2026-10-29T21:00:00-04:00')).content[0].text);
    assert.deepEqual(zoneLess.lines, withOffset.lines);
    assert.equal(zoneLess.lines[2], "- 사용자 현지: 2026-10-29T21:00:00-04:00 (EDT) — 아래 '개장까지 남은 시간'은 어디서 보든 동일합니다");
    assert.ok(zoneLess.lines.includes('  → 사용자 현지(EDT) 기준 개장: 2026-11-01T19:00-05:00'));
    assert.equal(zoneLess.report.viewer.utc_offset, '-0400');
    assert.equal(zoneLess.report.viewer.same_as_kst, false);
    assert.ok(zoneLess.meta.viewer_tz, 'the envelope names the viewer zone');
  } finally {
    await server.close();
  }
});

test('get_bourse_hours refuses unreadable time in Korean, naming the expected form', async () => {
  const server = await startServer({ env: { TZ: 'Asia/Seoul' } });
  try {
    const result = await server.client.callTool({ name: 'get_bourse_hours', arguments: { now: '내일 아침' } });
    assert.equal(result.isError, true);
    const text = result.content[0].text;
    assert.ok(text.startsWith('⚠️ `get_bourse_hours` 도구의 `now` 값을'), text);
    assert.ok(text.includes("'내일 아침'"), text);
    assert.ok(text.includes('ISO 8601'), text);
  } finally {
    await server.close();
  }
});

test('get_bourse_hours follows the KRX days that open late: the year\'s first trading day and the exam day', async () => {
  const server = await startServer({ env: { TZ: 'Asia/Seoul' } });
  try {
    const report = async (now) => {
      const result = await server.client.callTool({ name: 'get_bourse_hours', arguments: { now } });
      assert.equal(result.isError, false, result.content?.[0]?.text);
      return split(result.content[0].text);
    };

    // 09:30 on the first trading day of 2026: not open yet, the open is 10:00
    const first = await report('2026-01-02T09:30:00+09:00');
    assert.equal(first.report.krx.status, 'closed_before_open');
    assert.equal(first.report.krx.regular_open, '10:00');
    assert.equal(first.report.krx.next_open_local, '2026-01-02T10:00+09:00');
    assert.equal(first.report.krx.opens_in, '30분');
    assert.equal(first.report.krx.last_trading_day, '2025-12-30');
    assert.ok(first.lines.includes('  세션(현지 시장시각): 정규장 10:00~15:30 · 프리마켓 미시행'), first.lines.join('\n'));

    // the evening before already points at the late open
    const eve = await report('2025-12-30T20:00:00+09:00');
    assert.equal(eve.report.krx.next_open_local, '2026-01-02T10:00+09:00');

    // 16:00 on the exam day of 2026: the regular session runs to 16:30, the after-market follows it
    const exam = await report('2026-11-19T16:00:00+09:00');
    assert.equal(exam.report.krx.status, 'regular');
    assert.equal(exam.report.krx.is_open, true);
    assert.equal(exam.report.krx.regular_open, '10:00');
    assert.equal(exam.report.krx.regular_close, '16:30');
    assert.equal(exam.report.krx.closes_in, '30분');
    assert.deepEqual(exam.report.krx.sessions, [
      { close: '16:30', name: 'regular', open: '10:00' },
      { close: '20:00', name: 'after_market', open: '16:30' },
    ]);
    assert.ok(exam.lines.includes('  세션(현지 시장시각): 정규장 10:00~16:30 · 애프터마켓 16:30~20:00 · 프리마켓 미시행'), exam.lines.join('\n'));
    assert.ok(exam.lines.includes('  정규장 마감까지 30분 남음'), exam.lines.join('\n'));
  } finally {
    await server.close();
  }
});
