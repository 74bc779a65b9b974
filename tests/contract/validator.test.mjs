// The contract test's checker must fail on each kind of fault it is there
// to find: replies that differ from docs/openapi.yaml in one point each.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { loadContract } from './contract.mjs';

const contract = await loadContract(path.resolve(import.meta.dirname, '../../docs/openapi.yaml'));
const json = { 'content-type': 'application/json' };
const text = { 'content-type': 'text/plain; charset=utf-8' };
const error = { ...text, 'x-content-type-options': 'nosniff' };
const html = { 'content-type': 'text/html; charset=utf-8' };
const refused = { ...text, connection: 'close' };
const link = '<a href="/api/stop">Moved Permanently</a>.\n';

test('the checker accepts the documented replies and names every difference', () => {
  const rows = [
    // operation, reply, the problem expected (null: none)
    ['health', { status: 200, headers: json, body: '{"http":true,"service":true}\n' }, null],
    ['health', { status: 200, headers: json, body: '{"http":true}\n' }, /required property 'service'/],
    ['health', { status: 200, headers: text, body: '{"http":true,"service":true}\n' }, /Content-Type/],
    ['health', { status: 200, headers: json, body: '{"http":true,' }, /not JSON/],
    ['health', { status: 500, headers: error, body: 'x\n' }, /status 500 is not documented/],
    ['health', { status: 401, headers: text, body: 'unauthorized\n' }, /X-Content-Type-Options missing/],
    ['health', { status: 401, headers: { ...error, 'x-content-type-options': 'sniff' }, body: 'unauthorized\n' },
     /X-Content-Type-Options/],
    ['health', { status: 401, headers: error, body: 'unauthorized' }, /constant/],
    ['coreStatus', { status: 200, headers: json, body: '{"running":true,"pid":812}\n' }, null],
    ['coreStatus', { status: 200, headers: json, body: '{"running":true}\n' }, /oneOf/],
    ['coreStatus', { status: 200, headers: json, body: '{"running":false,"pid":3}\n' }, /oneOf/],
    ['coreStatus', { status: 301, headers: { ...html, location: '/api/stop' }, body: link }, null],
    ['coreStatus', { status: 301, headers: html, body: link }, /Location missing/],
    ['stopCore', { status: 301, headers: { ...html, location: '/api/stop' }, body: link }, /a body/],
    ['startCore', { status: 200, headers: text, body: 'started\n' }, /constant/],
    ['startCore', { status: 413, headers: error, body: 'request body too large\n' }, /Connection missing/],
    ['startCore', { status: 500, headers: error, body: 'fork/exec C:\\x\\xray.exe: gone\n' }, null],
    ['startCore', { status: 500, headers: error, body: 'refusing to run C:\\x\\xray.exe: C:\\x lets Everyone add files\n' }, null],
    ['startCore', { status: 500, headers: error, body: 'failed\n' }, /pattern/],
    ['startCore', { status: 400, headers: refused, body: '400 Bad Request' }, null],
    ['stopCore', { status: 400, headers: refused, body: 'invalid json\n' }, /allowed values/],
    ['health', { status: 431, headers: refused, body: '431 Request Header Fields Too Large' }, null],
    ['health', { status: 414, headers: text, body: '414 URI Too Long' }, /Connection missing/],
    ['startCore', { status: 503, headers: error, body: 'daemon is stopping\n' }, null],
    ['stopCore', { status: 503, headers: error, body: 'daemon is stopping\n' }, /constant/],
    ['health', { status: 503, headers: refused, body: '503 Service Unavailable' }, /status 503 is not documented/],
    ['enableProxy', { status: 200, headers: json, body: '{"proxy":true,"status":"on"}\n' }, /allowed values/],
    ['proxyStatus', { status: 503, headers: refused, body: '503 Service Unavailable' }, null],
  ];
  for (const [op, reply, want] of rows) {
    const found = contract.problems(op, { method: 'GET', ...reply }).join('; ');
    const label = `${op} ${reply.status} ${JSON.stringify(reply.body)}`;
    if (want) assert.match(found, want, label);
    else assert.equal(found, '', label);
  }
});
