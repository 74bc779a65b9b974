// Checks a reply of the daemon against docs/openapi.yaml: the document is
// dereferenced by @readme/openapi-parser and every schema in it is checked
// by Ajv (JSON Schema 2020-12, the dialect of OpenAPI 3.1). This file only
// finds the response object the document gives for an operation and a
// status; what a reply may hold is the document's alone.
import { dereference } from '@readme/openapi-parser';
import Ajv2020 from 'ajv/dist/2020.js';

export async function loadContract(file) {
  const doc = await dereference(file);
  const ajv = new Ajv2020({ allErrors: true, strict: true });
  // Keywords OpenAPI adds to JSON Schema; they carry no check.
  ajv.addVocabulary(['example', 'discriminator', 'xml', 'externalDocs']);
  const compiled = new Map();
  const check = (schema, value) => {
    let v = compiled.get(schema);
    if (!v) compiled.set(schema, (v = ajv.compile(schema)));
    return v(value) ? null : ajv.errorsText(v.errors);
  };

  const operations = new Map();
  for (const [path, item] of Object.entries(doc.paths))
    for (const [method, op] of Object.entries(item))
      if (op && op.operationId) operations.set(op.operationId, { path, method: method.toUpperCase(), op });

  // The problems of `reply` ({status, headers (lower-case names), body,
  // method}) as a reply to a request meant for `operationId`; empty when
  // it conforms.
  function problems(operationId, reply) {
    const entry = operations.get(operationId);
    if (!entry) return [`no operation ${operationId} in the document`];
    const response = entry.op.responses[String(reply.status)];
    if (!response) return [`status ${reply.status} is not documented for ${operationId}`];
    const out = [];
    for (const [name, header] of Object.entries(response.headers ?? {})) {
      const value = reply.headers[name.toLowerCase()];
      if (value === undefined) {
        if (header.required) out.push(`header ${name} missing`);
        continue;
      }
      const why = check(header.schema, value);
      if (why) out.push(`header ${name}: ${why} (${JSON.stringify(value)})`);
    }
    const type = reply.headers['content-type'];
    if (!response.content) {
      if (type !== undefined || reply.body.length) out.push(`a body (${type}) where the document has none`);
      return out;
    }
    const media = response.content[type];
    if (!media) return [...out, `Content-Type ${JSON.stringify(type)} is not one of ${Object.keys(response.content)}`];
    if (reply.method === 'HEAD') return out;  // the head of the GET reply, without its body
    let value = reply.body;
    if (/^application\/json\b/.test(type)) {
      try {
        value = JSON.parse(reply.body);
      } catch (e) {
        return [...out, `body is not JSON: ${e.message}`];
      }
    }
    const why = check(media.schema, value);
    if (why) out.push(`body: ${why} (${JSON.stringify(reply.body)})`);
    return out;
  }

  return { doc, operations, problems };
}
