// The tool surface under the official MCP client: client-safe listing with annotations,
// argument aliases, integer coercion, Korean refusals and the meta envelope on results.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startServer } from './harness.mjs';

const BINARY = 'priceloom-echo-server';

function parse(result) {
  assert.equal(result.isError, false, result.content?.[0]?.text);
  return JSON.parse(result.content[0].text);
}

test('the listing carries client-safe schemas and read or write annotations', async () => {
  const server = await startServer({ binary: BINARY });
  try {
    const { tools } = await server.client.listTools();
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(byName.lookup.inputSchema, {
      type: 'object',
      title: 'lookupArguments',
      properties: {
        code: { title: 'Code', type: 'string' },
        days: { title: 'Days', type: 'integer' },
        date: { type: 'string', title: 'Date' },
      },
      required: ['code'],
    });
    for (const tool of tools) {
      for (const [name, prop] of Object.entries(tool.inputSchema.properties ?? {})) {
        assert.ok(!('default' in prop), `${tool.name}.${name} lists a default`);
        assert.ok(!(prop.anyOf ?? []).some((b) => b.type === 'null'), `${tool.name}.${name} lists a nullable union`);
      }
    }
    assert.deepEqual(byName.lookup.annotations, {
      readOnlyHint: true,
      destructiveHint: false,
      idempotentHint: true,
      openWorldHint: true,
    });
    assert.deepEqual(byName.remember.annotations, {
      readOnlyHint: false,
      destructiveHint: false,
      idempotentHint: false,
      openWorldHint: true,
    });
  } finally {
    await server.close();
  }
});

test('aliases reach the tool; conflicting and unknown arguments are refused unrun', async () => {
  const server = await startServer({ binary: BINARY });
  try {
    const { client } = server;
    let out = parse(await client.callTool({ name: 'lookup', arguments: { symbol: '005930' } }));
    assert.deepEqual(out.arguments, { code: '005930', days: 20, date: null });
    assert.equal(out.runs, 1);
    assert.equal(out._meta.meta_v, 4);
    assert.equal(out._meta.loom, 'PriceLoom');
    assert.equal(out._meta.data_as_of, null);
    assert.deepEqual(out._meta.entity, { stock_code: '005930' });

    out = parse(await client.callTool({ name: 'lookup', arguments: { stock: 5930, date: 20260814, ticker: '5930' } }));
    assert.deepEqual(out.arguments, { code: '5930', days: 20, date: '20260814' });
    assert.equal(out._meta.data_as_of, '2026-08-14');
    assert.equal(out.runs, 2);

    let result = await client.callTool({ name: 'lookup', arguments: { code: '005930', symbol: '000660' } });
    assert.equal(result.isError, true);
    assert.equal(
      result.content[0].text,
      "⚠️ `lookup` 도구에 같은 뜻의 인자가 서로 다른 값으로 입력됐어요(`code`='005930', `symbol`='000660'). " +
        '어느 값이 맞는지 정할 수 없어 실행하지 않았어요. `code` 하나만 입력해 다시 호출해 주세요.',
    );

    result = await client.callTool({ name: 'lookup', arguments: { code: '005930', market: 'KOSPI' } });
    assert.equal(result.isError, true);
    assert.equal(
      result.content[0].text,
      [
        '⚠️ `lookup` 도구에는 `market` 인자가 없어요. 요청과 다른 조건의 결과가 표시되지 않도록 실행하지 않았어요.',
        '사용할 수 있는 인자: `code`(필수), `days`, `date`',
        '시장은 종목 코드로 정해져요.',
        '사용할 수 있는 인자로 고쳐 다시 호출해 주세요.',
      ].join('\n'),
    );

    // neither refused call ran the tool
    out = parse(await client.callTool({ name: 'lookup', arguments: { code: '005930' } }));
    assert.equal(out.runs, 3);
  } finally {
    await server.close();
  }
});

test('a text result ends with the meta envelope', async () => {
  const server = await startServer({ binary: BINARY });
  try {
    const result = await server.client.callTool({ name: 'remember', arguments: { note: '삼성전자 관찰' } });
    assert.equal(result.isError, false);
    const text = result.content[0].text;
    const match = text.match(/^메모했어요: 삼성전자 관찰\n\nRESULT_META_JSON_START\n(.*)\nRESULT_META_JSON_END$/s);
    assert.ok(match, text);
    const meta = JSON.parse(match[1]);
    assert.deepEqual(Object.keys(meta), [...Object.keys(meta)].sort());
    assert.equal(meta.meta_v, 4);
    assert.match(meta.as_of, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+09:00$/);
  } finally {
    await server.close();
  }
});
