// What the broker command line may delete: only keychain items that this home's readable
// connection state names for deletion, and only once its locks are held; what it does not name
// is reported, never deleted. Two homes share one real Secret Service here, as two
// PRICELOOM_HOMEs of one user do.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, readFile, readlink, rm, symlink, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { ownBrokerKeys, startBrokerFixture } from './broker_fixture.mjs';
import { binaryPath, closedPort, hasKeychain, runRaw, startServer } from './harness.mjs';

const run = promisify(execFile);
const skip = hasKeychain ? false : 'needs a Secret Service: run under tests/support/with-keyring';
const FLAGS = ['--json', '--non-interactive', '--stdin'];
const request = (action, provider, extra = {}) => ({ contract_version: 1, action, provider, ...extra });
const REFUSE = { LD_PRELOAD: binaryPath('priceloom-test-refuse-dlopen.so') };

async function newHome(t) {
  const home = await mkdtemp(path.join(tmpdir(), 'priceloom-keys-e2e-'));
  t.after(() => rm(home, { recursive: true, force: true }));
  return { home, priceloom: path.join(home, '.priceloom') };
}

async function broker(home, fixture, body, { env = {}, keychain = true } = {}) {
  const r = await runRaw('priceloom-broker', {
    args: FLAGS,
    lines: [body],
    home: home.home,
    keychain,
    env: { ...(fixture ? fixture.env() : {}), ...env },
  });
  assert.equal(r.stderr, '');
  assert.equal(r.stdout.split('\n').length, 2, `exactly one line: ${r.stdout}`);
  return { code: r.code, answer: JSON.parse(r.stdout) };
}

async function lookup(service, username) {
  try {
    const { stdout } = await run('secret-tool', ['lookup', 'service', service, 'username', username]);
    return stdout;
  } catch {
    return null;
  }
}

function store(attributes, text) {
  const child = run('secret-tool', ['store', '--label=test', ...attributes]);
  child.child.stdin.end(text);
  return child;
}

async function slotOf(home) {
  const state = JSON.parse(await readFile(path.join(home.priceloom, 'broker_state.json'), 'utf8'));
  return `kis:real:${state.providers.kis.profiles.real.credential_ref}`;
}

test('a cleanup in one home leaves the keys of another home and of other programs', { skip }, async (t) => {
  const keys = ownBrokerKeys();
  const fixture = await startBrokerFixture({ keys });
  t.after(() => fixture.close());
  const a = await newHome(t);
  const b = await newHome(t);
  for (const home of [a, b]) {
    const saved = await broker(home, fixture, request('verify_and_save', 'kis', { profile: 'real', credentials: keys.kis }));
    assert.equal(saved.code, 0, JSON.stringify(saved.answer));
  }
  const slotA = await slotOf(a);
  const slotB = await slotOf(b);
  // items of other programs under the same service: another schema, another attribute
  const foreign = [
    ['service', 'priceloom-broker-kis', 'username', 'kis:real:rforeign1', 'xdg:schema', 'org.example.Other'],
    ['service', 'priceloom-broker-kis', 'username', 'kis:demo:rforeign2', 'application', 'other-app'],
    ['service', 'priceloom-broker-token-kis', 'username', 'real:0123456789abcdef', 'application', 'other-app'],
  ];
  for (const attributes of foreign) await store(attributes, 'not-ours');

  for (const action of ['recover_cleanup', 'disconnect_provider', 'recover_cleanup']) {
    const done = await broker(a, fixture, request(action, 'kis'));
    assert.equal(done.code, 0, JSON.stringify(done.answer));
    for (const entry of done.answer.keychain_unnamed) assert.notEqual(`kis:real:${entry.credential_ref}`, slotB);
  }
  assert.equal(await lookup('priceloom-broker-kis', slotA), null);
  assert.ok((await lookup('priceloom-broker-kis', slotB))?.includes(keys.kis.app_secret));
  const status = await broker(b, fixture, request('status', 'kis'));
  assert.equal(status.answer.status.profiles.real.configured, true);
  assert.deepEqual(status.answer.status.providers.kis.verified_profiles, ['real']);
  const found = await Promise.all(foreign.map(async (attributes) => {
    const { stdout } = await run('secret-tool', ['search', '--all', ...attributes]);
    return stdout.includes('not-ours') || stdout.includes('label = test');
  }));
  assert.deepEqual(found, [true, true, true]);

  // B's own cleanup still removes B's keys
  const gone = await broker(b, fixture, request('disconnect_provider', 'kis'));
  assert.equal(gone.code, 0, JSON.stringify(gone.answer));
  assert.equal(await lookup('priceloom-broker-kis', slotB), null);
  for (const attributes of foreign) await run('secret-tool', ['clear', ...attributes]);
});

