// The contract test: real requests to the real daemon under Wine, every
// reply checked against docs/openapi.yaml, then the example client run
// against the same daemon. Run by scripts/contract.sh (in a network
// namespace of its own, like the end-to-end drivers).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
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

// The example client under Wine, in the daemon's prefix.
const client = path.join(windowsBuild(), 'examples', 'quorvel-client.exe');
const run = (args) =>
  spawnSync(process.env.WINE, [client, ...args], { env: wineEnv(daemon.prefix), encoding: 'utf8', timeout: 300_000 });
// What it prints along its sequence.
const sequence = ['health: up', 'core: started', 'core: running, pid ', 'core: stopped',
                  'proxy: enabled', 'proxy: on', 'proxy: disabled'];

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
      await exchange('startCoreWrongMethod', 405, request('startCoreWrongMethod'));
      for (const body of ['', '[]', '{"link":5}', '{"link":'])
        await exchange('startCore', 400, request('startCore', { body }), `body ${JSON.stringify(body)}`);
      await exchange('startCore', 413, request('startCore', { headers: { 'Content-Length': String(64 * 1024 * 1024 + 1) } }));
      await exchange('startCore', 200, request('startCore', { body: JSON.stringify({ link: '{"log":{}}' }) }));
      const status = await exchange('coreStatus', 200, request('coreStatus'), 'core running');
      assert.equal(JSON.parse(status.body).running, true);
      await exchange('stopCore', 200, request('stopCore'));
      await exchange('stopCoreByGet', 200, request('stopCoreByGet'), 'second stop');
      await exchange('coreStatus', 200, request('coreStatus'), 'core stopped');

      // With no program file the launch fails: 500 fork/exec.
      const core = fs.readFileSync(daemon.corePath());
      fs.rmSync(daemon.corePath());
      try {
        const failed = await exchange('startCore', 500, request('startCore', { body: '{}' }), 'core missing');
        assert.match(failed.body, /^fork\/exec /);
      } finally {
        fs.writeFileSync(daemon.corePath(), core);
      }
    });

    test('proxy switch: enable, status, disable, and a failing enable', async () => {
      await exchange('proxyStatus', 200, request('proxyStatus'), 'after start');
      await exchange('disableProxy', 200, request('disableProxy'), 'already off');
      await exchange('enableProxy', 200, request('enableProxy'));
      await exchange('enableProxyByGet', 200, request('enableProxyByGet'), 'again');
      const on = await exchange('proxyStatus', 200, request('proxyStatus'), 'on');
      assert.equal(JSON.parse(on.body).proxy, true);
      await exchange('disableProxyByGet', 200, request('disableProxyByGet'));
      daemon.commandRules('reg * 1\n');
      try {
        await exchange('enableProxy', 500, request('enableProxy'), 'reg failing');
      } finally {
        daemon.commandRules(null);
      }
    });
  });

  describe('example client (examples/quorvel_client.cpp)', () => {
    test('runs its whole sequence against the daemon', () => {
      const r = run([winePath(path.join(daemon.dir, 'token'))]);
      assert.equal(r.status, 0, `exit ${r.status}\nout:\n${r.stdout}\nerr:\n${r.stderr}\ndaemon log:\n${daemon.log()}`);
      for (const line of sequence)
        assert.ok(r.stdout.includes(line), `no "${line}" in:\n${r.stdout}`);
    });

    test('reports a wrong token as such', () => {
      const bad = path.join(daemon.work, 'bad-token');
      fs.writeFileSync(bad, 'A'.repeat(43) + '=\n');
      const r = run([winePath(bad)]);
      assert.equal(r.status, 3, `exit ${r.status}\nout:\n${r.stdout}\nerr:\n${r.stderr}`);
      assert.match(r.stderr, /401/);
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
  test('refuses to send the token where the listener cannot be confirmed', () => {
    const r = run(['--start-service', winePath(path.join(daemon.dir, 'token'))]);
    assert.equal(r.status, 5, `exit ${r.status}\nout:\n${r.stdout}\nerr:\n${r.stderr}`);
    assert.match(r.stdout, /service: running/);
    assert.match(r.stderr, /listener: 127\.0\.0\.1:15555 belongs to process \d+, not to the service/);
    assert.doesNotMatch(serviceLog(), /\] [A-Z]+ \/api\//, 'a request reached the service');
  });

  test('starts the service and runs its sequence (listener check left out)', () => {
    const r = run(['--start-service', '--skip-listener-check', winePath(path.join(daemon.dir, 'token'))]);
    assert.equal(r.status, 0, `exit ${r.status}\nout:\n${r.stdout}\nerr:\n${r.stderr}\nservice log:\n${serviceLog()}`);
    for (const line of ['service: running', ...sequence])
      assert.ok(r.stdout.includes(line), `no "${line}" in:\n${r.stdout}`);
    const stopped = daemon.verb('stop');
    assert.equal(stopped.status, 0, `stop: ${stopped.stderr}`);
  });
});
