// The shipped server starts under a real MCP client and lists its tools.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { INITIALIZE, runRaw, startServer } from './harness.mjs';

test('priceloom initialises and lists well-formed tools', async () => {
  const fixture = await startFixture();
  const server = await startServer({ binary: 'priceloom', fixture });
  try {
    const { client } = server;
    const info = client.getServerVersion();
    assert.equal(info.name, 'priceloom');
    assert.match(info.version, /^\d+\.\d+\.\d+/);
    assert.ok(client.getInstructions()?.length > 0);
    const { tools } = await client.listTools();
    const names = new Set();
    for (const tool of tools) {
      assert.match(tool.name, /^[a-z][a-z0-9_]*$/);
      assert.ok(!names.has(tool.name), `duplicate tool ${tool.name}`);
      names.add(tool.name);
      assert.ok(tool.description?.length > 0, `${tool.name} has no description`);
      assert.equal(tool.inputSchema.type, 'object');
      // no union with null at any depth: a strict client relay would hand it on without a type
      const walk = (node, where) => {
        if (Array.isArray(node)) return node.forEach((item, i) => walk(item, `${where}[${i}]`));
        if (node === null || typeof node !== 'object') return;
        const { type } = node;
        assert.ok(type !== 'null' && !(Array.isArray(type) && type.includes('null')), `${where} lists a null type`);
        for (const [key, value] of Object.entries(node)) walk(value, `${where}.${key}`);
      };
      walk(tool.inputSchema, tool.name);
    }
    assert.deepEqual(tools.find((t) => t.name === 'us_get_multi_prices').inputSchema.properties.tickers, {
      description: 'US tickers',
      items: { type: 'string' },
      title: 'Tickers',
      type: 'array',
    });
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('priceloom --version, and a malformed endpoint override stops start-up', async () => {
  const version = await runRaw('priceloom', { args: ['--version'] });
  assert.equal(version.code, 0);
  assert.match(version.stdout, /^priceloom \d+\.\d+\.\d+\n$/);

  const bad = await runRaw('priceloom', { lines: [INITIALIZE], env: { PRICELOOM_ENDPOINT_BAD: 'not a url' } });
  assert.equal(bad.code, 2);
  assert.equal(bad.stdout, '');
  assert.ok(bad.stderr.trim().length > 0);
});
