// The SEC filing tools under the real MCP client, with both EDGAR hosts pointed at the
// fixture server: filings of a ticker, a concept, the exhibits of one filing, snippets of one
// document, and an unreachable or failing service reported as a failure.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { startServer } from './harness.mjs';

const ENDPOINTS = { SEC_WWW: '', SEC_DATA: '/data' };
const ENV = { PRICELOOM_SEC_CONTACT: 'e2e@example.com' };
const FOLDER = '/Archives/edgar/data/42/000000004226000123';

function parse(result) {
  assert.equal(result.isError, false, result.content?.[0]?.text);
  return JSON.parse(result.content[0].text);
}

function edgar(fixture) {
  fixture.route('GET', '/files/company_tickers.json', {
    body: {
      0: { cik_str: 42, ticker: 'ANS', title: 'Answer Corp' },
      1: { cik_str: 42, ticker: 'ANS-B', title: 'Answer Corp' },
      2: { cik_str: 7, ticker: 'SVN', title: 'Seven Inc' },
    },
  });
  fixture.route('GET', '/data/submissions/CIK0000000042.json', {
    body: {
      name: 'Answer Corp',
      tickers: ['ANS', 'ANS-B'],
      sic: '3571',
      sicDescription: 'Electronic Computers',
      filings: {
        recent: {
          form: ['8-K', '10-Q', '8-K'],
          filingDate: ['2026-08-03', '2026-07-31', '2026-05-01'],
          reportDate: ['2026-08-03', '2026-06-30', ''],
          accessionNumber: ['0000000042-26-000123', '0000000042-26-000120', '0000000042-26-000050'],
          primaryDocument: ['d8k.htm', 'q2.htm', 'd8k0501.htm'],
          primaryDocDescription: ['8-K', '10-Q', '8-K'],
          items: ['2.02,9.01', '', '1.01'],
        },
        files: [{ name: 'CIK0000000042-submissions-001.json', filingCount: 900, filingFrom: '2001-01-02', filingTo: '2016-12-30' }],
      },
    },
  });
  fixture.route('GET', '/data/submissions/CIK0000000042-submissions-001.json', {
    body: { form: ['S-1'], filingDate: ['2001-01-02'], accessionNumber: ['0000000042-01-000001'], items: [''] },
  });
  fixture.route('GET', '/data/api/xbrl/companyconcept/CIK0000000042/us-gaap/Revenues.json', {
    body: {
      units: {
        USD: [
          { form: '10-K', end: '2025-12-31', val: 1000, filed: '2026-02-20', fy: 2025, fp: 'FY', start: '2025-01-01' },
          { form: '10-Q', end: '2026-06-30', val: 300, filed: '2026-07-31', fy: 2026, fp: 'Q2', start: '2026-04-01' },
          { form: '8-K', end: '2026-09-30', val: 999, filed: '2026-10-01' },
        ],
      },
    },
  });
  fixture.route('GET', `${FOLDER}/index.json`, {
    body: { directory: { item: [{ name: 'd8k.htm', size: '5000' }, { name: 'dex991.htm', size: '40000' }, { name: 'logo.jpg' }] } },
  });
  fixture.route('GET', `${FOLDER}/0000000042-26-000123-index.htm`, {
    headers: { 'content-type': 'text/html; charset=utf-8' },
    body:
      '<table><tr><th>Seq</th><th>Description</th><th>Document</th><th>Type</th></tr>' +
      `<tr><td>1</td><td>8-K</td><td><a href="/ix?doc=${FOLDER}/d8k.htm">d8k.htm</a></td><td>8-K</td></tr>` +
      `<tr><td>2</td><td>PRESS RELEASE</td><td><a href="${FOLDER}/dex991.htm">dex991.htm</a></td><td>EX-99.1</td></tr>` +
      '</table>',
  });
  const paragraphs = [];
  for (let i = 1; i <= 7; i += 1) {
    paragraphs.push(`<p>Quarter ${i}: Revenue grew to $${i}.0 million. The conversion price of the notes is $2.50.</p>`);
  }
  fixture.route('GET', `${FOLDER}/dex991.htm`, {
    headers: { 'content-type': 'text/html; charset=utf-8' },
    body: `<html><body><script>var x = 1;</script>${paragraphs.join('\n')}</body></html>`,
  });
}

