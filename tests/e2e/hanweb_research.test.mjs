// The Korean portal research tools under the real MCP client, every portal host pointed at
// the fixture server: consensus with the statement basis, reports, disclosures, stock news,
// a news search, the IPO schedule, and article times that only the portal's own article
// links can ask for; and a report summary on a machine without the HTML parser's library.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';

import { startFixture } from './fixture_server.mjs';
import { binaryPath, startServer } from './harness.mjs';

const ENDPOINTS = {
  HANWEB_STOCK: '/stock',
  HANWEB_MSTOCK: '/m',
  HANWEB_SEARCH: '/search',
  HANWEB_SEARCH_API: '/sapi',
  HANWEB_NEWS: '/news',
  WISEREPORT: '/wise',
};
const HTML = { 'content-type': 'text/html; charset=utf-8' };

function parse(result) {
  assert.equal(result.isError, false, result.content?.[0]?.text);
  return JSON.parse(result.content[0].text);
}

function portal(fixture) {
  const consensusPage =
    '<html><script>\n' +
    "var cfg = {encparam: 'ENC', id: 'ID1'};\n" +
    'var chartData2 = {"target_price": [{"x": "2026.08.01", "y": 90000}, {"x": "2026.09.01", "y": 95000}]};\n' +
    'var chartData3 = {"today": [{"name": "매수", "y": 12}, {"name": "중립", "y": 1}], "a_month_ago": [{"name": "매수", "y": 10}]};\n' +
    'var res = {"yymm": ["2026.06"], "yymmdd": ["2026.07.30"], "data": [{"1": 100}, {"1": 110}, {"1": 10.0}, {}, {}, {"1": 50}, {"1": 45}, {"1": -10.0}]};\n' +
    '</script></html>';
  fixture.route('GET', '/wise/v2/company/c1010001.aspx', { headers: HTML, body: consensusPage });
  fixture.route('GET', '/wise/v2/company/ajax/cF1001.aspx', (req) => ({
    headers: HTML,
    body:
      req.headers.referer === `${fixture.url}/wise/v2/company/c1010001.aspx?cmp_cd=005930` &&
      req.query.encparam === 'ENC' &&
      req.query.freq_typ === 'Y'
        ? '<tr><th>2025/12<br/>(IFRS연결)</th><th>2026/12(E)<br/>(IFRS연결)</th></tr>'
        : '<p>empty</p>',
  }));
  fixture.route('GET', '/stock/api/stockSecurity/researches/v2/company/by-items', {
    body: {
      '005930': [
        { nid: 9001, itemName: '삼성전자', title: 'HBM 회복', brokerName: '가나증권', writeDate: '2026-09-03', readCount: '1,204' },
        { title: '번호 없는 항목' },
      ],
    },
  });
  fixture.route('GET', '/m/api/stock/005930/disclosure', {
    body: [{ title: '주요사항보고서(자기주식취득결정)', author: 'KOSCOM', datetime: '2026-09-03T06:52:44' }],
  });
  fixture.route('GET', '/m/api/news/stock/005930', {
    body: [
      {
        total: 1,
        items: [
          { title: '&quot;반도체&quot; 수출 호조', officeName: '연합뉴스', officeId: '001', articleId: '0000000001', datetime: '202609031323' },
        ],
      },
    ],
  });
  fixture.route('GET', '/search/search.naver', (req) => ({
    headers: HTML,
    body:
      req.query.query === '삼성전자'
        ? `<a href="https://press.example/1" data-heatmap-target=".tit"><span>삼성전자 <b>신고가</b></span></a>` +
          `<div data-sds-comp="Profile"><a class="profile-info-title"><span>한국경제</span></a>` +
          `<span class="profile-info-subtext"><span>2시간 전</span></span>` +
          `<a href="${fixture.url}/news/mnews/article/015/0000000002">네이버뉴스</a></div>`
        : '<div>검색결과가 없습니다</div>',
  }));
  fixture.route('GET', '/news/mnews/article/015/0000000002', {
    headers: HTML,
    body: '<span class="_ARTICLE_DATE_TIME" data-date-time="2026-09-03 13:23:45">2026.09.03. 오후 1:23</span>',
  });
  fixture.route('GET', '/stock/api/domestic/market/ipo/progress', {
    body: {
      subscriptionList: [
        {
          ipoCode: 'A1',
          compName: '가나바이오',
          marketType: 'KOSDAQ',
          poStartDate: '2026-09-15',
          poEndDate: '2026-09-16',
          hopePubStart: '12,000',
          hopePubEnd: '14,000',
          fixPubPrice: '-',
          fnlCmptRatio: '1,234.56',
          orgNm: '다라증권',
        },
      ],
      listingList: [],
    },
  });
}