test('a version-1 home with no active provider keeps both version-1 slots', { skip }, async (t) => {
  const home = await newHome(t);
  await mkdir(home.priceloom, { recursive: true, mode: 0o700 });
  await writeFile(
    path.join(home.priceloom, 'broker_state.json'),
    JSON.stringify({ connection_generation: 3, active_provider: null, active_profile: null, data_source_mode: 'legacy' }),
  );
  const legacy = (profile) => ['service', 'priceloom-broker-kis', 'username', `kis:${profile}`];
  for (const profile of ['real', 'demo']) {
    await store(legacy(profile), JSON.stringify({ app_key: `v1-key-${profile}`, app_secret: `v1-secret-${profile}` }));
  }
  t.after(async () => {
    for (const profile of ['real', 'demo']) await run('secret-tool', ['clear', ...legacy(profile)]).catch(() => {});
  });
  const before = await broker(home, null, request('status', 'kis'));
  assert.deepEqual(before.answer.status.profiles, { real: { configured: true }, demo: { configured: true } });
  const recovered = await broker(home, null, request('recover_cleanup', 'kis'));
  assert.equal(recovered.code, 0, JSON.stringify(recovered.answer));
  assert.deepEqual(recovered.answer.keychain_unnamed, []);
  for (const profile of ['real', 'demo']) assert.ok((await lookup('priceloom-broker-kis', `kis:${profile}`))?.includes(`v1-key-${profile}`));
  const after = await broker(home, null, request('status', 'kis'));
  assert.deepEqual(after.answer.status.profiles, before.answer.status.profiles);
});

test('without any Secret Service and nothing saved, disconnect_provider succeeds with a warning', async (t) => {
  const home = await newHome(t);
  const bars = path.join(home.priceloom, 'cache', 'market_data', 'kiwoom');
  await mkdir(bars, { recursive: true });
  await writeFile(path.join(bars, 'x.json'), '{}');
  const gone = await broker(home, null, request('disconnect_provider', 'kiwoom'), {
    keychain: false,
    env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/priceloom-test-bus' },
  });
  assert.equal(gone.code, 0, JSON.stringify(gone.answer));
  assert.equal(gone.answer.cache_removed, true);
  assert.ok(gone.answer.warnings.some((w) => /키체인\) 목록을 읽을 수 없어/.test(w)), JSON.stringify(gone.answer));
  await assert.rejects(readFile(path.join(bars, 'x.json')), { code: 'ENOENT' });
  // a cleanup that found and changed nothing does not say a change was saved
  const recovered = await broker(home, null, request('recover_cleanup', 'kiwoom'), {
    keychain: false,
    env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/priceloom-test-bus' },
  });
  assert.equal(recovered.code, 0, JSON.stringify(recovered.answer));
  assert.deepEqual(recovered.answer.recovered, { removed: [], failed: [] });
  assert.ok(recovered.answer.warnings.length > 0, JSON.stringify(recovered.answer));
  assert.ok(!recovered.answer.warnings.some((w) => w.includes('변경은 저장됐지만')), JSON.stringify(recovered.answer));
});

test('a lock path that is a folder or a link stops a disconnect before any key is deleted', { skip }, async (t) => {
  const keys = ownBrokerKeys();
  const fixture = await startBrokerFixture({ keys });
  t.after(() => fixture.close());
  const home = await newHome(t);
  const saved = await broker(home, fixture, request('verify_and_save', 'kis', { profile: 'real', credentials: keys.kis }));
  assert.equal(saved.code, 0, JSON.stringify(saved.answer));
  const slot = await slotOf(home);
  const lock = path.join(home.priceloom, '.broker_staging.lock');
  await rm(lock, { force: true });
  for (const [make, reason] of [
    [() => mkdir(lock), '폴더예요'],
    [() => symlink(path.join(home.home, 'elsewhere'), lock), '심볼릭 링크'],
  ]) {
    await make();
    for (const action of ['disconnect_provider', 'disconnect_profile', 'recover_cleanup']) {
      const refused = await broker(home, fixture, request(action, 'kis', { profile: 'real' }));
      assert.equal(refused.code, 1, JSON.stringify(refused.answer));
      assert.equal(refused.answer.error.code, 'lock_unavailable');
      assert.ok(refused.answer.error.message.includes(lock), refused.answer.error.message);
      assert.ok(refused.answer.error.message.includes(reason), refused.answer.error.message);
      assert.ok((await lookup('priceloom-broker-kis', slot))?.includes(keys.kis.app_key), action);
    }
    await rm(lock, { recursive: true, force: true });
  }
  const state = JSON.parse(await readFile(path.join(home.priceloom, 'broker_state.json'), 'utf8'));
  assert.equal(state.providers.kis.lifecycle, 'connected');
  assert.equal((await broker(home, fixture, request('disconnect_provider', 'kis'))).code, 0);
  assert.equal(await lookup('priceloom-broker-kis', slot), null);
});

