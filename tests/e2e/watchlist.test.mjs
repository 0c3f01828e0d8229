// The watch list under changes made at the same moment: parallel calls in one server, and two
// server processes sharing one suite folder, keep every entry.
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { startServer } from './harness.mjs';

const codes = (from, count) => Array.from({ length: count }, (_, i) => String(from + i).padStart(6, '0'));

async function addAll(client, list) {
  const results = await Promise.all(
    list.map((code) => client.callTool({ name: 'watchlist_add', arguments: { code, name: `종목${code}` } })),
  );
  for (const result of results) {
    assert.equal(result.isError, false, result.content[0].text);
    assert.equal(JSON.parse(result.content[0].text).added, true);
  }
}

test('parallel adds in one server and from two servers keep every entry', async () => {
  const suite = await mkdtemp(path.join(tmpdir(), 'priceloom-watch-e2e-'));
  const env = { HARBORLINE_HOME: suite };
  const one = await startServer({ env });
  const two = await startServer({ env });
  try {
    await addAll(one.client, codes(100000, 40));
    const listed = JSON.parse((await one.client.callTool({ name: 'watchlist_list', arguments: {} })).content[0].text);
    assert.equal(listed.count, 40);

    await one.client.callTool({ name: 'watchlist_clear', arguments: {} });
    await Promise.all([addAll(one.client, codes(200000, 20)), addAll(two.client, codes(300000, 20))]);
    const file = JSON.parse(await readFile(path.join(suite, 'watchlist.json'), 'utf8'));
    assert.deepEqual(
      file.stocks.map((s) => s.code).sort(),
      [...codes(200000, 20), ...codes(300000, 20)].sort(),
    );
  } finally {
    await one.close();
    await two.close();
    await rm(suite, { recursive: true, force: true });
  }
});