test('research tools answer through the MCP client', async () => {
  const fixture = await startFixture();
  portal(fixture);
  const server = await startServer({ fixture, endpoints: ENDPOINTS });
  try {
    const { client } = server;
    const { tools } = await client.listTools();
    const names = new Set(tools.map((t) => t.name));
    for (const name of [
      'get_consensus',
      'get_reports',
      'get_report_detail',
      'get_disclosure_list',
      'get_stock_news',
      'search_news',
      'get_article_time',
      'get_ipo_schedule',
      'get_investor_deposit',
      'get_research_by_kind',
    ]) {
      assert.ok(names.has(name), name);
    }

    const consensus = parse(await client.callTool({ name: 'get_consensus', arguments: { symbol: '005930' } }));
    assert.equal(consensus.target_price, 95000);
    assert.deepEqual(consensus.opinion, { 매수: 12, 중립: 1 });
    assert.deepEqual(consensus.earnings_surprise['영업이익']['2026.06'], { consensus: 100, actual: 110, surprise: 10.0 });
    assert.deepEqual(consensus.fs_basis, { annual: { '2025.12': 'IFRS연결', '2026.12(E)': 'IFRS연결' } });
    assert.equal(consensus._meta.data_basis, 'aggregate');
    assert.equal(consensus._meta.data_as_of, '2026-09-01');
    assert.equal(consensus._meta.entity.stock_code, '005930');

    const reports = parse(await client.callTool({ name: 'get_reports', arguments: { code: '005930' } }));
    assert.deepEqual(reports.reports, [
      {
        nid: '9001',
        stock: '삼성전자',
        title: 'HBM 회복',
        broker: '가나증권',
        date: '2026-09-03',
        views: 1204,
        page_url: `${fixture.url}/stock/research/company/9001`,
      },
    ]);

    const disclosures = parse(await client.callTool({ name: 'get_disclosure_list', arguments: { code: '005930' } }));
    assert.deepEqual(disclosures.disclosures, [
      { title: '주요사항보고서(자기주식취득결정)', source: 'KOSCOM', date: '2026-09-03', link: '' },
    ]);
    assert.equal(disclosures._meta.data_as_of, '2026-09-03');
    assert.equal(disclosures.has_next, false);

    const news = parse(await client.callTool({ name: 'get_stock_news', arguments: { code: '005930' } }));
    assert.equal(news.items[0].title, '"반도체" 수출 호조');
    assert.equal(news.items[0].datetime, '2026-09-03 13:23');
    assert.equal(news.items[0].time_basis, 'article');
    assert.equal(news.items[0].url, `${fixture.url}/news/article/001/0000000001`);
    assert.equal(news.total_count, 1);
    assert.equal(news.has_next, false);

    const found = parse(await client.callTool({ name: 'search_news', arguments: { query: '삼성전자' } }));
    assert.equal(found.items.length, 1);
    const row = found.items[0];
    assert.equal(row.title, '삼성전자 신고가');
    assert.equal(row.press, '한국경제');
    assert.equal(row.time_basis, 'relative_display');
    assert.equal(row.displayed_time, '2시간 전');
    assert.match(row.datetime, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
    assert.ok(found._meta.warnings.some((w) => w.includes('time_basis')));
    const none = parse(await client.callTool({ name: 'search_news', arguments: { query: '없는말' } }));
    assert.deepEqual(none.items, []);
    assert.equal(none._meta.data_completeness, 'none');

    const time = parse(await client.callTool({ name: 'get_article_time', arguments: { hanweb_url: row.hanweb_url } }));
    assert.equal(time.datetime, '2026-09-03 13:23');
    assert.equal(time.time_basis, 'article');

    const ipo = parse(await client.callTool({ name: 'get_ipo_schedule', arguments: {} }));
    assert.equal(ipo.total, 1);
    assert.deepEqual(Object.keys(ipo.stages), ['청약']);
    const offer = ipo.stages['청약'][0];
    assert.equal(offer.hope_price_low, 12000);
    assert.equal(offer.fixed_price, null);
    assert.equal(offer.forecast_competition, 1234.56);
    assert.equal(offer.subscribe_start, '2026-09-15');
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('article times are read only from the portal news host', async () => {
  const fixture = await startFixture();
  portal(fixture);
  fixture.route('GET', '/private', { headers: HTML, body: '<b data-date-time="2026-01-01 00:00">secret</b>' });
  // an article link that redirects off the news host (here to another name of the same
  // machine) is not followed
  const elsewhere = fixture.url.replace('127.0.0.1', 'localhost');
  fixture.route('GET', '/news/mnews/article/001/0000000009', { status: 302, headers: { location: `${elsewhere}/private` } });
  const server = await startServer({ fixture, endpoints: ENDPOINTS });
  try {
    const { client } = server;
    for (const address of [
      `${fixture.url}/private`,
      'http://169.254.169.254/latest/meta-data/',
      `${fixture.url}/private?u=${fixture.url}/news/mnews/article/015/0000000002`,
      `${fixture.url}/news/mnews/article/015/0000000002/../../../private`,
    ]) {
      const refused = await client.callTool({ name: 'get_article_time', arguments: { hanweb_url: address } });
      assert.equal(refused.isError, true, address);
      assert.match(refused.content[0].text, /네이버 뉴스 기사 주소/);
    }
    const bounced = await client.callTool({
      name: 'get_article_time',
      arguments: { hanweb_url: `${fixture.url}/news/mnews/article/001/0000000009` },
    });
    assert.equal(bounced.isError, true);
    assert.match(bounced.content[0].text, /따라가지 않았어요/);
    assert.ok(!fixture.requests.some((r) => r.path === '/private'));
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('a news page whose one article is over the reply budget still hands out every article', async () => {
  const fixture = await startFixture();
  portal(fixture);
  const huge = '가'.repeat(30000);
  fixture.route('GET', '/m/api/news/stock/000660', {
    body: [
      {
        total: 7,
        items: ['첫째', huge, '셋째'].map((title, i) => ({
          title,
          officeName: '연합뉴스',
          officeId: '001',
          articleId: `000000000${i}`,
          datetime: '202609031323',
        })),
      },
    ],
  });
  const server = await startServer({ fixture, endpoints: ENDPOINTS });
  try {
    const { client } = server;
    const args = { code: '000660', page_size: 3 };
    let page = parse(await client.callTool({ name: 'get_stock_news', arguments: args }));
    const titles = [];
    for (let pages = 1; ; pages += 1) {
      assert.ok(pages < 10, 'no end of pages');
      assert.equal(page.has_next, true, 'the portal holds 7 articles: page 2 follows');
      assert.equal(page.total_count, 7);
      titles.push(...page.items.map((item) => item.title));
      if (page.next_cursor === null) break;
      page = parse(await client.callTool({ name: 'get_stock_news', arguments: { ...args, cursor: page.next_cursor } }));
    }
    assert.equal(titles.length, 3);
    assert.equal(titles[0], '첫째');
    assert.equal(titles[2], '셋째');
    assert.ok(titles[1].endsWith('…') && huge.startsWith(titles[1].slice(0, -1)), titles[1].slice(-10));
    assert.ok(titles[1].length > 5000, 'shortened no more than needed');
  } finally {
    await server.close();
    await fixture.close();
  }
});

test('a report summary without libxml2 installed names the package to install', async () => {
  const fixture = await startFixture();
  fixture.route('GET', '/stock/api/stockSecurity/researches/v2/company/77', {
    body: { goalPrice: 90000, content: '<p>목표주가 상향</p>' },
  });
  const server = await startServer({
    fixture,
    endpoints: ENDPOINTS,
    env: { LD_PRELOAD: binaryPath('priceloom-test-refuse-dlopen.so'), PRICELOOM_TEST_REFUSE_DLOPEN: 'libxml2' },
  });
  try {
    const { client } = server;
    await client.listTools();
    // loaded at its first use, never at the start
    const maps = await readFile(`/proc/${server.pid}/maps`, 'utf8');
    assert.ok(!maps.includes('libxml2'), 'libxml2 mapped at the start');
    const failed = await client.callTool({ name: 'get_report_detail', arguments: { nid: '77', kind: 'company' } });
    assert.equal(failed.isError, true);
    assert.match(failed.content[0].text, /libxml2 라이브러리\(libxml2\.so\.2\)를 불러올 수 없어/);
    assert.match(failed.content[0].text, /libxml2 패키지를 설치한 뒤 다시 시도하세요/);
    // the server goes on answering
    const again = await client.callTool({ name: 'get_report_detail', arguments: { nid: '77', kind: 'company' } });
    assert.match(again.content[0].text, /libxml2 패키지를 설치한 뒤/);
  } finally {
    await server.close();
    await fixture.close();
  }
});
