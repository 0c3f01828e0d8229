// Starts a built server binary under the official MCP client over stdio, with its own
// temporary home and its outside sources pointed at the fixture server.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const binDir = path.resolve(process.env.PRICELOOM_BIN_DIR ?? path.join(here, '..', '..', 'build', 'bin'));

export function binaryPath(name) {
  return path.join(binDir, name);
}

// every Yahoo origin pointed at the fixture server's root
export const YAHOO_ENDPOINTS = {
  YAHOO_QUERY1: '',
  YAHOO_QUERY2: '',
  YAHOO_WEB: '',
  YAHOO_COOKIE: '',
  YAHOO_CONSENT: '',
  YAHOO_FEEDS: '',
};

// The environment of a server under test: a fresh home (or the given one), and
// PRICELOOM_ENDPOINT_<NAME> set to the fixture's address plus the given path for every entry of
// `endpoints`. With `keychain` the child reaches the session's Secret Service (tests run under
// tests/support/with-keyring); without it the child has no keychain at all.
export async function serverEnv({ fixture, endpoints = {}, env = {}, home: given, keychain = false }) {
  const home = given ?? (await mkdtemp(path.join(tmpdir(), 'priceloom-e2e-')));
  const childEnv = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: home,
    PRICELOOM_HOME: path.join(home, '.priceloom'),
    HARBORLINE_HOME: path.join(home, '.harborline'),
    LANG: 'C.UTF-8',
    // a source left without a fixture route must fail, not reach the real network: every
    // request that is not to loopback goes to a proxy that refuses connections
    http_proxy: 'http://127.0.0.1:9',
    https_proxy: 'http://127.0.0.1:9',
    all_proxy: 'http://127.0.0.1:9',
  };
  for (const [name, suffix] of Object.entries(endpoints)) {
    if (!fixture) throw new Error('endpoints need a fixture server');
    childEnv[`PRICELOOM_ENDPOINT_${name}`] = fixture.url + suffix;
  }
  if (keychain) {
    for (const name of ['DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR']) {
      if (process.env[name]) childEnv[name] = process.env[name];
    }
  }
  Object.assign(childEnv, env);
  return { home, childEnv };
}

// Returns {client, stderr(), close()}; close() ends the session the way a client does. A given
// `home` is the server's home and left in place; otherwise a fresh one is removed at the close.
export async function startServer({ binary = 'priceloom', fixture, endpoints, env, home: given, keychain } = {}) {
  const { home, childEnv } = await serverEnv({ fixture, endpoints, env, home: given, keychain });
  const transport = new StdioClientTransport({
    command: binaryPath(binary),
    args: [],
    env: childEnv,
    cwd: home,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => {
    stderr += chunk;
  });
  const client = new Client({ name: 'priceloom-e2e', version: '0.0.0' });
  try {
    await client.connect(transport);
  } catch (error) {
    await transport.close().catch(() => {});
    if (!given) await rm(home, { recursive: true, force: true });
    throw new Error(`${binary} did not start: ${error.message}\n${stderr}`);
  }
  return {
    client,
    home,
    pid: transport.pid,
    stderr: () => stderr,
    async close() {
      await client.close();
      if (!given) await rm(home, { recursive: true, force: true });
    },
  };
}

// Whether this run can reach a Secret Service (what `keychain: true` hands to a child).
export const hasKeychain = Boolean(process.env.DBUS_SESSION_BUS_ADDRESS);

// Runs a binary with the given stdin lines (stdin then closed) and args; returns
// {code, signal, stdout, stderr, replies} where replies are the parsed stdout lines. A given
// `home` is used as the run's home and left in place; otherwise a fresh one is removed after.
export async function runRaw(
  binary,
  { lines = [], args = [], fixture, endpoints, env, home: given, keychain, timeoutMs = 20000 } = {},
) {
  const { home, childEnv } = await serverEnv({ fixture, endpoints, env, home: given, keychain });
  try {
    const child = spawn(binaryPath(binary), args, { env: childEnv, cwd: home, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    child.stdin.on('error', () => {});
    child.stdin.end(lines.map((l) => (typeof l === 'string' ? l : JSON.stringify(l)) + '\n').join(''));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    const [code, signal] = await new Promise((resolve, reject) => {
      child.once('error', reject);
      child.once('close', (c, s) => resolve([c, s]));
    });
    clearTimeout(timer);
    return {
      code,
      signal,
      stdout,
      stderr,
      get replies() {
        return stdout
          .split('\n')
          .filter((l) => l.length > 0)
          .map((l) => JSON.parse(l));
      },
    };
  } finally {
    if (!given) await rm(home, { recursive: true, force: true });
  }
}

// The server on raw stdio, its input open: what it wrote so far, a way to send, and how it
// ended once it does. The caller removes `home`.
export async function spawnServer({ fixture, endpoints, env } = {}) {
  const { home, childEnv } = await serverEnv({ fixture, endpoints, env });
  const child = spawn(binaryPath('priceloom'), [], { env: childEnv, cwd: home, stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
  child.stdin.on('error', () => {});
  const ended = new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal })));
  return {
    child,
    home,
    ended,
    send: (message) => child.stdin.write(JSON.stringify(message) + '\n'),
    stdout: () => stdout,
    stderr: () => stderr,
  };
}

export const INITIALIZE = {
  jsonrpc: '2.0',
  id: 0,
  method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '0' } },
};

// A port on 127.0.0.1 where nothing listens: it was free a moment ago and is closed again.
export async function closedPort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

// Resolves once `done()` (which may be async) holds, looking every 20 ms: a wait on what the
// server or the fixture reaches, never on time passing. Throws naming `what` when `limitMs`
// passed first, far above what a loaded machine takes.
export async function waitFor(done, what, limitMs = 30000) {
  const until = Date.now() + limitMs;
  while (!(await done())) {
    if (Date.now() > until) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
