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
    }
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
