// The KRX list tools under the real MCP client, with the disclosure channel and the master
// download host pointed at the fixture server: a stock's disclosures with filing minutes, and
// the flags of a stock under investment caution read from a master archive built here.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import zlib from 'node:zlib';

import { startFixture } from './fixture_server.mjs';
import { startServer } from './harness.mjs';

const ENDPOINTS = { KIND: '', MASTER: '' };

function parse(result) {
  assert.equal(result.isError, false, result.content?.[0]?.text);
  return JSON.parse(result.content[0].text);
}

// Today's date in Seoul, as the server's clock sees it.
function seoulToday() {
  const parts = new Intl.DateTimeFormat('en-CA', { timeZone: 'Asia/Seoul', year: 'numeric', month: '2-digit', day: '2-digit' })
    .formatToParts(new Date());
  const get = (type) => Number(parts.find((p) => p.type === type).value);
  return { year: get('year'), month: get('month'), day: get('day') };
}

// One KOSDAQ master line: code field (9 bytes), standard code (12), name (cp949), 221-byte tail.
function kosdaqLine(code, nameBytes, cells = {}) {
  const tail = Buffer.alloc(221, '0');
  for (const pos of [56, 57, 30, 24]) tail[pos] = 'N'.charCodeAt(0);
  for (const [pos, c] of Object.entries(cells)) tail[Number(pos)] = c.charCodeAt(0);
  return Buffer.concat([Buffer.from(code.padEnd(9) + `KR7${code}000`), nameBytes, tail]);
}

function kosdaqMaster() {
  const lines = [];
  for (let i = 1; i <= 1798; i += 1) lines.push(kosdaqLine(String(i).padStart(6, '0'), Buffer.from(`STOCK${i}`)));
  // 주의전자: investment-caution alert; 정리전자: liquidation trading
  lines.push(kosdaqLine('123450', Buffer.from('c1d6c0c7c0fcc0da', 'hex'), { 30: 'Y' }));
  lines.push(kosdaqLine('123460', Buffer.from('c1a4b8aec0fcc0da', 'hex'), { 56: 'Y' }));
  return Buffer.concat(lines.flatMap((l) => [l, Buffer.from('\r\n')]));
}

// A one-member ZIP archive (deflated) stamped with a DOS date and time.
function zipOf(name, data, { year, month, day }) {
  const packed = zlib.deflateRawSync(data);
  const crc = zlib.crc32(data);
  const time = (7 << 11) | (35 << 5);
  const date = ((year - 1980) << 9) | (month << 5) | day;
  const fileName = Buffer.from(name);
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0);
  local.writeUInt16LE(20, 4);
  local.writeUInt16LE(8, 8);
  local.writeUInt16LE(time, 10);
  local.writeUInt16LE(date, 12);
  local.writeUInt32LE(crc, 14);
  local.writeUInt32LE(packed.length, 18);
  local.writeUInt32LE(data.length, 22);
  local.writeUInt16LE(fileName.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014b50, 0);
  central.writeUInt16LE(20, 4);
  central.writeUInt16LE(20, 6);
  central.writeUInt16LE(8, 10);
  central.writeUInt16LE(time, 12);
  central.writeUInt16LE(date, 14);
  central.writeUInt32LE(crc, 16);
  central.writeUInt32LE(packed.length, 20);
  central.writeUInt32LE(data.length, 24);
  central.writeUInt16LE(fileName.length, 28);
  const centralOffset = local.length + fileName.length + packed.length;
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(1, 8);
  end.writeUInt16LE(1, 10);
  end.writeUInt32LE(central.length + fileName.length, 12);
  end.writeUInt32LE(centralOffset, 16);
  return Buffer.concat([local, fileName, packed, central, fileName, end]);
}

const KIND_PAGE = `<div>전체 <em>2</em> 건</div>
<table><thead><tr><th>번호</th><th>시간</th><th>회사명</th><th>공시제목</th><th>제출인</th></tr></thead><tbody>
<tr><td>1</td><td><span>2026-09-01</span>
<span>17:05</span></td><td>가나전자</td>
<td><a href="#viewer" onclick="openDisclsViewer('20260901000123','');return false;">&lt;정정&gt; 주요사항보고서(유상증자결정)</a></td><td>가나전자</td></tr>
<tr><td>2</td><td>2026-08-28 09:12</td><td>가나전자</td>
<td><a onclick="openDisclsViewer('20260828000456','')">[기재정정]임원ㆍ주요주주특정증권등소유상황보고서</a></td><td>홍길동</td></tr>
</tbody></table>`;

