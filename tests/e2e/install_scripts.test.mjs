// What scripts/setup installs and how scripts/build configures build/, for scripts/run (the
// shipped commands only) and scripts/test (everything). The scripts run from a copy of the
// repository's, with stand-ins for apt-get, dpkg-query, sudo, id, npm and cmake first on PATH:
// nothing is installed, configured or built.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { chmod, copyFile, mkdir, mkdtemp, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// packages only the tests use; none of them may come with scripts/run
const TEST_ONLY = [
  'libgtest-dev', 'libgmock-dev', 'libbenchmark-dev', 'libcpp-httplib-dev', 'clang', 'libclang-rt-14-dev',
  'python3', 'python3-tomlkit', 'dbus-daemon', 'gnome-keyring', 'libsecret-tools', 'chromium', 'nodejs', 'npm',
];
// what building and running the server needs, libsecret included: the keychain is the server's too;
// the libraries the server loads at first use by their own packages
const SERVER_NEEDS = [
  'build-essential', 'cmake', 'ninja-build', 'libcurl4', 'libsecret-1-0', 'libsecret-1-dev', 'libzip-dev', 'ziptool',
  'libxml2', 'libzip4', 'libssl3', 'libicu72',
];

const STAND_INS = {
  'dpkg-query': 'grep -qxF -- "${@: -1}" "$SANDBOX/installed" && printf "install ok installed" || exit 1',
  'apt-get': `echo "apt-get $*" >> "$SANDBOX/log"
if [[ $1 == install ]]; then
  for p in "$@"; do
    [[ $p == install || $p == -* ]] && continue
    echo "$p" >> "$SANDBOX/installed"
    # the commands the packages bring
    [[ $p == nodejs ]] && printf '#!/bin/bash\\n' > "$SANDBOX/bin/node" && chmod +x "$SANDBOX/bin/node"
    [[ $p == npm ]] && cp "$SANDBOX/npm" "$SANDBOX/bin/npm"
  done
fi
true`,
  sudo: 'echo "sudo" >> "$SANDBOX/log"; exec "$@"',
  id: 'echo "$FAKE_UID"',
  cmake: `echo "cmake $*" >> "$SANDBOX/log"
dir= tests=
while (($#)); do
  case $1 in
    -B) dir=$2; shift ;;
    -DPRICELOOM_TESTS=*) tests=\${1#*=} ;;
  esac
  shift
done
if [[ -n $dir ]]; then
  mkdir -p "$dir" && touch "$dir/build.ninja"
  [[ -n $tests ]] && echo "PRICELOOM_TESTS:BOOL=$tests" > "$dir/CMakeCache.txt"
fi
true`,
};

async function sandbox() {
  const dir = await mkdtemp(path.join(tmpdir(), 'pl-install-scripts-'));
  const root = path.join(dir, 'repo');
  await mkdir(path.join(root, 'scripts'), { recursive: true });
  await mkdir(path.join(root, 'tests', 'e2e'), { recursive: true });
  for (const script of ['setup', 'build']) await copyFile(path.join(repo, 'scripts', script), path.join(root, 'scripts', script));
  await writeFile(path.join(root, 'tests', 'e2e', 'package-lock.json'), '{"lockfileVersion": 3}\n');
  await writeFile(path.join(dir, 'installed'), '');
  await writeFile(path.join(dir, 'log'), '');
  const bin = path.join(dir, 'bin');
  await mkdir(bin);
  for (const [name, body] of Object.entries(STAND_INS)) {
    await writeFile(path.join(bin, name), `#!/bin/bash\n${body}\n`);
    await chmod(path.join(bin, name), 0o755);
  }
  // npm arrives with its package; it makes the folder npm ci would fill
  await writeFile(path.join(dir, 'npm'), '#!/bin/bash\necho "npm $*" >> "$SANDBOX/log"\nmkdir -p node_modules\n');
  await chmod(path.join(dir, 'npm'), 0o755);
  // the few real tools the scripts use, and nothing else of the machine's
  const tools = path.join(dir, 'tools');
  await mkdir(tools);
  for (const tool of ['bash', 'env', 'dirname', 'cmp', 'cp', 'grep', 'mkdir', 'touch', 'chmod', 'nproc']) {
    await symlink(execFileSync('/bin/sh', ['-c', `command -v ${tool}`]).toString().trim(), path.join(tools, tool));
  }
  const env = { PATH: `${bin}:${tools}`, SANDBOX: dir, FAKE_UID: '1000', LANG: 'C.UTF-8' };
  return {
    dir,
    root,
    async run(script, args = [], extra = {}) {
      await writeFile(path.join(dir, 'log'), '');
      await run(path.join(root, 'scripts', script), args, { env: { ...env, ...extra } });
      return (await readFile(path.join(dir, 'log'), 'utf8')).split('\n').filter(Boolean);
    },
  };
}