test('a state file kept as a link is read and written through; one that cannot be read stops every change', { skip }, async (t) => {
  const keys = ownBrokerKeys();
  const fixture = await startBrokerFixture({ keys });
  t.after(() => fixture.close());
  const home = await newHome(t);
  await mkdir(home.priceloom, { recursive: true, mode: 0o700 });
  const dotfiles = path.join(home.home, 'dotfiles');
  await mkdir(dotfiles);
  const kept = path.join(dotfiles, 'broker_state.json');
  await writeFile(kept, JSON.stringify({
    state_version: 2, routing_generation: 0, primary_provider: null, data_source_mode: 'legacy', providers: {}, pending_operations: [],
  }));
  const statePath = path.join(home.priceloom, 'broker_state.json');
  await symlink(kept, statePath);
  const saved = await broker(home, fixture, request('verify_and_save', 'kis', { profile: 'real', credentials: keys.kis }));
  assert.equal(saved.code, 0, JSON.stringify(saved.answer));
  assert.equal(await readlink(statePath), kept, 'the link stays');
  const slot = await slotOf(home);
  assert.equal(JSON.parse(await readFile(kept, 'utf8')).providers.kis.profiles.real.verified, true);

  // the link now points at a folder, then at nothing: unreadable is not empty
  for (const [setUp, reason] of [
    [async () => { await rm(kept); await mkdir(kept); }, '일반 파일이 아니에요'],
    [async () => { await rm(kept, { recursive: true }); }, '링크가 가리키는 파일이 없어요'],
  ]) {
    await setUp();
    for (const action of ['status', 'recover_cleanup', 'disconnect_provider', 'verify_and_save', 'set_data_source_mode']) {
      const body = request(action, 'kis', { profile: 'real', credentials: keys.kis, mode: 'auto' });
      const refused = await broker(home, fixture, body);
      assert.equal(refused.code, 1, `${action}: ${JSON.stringify(refused.answer)}`);
      assert.equal(refused.answer.error.code, 'state_unreadable', action);
      assert.ok(refused.answer.error.message.includes(statePath), refused.answer.error.message);
      assert.ok(refused.answer.error.message.includes(reason), refused.answer.error.message);
    }
    assert.equal(await readlink(statePath), kept);
    assert.ok((await lookup('priceloom-broker-kis', slot))?.includes(keys.kis.app_key));
  }
  await run('secret-tool', ['clear', 'service', 'priceloom-broker-kis', 'username', slot]);
});

