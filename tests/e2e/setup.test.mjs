// The setup command registers the server in a Codex configuration under a temporary home; the
// official MCP client then starts exactly the command written there, uses the watch-list tools
// and sees the new-version notices; removal takes the entry out again.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile, mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { startFixture } from './fixture_server.mjs';
import { binaryPath, waitFor } from './harness.mjs';

const run = promisify(execFile);

async function setup(home, args) {
  const env = { PATH: '/usr/bin:/bin', HOME: home, LANG: 'C.UTF-8' };
  try {
    const { stdout, stderr } = await run(binaryPath('priceloom-setup'), args, { env });
    return { code: 0, stdout, stderr };
  } catch (error) {
    return { code: error.code, stdout: error.stdout, stderr: error.stderr };
  }
}

// The command of [mcp_servers.priceloom], read back from the file (a basic TOML string).
function registeredCommand(toml) {
  const table = toml.split(/\r?\n\[/).find((part) => part.startsWith('mcp_servers.priceloom]'));
  assert.ok(table, `no priceloom table in:\n${toml}`);
  const match = table.match(/^command = ("(?:[^"\\]|\\.)*")$/m);
  assert.ok(match, table);
  return JSON.parse(match[1]);
}

test('priceloom-setup registers with Codex and the client starts the registered command', async () => {
  const home = await mkdtemp(path.join(tmpdir(), 'priceloom-setup-e2e-'));
  const fixture = await startFixture();
  fixture.route('GET', '/pypi/priceloom-mcp/json', { body: { info: { version: '99.0.0' } } });
  let client;
  try {
    const config = path.join(home, '.codex', 'config.toml');
    await mkdir(path.dirname(config), { recursive: true });
    const other = '# mine\r\n[mcp_servers.other]\r\ncommand = "other-server"\r\n';
    await writeFile(config, other);

    const setupRun = await setup(home, ['--target', 'codex', '--non-interactive', '--json']);
    assert.equal(setupRun.code, 0, setupRun.stderr);
    assert.equal(setupRun.stdout.split('\n').length, 2);
    const report = JSON.parse(setupRun.stdout);
    assert.equal(report.ok, true);
    assert.equal(report.targets[0].target_label, 'Codex CLI');
    assert.deepEqual(report.targets[0].warnings, []);
    assert.equal(report.targets[0].command, binaryPath('priceloom'));

    const toml = await readFile(config, 'utf8');
    assert.ok(toml.startsWith(other), toml);
    assert.equal(registeredCommand(toml), report.targets[0].command);
    assert.equal(await readFile(`${config}.backup`, 'utf8'), other);

    const transport = new StdioClientTransport({
      command: registeredCommand(toml),
      args: [],
      cwd: home,
      stderr: 'pipe',
      env: {
        PATH: '/usr/bin:/bin',
        HOME: home,
        HARBORLINE_HOME: path.join(home, '.harborline'),
        PRICELOOM_ENDPOINT_PACKAGE_INDEX: `${fixture.url}/pypi`,
        LANG: 'C.UTF-8',
        http_proxy: 'http://127.0.0.1:9',
        https_proxy: 'http://127.0.0.1:9',
        all_proxy: 'http://127.0.0.1:9',
      },
    });
    client = new Client({ name: 'priceloom-setup-e2e', version: '0.0.0' });
    await client.connect(transport);
    assert.match(client.getInstructions(), /📢 Harborline 안내:/);

    const { tools } = await client.listTools();
    const add = tools.find((t) => t.name === 'watchlist_add');
    assert.equal(add.annotations.readOnlyHint, false);
    assert.equal(tools.find((t) => t.name === 'watchlist_list').annotations.readOnlyHint, true);

    const added = await client.callTool({ name: 'watchlist_add', arguments: { code: '039840', name: '디오' } });
    assert.equal(added.isError, false, added.content[0].text);
    const first = JSON.parse(added.content[0].text);
    assert.equal(first.added, true);
    // the look-up runs in the background: the first result after it finished carries both
    // notices, later ones none
    const results = [added];
    const noticed = (r) => JSON.parse(r.content[0].text)._meta.user_notice !== undefined;
    await waitFor(async () => {
      if (results.some(noticed)) return true;
      results.push(await client.callTool({ name: 'watchlist_list', arguments: {} }));
      return false;
    }, 'a result carrying the notices');
    const withNotice = results.find(noticed);
    assert.ok(withNotice, 'no result carried the notices');
    assert.match(JSON.parse(withNotice.content[0].text)._meta.user_notice,
      /^📢 Harborline 안내: PriceLoom 새 버전\(v99\.0\.0\)이 나왔어요\./);
    assert.equal(withNotice.content.length, 2);
    assert.match(withNotice.content[1].text, /^\n\n---\nℹ️ PriceLoom 업데이트 정보\n새 버전: v99\.0\.0 /);

    const listed = await client.callTool({ name: 'watchlist_list', arguments: {} });
    const list = JSON.parse(listed.content[0].text);
    assert.deepEqual(list.stocks, [{ code: '039840', name: '디오' }]);
    assert.equal(list._meta.user_notice, undefined);
    assert.equal(listed.content.length, 1);
    const file = await readFile(path.join(home, '.harborline', 'watchlist.json'), 'utf8');
    assert.deepEqual(JSON.parse(file), { stocks: [{ code: '039840', name: '디오' }] });
    await client.close();
    client = undefined;

    const removal = await setup(home, ['--remove', '--target', 'codex', '--json']);
    assert.equal(removal.code, 0, removal.stderr);
    assert.equal(JSON.parse(removal.stdout).removed[0].removed, true);
    assert.equal(await readFile(config, 'utf8'), other);
  } finally {
    await client?.close();
    await fixture.close();
    await rm(home, { recursive: true, force: true });
  }
});

test('priceloom-setup refuses a bad target before touching anything', async () => {
  const home = await mkdtemp(path.join(tmpdir(), 'priceloom-setup-e2e-'));
  try {
    const bad = await setup(home, ['--target', 'claude']);
    assert.equal(bad.code, 2);
    assert.equal(bad.stdout, '');
    const { code, stdout, stderr } = await run(binaryPath('priceloom-setup'), ['--json'], {
      env: { PATH: '/usr/bin:/bin', HOME: home, PRICELOOM_TARGET: 'claude' },
    }).then(
      (r) => ({ code: 0, ...r }),
      (e) => ({ code: e.code, stdout: e.stdout, stderr: e.stderr }),
    );
    assert.equal(code, 1);
    assert.equal(stdout, '');
    assert.match(stderr, /Invalid target: claude/);
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});

test('priceloom-setup --json says what plain mode says of a corrupted configuration', async () => {
  const home = await mkdtemp(path.join(tmpdir(), 'priceloom-setup-e2e-'));
  try {
    const config = path.join(home, '.claude.json');
    await writeFile(config, '{"mcpServers": {,,}');
    const json = await setup(home, ['--target', 'claude-code', '--json']);
    assert.equal(json.code, 0, json.stderr);
    assert.equal(json.stdout.trim().split('\n').length, 1, json.stdout);
    const [record] = JSON.parse(json.stdout).targets;
    assert.equal(record.warnings[0], 'Existing config is corrupted. Creating new one.');
    assert.match(record.backup_path, /\.claude\.json\.corrupted-1\.backup$/);

    await writeFile(config, '{"mcpServers": {,,}');
    const plain = await setup(home, ['--target', 'claude-code']);
    assert.equal(plain.code, 0, plain.stderr);
    assert.equal(plain.stdout.split('Existing config is corrupted. Creating new one.').length, 2, plain.stdout);
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});
