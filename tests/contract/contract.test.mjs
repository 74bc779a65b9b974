// The contract test: real requests to the real daemon under Wine, every
// reply checked against docs/openapi.yaml, then the example client run
// against the same daemon. Run by scripts/contract.sh (in a network
// namespace of its own, like the end-to-end drivers).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { loadContract } from './contract.mjs';
import { Daemon, send, wineEnv, winePath, windowsBuild } from './daemon.mjs';

const sourceDir = path.resolve(import.meta.dirname, '../..');
const work = process.env.QUORVEL_CONTRACT_WORK ?? path.join(sourceDir, 'build', 'contract');
const contract = await loadContract(path.join(sourceDir, 'docs', 'openapi.yaml'));
const daemon = new Daemon(work);

// Sends the request, checks the reply against the document's responses
// for `operationId` and that its status is `status`; returns the reply.
async function exchange(operationId, status, request, what) {
  const reply = await send(request);
  const label = `${what ?? ''} ${request.method ?? 'GET'} ${request.path}`.trim();
  assert.deepEqual(contract.problems(operationId, reply), [], `${label}: reply ${reply.status} ${JSON.stringify(reply.body)}`);
  assert.equal(reply.status, status, `${label}: ${JSON.stringify(reply.body)}`);
  return reply;
}

// Each operation of the document, by id, as a request with the token.
function request(operationId, extra = {}) {
  const { path: p, method } = contract.operations.get(operationId);
  return { method, path: p, token: daemon.token, ...extra };
}

// The example client under Wine, in the daemon's prefix: its exit status
// and output. Asynchronous, so that a listener of the test's own can
// answer meanwhile.
const client = path.join(windowsBuild(), 'examples', 'quorvel-client.exe');
function run(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.WINE, [client, ...args], { env: wineEnv(daemon.prefix) });
    const out = { stdout: '', stderr: '' };
    child.stdout.on('data', (d) => { out.stdout += d; });
    child.stderr.on('data', (d) => { out.stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 300_000);
    child.on('error', reject);
    child.on('close', (status) => { clearTimeout(timer); resolve({ status, ...out }); });
  });
}
const tokenFile = () => winePath(path.join(daemon.dir, 'token'));
// What it prints along its sequence.
const sequence = ['health: up', 'core: started', 'core: running, pid ', 'proxy: enabled', 'proxy: on',
                  'proxy: disabled', 'core: stopped'];