// A state file that is a regular file but no state of this build: every action refuses by
// name and changes nothing, and the server's broker tools say the same.
test('a damaged or newer state file is unreadable for every action and every broker tool', { skip }, async (t) => {
  const keys = ownBrokerKeys();
  const fixture = await startBrokerFixture({ keys });
  t.after(() => fixture.close());
  const home = await newHome(t);
  for (const profile of ['real', 'demo']) {
    const saved = await broker(home, fixture, request('verify_and_save', 'kis', { profile, credentials: keys.kis }));
    assert.equal(saved.code, 0, JSON.stringify(saved.answer));
  }
  assert.equal((await broker(home, fixture, request('set_data_source_mode', 'kis', { mode: 'auto' }))).code, 0);
  const statePath = path.join(home.priceloom, 'broker_state.json');
  const good = await readFile(statePath, 'utf8');
  const state = JSON.parse(good);
  const slots = ['real', 'demo'].map((p) => `kis:${p}:${state.providers.kis.profiles[p].credential_ref}`);
  const shapes = [
    ['cut in half', good.slice(0, Math.floor(good.length / 2)), '손상된 JSON이에요'],
    ['one byte appended', `${good}x`, '손상된 JSON이에요: Extra data: line'],
    ['a byte order mark', `\ufeff${good}`, 'UTF-8 BOM'],
    ['the last brace missing', good.slice(0, good.lastIndexOf('}')), '손상된 JSON이에요: Expecting'],
    ['a newer version', good.replace('"state_version": 2', '"state_version": 3'), 'state_version 3'],
  ];
  // valid JSON that cannot be the state, at any depth: the member at fault is named
  const edit = (change) => {
    const copy = JSON.parse(good);
    change(copy);
    return JSON.stringify(copy, null, 2);
  };
  for (const [name, change, pointer] of [
    ['state_version removed', (s) => delete s.state_version, '/state_version'],
    ['state_version 1 on a version-2 body', (s) => { s.state_version = 1; }, '/state_version'],
    // a version-2 body never reads as version 1, whatever version-1 member it gains
    ['state_version removed, connection_generation added', (s) => { delete s.state_version; s.connection_generation = 3; }, '/state_version'],
    ['state_version removed, active_provider added', (s) => { delete s.state_version; s.active_provider = 'kis'; }, '/state_version'],
    ['a verdict a number', (s) => { s.providers.kis.profiles.real.capabilities.auth = 5; }, '/providers/kis/profiles/real/capabilities/auth'],
    ['a journal op a number', (s) => { s.pending_operations.push({ op: 5, note: 'x' }); }, '/pending_operations/0/op'],
    ['providers removed', (s) => delete s.providers, '/providers'],
    ['the provider a list', (s) => { s.providers.kis = []; }, '/providers/kis'],
    ['profiles a list', (s) => { s.providers.kis.profiles = []; }, '/providers/kis/profiles'],
    ['an empty object', (s) => { for (const k of Object.keys(s)) delete s[k]; }, '/connection_generation'],
    ['credential_ref a number', (s) => { s.providers.kis.profiles.real.credential_ref = 7; }, '/providers/kis/profiles/real/credential_ref'],
    ['a profile null', (s) => { s.providers.kis.profiles.demo = null; }, '/providers/kis/profiles/demo'],
    ['state_version misspelt', (s) => { s.state_versoin = s.state_version; delete s.state_version; }, '/state_version'],
    ['credential_ref removed', (s) => delete s.providers.kis.profiles.real.credential_ref, '/providers/kis/profiles/real/credential_ref'],
    ['lifecycle a number', (s) => { s.providers.kis.lifecycle = 42; }, '/providers/kis/lifecycle'],
  ]) {
    shapes.push([name, edit(change), `항목이 있어요: ${pointer} (`]);
  }
  const actions = [
    request('status', 'kis'),
    request('recover_cleanup', 'kis'),
    request('disconnect_provider', 'kis'),
    request('disconnect_profile', 'kis', { profile: 'demo' }),
    request('switch_profile', 'kis', { profile: 'demo' }),
    request('set_data_source_mode', 'kis', { mode: 'legacy' }),
    request('verify_and_save', 'kiwoom', { profile: 'real', credentials: keys.kiwoom }),
  ];
  const server = await startServer({ env: fixture.env(), home: home.home, keychain: true });
  t.after(() => server.close());
  const tool = async (name, args) => {
    const result = await server.client.callTool({ name, arguments: args }, undefined, { timeout: 60000 });
    return { isError: result.isError === true, text: result.content?.[0]?.text ?? '' };
  };
  for (const [name, bytes, reason] of shapes) {
    await writeFile(statePath, bytes);
    const requests = fixture.kis.requests.length + fixture.kiwoom.requests.length;
    for (const body of actions) {
      const refused = await broker(home, fixture, body);
      assert.equal(refused.code, 1, `${name}, ${body.action}: ${JSON.stringify(refused.answer)}`);
      assert.equal(refused.answer.error.code, 'state_unreadable', `${name}, ${body.action}`);
      assert.ok(refused.answer.error.message.includes(statePath), refused.answer.error.message);
      assert.ok(refused.answer.error.message.includes(reason), `${name}: ${refused.answer.error.message}`);
    }
    assert.equal(await readFile(statePath, 'utf8'), bytes, `${name}: the file is not rewritten`);
    for (const slot of slots) assert.ok((await lookup('priceloom-broker-kis', slot))?.includes(keys.kis.app_key), name);
    assert.equal(fixture.kis.requests.length + fixture.kiwoom.requests.length, requests, `${name}: no broker asked`);
    for (const [toolName, args] of [
      ['get_bars', { symbol: '005930', interval: '1m', trading_date: '2026-03-12', row_limit: 5 }],
      ['get_bars', { symbol: '005930', interval: '1m', trading_date: '2026-03-12', source: 'kis', row_limit: 5 }],
      ['get_detailed_investor_flow', { code: '005930' }],
      ['get_supply_pressure', { code: '005930' }],
    ]) {
      const r = await tool(toolName, args);
      assert.equal(r.isError, true, `${name}, ${toolName}: ${r.text}`);
      assert.ok(r.text.includes(`연결 상태 파일을 읽을 수 없어요: ${statePath} (`), `${name}, ${toolName}: ${r.text}`);
      assert.ok(r.text.includes(reason), `${name}, ${toolName}: ${r.text}`);
      assert.doesNotMatch(r.text, /legacy|연결이 없어요|연결된 증권사가 없/, `${name}, ${toolName}`);
    }
  }
  // mended, everything is as it was; moved aside, the home starts over with nothing connected
  await writeFile(statePath, good);
  const mended = await broker(home, fixture, request('status', 'kis'));
  assert.deepEqual(mended.answer.status.profiles, { real: { configured: true }, demo: { configured: true } });
  const bars = await tool('get_bars', { symbol: '005930', interval: '1m', trading_date: '2026-03-12', source: 'kis', row_limit: 5 });
  assert.equal(bars.isError, false, bars.text);
  await writeFile(statePath, '{"state_version": 2, "routing_generation": ');
  const aside = `${statePath}.damaged`;
  await run('mv', [statePath, aside]);
  const fresh = await broker(home, fixture, request('status', 'kis'));
  assert.equal(fresh.code, 0, JSON.stringify(fresh.answer));
  assert.deepEqual(fresh.answer.status.providers, {});
  // the fresh state names none of the old keys: they are reported, never deleted
  const gone = await broker(home, fixture, request('disconnect_provider', 'kis'));
  assert.equal(gone.code, 0, JSON.stringify(gone.answer));
  const refs = gone.answer.keychain_unnamed.filter((e) => e.entry === 'credentials').map((e) => `kis:${e.profile}:${e.credential_ref}`);
  assert.deepEqual(refs.sort(), [...slots].sort());
  assert.ok(gone.answer.warnings.some((w) => w.includes('지우지 않고 남겨 두었어요')), JSON.stringify(gone.answer));
  for (const slot of slots) assert.ok((await lookup('priceloom-broker-kis', slot))?.includes(keys.kis.app_key));
  // removed by hand as the README says, this home's items only
  for (const slot of slots) {
    await run('secret-tool', ['clear', 'service', 'priceloom-broker-kis', 'username', slot, 'priceloom_home', home.priceloom]);
    assert.equal(await lookup('priceloom-broker-kis', slot), null);
  }
});

