// Chart pages opened in a real browser (headless Chromium): they draw, show every label as
// text, switch themes, embed their frames as data: pages and load nothing from outside.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import puppeteer from 'puppeteer-core';

import { binaryPath } from './harness.mjs';

const CHROMIUM = process.env.PRICELOOM_CHROMIUM ?? '/usr/bin/chromium';
const HOSTILE_NAME = '<script>window.__injected = 1</script>삼성 & "전자"';

let dir;
let browser;

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), 'priceloom-pages-'));
  await promisify(execFile)(binaryPath('priceloom-plot-page-dump'), [path.join(dir, 'pages')]);
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: path.join(dir, 'profile'),
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--no-first-run',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

after(async () => {
  await browser?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

// Opens a page, recording console errors, script errors and every request that would leave
// the machine (those are refused).
async function open(name, { height = 900 } = {}) {
  const page = await browser.newPage();
  const problems = [];
  const outside = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`pageerror: ${error.message}`));
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    const url = request.url();
    if (url.startsWith('file:') || url.startsWith('data:')) {
      request.continue();
    } else {
      outside.push(url);
      request.abort();
    }
  });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await page.setViewport({ width: 1280, height });
  await page.goto(pathToFileURL(path.join(dir, 'pages', name)).href, { waitUntil: 'load' });
  return { page, problems, outside };
}

const chartFacts = () => {
  const svg = document.getElementById('chart');
  const heights = [...svg.querySelectorAll('rect.vol-bar')].map((r) => Number(r.getAttribute('height')));
  return {
    candles: svg.querySelectorAll('rect.candle-body').length,
    wicks: svg.querySelectorAll('line.candle-wick').length,
    volumeBars: heights.length,
    drawnVolumeBars: heights.filter((h) => Number.isFinite(h) && h > 0).length,
    maxVolumeHeight: Math.max(...heights),
    dates: [...svg.querySelectorAll('text.date-label')].map((t) => t.textContent),
    bands: svg.querySelectorAll('rect.sr-band').length,
    maLines: [...svg.querySelectorAll('path.ma-line')].map((p) => p.getAttribute('data-ma')),
    hasNaN: svg.innerHTML.includes('NaN'),
    texts: [...svg.querySelectorAll('text')].map((t) => t.textContent),
  };
};

test('a 120-bar page draws its candles, volume, dates, averages and zones', async () => {
  const { page, problems, outside } = await open('chart120.html');
  const facts = await page.evaluate(chartFacts);
  assert.equal(facts.candles, 120);
  assert.equal(facts.wicks, 120);
  assert.equal(facts.volumeBars, 120);
  assert.equal(facts.drawnVolumeBars, 120);
  assert.ok(Math.abs(facts.maxVolumeHeight - 135) < 1e-6, `tallest volume bar ${facts.maxVolumeHeight}`);
  const data = await page.evaluate(() => DATA.map((b) => b.d));
  const short = (d) => `${d.slice(2, 4)}.${d.slice(4, 6)}.${d.slice(6, 8)}`;
  assert.deepEqual(facts.dates, [0, 20, 40, 60, 80, 100].map((i) => short(data[i])));
  assert.deepEqual(facts.maLines, ['MA5', 'MA20', 'MA60']);
  assert.ok(facts.bands > 0, 'computed support and resistance bands are drawn');
  assert.ok(facts.texts.includes('▲ 최고') && facts.texts.includes('▼ 최저'));
  assert.equal(facts.hasNaN, false);
  const listed = await page.evaluate(() => document.querySelectorAll('#srList .sr-item').length);
  assert.equal(listed, facts.bands);
  assert.deepEqual(problems, []);
  assert.deepEqual(outside, []);
  await page.close();
});