// The daemon's route table (src/routes.cpp, one row a route) and the
// document must name the same paths, and a route that takes POST only must
// be described with POST.
test('the route table and docs/openapi.yaml name the same paths', () => {
  const source = fs.readFileSync(path.join(sourceDir, 'src', 'routes.cpp'), 'utf8');
  const rows = [...source.matchAll(/^\s*\{"(\/[^"]*)", MethodRule::(\w+), (true|false), (true|false), \w+\},$/gm)];
  assert.ok(rows.length > 0, 'no rows found in src/routes.cpp: has the form of a row changed?');
  const table = new Map(rows.map((m) => [m[1], m[2]]));
  assert.equal(table.size, rows.length, 'a path twice in the route table');
  const documented = new Map();
  for (const { path: p, method } of contract.operations.values()) documented.set(p, method);
  assert.deepEqual([...table.keys()].sort(), [...documented.keys()].sort(),
                   'paths of src/routes.cpp (actual) against docs/openapi.yaml (expected)');
  for (const [p, rule] of table)
    if (rule === 'kPostOnly') assert.equal(documented.get(p), 'POST', `${p} takes POST only`);
});

describe('console run', () => {
  before(async () => { await daemon.start(); });
  after(async () => { await daemon.stop(); });

  describe('control API against docs/openapi.yaml', () => {
    test('every operation without the right token gets 401', async () => {
      for (const id of contract.operations.keys()) {
        await exchange(id, 401, request(id, { token: undefined }), 'no token');
        await exchange(id, 401, request(id, { token: daemon.token.slice(1) + 'A' }), 'wrong token');
      }
    });

    test('routing: redirect and not-found forms, no token asked', async () => {
      await exchange('health', 301, { path: '/api//health' });
      await exchange('health', 301, { method: 'HEAD', path: '/api/./health?verbose=1' });
      await exchange('stopCore', 301, { method: 'POST', path: '/api//stop', body: '' });
      await exchange('health', 404, { path: '/api/health/' });
      await exchange('proxyStatus', 404, { path: '/API/proxy/status', token: daemon.token });
      await exchange('health', 200, request('health', { path: '/api/health?verbose=1' }));
    });

    test('core: start, status, stop and every refusal of a start', async () => {
      await exchange('coreStatus', 200, request('coreStatus'), 'no core yet');
      for (const method of ['GET', 'HEAD', 'PUT'])
        await exchange('startCore', 405, request('startCore', { method }), method);
      for (const body of ['', '[]', '{"link":5}', '{"link":'])
        await exchange('startCore', 400, request('startCore', { body }), `body ${JSON.stringify(body)}`);
      await exchange('startCore', 413, request('startCore', { headers: { 'Content-Length': String(64 * 1024 * 1024 + 1) } }));
      await exchange('startCore', 200, request('startCore', { body: JSON.stringify({ link: '{"log":{}}' }) }));
      const status = await exchange('coreStatus', 200, request('coreStatus'), 'core running');
      assert.equal(JSON.parse(status.body).running, true);
      await exchange('stopCore', 200, request('stopCore'));
      await exchange('stopCore', 200, request('stopCore', { method: 'GET' }), 'second stop');
      await exchange('coreStatus', 200, request('coreStatus', { method: 'DELETE' }), 'core stopped');

      // With no program file the launch fails: 500 fork/exec.
      const core = fs.readFileSync(daemon.corePath());
      fs.rmSync(daemon.corePath());
      try {
        const failed = await exchange('startCore', 500, request('startCore', { body: '{}' }), 'core missing');
        assert.match(failed.body, /^fork\/exec /);
      } finally {
        fs.writeFileSync(daemon.corePath(), core);
      }

      // A core folder that others may change: the daemon refuses to run
      // what lies there (it would run their program as itself), after it
      // has ended the core before.
      await exchange('startCore', 200, request('startCore', { body: '{}' }), 'core before');
      const folder = path.dirname(daemon.corePath());
      fs.chmodSync(folder, 0o777);
      try {
        const refused = await exchange('startCore', 500, request('startCore', { body: '{}' }), 'folder others may change');
        assert.match(refused.body, /^refusing to run .*xray\\xray\.exe: /);
      } finally {
        fs.chmodSync(folder, 0o755);
      }
      const after = await exchange('coreStatus', 200, request('coreStatus'), 'after the refusal');
      assert.equal(JSON.parse(after.body).running, false);
    });

    // Answered before any route, so alike on every path and for every
    // operation, without a token.
    test("the HTTP layer's own refusals: 400, 414 and 431", async () => {
      for (const id of contract.operations.keys()) {
        const { path: p, method } = contract.operations.get(id);
        await exchange(id, 400, { method, path: p, headers: { 'Content-Length': 'x' } }, 'bad Content-Length');
        await exchange(id, 414, { method, path: `${p}?${'q'.repeat(9 * 1024)}` }, 'request line over 8 KiB');
        await exchange(id, 431, { method, path: p, headers: { 'X-Pad': 'p'.repeat(65 * 1024) } }, 'head over 64 KiB');
      }
    });

    test('proxy switch: enable, status, disable, and a failing enable', async () => {
      await exchange('proxyStatus', 200, request('proxyStatus'), 'after start');
      await exchange('disableProxy', 200, request('disableProxy'), 'already off');
      await exchange('enableProxy', 200, request('enableProxy'));
      await exchange('enableProxy', 200, request('enableProxy', { method: 'GET' }), 'again');
      const on = await exchange('proxyStatus', 200, request('proxyStatus'), 'on');
      assert.equal(JSON.parse(on.body).proxy, true);
      await exchange('disableProxy', 200, request('disableProxy', { method: 'DELETE', body: 'x' }));
      daemon.commandRules('reg * 1\n');
      try {
        await exchange('enableProxy', 500, request('enableProxy'), 'reg failing');
      } finally {
        daemon.commandRules(null);
      }
    });
  });

  // A console run is no service whose process the client could compare
  // with the listener's (and Wine names no socket's process): the client
  // runs here with the listener checks left out.
  describe('example client (examples/quorvel_client.cpp)', () => {
    test('runs its whole sequence against the daemon', async () => {
      const r = await run(['--skip-listener-check', tokenFile()]);
      assert.equal(r.status, 0, `exit ${r.status}\nout:\n${r.stdout}\nerr:\n${r.stderr}\ndaemon log:\n${daemon.log()}`);
      for (const line of sequence)
        assert.ok(r.stdout.includes(line), `no "${line}" in:\n${r.stdout}`);
    });

    test('switches the user\'s own proxy through WinINet with --user-proxy', async () => {
      const logged = daemon.log().length;
      const r = await run(['--skip-listener-check', '--user-proxy', tokenFile()]);
      assert.equal(r.status, 0, `exit ${r.status}\nout:\n${r.stdout}\nerr:\n${r.stderr}\ndaemon log:\n${daemon.log()}`);
      for (const line of ['health: up', 'core: started', 'user proxy: on', 'user proxy: restored', 'core: stopped'])
        assert.ok(r.stdout.includes(line), `no "${line}" in:\n${r.stdout}`);
      assert.doesNotMatch(daemon.log().slice(logged), /\/api\/proxy\//, 'the daemon\'s proxy routes were called');
    });

    test('reports a wrong token as such', async () => {
      const bad = path.join(daemon.work, 'bad-token');
      fs.writeFileSync(bad, 'A'.repeat(43) + '=\n');
      const r = await run(['--skip-listener-check', winePath(bad)]);
      assert.equal(r.status, 3, `exit ${r.status}\nout:\n${r.stdout}\nerr:\n${r.stderr}`);
      assert.match(r.stderr, /401/);
    });
  });
});

// A listener of the test's own on `host` port 15555 while `body` runs;
// `body` gets what it saw: the connections and the bytes received.
async function withListener(host, body) {
  const seen = { connections: 0, received: [] };
  const sockets = new Set();
  const server = net.createServer((socket) => {
    seen.connections += 1;
    sockets.add(socket);
    socket.on('data', (d) => seen.received.push(d));
    socket.on('error', () => {});
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host, port: 15555 }, resolve);
  });
  try {
    await body(seen);
  } finally {
    for (const socket of sockets) socket.destroy();
    await new Promise((resolve) => server.close(resolve));
  }
}