// What a newer build writes into the state is read past, never used, and written back as found
// by every rewrite of this build; the known rest works as before.
test('what a newer build adds to the state is kept through every rewrite', { skip }, async (t) => {
  const keys = ownBrokerKeys();
  const fixture = await startBrokerFixture({ keys });
  t.after(() => fixture.close());
  const home = await newHome(t);
  const saved = await broker(home, fixture, request('verify_and_save', 'kis', { profile: 'real', credentials: keys.kis }));
  assert.equal(saved.code, 0, JSON.stringify(saved.answer));
  const statePath = path.join(home.priceloom, 'broker_state.json');
  const state = JSON.parse(await readFile(statePath, 'utf8'));
  // [where, value] of a newer build's record
  const unknowns = [
    [['providers', 'kis', 'profiles', 'real', 'capabilities', 'kr_flow'], 'available'],
    [['providers', 'kis', 'profiles', 'real', 'label'], '주계좌'],
    [['providers', 'kis', 'note'], { x: 1 }],
    [['providers', 'kis', 'profiles', 'paper'], { credential_ref: 'rP', verified: true }],
    [['providers', 'foo'], { generation: 3, lifecycle: 'connected', active_profile: 'real', profiles: {} }],
    [['pending_operations', 0], { op: 'rotate', provider: 'kis', profile: 'real', credential_ref: 'rY', note: 'newer' }],
    [['pending_operations', 1], { op: 'delete', provider: 'foo', profile: 'real', credential_ref: 'rZ' }],
    [['synced_at'], '2026-12-01T00:00:00Z'],
  ];
  const at = (obj, where) => where.reduce((o, k) => (o == null ? undefined : o[k]), obj);
  for (const [where, value] of unknowns) at(state, where.slice(0, -1))[where.at(-1)] = value;
  await writeFile(statePath, JSON.stringify(state, null, 2));
  const steps = [
    request('status', 'kis'),
    request('set_data_source_mode', 'kis', { mode: 'auto' }),
    request('verify_and_save', 'kiwoom', { profile: 'real', credentials: keys.kiwoom }),
    request('verify_and_save', 'kis', { profile: 'demo', credentials: keys.kis }),
    request('switch_profile', 'kis', { profile: 'real' }),
    request('recover_cleanup', 'kis'),
    request('disconnect_provider', 'kiwoom'),
  ];
  for (const body of steps) {
    const r = await broker(home, fixture, body);
    assert.equal(r.code, 0, `${body.action}: ${JSON.stringify(r.answer)}`);
    const now = JSON.parse(await readFile(statePath, 'utf8'));
    for (const [where, value] of unknowns) assert.deepEqual(at(now, where), value, `${body.action}: ${where.join('/')}`);
  }
  const status = await broker(home, fixture, request('status', 'kis'));
  assert.deepEqual(Object.keys(status.answer.status.capability_results).sort(), ['demo', 'real']);
  assert.equal(status.answer.status.providers.foo, undefined);
  // KRX minute bars still come from the broker
  const server = await startServer({ env: fixture.env(), home: home.home, keychain: true });
  t.after(() => server.close());
  const result = await server.client.callTool({
    name: 'get_bars',
    arguments: { symbol: '005930', interval: '1m', trading_date: '2026-03-12', source: 'kis', row_limit: 5 },
  });
  const text = result.content?.[0]?.text ?? '';
  assert.ok(!result.isError, text);
  assert.equal(JSON.parse(text).bars.length, 5);
});

