// The MCP loop end to end under the official client, with the test-only echo server.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { INITIALIZE, runRaw, startServer } from './harness.mjs';

const BINARY = 'priceloom-echo-server';

test('initialize, list, call, tool error and bad arguments', async () => {
  const fixture = await startFixture();
  const server = await startServer({ binary: BINARY, fixture });
  try {
    const { client } = server;
    assert.equal(client.getServerVersion().name, 'priceloom');
    assert.deepEqual(client.getServerCapabilities().tools, { listChanged: false });
    await client.ping();

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ['echo', 'fail', 'lookup', 'remember'],
    );
    // the listing is the client-safe copy: no default on optional properties
    assert.deepEqual(tools[0].inputSchema, {
      type: 'object',
      title: 'echoArguments',
      properties: { text: { title: 'Text', type: 'string' }, times: { title: 'Times', type: 'integer' } },
      required: ['text'],
    });

    let result = await client.callTool({ name: 'echo', arguments: { text: '안녕', times: 2 } });
    assert.equal(result.isError, false);
    assert.deepEqual(result.content, [{ type: 'text', text: '안녕안녕' }]);
    result = await client.callTool({ name: 'echo', arguments: { text: 'a' } });
    assert.equal(result.content[0].text, 'a');

    result = await client.callTool({ name: 'fail', arguments: {} });
    assert.equal(result.isError, true);
    assert.equal(result.content[0].text, '⚠️ 실패했어요');

    result = await client.callTool({ name: 'echo', arguments: { text: 'a', times: 'two' } });
    assert.equal(result.isError, true);
    assert.match(result.content[0].text, /`echo` 도구의 `times` 인자에는 정수 값을/);
    result = await client.callTool({ name: 'echo', arguments: {} });
    assert.equal(result.isError, true);
    assert.equal(result.content[0].text, '⚠️ `echo` 도구의 `text` 인자가 필요해요.');

    await assert.rejects(client.callTool({ name: 'nope', arguments: {} }), (error) => error.code === -32602);

    // calls in parallel all come back, each to its own request
    const texts = await Promise.all(
      Array.from({ length: 20 }, (_, i) => client.callTool({ name: 'echo', arguments: { text: `#${i}` } })),
    );
    assert.deepEqual(
      texts.map((r) => r.content[0].text),
      Array.from({ length: 20 }, (_, i) => `#${i}`),
    );
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('end of input: calls in flight are answered and the exit status is 0', async () => {
  const call = (id, text) => ({
    jsonrpc: '2.0',
    id,
    method: 'tools/call',
    params: { name: 'echo', arguments: { text, times: 1000 } },
  });
  const { code, signal, replies } = await runRaw(BINARY, {
    lines: [INITIALIZE, { jsonrpc: '2.0', method: 'notifications/initialized' }, call(1, 'x'), call(2, 'y'), '{oops'],
  });
  assert.equal(signal, null);
  assert.equal(code, 0);
  assert.equal(replies.length, 4);
  const byId = new Map(replies.map((r) => [r.id, r]));
  assert.equal(byId.get(1).result.content[0].text, 'x'.repeat(1000));
  assert.equal(byId.get(2).result.content[0].text, 'y'.repeat(1000));
  assert.equal(byId.get(null).error.code, -32700);
});