test('names and labels are shown as text, never run as markup', async () => {
  let { page, problems } = await open('chart120.html');
  let seen = await page.evaluate(() => ({
    heading: document.querySelector('h1').textContent,
    title: document.title,
    scripts: document.scripts.length,
    injected: window.__injected,
  }));
  assert.equal(seen.heading, HOSTILE_NAME);
  assert.match(seen.title, /^<script>window.__injected = 1<\/script>삼성 & "전자"\(005930\) 일봉 120일$/);
  assert.equal(seen.scripts, 1);
  assert.equal(seen.injected, undefined);
  assert.deepEqual(problems, []);
  await page.close();

  ({ page, problems } = await open('custom.html'));
  seen = await page.evaluate(() => ({
    images: document.images.length,
    injected: window.__injected,
    bandLabels: [...document.querySelectorAll('#chart text.sr-band-label')].map((t) => t.textContent),
    opacities: [...document.querySelectorAll('#chart rect.sr-band')].map((r) => r.getAttribute('fill-opacity')),
    list: [...document.getElementById('srList').children].map((li) => [li.className, li.textContent]),
  }));
  assert.equal(seen.images, 0);
  assert.equal(seen.injected, undefined);
  assert.deepEqual(seen.bandLabels, ['<img src=x onerror="window.__injected = 2">', '지지 3회', '지지']);
  assert.deepEqual(seen.opacities, ['0.13', '0.2', '0.08']);
  const close = await page.evaluate(() => new Intl.NumberFormat().format(DATA[DATA.length - 1].c));
  assert.deepEqual(seen.list, [
    ['sr-item resistance', '75,772~76,227<img src=x onerror="window.__injected = 2">'],
    ['current-price-divider', `현재가 ${close}`],
    ['sr-item support', '66,000~67,0003회 터치'],
    ['sr-item support', '64,000'],
  ]);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the theme button switches and remembers the theme', async () => {
  const { page, problems } = await open('chart120.html');
  const state = () =>
    page.evaluate(() => ({
      theme: document.documentElement.getAttribute('data-theme'),
      icon: document.getElementById('themeToggle').textContent,
      stored: localStorage.getItem('priceloom-theme'),
      background: getComputedStyle(document.body).backgroundColor,
      fills: [...new Set([...document.querySelectorAll('#chart rect.candle-body')].map((r) => r.getAttribute('fill')))].sort(),
    }));
  let s = await state();
  assert.deepEqual([s.theme, s.icon, s.stored], [null, '🌓', null]);
  assert.deepEqual(s.fills, ['#2563eb', '#ef4444']);

  await page.click('#themeToggle');
  await page.waitForFunction(() => document.querySelector('#chart rect.candle-body').getAttribute('fill').startsWith('#f87171') ||
    document.querySelector('#chart rect.candle-body').getAttribute('fill').startsWith('#60a5fa'));
  s = await state();
  assert.deepEqual([s.theme, s.icon, s.stored], ['dark', '☀️', 'dark']);
  assert.equal(s.background, 'rgb(10, 14, 26)');
  assert.deepEqual(s.fills, ['#60a5fa', '#f87171']);

  await page.click('#themeToggle');
  // the chart is drawn again in the light colours
  await page.waitForFunction(() => ['#ef4444', '#2563eb'].some((c) =>
    document.querySelector('#chart rect.candle-body').getAttribute('fill').startsWith(c)));
  s = await state();
  assert.deepEqual([s.theme, s.icon, s.stored], ['light', '🌙', 'light']);
  assert.deepEqual(s.fills, ['#2563eb', '#ef4444']);

  // the browser stores the choice a moment after the page does: another page of the same file
  // sees it once it is stored, and only then is the page loaded again
  const other = await open('chart120.html');
  await other.page.waitForFunction(() => localStorage.getItem('priceloom-theme') === 'light');
  await other.page.close();
  await page.reload({ waitUntil: 'load' });
  s = await state();
  assert.deepEqual([s.theme, s.icon], ['light', '🌙']);
  assert.deepEqual(problems, []);
  await page.close();
});

test('no volume and a single bar still draw cleanly', async () => {
  let { page, problems } = await open('zero_volume.html');
  let facts = await page.evaluate(chartFacts);
  assert.equal(facts.candles, 30);
  assert.equal(facts.volumeBars, 30);
  assert.equal(facts.drawnVolumeBars, 0);
  assert.equal(facts.hasNaN, false);
  assert.deepEqual(problems, []);
  await page.close();

  ({ page, problems } = await open('one_bar.html'));
  facts = await page.evaluate(chartFacts);
  assert.equal(facts.candles, 1);
  assert.equal(facts.dates.length, 1);
  assert.deepEqual(facts.maLines, []);
  assert.equal(facts.hasNaN, false);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the multi-timeframe page draws every frame inside data: iframes', async () => {
  const { page, problems, outside } = await open('multi.html', { height: 3200 });
  const frames = await page.evaluate(() =>
    [...document.querySelectorAll('iframe.chart-frame')].map((f) => ({
      title: f.title,
      data: f.src.startsWith('data:text/html;base64,'),
      lazy: f.loading,
    })),
  );
  assert.deepEqual(frames, [
    { title: `${HOSTILE_NAME} 일봉`, data: true, lazy: 'lazy' },
    { title: `${HOSTILE_NAME} 주봉`, data: true, lazy: 'lazy' },
    { title: `${HOSTILE_NAME} 월봉`, data: true, lazy: 'lazy' },
  ]);
  const tags = await page.evaluate(() => [...document.querySelectorAll('.frame-tag')].map((t) => t.textContent));
  assert.deepEqual(tags, ['일봉 · 120봉', '주봉 · 52봉', '월봉 · 24봉']);

  const handles = await page.$$('iframe.chart-frame');
  const counts = [];
  for (const handle of handles) {
    await handle.scrollIntoView();
    const frame = await handle.contentFrame();
    await frame.waitForSelector('#chart rect.candle-body');
    const facts = await frame.evaluate(chartFacts);
    assert.equal(facts.hasNaN, false);
    counts.push([facts.candles, facts.volumeBars, facts.drawnVolumeBars]);
    // storage is refused to a data: page; the theme still switches for the page itself
    await frame.click('#themeToggle');
    await frame.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
    assert.equal(await frame.evaluate(() => document.getElementById('themeToggle').textContent), '☀️');
  }
  assert.deepEqual(counts, [
    [120, 120, 120],
    [52, 52, 52],
    [24, 24, 24],
  ]);
  assert.deepEqual(problems, []);
  assert.deepEqual(outside, []);
  await page.close();
});