// Two deleting edges: a journal entry that names the keys in use, and a version-1 slot that the
// state does not name (an older build's, or another home's still on version 1). Neither is
// deleted; the slot is listed, and the README's way to remove it by hand takes that item alone.
test('keys in use and an unnamed version-1 slot are never deleted', { skip }, async (t) => {
  const keys = ownBrokerKeys();
  const fixture = await startBrokerFixture({ keys });
  t.after(() => fixture.close());
  const home = await newHome(t);
  const saved = await broker(home, fixture, request('verify_and_save', 'kis', { profile: 'real', credentials: keys.kis }));
  assert.equal(saved.code, 0, JSON.stringify(saved.answer));
  const statePath = path.join(home.priceloom, 'broker_state.json');
  const state = JSON.parse(await readFile(statePath, 'utf8'));
  const slot = await slotOf(home);
  state.pending_operations.push({ op: 'delete', provider: 'kis', profile: 'real', credential_ref: state.providers.kis.profiles.real.credential_ref });
  await writeFile(statePath, JSON.stringify(state, null, 2));
  const recovered = await broker(home, fixture, request('recover_cleanup', 'kis'));
  assert.equal(recovered.code, 0, JSON.stringify(recovered.answer));
  assert.deepEqual(recovered.answer.recovered, { removed: [], failed: [] });
  assert.ok((await lookup('priceloom-broker-kis', slot))?.includes(keys.kis.app_key));
  assert.equal(recovered.answer.status.profiles.real.configured, true);
  assert.deepEqual(JSON.parse(await readFile(statePath, 'utf8')).pending_operations, []);

  const v1 = ['service', 'priceloom-broker-kis', 'username', 'kis:demo'];
  const elsewhere = [...v1, 'priceloom_home', path.join(home.home, 'another-home')];
  await store(v1, JSON.stringify({ app_key: 'v1-key-demo', app_secret: 'v1-secret-demo' }));
  await store(elsewhere, JSON.stringify({ app_key: 'other-home-key', app_secret: 'other-home-secret' }));
  t.after(async () => {
    await run('secret-tool', ['clear', ...v1]).catch(() => {});
  });
  const left = await broker(home, fixture, request('disconnect_profile', 'kis', { profile: 'demo' }));
  assert.equal(left.code, 0, JSON.stringify(left.answer));
  assert.deepEqual(left.answer.keychain_unnamed, [{ provider: 'kis', profile: 'demo', credential_ref: null, entry: 'credentials' }]);
  assert.ok(left.answer.warnings.some((w) => w.includes('지우지 않고 남겨 두었어요')), JSON.stringify(left.answer));
  const found = (await run('secret-tool', ['search', '--all', ...v1])).stdout;
  assert.ok(found.includes('v1-key-demo') && found.includes('other-home-key'), found);

  // by hand, as the README says: the unmarked item alone, found by its path
  const gdbus = (...args) => run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', ...args]);
  const search = await gdbus('--object-path', '/org/freedesktop/secrets', '--method', 'org.freedesktop.Secret.Service.SearchItems',
    "{'service': 'priceloom-broker-kis', 'username': 'kis:demo'}");
  const paths = search.stdout.match(/\/org\/freedesktop\/secrets\/collection\/[^',\]]+/g) ?? [];
  assert.equal(paths.length, 2, search.stdout);
  for (const item of paths) {
    const attributes = await gdbus('--object-path', item, '--method', 'org.freedesktop.DBus.Properties.Get', 'org.freedesktop.Secret.Item', 'Attributes');
    if (!attributes.stdout.includes('priceloom_home')) await gdbus('--object-path', item, '--method', 'org.freedesktop.Secret.Item.Delete');
  }
  const after = (await run('secret-tool', ['search', '--all', ...v1])).stdout;
  assert.ok(!after.includes('v1-key-demo') && after.includes('other-home-key'), after);
  assert.ok((await lookup('priceloom-broker-kis', slot))?.includes(keys.kis.app_key));
});

// The product home folder moved (PRICELOOM_HOME pointed at the new place): the keys its state
// names and the token of the connection test serve there, the first read marks the keys for
// the new folder, and a new home made at the old path (a command run without PRICELOOM_HOME)
// deletes none of them, whatever it runs; the moved home's disconnect removes them.
test('a moved product home keeps its keys beside a new home at its old path, and removes them when asked', { skip }, async (t) => {
  const keys = ownBrokerKeys();
  const fixture = await startBrokerFixture({ keys });
  t.after(() => fixture.close());
  const home = await newHome(t);
  const saved = await broker(home, fixture, request('verify_and_save', 'kis', { profile: 'real', credentials: keys.kis }));
  assert.equal(saved.code, 0, JSON.stringify(saved.answer));
  assert.equal((await broker(home, fixture, request('set_data_source_mode', 'kis', { mode: 'auto' }))).code, 0);
  const slot = await slotOf(home);
  const moved = path.join(home.home, '.priceloom-moved');
  await run('mv', [home.priceloom, moved]);
  const env = { PRICELOOM_HOME: moved };
  // the attributes only (secret-tool prints them apart from the secret): no key in any message
  const marks = async (...attributes) => {
    const { stdout, stderr } = await run('secret-tool', ['search', '--all', ...attributes]);
    return `${stdout}\n${stderr}`.split('\n').filter((line) => line.startsWith('attribute.priceloom_home = '));
  };

  const status = await broker(home, fixture, request('status', 'kis'), { env });
  assert.equal(status.code, 0, JSON.stringify(status.answer));
  assert.deepEqual(status.answer.status.profiles, { real: { configured: true }, demo: { configured: false } });
  assert.deepEqual(await marks('service', 'priceloom-broker-kis', 'username', slot), [`attribute.priceloom_home = ${moved}`]);

  const tokens = () => fixture.kis.requests.filter((r) => r.path === '/oauth2/tokenP').length;
  const issued = tokens();
  const bars = async () => {
    const server = await startServer({ env: { ...fixture.env(), ...env }, home: home.home, keychain: true });
    try {
      const result = await server.client.callTool({
        name: 'get_bars',
        arguments: { symbol: '005930', interval: '1m', trading_date: '2026-03-12', source: 'kis', row_limit: 5 },
      });
      const text = result.content?.[0]?.text ?? '';
      assert.ok(!result.isError, text);
      assert.equal(JSON.parse(text).bars.length, 5);
    } finally {
      await server.close();
    }
  };
  await bars();
  assert.equal(tokens(), issued, 'the token the old folder kept serves the new one');

  // a new home at the old path, empty and then with a connection of its own: every deleting
  // action there leaves the moved home's keys and token
  await mkdir(home.priceloom, { recursive: true, mode: 0o700 });
  for (const action of ['recover_cleanup', 'disconnect_provider', 'disconnect_profile']) {
    const done = await broker(home, fixture, request(action, 'kis', { profile: 'real' }));
    assert.equal(done.code, 0, `${action}: ${JSON.stringify(done.answer)}`);
    assert.ok((await lookup('priceloom-broker-kis', slot))?.includes(keys.kis.app_key), action);
  }
  const other = await broker(home, fixture, request('verify_and_save', 'kis', { profile: 'demo', credentials: keys.kis }));
  assert.equal(other.code, 0, JSON.stringify(other.answer));
  const reported = await broker(home, fixture, request('recover_cleanup', 'kis'));
  assert.equal(reported.code, 0, JSON.stringify(reported.answer));
  for (const entry of reported.answer.keychain_unnamed) {
    assert.notEqual(`kis:real:${entry.credential_ref}`, slot, JSON.stringify(reported.answer));
    assert.deepEqual(Object.keys(entry), ['provider', 'profile', 'credential_ref', 'entry']);
  }
  assert.equal((await broker(home, fixture, request('disconnect_provider', 'kis'))).code, 0);
  assert.ok((await lookup('priceloom-broker-kis', slot))?.includes(keys.kis.app_key));
  const after = await broker(home, fixture, request('status', 'kis'), { env });
  assert.deepEqual(after.answer.status.profiles, status.answer.status.profiles);
  await bars();

  const gone = await broker(home, fixture, request('disconnect_provider', 'kis'), { env });
  assert.equal(gone.code, 0, JSON.stringify(gone.answer));
  assert.equal(await lookup('priceloom-broker-kis', slot), null);
  const left = await marks('service', 'priceloom-broker-token-kis');
  assert.ok(!left.some((line) => line.endsWith(moved) || line.endsWith(home.priceloom)), left.join('\n'));
});

// Keys saved by a build before the home mark carry no mark: the home's first status marks
// them as its own, so a copy of the home made after that only forgets them at its disconnect,
// and the original's own disconnect removes them.
test('unmarked keys become the home\'s at its first read, and a copy made after only forgets them', { skip }, async (t) => {
  const keys = ownBrokerKeys();
  const fixture = await startBrokerFixture({ keys });
  t.after(() => fixture.close());
  const home = await newHome(t);
  const saved = await broker(home, fixture, request('verify_and_save', 'kis', { profile: 'real', credentials: keys.kis }));
  assert.equal(saved.code, 0, JSON.stringify(saved.answer));
  const slot = await slotOf(home);
  const name = ['service', 'priceloom-broker-kis', 'username', slot];
  // the marks of the items of the slot's name, '' for one without; secret-tool prints the
  // attributes to stderr and the rest (the secret among it) to stdout, which is never shown
  const marks = async () => {
    const { stdout, stderr } = await run('secret-tool', ['search', '--all', ...name]);
    const found = stderr.split('\n').filter((l) => l.startsWith('attribute.priceloom_home = ')).map((l) => l.slice(27));
    const items = stdout.split('\n').filter((l) => l.startsWith('[/')).length;
    while (found.length < items) found.push('');
    return found.sort();
  };
  // as a build before the mark left it: the same name and text, no mark
  const text = await lookup('priceloom-broker-kis', slot);
  assert.ok(text?.includes(keys.kis.app_key));
  await run('secret-tool', ['clear', ...name, 'priceloom_home', home.priceloom]);
  await store([...name, 'xdg:schema', 'io.priceloom.Keychain'], text);
  assert.deepEqual(await marks(), ['']);

  const status = await broker(home, fixture, request('status', 'kis'));
  assert.deepEqual(status.answer.status.profiles, { real: { configured: true }, demo: { configured: false } });
  assert.deepEqual(await marks(), [home.priceloom]);
  assert.ok((await lookup('priceloom-broker-kis', slot)) === text, 'the text is as it was');

  const copy = await newHome(t);
  await run('cp', ['-a', home.priceloom, copy.priceloom]);
  const shared = await broker(copy, fixture, request('status', 'kis'));
  assert.equal(shared.answer.status.profiles.real.configured, true);
  const forgot = await broker(copy, fixture, request('disconnect_provider', 'kis'));
  assert.equal(forgot.code, 0, JSON.stringify(forgot.answer));
  assert.equal((await broker(copy, fixture, request('status', 'kis'))).answer.status.profiles.real.configured, false);
  assert.deepEqual(await marks(), [home.priceloom]);
  const kept = await broker(home, fixture, request('status', 'kis'));
  assert.equal(kept.answer.status.profiles.real.configured, true);
  assert.deepEqual(kept.answer.status.providers.kis.verified_profiles, ['real']);

  const gone = await broker(home, fixture, request('disconnect_provider', 'kis'));
  assert.equal(gone.code, 0, JSON.stringify(gone.answer));
  assert.deepEqual(await marks(), []);
  assert.equal((await broker(home, fixture, request('status', 'kis'))).answer.status.profiles.real.configured, false);
});

test('a missing libcurl fails the connection test by name and saves nothing', { skip }, async (t) => {
  const keys = ownBrokerKeys();
  const fixture = await startBrokerFixture({ keys });
  t.after(() => fixture.close());
  const home = await newHome(t);
  const env = { ...REFUSE, PRICELOOM_TEST_REFUSE_DLOPEN: 'libcurl' };
  for (const provider of ['kis', 'kiwoom']) {
    const wrong = Object.fromEntries(Object.entries(keys[provider]).map(([name, value]) => [name, `${value}-wrong`]));
    const r = await broker(home, fixture, request('verify_and_save', provider, { profile: 'real', credentials: wrong }), { env });
    assert.equal(r.code, 1, JSON.stringify(r.answer));
    assert.equal(r.answer.error.code, 'http_library_missing');
    assert.match(r.answer.error.message, /libcurl4/);
  }
  await assert.rejects(readFile(path.join(home.priceloom, 'broker_state.json')), { code: 'ENOENT' });
  assert.equal(fixture.kis.requests.length + fixture.kiwoom.requests.length, 0);

  // a tool call names the library and its package too
  const port = await closedPort();
  const hosts = ['FINANCE', 'FCHART', 'SISE', 'MINUTE_CHART', 'MSTOCK', 'STOCK', 'POLLING', 'SEARCH'];
  const server = await startServer({
    env: { ...env, ...Object.fromEntries(hosts.map((h) => [`PRICELOOM_ENDPOINT_HANWEB_${h}`, `http://127.0.0.1:${port}`])) },
  });
  try {
    const result = await server.client.callTool({ name: 'get_current_price', arguments: { code: '005930' } });
    assert.equal(result.isError, true);
    assert.match(result.content[0].text, /libcurl.*libcurl4 패키지/);
  } finally {
    await server.close();
  }
});

test('a missing libsecret is named as such, not as a locked keychain', { skip }, async (t) => {
  const home = await newHome(t);
  const env = { ...REFUSE, PRICELOOM_TEST_REFUSE_DLOPEN: 'libsecret' };
  const status = await broker(home, null, request('status', 'kis'), { env });
  assert.equal(status.code, 1, JSON.stringify(status.answer));
  assert.equal(status.answer.error.code, 'keychain_unavailable');
  assert.match(status.answer.error.message, /libsecret-1-0 패키지/);
  assert.doesNotMatch(status.answer.error.message, /잠금/);
  const save = await broker(home, null, request('verify_and_save', 'kis', { profile: 'real', credentials: ownBrokerKeys().kis }), { env });
  assert.equal(save.code, 1);
  assert.match(save.answer.error.message, /libsecret-1-0 패키지/);
  await assert.rejects(readFile(path.join(home.priceloom, 'broker_state.json')), { code: 'ENOENT' });
});