const installs = (log) => log.filter((l) => l.startsWith('apt-get install')).flatMap((l) => l.split(' ').slice(2))
  .filter((p) => !p.startsWith('-'));

test('scripts/run installs only what the server needs; scripts/test after it only what is still missing', async () => {
  const box = await sandbox();
  try {
    let log = await box.run('setup', ['run']);
    const server = installs(log);
    for (const p of SERVER_NEEDS) assert.ok(server.includes(p), `${p} missing from ${server}`);
    for (const p of TEST_ONLY) assert.ok(!server.includes(p), `${p} installed for scripts/run`);
    assert.deepEqual(log.filter((l) => !l.startsWith('apt-get install')), ['sudo', 'apt-get update -q', 'sudo']);
    assert.deepEqual(await box.run('setup', ['run']), []);

    log = await box.run('setup');
    const added = installs(log);
    for (const p of TEST_ONLY) assert.ok(added.includes(p), `${p} missing from ${added}`);
    for (const p of added) assert.ok(!server.includes(p), `${p} installed twice`);
    assert.ok(log.includes('npm ci --no-audit --no-fund --loglevel=error'), log.join('\n'));
    // all there, the client's packages as locked: nothing more
    assert.deepEqual(await box.run('setup'), []);
  } finally {
    await rm(box.dir, { recursive: true, force: true });
  }
});

test('scripts/test on a fresh machine as root installs both sets at once, without sudo', async () => {
  const box = await sandbox();
  try {
    const log = await box.run('setup', [], { FAKE_UID: '0' });
    assert.ok(!log.includes('sudo'), log.join('\n'));
    const all = installs(log);
    for (const p of [...SERVER_NEEDS, ...TEST_ONLY]) assert.ok(all.includes(p), `${p} missing`);
    assert.equal(log.filter((l) => l.startsWith('apt-get install')).length, 1);
  } finally {
    await rm(box.dir, { recursive: true, force: true });
  }
});

test('build/ configured for the shipped commands alone gets the tests when anything else is built', async () => {
  const box = await sandbox();
  const build = path.join(box.root, 'build');
  const configure = (log) => log.filter((l) => !l.startsWith('cmake --build'));
  try {
    let log = await box.run('build', ['commands']);
    assert.deepEqual(configure(log), [
      `cmake -S ${box.root} -B ${build} -G Ninja -DCMAKE_BUILD_TYPE=Release -DPRICELOOM_TESTS=OFF -DPRICELOOM_BENCH=OFF`,
    ]);
    assert.match(log.at(-1), new RegExp(`^cmake --build ${build} -j \\d+ --target commands$`));
    // the commands again, one by name: nothing to configure
    assert.deepEqual(configure(await box.run('build', ['priceloom', 'priceloom-setup'])), []);

    // everything (scripts/test): the tests and benchmarks are switched on, once
    log = await box.run('build');
    assert.deepEqual(configure(log), [`cmake -S ${box.root} -B ${build} -DPRICELOOM_TESTS=ON -DPRICELOOM_BENCH=ON`]);
    assert.deepEqual(configure(await box.run('build', ['test_console'])), []);
    // and the commands alone leave them on
    assert.deepEqual(configure(await box.run('build', ['commands'])), []);

    await rm(build, { recursive: true });
    log = await box.run('build', ['priceloom', 'test_console']);
    assert.deepEqual(configure(log), [
      `cmake -S ${box.root} -B ${build} -G Ninja -DCMAKE_BUILD_TYPE=Release -DPRICELOOM_TESTS=ON -DPRICELOOM_BENCH=ON`,
    ]);
  } finally {
    await rm(box.dir, { recursive: true, force: true });
  }
});