test('filings, a concept, exhibits and snippets through the MCP client', async () => {
  const fixture = await startFixture();
  edgar(fixture);
  const server = await startServer({ fixture, endpoints: ENDPOINTS, env: ENV });
  try {
    const { client } = server;
    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name).filter((n) => n.startsWith('sec_'));
    assert.deepEqual(names.sort(), [
      'sec_get_concept_latest',
      'sec_get_submissions',
      'sec_press_release_exhibits',
      'sec_read_filing',
      'sec_resolve_issuer',
    ]);

    const issuer = parse(await client.callTool({ name: 'sec_resolve_issuer', arguments: { ticker: 'ans-b' } }));
    assert.equal(issuer.cik, 42);
    assert.equal(issuer.primary_ticker, 'ANS');
    assert.deepEqual(issuer.issuer_tickers, ['ANS', 'ANS-B']);

    const filings = parse(await client.callTool({ name: 'sec_get_submissions', arguments: { symbol: 'ANS' } }));
    assert.equal(filings.name, 'Answer Corp');
    assert.equal(filings.recent_count, 3);
    assert.deepEqual(filings.rows[0], {
      form: '8-K',
      filing_date: '2026-08-03',
      report_date: '2026-08-03',
      accession: '0000000042-26-000123',
      primary_document: 'd8k.htm',
      primary_doc_description: '8-K',
      items: '2.02,9.01',
    });
    assert.equal(filings.rows[1].items, null);
    assert.equal(filings.has_older, true);
    assert.equal(filings._meta.data_basis, 'filing');
    assert.equal(filings._meta.market, 'US');
    assert.equal(filings._meta.data_as_of, '2026-08-03');

    const older = parse(
      await client.callTool({
        name: 'sec_get_submissions',
        arguments: { ticker: 'ANS', page: filings.pages[0].name },
      }),
    );
    assert.equal(older.rows[0].form, 'S-1');
    const foreign = await client.callTool({
      name: 'sec_get_submissions',
      arguments: { ticker: 'SVN', page: filings.pages[0].name },
    });
    assert.equal(foreign.isError, true);
    assert.match(foreign.content[0].text, /^구간 파일 이름이 아니에요: /);

    const revenue = parse(
      await client.callTool({ name: 'sec_get_concept_latest', arguments: { ticker: 'ANS', tag: 'Revenues' } }),
    );
    assert.equal(revenue.value, 300);
    assert.equal(revenue.form, '10-Q');
    assert.equal(revenue.end, '2026-06-30');
    assert.equal(revenue._meta.data_basis, 'filing');
    const missing = parse(
      await client.callTool({ name: 'sec_get_concept_latest', arguments: { cik: 42, tag: 'NoSuchThing' } }),
    );
    assert.equal(missing.value, null);

    const exhibits = parse(
      await client.callTool({
        name: 'sec_press_release_exhibits',
        arguments: { ticker: 'ANS', accession: '0000000042-26-000123' },
      }),
    );
    assert.deepEqual(
      exhibits.exhibits.map((e) => [e.name, e.type, e.basis]),
      [['dex991.htm', 'EX-99.1', 'index_type']],
    );
    assert.equal(exhibits.exhibits[0].url, `${fixture.url}${FOLDER}/dex991.htm`);

    const read = parse(
      await client.callTool({
        name: 'sec_read_filing',
        arguments: { ticker: 'ANS', accession: '0000000042-26-000123', document: 'dex991.htm', keyword: 'REVENUE' },
      }),
    );
    assert.equal(read.match_count, 7);
    assert.equal(read.snippets.length, 5);
    assert.match(read.snippets[0].snippet, /^Quarter 1: \*\*Revenue\*\* grew/);
    assert.equal(read.dilution.found['잠재발행_전환'].total_matches, 7);
    assert.equal(read.dilution.found['잠재발행_전환'].shown.length, 3);
    assert.ok(read.contract.unconfirmed.includes('해지조항'));
    assert.ok(!JSON.stringify(read).includes('var x'));

    const refused = await client.callTool({
      name: 'sec_read_filing',
      arguments: { ticker: 'ANS', accession: '0000000042-26-000123', document: '../../../files/company_tickers.json' },
    });
    assert.equal(refused.isError, true);
    assert.match(refused.content[0].text, /^문서 이름이 올바르지 않아요: /);

    // every request identified itself with the configured contact
    const agents = new Set(fixture.requests.map((r) => r.headers['user-agent']));
    assert.equal(agents.size, 1);
    assert.match([...agents][0], /^PriceLoom\/\d+\.\d+\.\d+ \(e2e@example\.com\)$/);
    assert.ok(!fixture.requests.some((r) => r.path.includes('..')));
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('a failing or unreachable service is a Korean failure, not an empty answer', async () => {
  const fixture = await startFixture();
  fixture.route('GET', '/files/company_tickers.json', { status: 503, body: 'maintenance' });
  let server = await startServer({ fixture, endpoints: ENDPOINTS, env: ENV });
  try {
    const result = await server.client.callTool({ name: 'sec_get_submissions', arguments: { ticker: 'ANS' } });
    assert.equal(result.isError, true);
    assert.equal(result.content[0].text, '티커 맵 조회 실패: 데이터 원천이 오류로 응답했어요(HTTP 503, HTTPStatusError).');
    const concept = await server.client.callTool({ name: 'sec_get_concept_latest', arguments: { cik: 42, tag: 'Revenues' } });
    // unrouted: the fixture answers 404, which for a concept means "not reported"
    assert.equal(parse(concept).value, null);
    fixture.route('GET', '/data/api/xbrl/companyconcept/CIK0000000042/us-gaap/Revenues.json', { status: 500, body: 'x' });
    const broken = await server.client.callTool({ name: 'sec_get_concept_latest', arguments: { cik: 42, tag: 'Revenues' } });
    assert.equal(broken.isError, true);
    assert.equal(broken.content[0].text, 'concept 조회 실패(Revenues): 데이터 원천이 오류로 응답했어요(HTTP 500, HTTPStatusError).');
  } finally {
    await server.close();
  }

  // nothing listens any more
  await fixture.close();
  server = await startServer({ fixture, endpoints: ENDPOINTS, env: ENV });
  try {
    const result = await server.client.callTool({
      name: 'sec_read_filing',
      arguments: { cik: 42, accession: '0000000042-26-000123', document: 'dex991.htm' },
    });
    assert.equal(result.isError, true);
    assert.equal(result.content[0].text, '원문 조회 실패(dex991.htm): 연결이 거부됐어요(ConnectError).');
    assert.ok(!result.content[0].text.includes('127.0.0.1'));
  } finally {
    await server.close();
  }
});