test('disclosures of a stock with their filing minutes', async () => {
  const fixture = await startFixture();
  fixture.route('POST', '/disclosure/details.do', {
    headers: { 'content-type': 'text/html;charset=UTF-8' },
    body: KIND_PAGE,
  });
  const server = await startServer({ fixture, endpoints: ENDPOINTS });
  try {
    const page = parse(
      await server.client.callTool({
        name: 'get_kind_disclosure_page',
        arguments: { symbol: '123450', date_from: '2026-08-01', date_to: '2026-09-01' },
      }),
    );
    assert.equal(page.total, 2);
    assert.equal(page.has_more, false);
    assert.deepEqual(page.rows[0], {
      datetime: '2026-09-01 17:05',
      date: '2026-09-01',
      time: '17:05',
      title: '<정정> 주요사항보고서(유상증자결정)',
      submitter: '가나전자',
      acptno: '20260901000123',
      url: `${fixture.url}/common/disclsviewer.do?method=search&acptno=20260901000123`,
      source: 'KIND',
      routine: false,
    });
    assert.equal(page.rows[1].routine, true);
    assert.equal(page._meta.data_basis, 'filing');
    assert.equal(page._meta.data_as_of, '2026-09-01');

    // the search form, fields in the channel's order
    const sent = fixture.requests.filter((r) => r.path === '/disclosure/details.do');
    assert.equal(sent.length, 1);
    assert.equal(
      sent[0].body.toString(),
      'method=searchDetailsSub&currentPageSize=100&pageIndex=1&orderMode=1&orderStat=D&forward=details_sub' +
        '&repIsuSrtCd=A123450&fromDate=2026-08-01&toDate=2026-09-01&bfrDsclsType=on',
    );
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('the flags of a stock under investment caution, with the day of the list', async () => {
  const fixture = await startFixture();
  const today = seoulToday();
  fixture.route('GET', '/common/master/kosdaq_code.mst.zip', {
    headers: { 'content-type': 'application/zip' },
    body: zipOf('kosdaq_code.mst', kosdaqMaster(), today),
  });
  fixture.route('GET', '/common/master/kospi_code.mst.zip', { status: 500, body: 'busy' });
  const server = await startServer({ fixture, endpoints: ENDPOINTS });
  try {
    const iso = `${today.year}-${String(today.month).padStart(2, '0')}-${String(today.day).padStart(2, '0')}`;
    const caution = parse(
      await server.client.callTool({ name: 'get_market_flags', arguments: { code: '123450', market: 'KOSDAQ' } }),
    );
    assert.equal(caution.flagged, true);
    assert.deepEqual(caution.flags, ['투자주의환기종목']);
    assert.equal(caution.name, '주의전자');
    assert.equal(caution.market, 'KOSDAQ');
    assert.equal(caution.lists[0].list_day, iso);
    assert.equal(caution.lists[0].list_day_label, `${today.month}/${today.day}`);
    assert.equal(caution.lists[0].trading_days_behind, 0);
    assert.equal(caution.lists[0].from_last_good, false);
    assert.equal(caution.lists[0].rows, 1800);
    assert.equal(caution.message, `123450 주의전자: 투자주의환기종목 지정 종목이에요(KOSDAQ ${today.month}/${today.day} 목록 기준).`);
    assert.equal(caution._meta.data_as_of, iso);
    assert.equal(caution._meta.entity.stock_code, '123450');

    const whole = parse(await server.client.callTool({ name: 'get_market_flags', arguments: { market: 'kosdaq' } }));
    assert.deepEqual(whole.markets[0].counts, { 정리매매: 1, 관리종목: 0, 투자주의환기종목: 1 });
    assert.deepEqual(whole.markets[0].flags['정리매매'], [{ code: '123460', name: '정리전자' }]);
    // one download serves the day
    assert.equal(fixture.requests.filter((r) => r.path === '/common/master/kosdaq_code.mst.zip').length, 1);

    // a market whose list cannot be had is an error, never an empty list
    const failed = await server.client.callTool({ name: 'get_market_flags', arguments: { market: 'KOSPI' } });
    assert.equal(failed.isError, true);
    assert.equal(failed.content[0].text, 'KOSPI 종목 마스터 응답이 500 입니다.');
  } finally {
    await server.close();
    await fixture.close();
  }
});
