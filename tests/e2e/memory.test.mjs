// Answers that would take more memory than the server allows fail that one call with a Korean
// message, and the server answers the next call.
import assert from 'node:assert/strict';
import { gzipSync } from 'node:zlib';
import { test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { startServer } from './harness.mjs';

const ENDPOINTS = { HANWEB_MSTOCK: '', HANWEB_STOCK: '', HANWEB_POLLING: '', HANWEB_FCHART: '' };

test('a small answer that inflates into a huge tree fails alone, in Korean', async () => {
  const fixture = await startFixture();
  // 12 MB of "{}," squeezed into a few kilobytes: each element becomes a JSON object in memory
  const inflating = gzipSync(Buffer.from('[' + '{},'.repeat(4 << 20) + '{}]'));
  fixture.route('GET', '/api/domestic/detail/005930/sosok', { body: { sosok: 'KOSPI', isNxtYn: 'N' } });
  fixture.route('GET', '/api/domestic/detail/005930/detail', {
    headers: { 'content-type': 'application/json; charset=utf-8', 'content-encoding': 'gzip' },
    body: inflating,
  });
  fixture.route('GET', '/siseJson.nhn', {
    headers: { 'content-type': 'text/plain; charset=utf-8' },
    body: "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n[\"20260710\", 70000, 70500, 69500, 70200, 1000000, 51.2]\n]",
  });
  const server = await startServer({ fixture, endpoints: ENDPOINTS, env: { PRICELOOM_HTTP_BODY_BUDGET_MB: '16' } });
  try {
    for (let round = 0; round < 2; round++) {
      const failed = await server.client.callTool({ name: 'get_current_price', arguments: { code: '005930' } });
      assert.equal(failed.isError, true, failed.content?.[0]?.text);
      assert.match(failed.content[0].text, /메모리 한도\(16MB\)/);
      const bars = await server.client.callTool({ name: 'get_ohlcv', arguments: { code: '005930', count: 1 } });
      assert.equal(bars.isError, false, bars.content?.[0]?.text);
    }
  } finally {
    await server.close();
    await fixture.close();
  }
});

// Readers of answers that are not JSON (chart text, pages, markup inside JSON) build within the
// same budget: each inflating answer fails its call alone with the Korean over-the-limit text,
// and the same call answers once the source sends an ordinary answer.
test('answers that are not JSON and inflate fail alone, in Korean, and the next call works', async () => {
  const fixture = await startFixture();
  const gzipped = (type, text) => ({
    headers: { 'content-type': type, 'content-encoding': 'gzip' },
    body: gzipSync(Buffer.from(text)),
  });
  const plain = (type, text) => ({ headers: { 'content-type': type }, body: text });
  const header = "[['날짜', '시가', '고가', '저가', '종가', '거래량'],\n";
  const bar = '["20240102", 1000, 1010, 990, 1005, 12345],\n';
  const chart = header + bar.repeat((4 << 20) / bar.length) + ']';
  const oneBar = header + bar + ']';
  const kindRow =
    '<tr><td>1</td><td>2024-01-02 10:00</td><td>회사</td>' +
    "<td><a onclick=\"openDisclsViewer('20240102000001')\">공시</a></td><td>제출인</td></tr>";
  const readers = [
    {
      name: 'daily chart text by count',
      route: ['GET', '/siseJson.nhn'],
      type: 'text/plain; charset=utf-8',
      inflating: chart,
      normal: oneBar,
      call: { name: 'get_ohlcv', arguments: { code: '005930', count: 100000 } },
    },
    {
      name: 'daily chart text by period',
      route: ['GET', '/siseJson.naver'],
      type: 'text/plain; charset=utf-8',
      inflating: chart,
      normal: oneBar,
      call: { name: 'get_ohlcv', arguments: { code: '005930', start: '2024-01-01', end: '2024-01-31' } },
    },
    {
      name: 'research report summary',
      route: ['GET', '/api/stockSecurity/researches/v2/company/77'],
      type: 'application/json; charset=utf-8',
      inflating: JSON.stringify({ content: '<html><body>' + '<p>'.repeat((4 << 20) / 3) + '</body></html>' }),
      normal: JSON.stringify({ content: '<p>목표주가 상향</p>' }),
      call: { name: 'get_report_detail', arguments: { nid: '77', kind: 'company' } },
    },
    {
      name: 'KRX disclosure channel list',
      route: ['POST', '/disclosure/details.do'],
      type: 'text/html; charset=utf-8',
      inflating: '<table><tbody>' + kindRow.repeat((4 << 20) / kindRow.length) + '</tbody></table>',
      normal: '<table><tbody>' + kindRow + '</tbody></table>',
      call: { name: 'get_kind_disclosure_page', arguments: { code: '005930', date_from: '2024-01-01', date_to: '2024-01-31' } },
    },
  ];
  const server = await startServer({
    fixture,
    endpoints: { HANWEB_FCHART: '', HANWEB_SISE: '', HANWEB_STOCK: '', KIND: '' },
    env: { PRICELOOM_HTTP_BODY_BUDGET_MB: '24' },
  });
  try {
    for (const reader of readers) {
      fixture.route(...reader.route, gzipped(reader.type, reader.inflating));
      const failed = await server.client.callTool(reader.call);
      assert.equal(failed.isError, true, `${reader.name}: ${failed.content?.[0]?.text?.slice(0, 200)}`);
      assert.match(failed.content[0].text, /한도/, reader.name);
      fixture.route(...reader.route, plain(reader.type, reader.normal));
      const answered = await server.client.callTool(reader.call);
      assert.equal(answered.isError, false, `${reader.name}: ${answered.content?.[0]?.text}`);
    }
  } finally {
    await server.close();
    await fixture.close();
  }
});