// Another program holds the daemon's port (the daemon is not running).
describe('example client against another listener on 127.0.0.1:15555', () => {
  // It must not send that program the token, nor connect at all. Wine names
  // no socket's process (every owner reads 0), so what this shows here is
  // the refusal of a listener that is not the service's; on Windows the
  // same check compares the owner with the service's process id.
  for (const host of ['127.0.0.1', '0.0.0.0', '::']) {
    test(`sends no token to a listener on ${host}`, async () => {
      await withListener(host, async (seen) => {
        const r = await run([tokenFile()]);
        const got = Buffer.concat(seen.received).toString('latin1');
        assert.ok(!got.includes(daemon.token), `the listener received the token: ${JSON.stringify(got)}`);
        assert.equal(seen.connections, 0, `the client connected and sent: ${JSON.stringify(got)}`);
        assert.equal(r.status, 5, `exit ${r.status}\nout:\n${r.stdout}\nerr:\n${r.stderr}`);
        assert.match(r.stderr, /listener: 127\.0\.0\.1:15555 belongs to process \d+, not to the service/);
      });
    });
  }

  // With the checks left out, a listener that takes the request and never
  // answers: no reply in time is the daemon busy or stuck, not unreachable.
  test('reports a listener that never answers as busy or stuck', async () => {
    await withListener('127.0.0.1', async (seen) => {
      const r = await run(['--skip-listener-check', tokenFile()]);
      assert.equal(r.status, 6, `exit ${r.status}\nout:\n${r.stdout}\nerr:\n${r.stderr}`);
      assert.match(r.stderr, /^health: no reply within the time allowed .*: the daemon is busy or stuck$/m);
      assert.ok(seen.connections > 0);
    });
  });

  // The call waits on the worker thread; a cancel from the main thread
  // makes it, and the sequence, end as cancelled. On Windows closing the
  // request handle ends the call at once; Wine's WinHTTP lets it run to
  // its own bound (5 s for health) first, so only the outcome shows here.
  test('cancels a call that waits for its reply', async () => {
    await withListener('127.0.0.1', async (seen) => {
      const t0 = Date.now();
      const r = await run(['--skip-listener-check', '--cancel-after', '1', tokenFile()]);
      assert.equal(r.status, 7, `exit ${r.status}\nout:\n${r.stdout}\nerr:\n${r.stderr}`);
      assert.match(r.stderr, /^health: cancelled$/m);
      assert.ok(seen.connections > 0, 'the call never reached the listener');
      assert.ok(Date.now() - t0 < 60_000, `took ${Date.now() - t0} ms`);
    });
  });
});

describe('example client with --start-service', () => {
  const serviceLog = () => {
    const file = path.join(daemon.dir, 'quorvel-daemon.log');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  };
  before(() => {
    const r = daemon.verb('install');
    assert.equal(r.status, 0, `install: ${r.stderr}`);
  });
  after(() => {
    daemon.verb('stop');
    daemon.verb('uninstall');
    daemon.killWine();
  });

  // Wine names no socket's process (the listener's owner reads 0), so the
  // check refuses there, as it must for an owner it cannot confirm.
  test('refuses to send the token where the listener cannot be confirmed', async () => {
    const r = await run(['--start-service', tokenFile()]);
    assert.equal(r.status, 5, `exit ${r.status}\nout:\n${r.stdout}\nerr:\n${r.stderr}`);
    assert.match(r.stdout, /service: running/);
    assert.match(r.stderr, /listener: 127\.0\.0\.1:15555 belongs to process \d+, not to the service/);
    assert.doesNotMatch(serviceLog(), /\] [A-Z]+ \/api\//, 'a request reached the service');
  });

  test('starts the service and runs its sequence (listener checks left out)', async () => {
    const r = await run(['--start-service', '--skip-listener-check', tokenFile()]);
    assert.equal(r.status, 0, `exit ${r.status}\nout:\n${r.stdout}\nerr:\n${r.stderr}\nservice log:\n${serviceLog()}`);
    for (const line of ['service: running', ...sequence])
      assert.ok(r.stdout.includes(line), `no "${line}" in:\n${r.stdout}`);
    const stopped = daemon.verb('stop');
    assert.equal(stopped.status, 0, `stop: ${stopped.stderr}`);
  });
});
