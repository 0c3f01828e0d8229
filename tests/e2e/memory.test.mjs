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
