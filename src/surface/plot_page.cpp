/*
 * Builds complete HTML chart pages as strings, with style, data and drawing script inline.
 * render_plot_page checks and sorts the bars, works out levels and the figures of the side panel,
 * and writes the bars as JSON constants that PAGE_SCRIPT turns into an SVG in the browser.
 * render_multi_plot_page calls it once per non-empty timeframe and embeds each result as a base64
 * data: frame in an outer page. Two ways of escaping are in use and can't be swapped: html_escape
 * for text in markup, script_json for values inside the script element.
 */
#include "surface/plot_page.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <date/tz.h>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "surface/indicators.h"

namespace priceloom::surface {

namespace {

// Style sheet and drawing script of every chart page; only the marker indexes vary.
constexpr std::string_view PAGE_STYLE = R"PLOTCSS(
:root {
  --bg: #ffffff;
  --bg-panel: #f8fafc;
  --bg-elevated: #ffffff;
  --text-primary: #0f172a;
  --text-secondary: #64748b;
  --text-muted: #94a3b8;
  --border: #e2e8f0;
  --border-strong: #cbd5e1;
  --grid: rgba(148, 163, 184, 0.18);
  --up: #ef4444;
  --up-bg: rgba(239, 68, 68, 0.08);
  --down: #2563eb;
  --down-bg: rgba(37, 99, 235, 0.08);
  --ma5: #eab308;
  --ma20: #06b6d4;
  --ma60: #a855f7;
  --accent: #6366f1;
  --shadow-sm: 0 1px 2px rgba(15, 23, 42, 0.04);
  --shadow-md: 0 4px 12px rgba(15, 23, 42, 0.06);
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #0a0e1a;
    --bg-panel: #131b2e;
    --bg-elevated: #1a2238;
    --text-primary: #f1f5f9;
    --text-secondary: #cbd5e1;
    --text-muted: #64748b;
    --border: #1f2937;
    --border-strong: #334155;
    --grid: rgba(148, 163, 184, 0.1);
    --up: #f87171;
    --up-bg: rgba(248, 113, 113, 0.10);
    --down: #60a5fa;
    --down-bg: rgba(96, 165, 250, 0.10);
    --shadow-sm: 0 1px 2px rgba(0, 0, 0, 0.2);
    --shadow-md: 0 4px 16px rgba(0, 0, 0, 0.3);
  }
  #chart path { filter: drop-shadow(0 0 1.5px currentColor); }
  #chart rect { filter: drop-shadow(0 0 0.5px rgba(255, 255, 255, 0.15)); }
}
:root[data-theme="light"] {
  --bg: #ffffff;
  --bg-panel: #f8fafc;
  --bg-elevated: #ffffff;
  --text-primary: #0f172a;
  --text-secondary: #64748b;
  --text-muted: #94a3b8;
  --border: #e2e8f0;
  --border-strong: #cbd5e1;
  --grid: rgba(148, 163, 184, 0.18);
  --up: #ef4444;
  --up-bg: rgba(239, 68, 68, 0.08);
  --down: #2563eb;
  --down-bg: rgba(37, 99, 235, 0.08);
}
:root[data-theme="dark"] {
  --bg: #0a0e1a;
  --bg-panel: #131b2e;
  --bg-elevated: #1a2238;
  --text-primary: #f1f5f9;
  --text-secondary: #cbd5e1;
  --text-muted: #64748b;
  --border: #1f2937;
  --border-strong: #334155;
  --grid: rgba(148, 163, 184, 0.1);
  --up: #f87171;
  --up-bg: rgba(248, 113, 113, 0.10);
  --down: #60a5fa;
  --down-bg: rgba(96, 165, 250, 0.10);
}
* { box-sizing: border-box; }
html, body { margin: 0; padding: 0; background: var(--bg); color: var(--text-primary); }
body {
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "Malgun Gothic", Pretendard, "Apple SD Gothic Neo", sans-serif;
  font-size: 13px;
  line-height: 1.55;
  font-variant-numeric: tabular-nums;
}
.container {
  max-width: 1120px;
  margin: 0 auto;
  padding: 24px 16px 32px;
  animation: fadeIn 0.35s ease-out;
}
@keyframes fadeIn { from { opacity: 0; transform: translateY(4px); } to { opacity: 1; transform: none; } }
.header {
  position: relative;
  display: flex;
  flex-wrap: wrap;
  align-items: baseline;
  gap: 14px;
  padding-bottom: 16px;
  margin-bottom: 18px;
  border-bottom: 1px solid var(--border);
}
.header::after {
  content: "";
  position: absolute;
  left: 0;
  bottom: -1px;
  width: 64px;
  height: 2px;
  background: linear-gradient(90deg, var(--accent), var(--ma20));
}
.header h1 { margin: 0; font-size: 22px; font-weight: 700; letter-spacing: -0.01em; }
.header .code { font-size: 13px; font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; color: var(--text-secondary); }
.header .price { margin-left: auto; font-size: 26px; font-weight: 700; }
.header .change { font-size: 14px; font-weight: 600; padding: 2px 8px; border-radius: 6px; }
.change.up { color: var(--up); background: var(--up-bg); }
.change.down { color: var(--down); background: var(--down-bg); }
.theme-toggle {
  align-self: center;
  width: 34px;
  height: 34px;
  border-radius: 50%;
  border: 1px solid var(--border);
  background: var(--bg-panel);
  color: var(--text-primary);
  font-size: 15px;
  line-height: 1;
  cursor: pointer;
  padding: 0;
}
.theme-toggle:hover { border-color: var(--border-strong); }
.main-grid { display: grid; grid-template-columns: minmax(0, 1fr) 300px; gap: 16px; }
@media (max-width: 960px) { .main-grid { grid-template-columns: minmax(0, 1fr); } }
.chart-container {
  position: relative;
  background: var(--bg-panel);
  border: 1px solid var(--border);
  border-radius: 12px;
  padding: 18px;
  box-shadow: var(--shadow-sm);
}
#chart { display: block; width: 100%; height: auto; }
.legend { display: flex; flex-wrap: wrap; justify-content: center; gap: 8px; margin-top: 10px; }
.legend-item {
  display: inline-flex;
  align-items: center;
  gap: 6px;
  font-size: 11.5px;
  color: var(--text-secondary);
  padding: 2px 10px;
  border: 1px solid var(--border);
  border-radius: 999px;
  background: var(--bg-elevated);
}
.legend-color { display: inline-block; width: 12px; height: 2.5px; border-radius: 2px; }
.tooltip {
  position: fixed;
  display: none;
  min-width: 150px;
  pointer-events: none;
  z-index: 10;
  background: var(--bg-elevated);
  border: 1px solid var(--border-strong);
  border-radius: 8px;
  padding: 8px 10px;
  font-size: 11.5px;
  line-height: 1.65;
  box-shadow: var(--shadow-md);
  backdrop-filter: blur(8px);
  -webkit-backdrop-filter: blur(8px);
}
.tooltip .tt-date { font-weight: 700; margin-bottom: 2px; }
.tooltip .tt-row { display: flex; justify-content: space-between; gap: 12px; }
.tooltip .tt-label { color: var(--text-secondary); }
.side-panel { display: flex; flex-direction: column; gap: 16px; }
.stats { display: grid; grid-template-columns: 1fr 1fr; gap: 8px; }
.stat {
  position: relative;
  background: var(--bg-panel);
  border: 1px solid var(--border);
  border-radius: 10px;
  padding: 10px 12px 10px 15px;
  overflow: hidden;
}
.stat::before { content: ""; position: absolute; left: 0; top: 0; bottom: 0; width: 3px; background: var(--accent); opacity: 0.55; }
.stat.up::before { background: var(--up); opacity: 0.7; }
.stat.down::before { background: var(--down); opacity: 0.7; }
.stat.neutral::before { background: var(--text-muted); opacity: 1; }
.stat-label { font-size: 11px; color: var(--text-secondary); }
.stat-value { font-size: 14px; font-weight: 600; }
.stat-value.up { color: var(--up); }
.stat-value.down { color: var(--down); }
.sr-panel { background: var(--bg-panel); border: 1px solid var(--border); border-radius: 10px; padding: 12px; }
.sr-panel h3 {
  margin: 0 0 8px;
  font-size: 12px;
  font-weight: 700;
  text-transform: uppercase;
  letter-spacing: 0.04em;
  color: var(--text-secondary);
}
.sr-list { list-style: none; margin: 0; padding: 0; }
.sr-item { display: flex; align-items: center; gap: 8px; padding: 5px 0; border-bottom: 1px solid var(--border); }
.sr-item:last-child { border-bottom: none; }
.sr-dot { flex: none; width: 8px; height: 8px; border-radius: 50%; }
.sr-item.resistance .sr-dot { background: var(--up); box-shadow: 0 0 5px var(--up); }
.sr-item.support .sr-dot { background: var(--down); }
.sr-price { font-weight: 600; }
.sr-label { margin-left: auto; font-size: 11px; color: var(--text-secondary); }
.current-price-divider {
  display: flex;
  align-items: center;
  gap: 8px;
  margin: 6px 0;
  font-size: 11px;
  font-weight: 600;
  color: var(--accent);
  white-space: nowrap;
}
.current-price-divider::before, .current-price-divider::after { content: ""; flex: 1; height: 1px; background: var(--accent); opacity: 0.6; }
.footer { margin-top: 24px; text-align: center; font-size: 11px; color: var(--text-muted); }
)PLOTCSS";

// Expects the globals DATA, SR_LEVELS, HIGH_IDX and LOW_IDX, and elements with the ids chart,
// tooltip, srList and themeToggle; a rename on one side must be made on the other. W and H must
// equal the viewBox written by render_plot_page. They leave a plot 876 units wide, prices from y
// 16 to 493 and volume from 505 to 640, so 60 bars get slots of 14.6. Later drawing steps lie on
// top of earlier ones, and each draw clears the SVG first. Labels are set through textContent, so
// their content is never parsed as markup.
constexpr std::string_view PAGE_SCRIPT = R"PLOTJS(
(function () {
  'use strict';
  var W = 1000, H = 680, PAD_L = 14, PAD_R = 110, PAD_T = 16, PAD_B = 40, GAP = 12;
  var STRENGTH_OPACITY = { strong: 0.20, medium: 0.13, weak: 0.07 };
  var THEME_KEY = 'priceloom-theme';
  var SVG_NS = 'http://www.w3.org/2000/svg';

  var root = document.documentElement;
  var svg = document.getElementById('chart');
  var tooltip = document.getElementById('tooltip');
  var srList = document.getElementById('srList');
  var toggle = document.getElementById('themeToggle');

  var N = DATA.length;
  var plotW = W - PAD_L - PAD_R;
  var priceH = Math.round((H - PAD_T - PAD_B - GAP) * 0.78);
  var priceBottom = PAD_T + priceH;
  var volTop = priceBottom + GAP;
  var volBottom = H - PAD_B;
  var volH = volBottom - volTop;
  var slot = plotW / Math.max(N, 1);
  var barW = Math.max(1, slot - 1);
  var numberFormat = new Intl.NumberFormat();

  var minLow = Infinity, maxHigh = -Infinity, maxVol = 0;
  for (var i = 0; i < N; i++) {
    if (DATA[i].l < minLow) minLow = DATA[i].l;
    if (DATA[i].h > maxHigh) maxHigh = DATA[i].h;
    if (DATA[i].v > maxVol) maxVol = DATA[i].v;
  }
  var scaleBottom = minLow * 0.985;
  var scaleTop = maxHigh * 1.015;
  var span = scaleTop - scaleBottom;
  if (!(span > 0)) span = 1;
  var lastClose = N ? DATA[N - 1].c : 0;

  function fmt(v) { return numberFormat.format(v); }
  function priceY(p) { return PAD_T + (scaleTop - p) / span * priceH; }
  // all-zero volume leaves the pane empty instead of dividing by zero
  function volY(v) { return maxVol > 0 ? volBottom - v / maxVol * volH : volBottom; }
  function barX(idx) { return PAD_L + (idx + 0.5) * slot; }
  function shortDate(d) { d = String(d); return d.length >= 8 ? d.slice(2, 4) + '.' + d.slice(4, 6) + '.' + d.slice(6, 8) : d; }
  function longDate(d) { d = String(d); return d.length >= 8 ? d.slice(0, 4) + '.' + d.slice(4, 6) + '.' + d.slice(6, 8) : d; }

  function sma(period) {
    var out = new Array(N).fill(null), sum = 0;
    for (var k = 0; k < N; k++) {
      sum += DATA[k].c;
      if (k >= period) sum -= DATA[k - period].c;
      if (k >= period - 1) out[k] = sum / period;
    }
    return out;
  }
  var MAS = [
    { name: 'MA5', period: 5, color: '--ma5' },
    { name: 'MA20', period: 20, color: '--ma20' },
    { name: 'MA60', period: 60, color: '--ma60' }
  ];
  for (var m = 0; m < MAS.length; m++) MAS[m].values = sma(MAS[m].period);

  function cssVar(name) { return getComputedStyle(root).getPropertyValue(name).trim(); }
  function el(tag, attrs, parent) {
    var node = document.createElementNS(SVG_NS, tag);
    for (var key in attrs) if (Object.prototype.hasOwnProperty.call(attrs, key)) node.setAttribute(key, attrs[key]);
    (parent || svg).appendChild(node);
    return node;
  }
  function text(x, y, content, attrs) {
    var node = el('text', attrs);
    node.setAttribute('x', x);
    node.setAttribute('y', y);
    node.textContent = content;
    return node;
  }
  function strengthOpacity(s) {
    return Object.prototype.hasOwnProperty.call(STRENGTH_OPACITY, s) ? STRENGTH_OPACITY[s] : 0.08;
  }
  function levelTouches(lv) { var t = Number(lv.touches); return t ? t : 0; }
  function levelLabel(lv) { return lv.label === undefined || lv.label === null ? '' : String(lv.label); }

  function draw() {
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    var c = {
      grid: cssVar('--grid'), secondary: cssVar('--text-secondary'), up: cssVar('--up'), down: cssVar('--down'),
      accent: cssVar('--accent'), '--ma5': cssVar('--ma5'), '--ma20': cssVar('--ma20'), '--ma60': cssVar('--ma60')
    };
    var right = PAD_L + plotW;

    // 1. price grid
    for (var g = 0; g <= 4; g++) {
      var p = scaleBottom + span * g / 4;
      var gy = priceY(p);
      el('line', { x1: PAD_L, x2: right, y1: gy, y2: gy, stroke: c.grid, 'stroke-width': 0.5 });
      text(right + 6, gy + 4, fmt(Math.round(p)), { 'font-size': 10, fill: c.secondary });
    }
    // 2. volume grid
    [volTop + volH / 3, volTop + volH * 2 / 3].forEach(function (vy) {
      el('line', { x1: PAD_L, x2: right, y1: vy, y2: vy, stroke: c.grid, 'stroke-width': 0.5 });
    });
    // 3. levels, behind the candles
    SR_LEVELS.forEach(function (lv) {
      var color = lv.kind === 'resistance' ? c.up : c.down;
      var top = priceY(lv.high), bottom = priceY(lv.low);
      var h = Math.max(2, bottom - top);
      el('rect', { x: PAD_L, y: top, width: plotW, height: h, fill: color, 'fill-opacity': strengthOpacity(lv.strength),
        'class': 'sr-band' });
      var label = levelLabel(lv);
      if (!label) {
        label = lv.kind === 'resistance' ? '저항' : '지지';
        if (levelTouches(lv)) label += ' ' + levelTouches(lv) + '회';
      }
      text(right - 4, top + Math.min(h - 2, 11), label,
        { 'text-anchor': 'end', 'font-size': 9, 'font-weight': 600, fill: color, opacity: 0.85, 'class': 'sr-band-label' });
    });
    // 4. candles
    DATA.forEach(function (b, idx) {
      var color = b.c >= b.o ? c.up : c.down;
      var x = barX(idx);
      el('line', { x1: x, x2: x, y1: priceY(b.h), y2: priceY(b.l), stroke: color, 'stroke-width': 1, 'class': 'candle-wick' });
      var top = priceY(Math.max(b.o, b.c));
      var height = Math.max(1, Math.abs(priceY(b.o) - priceY(b.c)));
      el('rect', { x: x - barW / 2, y: top, width: barW, height: height, fill: color, 'class': 'candle-body' });
    });
    // 5. moving averages
    MAS.forEach(function (ma) {
      var d = '';
      ma.values.forEach(function (v, idx) {
        if (v === null) return;
        d += (d ? ' L' : 'M') + barX(idx).toFixed(2) + ' ' + priceY(v).toFixed(2);
      });
      if (!d) return;
      var path = el('path', { d: d, fill: 'none', stroke: c[ma.color], 'stroke-width': 1.3, 'class': 'ma-line', 'data-ma': ma.name });
      path.style.color = c[ma.color];
    });
    // 6. volume
    DATA.forEach(function (b, idx) {
      var color = b.c >= b.o ? c.up : c.down;
      var top = volY(b.v);
      el('rect', { x: barX(idx) - barW / 2, y: top, width: barW, height: Math.max(0, volBottom - top),
        fill: color, 'fill-opacity': 0.75, 'class': 'vol-bar' });
    });
    // 7. dates
    var count = Math.min(6, N);
    var step = Math.max(1, Math.floor(N / Math.max(count, 1)));
    for (var di = 0; di < N; di += step) {
      if (di > 0 && di !== N - 1 && N - di < step / 2) continue;
      text(barX(di), volBottom + 20, shortDate(DATA[di].d),
        { 'text-anchor': 'middle', 'font-size': 10, fill: c.secondary, 'class': 'date-label' });
    }
    // 8. high and low markers
    if (N) {
      text(barX(HIGH_IDX), priceY(DATA[HIGH_IDX].h) - 6, '▲ 최고',
        { 'text-anchor': 'middle', 'font-size': 9.5, 'font-weight': 700, fill: c.up });
      text(barX(LOW_IDX), priceY(DATA[LOW_IDX].l) + 14, '▼ 최저',
        { 'text-anchor': 'middle', 'font-size': 9.5, 'font-weight': 700, fill: c.down });
    }
    // 9. current price
    var cy = priceY(lastClose);
    if (N) {
      el('line', { x1: PAD_L, x2: right, y1: cy, y2: cy, stroke: c.accent, 'stroke-width': 1,
        'stroke-dasharray': '4 3', opacity: 0.7 });
      var priceText = fmt(lastClose);
      var pillW = 8 + 7 * priceText.length;
      el('rect', { x: right + 3, y: cy - 9, width: pillW, height: 18, rx: 4, fill: c.accent, 'fill-opacity': 0.95 });
      text(right + 3 + pillW / 2, cy + 4, priceText,
        { 'text-anchor': 'middle', 'font-size': 10.5, 'font-weight': 700, fill: '#ffffff' });
    }
    // 10. moving-average labels, kept apart
    var labels = [];
    MAS.forEach(function (ma) {
      var v = N ? ma.values[N - 1] : null;
      if (v !== null) labels.push({ name: ma.name, value: v, color: c[ma.color], y: priceY(v) });
    });
    labels.sort(function (a, b) { return a.y - b.y; });
    var minGap = 14, prev = null;
    labels.forEach(function (lb) {
      var ly = lb.y;
      if (prev !== null && ly < prev + minGap) ly = prev + minGap;
      if (Math.abs(ly - cy) < 10) ly = cy + 14;
      prev = ly;
      el('circle', { cx: right + 8, cy: ly, r: 3, fill: lb.color });
      text(right + 15, ly + 3.5, lb.name + ' ' + fmt(Math.round(lb.value)),
        { 'font-size': 10, 'font-weight': 600, fill: lb.color, 'class': 'ma-label' });
    });
    fillLevelList();
  }

  // 11. level list, highest first, with the current price between
  function fillLevelList() {
    while (srList.firstChild) srList.removeChild(srList.firstChild);
    if (!SR_LEVELS.length) return;
    var levels = SR_LEVELS.slice().sort(function (a, b) { return (b.low + b.high) / 2 - (a.low + a.high) / 2; });
    var divider = document.createElement('li');
    divider.className = 'current-price-divider';
    divider.textContent = '현재가 ' + fmt(lastClose);
    var placed = false;
    levels.forEach(function (lv) {
      if (!placed && (lv.low + lv.high) / 2 < lastClose) { srList.appendChild(divider); placed = true; }
      var item = document.createElement('li');
      item.className = 'sr-item ' + (lv.kind === 'resistance' ? 'resistance' : 'support');
      var dot = document.createElement('span');
      dot.className = 'sr-dot';
      var price = document.createElement('span');
      price.className = 'sr-price';
      price.textContent = lv.low === lv.high || Math.abs(lv.high - lv.low) < 2 ? fmt(lv.low) : fmt(lv.low) + '~' + fmt(lv.high);
      var label = document.createElement('span');
      label.className = 'sr-label';
      label.textContent = levelLabel(lv) || (levelTouches(lv) ? levelTouches(lv) + '회 터치' : '');
      item.appendChild(dot);
      item.appendChild(price);
      item.appendChild(label);
      srList.appendChild(item);
    });
    if (!placed) srList.appendChild(divider);
  }

  // 12. tooltip
  function hideTooltip() { tooltip.style.display = 'none'; }
  function tooltipRow(label, value, color) {
    var row = document.createElement('div');
    row.className = 'tt-row';
    var l = document.createElement('span');
    l.className = 'tt-label';
    l.textContent = label;
    var v = document.createElement('span');
    v.textContent = value;
    if (color) v.style.color = color;
    row.appendChild(l);
    row.appendChild(v);
    return row;
  }
  svg.addEventListener('mousemove', function (e) {
    var ctm = svg.getScreenCTM();
    if (!ctm) return;
    var pt = svg.createSVGPoint();
    pt.x = e.clientX;
    pt.y = e.clientY;
    var x = pt.matrixTransform(ctm.inverse()).x;
    if (x < PAD_L || x > PAD_L + plotW) { hideTooltip(); return; }
    var idx = Math.floor((x - PAD_L) / slot);
    if (idx < 0 || idx >= N) return;
    var b = DATA[idx];
    var up = b.c >= b.o;
    var pct = b.o ? (b.c - b.o) / b.o * 100 : 0;
    while (tooltip.firstChild) tooltip.removeChild(tooltip.firstChild);
    var head = document.createElement('div');
    head.className = 'tt-date';
    head.textContent = longDate(b.d);
    tooltip.appendChild(head);
    tooltip.appendChild(tooltipRow('시가', fmt(b.o)));
    tooltip.appendChild(tooltipRow('고가', fmt(b.h)));
    tooltip.appendChild(tooltipRow('저가', fmt(b.l)));
    tooltip.appendChild(tooltipRow('종가', fmt(b.c) + ' (' + (up ? '+' : '') + pct.toFixed(2) + '%)',
      up ? cssVar('--up') : cssVar('--down')));
    tooltip.appendChild(tooltipRow('거래량', fmt(b.v)));
    tooltip.style.left = (e.clientX + 14) + 'px';
    tooltip.style.top = (e.clientY + 10) + 'px';
    tooltip.style.display = 'block';
  });
  svg.addEventListener('mouseleave', hideTooltip);

  // theme: storage may be refused (a page opened from a data: address), so every access is guarded
  function readTheme() {
    try { return window.localStorage.getItem(THEME_KEY); } catch (err) { return null; }
  }
  function storeTheme(value) {
    try { window.localStorage.setItem(THEME_KEY, value); } catch (err) { /* kept for this page only */ }
  }
  function updateIcon() {
    var theme = root.getAttribute('data-theme');
    toggle.textContent = theme === 'dark' ? '☀️' : theme === 'light' ? '🌙' : '🌓';
  }
  var stored = readTheme();
  if (stored === 'light' || stored === 'dark') root.setAttribute('data-theme', stored);
  updateIcon();
  toggle.addEventListener('click', function () {
    var next = root.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
    root.setAttribute('data-theme', next);
    storeTheme(next);
    updateIcon();
    setTimeout(draw, 50);
  });

  // 13. draw now, on resize and after a theme switch
  window.addEventListener('resize', draw);
  draw();
})();
)PLOTJS";

// The multi-timeframe page follows the system colour preference only.
constexpr std::string_view MULTI_STYLE = R"PLOTCSS(
:root {
  --bg: #ffffff;
  --bg-panel: #f8fafc;
  --text-primary: #0f172a;
  --text-secondary: #64748b;
  --border: #e2e8f0;
  --accent: #6366f1;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #0a0e1a;
    --bg-panel: #131b2e;
    --text-primary: #f1f5f9;
    --text-secondary: #cbd5e1;
    --border: #1f2937;
    --accent: #818cf8;
  }
}
* { box-sizing: border-box; }
html, body { margin: 0; padding: 0; background: var(--bg); color: var(--text-primary); }
body {
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "Malgun Gothic", Pretendard, "Apple SD Gothic Neo", sans-serif;
  font-size: 13px;
  line-height: 1.55;
}
.container {
  max-width: 1120px;
  margin: 0 auto;
  padding: 28px 16px 36px;
  animation: fadeIn 0.4s ease-out;
}
@keyframes fadeIn { from { opacity: 0; transform: translateY(6px); } to { opacity: 1; transform: none; } }
header {
  position: relative;
  display: flex;
  flex-wrap: wrap;
  align-items: baseline;
  gap: 14px;
  padding-bottom: 18px;
  margin-bottom: 12px;
  border-bottom: 1px solid var(--border);
}
header::after {
  content: "";
  position: absolute;
  left: 0;
  bottom: -1px;
  width: 88px;
  height: 2px;
  background: linear-gradient(90deg, var(--accent), #06b6d4);
}
header h1 { margin: 0; font-size: 26px; font-weight: 700; }
header .meta { font-size: 13px; font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; color: var(--text-secondary); }
header .tf {
  font-size: 12px;
  font-weight: 600;
  color: var(--accent);
  background: rgba(99, 102, 241, 0.1);
  border-radius: 12px;
  padding: 3px 10px;
}
.frame { margin-top: 32px; }
.frame-tag {
  display: inline-block;
  margin-bottom: 10px;
  font-size: 12px;
  font-weight: 600;
  padding: 3px 12px;
  background: var(--bg-panel);
  border: 1px solid var(--border);
  border-radius: 14px;
}
.chart-frame {
  display: block;
  width: 100%;
  height: 820px;
  border: none;
  border-radius: 12px;
  background: var(--bg);
  box-shadow: 0 1px 3px rgba(15, 23, 42, 0.05);
}
footer { margin-top: 36px; text-align: center; font-size: 11px; color: var(--text-secondary); }
)PLOTCSS";

// JSON for a script element: ", " and ": ", non-ASCII as is, and <, >, & escaped so that no
// value can end the element.
std::string script_json(const Json& value) {
  pyjson::DumpOptions o;
  o.ensure_ascii = false;
  o.html_safe = true;
  return pyjson::dumps(value, o);
}

// Reads one figure of a bar and throws when it can't be drawn: InvalidValueError for a row that is
// not an object or a value that is not a finite number, LookupFailedError for a missing key.
// render_plot_page uses it first as a plain check and later for the value.
double bar_number(const Json& row, const char* key) {
  if (!row.is_object()) throw InvalidValueError("ohlcv 행이 객체가 아닙니다: " + pytext::py_repr(row));
  auto it = row.find(key);
  if (it == row.end()) throw LookupFailedError(std::string("ohlcv 행에 '") + key + "' 값이 없습니다.");
  if (!it->is_number() || !std::isfinite(it->get<double>()))
    throw InvalidValueError(std::string("ohlcv 행의 '") + key + "' 값이 숫자가 아닙니다: " + pytext::py_repr(*it));
  return it->get<double>();
}

// Checks presence and not type, so a date may be any JSON value here. The reference points into
// `row`.
const Json& bar_field(const Json& row, const char* key) {
  if (!row.is_object()) throw InvalidValueError("ohlcv 행이 객체가 아닙니다: " + pytext::py_repr(row));
  auto it = row.find(key);
  if (it == row.end()) throw LookupFailedError(std::string("ohlcv 행에 '") + key + "' 값이 없습니다.");
  return *it;
}

// `v` may already be scaled, so `original` carries the value as the caller gave it for the error
// text.
std::int64_t truncate_to_int(double v, std::string_view what, const Json& original) {
  // The bound lies just under 2^63 (about 9.223e18), which keeps the cast below within the int64
  // range; casting NaN, infinity or a larger number would be undefined.
  if (!std::isfinite(v) || std::abs(v) >= 9.2e18)
    throw InvalidValueError(std::string(what) + " 값을 정수로 바꿀 수 없습니다: " + pytext::py_repr(original));
  return static_cast<std::int64_t>(std::trunc(v));
}

// int(): numbers truncated toward zero, text holding an integer read as that integer
std::int64_t to_int(const Json& v, std::string_view what) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return truncate_to_int(v.get<double>(), what, v);
  if (v.is_string()) {
    const std::string s = pytext::strip(v.get_ref<const std::string&>());
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // Starts false when nothing follows the sign, so an empty text, "+" and "-" are refused
    // without a test of their own.
    bool digits = i < s.size();
    for (std::size_t k = i; k < s.size(); ++k) digits = digits && s[k] >= '0' && s[k] <= '9';
    // Any number of 18 digits fits in an int64, whose largest value has 19, so strtoll can't
    // overflow. Text with a decimal point is refused: the number 12.5 gives 12, but the text
    // "12.5" throws.
    if (digits && s.size() - i <= 18) return std::strtoll(s.c_str(), nullptr, 10);
  }
  throw InvalidValueError(std::string(what) + " 값을 정수로 바꿀 수 없습니다: " + pytext::py_repr(v));
}

// Takes booleans as 0 and 1, numbers as they are, and text that is a number from end to end.
double to_float(const Json& v, std::string_view what) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = pytext::strip(v.get_ref<const std::string&>());
    char* end = nullptr;
    const double d = s.empty() ? 0 : std::strtod(s.c_str(), &end);
    // strtod stops at the first character it can't use, so its end pointer must reach the end of
    // the text; "70000won" is refused instead of being read as 70000. strtod also reads "inf" and
    // "nan", which truncate_to_int stops later for prices.
    if (!s.empty() && end == s.c_str() + s.size()) return d;
  }
  throw InvalidValueError(std::string(what) + " 값을 숫자로 바꿀 수 없습니다: " + pytext::py_repr(v));
}

// Puts a sign on every figure: 1.5 gives "+1.50", 0 gives "+0.00" and -0.25 gives "-0.25". The
// sign is read from the formatted text, not from the number.
std::string signed2(double v) {
  std::string s = pytext::format_fixed(v, 2);
  if (s.empty() || s[0] != '-') s.insert(s.begin(), '+');
  return s;
}

// The result is a CSS class name used in the style sheet. A missing value and exactly 0 both give
// "neutral".
std::string sign_class(std::optional<double> v) {
  if (!v) return "neutral";
  return *v > 0 ? "up" : *v < 0 ? "down" : "neutral";
}

std::string local_stamp() {
  const date::time_zone* zone = clock().viewer_zone();
  // Without a viewer zone the stamp is in UTC.
  if (!zone) zone = date::locate_zone("UTC");
  const auto local = date::zoned_time<Micros>(zone, clock().now()).get_local_time();
  // The time is cut to the minute, not rounded: 09:59:59 shows as 09:59.
  return date::format("%Y-%m-%d %H:%M", date::floor<std::chrono::minutes>(local));
}

// Falls back to one shared empty object, so callers can search the result without testing for a
// missing part. Otherwise the reference points into `summary`, which has to stay alive and
// unchanged while it is used.
const Json& part_of(const Json& summary, const char* name) {
  static const Json empty = Json::object();
  if (!summary.is_object()) return empty;
  auto it = summary.find(name);
  if (it == summary.end() || !it->is_object()) return empty;
  return *it;
}

// A figure that is null, as when its window is longer than the bars given, becomes nullopt, so its
// card is left out instead of showing 0.
std::optional<double> number_in(const Json& part, const char* key) {
  auto it = part.find(key);
  if (it == part.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The pieces are joined as they come, without escaping. Whoever passes text taken from data has to
// run it through html_escape first, as the calls for the phase and RSI cards do.
std::string stat_card(std::string_view label, std::string_view card_class, std::string_view value,
                      std::string_view value_class, std::string_view style = "") {
  std::string out = "<div class=\"stat ";
  out += card_class;
  out += "\"><div class=\"stat-label\">";
  out += label;
  out += "</div><div class=\"stat-value";
  // The class attribute is still open here, so a further class needs the leading space and an
  // empty one adds nothing.
  if (!value_class.empty()) {
    out += " ";
    out += value_class;
  }
  out += "\"";
  if (!style.empty()) {
    out += " style=\"";
    out += style;
    out += "\"";
  }
  out += ">";
  out += value;
  out += "</div></div>";
  return out;
}

}  // namespace

const IndicatorFns& default_indicators() {
  // Built at the first call and kept until the program ends, so the returned reference can be held
  // for as long as needed.
  static const IndicatorFns fns{compute_indicators, compute_support_resistance};
  return fns;
}

// Gives one entry per close, empty until the window is full: closes 10, 11, 12 with period 2 give
// empty, 10.5, 11.5. A period of 0 or less gives entries that are all empty.
std::vector<std::optional<double>> calc_ma(const std::vector<double>& closes, int period) {
  std::vector<std::optional<double>> out(closes.size());
  if (period <= 0) return out;
  const std::size_t p = static_cast<std::size_t>(period);
  // Starts at the first full window. That also keeps the unsigned i + 1 - p from dropping below
  // zero: with p = 5 the first window runs from 0 to 4.
  for (std::size_t i = p - 1; i < closes.size(); ++i) {
    // Each window is added up afresh, so rounding errors don't build up along the series. The cost
    // is closes times period.
    double sum = 0;
    for (std::size_t k = i + 1 - p; k <= i; ++k) sum += closes[k];
    out[i] = pytext::py_round(sum / static_cast<double>(period), 1);
  }
  return out;
}

// Drops the fraction instead of rounding, so 1234.9 is shown as 1234 with its thousands separator.
std::string fmt_price(double value) {
  // NaN and infinity have to leave here, because casting them to an integer is undefined.
  if (!std::isfinite(value)) return pytext::format_fixed(value, 0);
  return pytext::format_thousands(static_cast<std::int64_t>(std::trunc(value)));
}

// Cuts by position and expects YYYYMMDD: "20240315" becomes "24.03.15". A shorter text comes back
// unchanged, which also keeps substr within range.
std::string fmt_date(std::string_view date_str) {
  if (date_str.size() < 8) return std::string(date_str);
  return std::string(date_str.substr(2, 2)) + "." + std::string(date_str.substr(4, 2)) + "." +
         std::string(date_str.substr(6, 2));
}

// An unknown timeframe is returned as given, so the result can hold caller text and must be
// escaped before it goes into markup.
std::string timeframe_label(std::string_view timeframe) {
  if (timeframe == "day") return "일봉";
  if (timeframe == "week") return "주봉";
  if (timeframe == "month") return "월봉";
  return std::string(timeframe);
}

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again. Both kinds of quote are covered, which lets the result stand inside an attribute value as
// well as in text. Bytes of multi-byte UTF-8 characters match none of the cases and pass through
// whole.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // This is the exact output length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The bound is written as i + 2 < size because size - 2 would wrap around for inputs shorter
  // than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter for non-ASCII text: where char is signed, a byte of 0x80 or more would be
    // extended with one bits and spoil its neighbours. Three bytes form 24 bits, read off below as
    // four groups of six; "Man" gives "TWFu".
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // One or two bytes are left over. One gives two characters and "==", two give three characters
  // and "=": "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    const bool two = i + 1 < bytes.size();
    if (two) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += two ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Brings levels supplied by the caller into the form the page script reads. An entry that is not
// an object, has no known kind or names no price is skipped in silence, while a price or touch
// count that can't be converted throws and ends the rendering.
Json normalize_custom_sr(const Json& custom_sr) {
  Json levels = Json::array();
  if (!custom_sr.is_array()) return levels;
  for (const auto& entry : custom_sr) {
    if (!entry.is_object()) continue;
    const auto kind = entry.find("kind");
    if (kind == entry.end() || !kind->is_string()) continue;
    const std::string& k = kind->get_ref<const std::string&>();
    if (k != "support" && k != "resistance") continue;
    std::int64_t low = 0, high = 0;
    // Explicit bounds take precedence over "price" when an entry holds both.
    if (entry.contains("low") && entry.contains("high")) {
      low = to_int(entry["low"], "low");
      high = to_int(entry["high"], "high");
      // Bounds given the wrong way round are accepted; the script relies on low being the lower
      // one when it works out the height of the band.
      if (low > high) std::swap(low, high);
    } else if (entry.contains("price")) {
      // A single price is widened to a band of 0.3% on either side, with fractions dropped: 50500
      // becomes 50348 to 50651.
      const double price = to_float(entry["price"], "price");
      low = truncate_to_int(price * 0.997, "price", entry["price"]);
      high = truncate_to_int(price * 1.003, "price", entry["price"]);
    } else {
      continue;
    }
    Json level = Json::object();
    level["low"] = low;
    level["high"] = high;
    level["kind"] = k;
    // Passed on without a check. The script has its own opacity for "strong", "medium" and "weak"
    // and uses 0.08 for anything else.
    level["strength"] = entry.contains("strength") ? entry["strength"] : Json("medium");
    // A missing count is 0, which the script leaves out of the label. A count given as null is not
    // the same: to_int throws for it.
    level["touches"] = entry.contains("touches") ? to_int(entry["touches"], "touches") : 0;
    // a label given as null is no label (never the text "None")
    const auto label = entry.find("label");
    level["label"] = label == entry.end() || label->is_null() ? std::string() : pytext::py_str(*label);
    levels.push_back(std::move(level));
  }
  return levels;
}

// Runs the support and resistance calculation and flattens its two lists into one, support first.
// The script tells the sides apart by each level's "kind". The rows must already be in date order.
Json compute_sr_for_chart(const Json& sorted_rows, const IndicatorFns& indicators) {
  Json levels = Json::array();
  // With fewer than 30 bars no zones are worked out, and the chart is drawn without bands.
  if (!sorted_rows.is_array() || sorted_rows.size() < 30) return levels;
  const Json result = indicators.compute_support_resistance(sorted_rows);
  for (const char* side : {"support_levels", "resistance_levels"}) {
    // A missing or malformed side is passed over and the other one is still used.
    if (!result.is_object() || !result.contains(side) || !result[side].is_array()) continue;
    for (const auto& lv : result[side]) {
      if (!lv.is_object()) throw InvalidValueError("지지·저항 계산 결과의 형식이 올바르지 않습니다.");
      // a zone without its price range is left out rather than drawn at price 0
      const auto range = lv.find("price_range");
      if (range == lv.end() || !range->is_array() || range->size() < 2 || !(*range)[0].is_number() ||
          !(*range)[1].is_number())
        continue;
      Json level = Json::object();
      // The bounds are copied as JSON values, so integer prices remain integers in the page.
      level["low"] = (*range)[0];
      level["high"] = (*range)[1];
      for (const char* key : {"kind", "strength", "touches"}) {
        // Unlike a missing price range, which just drops the zone, a missing key here throws and
        // ends the rendering.
        if (!lv.contains(key)) throw LookupFailedError(std::string("지지·저항 계산 결과에 '") + key + "' 값이 없습니다.");
        level[key] = lv[key];
      }
      // An empty label makes the script write its own, from the kind and the number of touches.
      level["label"] = "";
      levels.push_back(std::move(level));
    }
  }
  return levels;
}

// Checks the input, sorts it, computes the figures and then writes the page from top to bottom.
// Failures of the bar checks and of the level calculation reach the caller; a failure of the
// indicator calculation is absorbed and costs just the cards that depend on it.
std::string render_plot_page(std::string_view code, std::string_view name, const Json& ohlcv,
                             const PlotOptions& options) {
  if (!ohlcv.is_array() || ohlcv.empty()) throw InvalidValueError("ohlcv 데이터가 비어 있습니다.");
  // The caller's function set is used through a pointer and not taken over, so it has to live
  // until this call returns.
  const IndicatorFns& indicators = options.indicators ? *options.indicators : default_indicators();

  // every row must carry the six values before anything is drawn
  for (const auto& row : ohlcv) {
    // Called for its exceptions alone; the result is dropped. The loops further down count on
    // these checks having passed for every row.
    bar_field(row, "date");
    for (const char* key : {"open", "high", "low", "close", "volume"}) bar_number(row, key);
  }
  // Pointers are sorted instead of rows, which leaves the caller's array as it was and moves no
  // JSON during the sort.
  std::vector<const Json*> order;
  for (const auto& row : ohlcv) order.push_back(&row);
  // Eight-digit dates held as text sort in time order. The stable sort keeps bars with the same
  // date in the order they were given.
  std::stable_sort(order.begin(), order.end(), [](const Json* a, const Json* b) { return a->at("date") < b->at("date"); });
  Json rows = Json::array();
  // Whole rows are copied, extra columns included, because the indicator functions receive these
  // rows and not the shortened ones below.
  for (const Json* row : order) rows.push_back(*row);
  const std::size_t n = rows.size();

  Json data = Json::array();
  std::vector<double> closes;
  double period_high = 0, period_low = 0;
  std::size_t high_idx = 0, low_idx = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Json& row = rows[i];
    Json bar = Json::object();
    // These one-letter keys are the ones PAGE_SCRIPT reads from DATA. The values are copied as
    // they are, so an integer price isn't turned into a decimal.
    bar["d"] = row["date"];
    bar["o"] = row["open"];
    bar["h"] = row["high"];
    bar["l"] = row["low"];
    bar["c"] = row["close"];
    bar["v"] = row["volume"];
    data.push_back(std::move(bar));
    const double h = bar_number(row, "high"), l = bar_number(row, "low");
    // The first bar sets both extremes, so their starting 0 never takes part in a comparison. The
    // strict comparison leaves the marker on the earliest bar when several share the same high or
    // low.
    if (i == 0 || h > period_high) period_high = h, high_idx = i;
    if (i == 0 || l < period_low) period_low = l, low_idx = i;
    closes.push_back(bar_number(row, "close"));
  }

  Json levels;
  // Custom levels replace the computed ones even when show_sr is off. If they are given but none
  // survives the normalising, the chart has no levels; the calculation is not used as a
  // substitute.
  if (options.custom_sr.is_array() && !options.custom_sr.empty()) levels = normalize_custom_sr(options.custom_sr);
  else if (options.show_sr) levels = compute_sr_for_chart(rows, indicators);
  else levels = Json::array();

  // There is at least one close, since an empty ohlcv was refused at the top.
  const double current = closes.back();
  double change = 0, change_pct = 0;
  // A single bar has nothing to compare with and keeps a change of 0 and 0%.
  if (n > 1) {
    const double prev = closes[n - 2];
    change = current - prev;
    // A previous close of 0 gives 0% instead of a division by zero.
    change_pct = prev != 0 ? change / prev * 100 : 0;
  }
  // Distance of the last close from its moving average in percent: 110 against an average of 100
  // gives 10. The average is the one calc_ma has rounded to one decimal.
  auto vs_ma = [&](int period) {
    const auto ma = calc_ma(closes, period).back();
    // With too few bars for the period the close is compared with itself, so the card shows +0.00%
    // in the neutral colour.
    const double avg = ma ? *ma : current;
    return avg != 0 ? (current - avg) / avg * 100 : 0.0;
  };
  const double vs20 = vs_ma(20), vs60 = vs_ma(60);

  Json summary = Json::object();
  try {
    // Gets the sorted rows, because the calculator expects the oldest bar first.
    summary = indicators.compute_indicators(rows, {"ma_phase", "rsi", "volume", "position"});
  } catch (const std::exception&) {
    summary = Json::object();  // the page goes without the indicator entries
  }

  const std::string tf_label = timeframe_label(options.timeframe);
  // A title set by the caller replaces the composed one entirely. Either way the text is still raw
  // at this point and is escaped when written.
  const std::string page_title = !options.title.empty() ? options.title
                                                         : std::string(name) + "(" + std::string(code) + ") " +
                                                               tf_label + " " + std::to_string(n) + "일";

  std::string stats;
  stats += stat_card("기간 최고가", "up", fmt_price(period_high), "up");
  stats += stat_card("기간 최저가", "down", fmt_price(period_low), "down");
  stats += stat_card("vs MA20", sign_class(vs20), signed2(vs20) + "%", sign_class(vs20));
  stats += stat_card("vs MA60", sign_class(vs60), signed2(vs60) + "%", sign_class(vs60));
  const Json& phase = part_of(summary, "ma_phase");
  // The label is null while there are too few bars, which counts as false and leaves the card out.
  if (auto it = phase.find("phase_label"); it != phase.end() && pytext::truthy(*it))
    stats += stat_card("이평선 Phase", "neutral", html_escape(pytext::py_str(*it)), "", "font-size:12.5px");
  const Json& rsi = part_of(summary, "rsi");
  if (auto value = number_in(rsi, "value")) {
    std::string state;
    // A null state must not reach py_str, which would write it out as the word None.
    if (auto it = rsi.find("state"); it != rsi.end() && !it->is_null()) state = pytext::py_str(*it);
    // 70 itself is already coloured as up and 30 itself as down, matching the inclusive bounds of
    // the state text.
    const std::string cls = *value != 0 && *value >= 70 ? "up" : *value != 0 && *value <= 30 ? "down" : "neutral";
    stats += stat_card("RSI · " + html_escape(state), cls, pytext::format_fixed(*value, 1), cls);
  }
  if (auto ratio = number_in(part_of(summary, "volume"), "ratio_vs_avg_20b")) {
    // The card is highlighted from one and a half times the average volume on; a low ratio is not
    // marked as down.
    const std::string cls = *ratio >= 1.5 ? "up" : "neutral";
    stats += stat_card("거래량 비", cls, "×" + pytext::format_fixed(*ratio, 2), cls);
  }
  if (auto pct = number_in(part_of(summary, "position"), "pct_from_high_52w"))
    stats += stat_card("52주(252거래일) 고점", sign_class(pct), signed2(*pct) + "%", sign_class(pct));

  // An unchanged price counts as rising and is shown with a plus sign in the up colour.
  const bool rising = change >= 0;
  std::string page;
  // An estimate of 80 bytes per bar plus 4096 for the markup. It saves reallocations while
  // appending and sets no limit.
  page.reserve(PAGE_STYLE.size() + PAGE_SCRIPT.size() + data.size() * 80 + 4096);
  page += "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"UTF-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n<title>";
  // Title, name, code and timeframe can hold any text from the caller, so each is escaped where it
  // enters the markup.
  page += html_escape(page_title);
  page += "</title>\n<style>";
  page += PAGE_STYLE;
  page += "</style>\n</head>\n<body>\n<div class=\"container\">\n<div class=\"header\">\n<h1>";
  page += html_escape(name);
  page += "</h1>\n<span class=\"code\">";
  page += html_escape(code) + " · " + html_escape(tf_label);
  page += "</span>\n<span class=\"price\">";
  page += fmt_price(current) + "원";
  page += "</span>\n<span class=\"change ";
  page += rising ? "up" : "down";
  page += "\">";
  // fmt_price writes no plus sign, so it is added here; signed2 brings its own. A change from
  // 10000 to 10250 appears as +250 in thousands format with (+2.50%).
  page += std::string(rising ? "+" : "") + fmt_price(change) + " (" + signed2(change_pct) + "%)";
  page += "</span>\n<button class=\"theme-toggle\" id=\"themeToggle\" title=\"라이트/다크 전환\">🌓</button>\n</div>\n";
  // The viewBox has to match W and H in PAGE_SCRIPT, which places everything in these units and
  // leaves the scaling to the browser. The svg starts empty and is filled by the script.
  page += "<div class=\"main-grid\">\n<div class=\"chart-container\">\n"
          "<svg id=\"chart\" viewBox=\"0 0 1000 680\" preserveAspectRatio=\"xMidYMid meet\"></svg>\n"
          "<div class=\"legend\">"
          "<span class=\"legend-item\"><span class=\"legend-color\" style=\"background:var(--up)\"></span>양봉</span>"
          "<span class=\"legend-item\"><span class=\"legend-color\" style=\"background:var(--down)\"></span>음봉</span>"
          "<span class=\"legend-item\"><span class=\"legend-color\" style=\"background:var(--ma5)\"></span>MA5</span>"
          "<span class=\"legend-item\"><span class=\"legend-color\" style=\"background:var(--ma20)\"></span>MA20</span>"
          "<span class=\"legend-item\"><span class=\"legend-color\" style=\"background:var(--ma60)\"></span>MA60</span>"
          "</div>\n<div class=\"tooltip\" id=\"tooltip\"></div>\n</div>\n";
  page += "<div class=\"side-panel\">\n<div class=\"stats\">";
  // Already finished markup from stat_card; escaping it here would show the tags as text.
  page += stats;
  page += "</div>\n<div class=\"sr-panel\"><h3>지지 · 저항</h3><ul class=\"sr-list\" id=\"srList\"></ul></div>\n"
          "</div>\n</div>\n<div class=\"footer\">네이버 증권 데이터 · 생성: ";
  page += local_stamp();
  // The constants have to come before PAGE_SCRIPT in the same element, because the script reads
  // them as soon as it runs.
  page += " · <b>PriceLoom</b></div>\n</div>\n<script>\nconst DATA = ";
  // A browser doesn't decode HTML entities inside a script element, so html_escape would damage
  // the data here and script_json is used instead.
  page += script_json(data);
  page += ";\nconst SR_LEVELS = ";
  page += script_json(levels);
  // Both indexes count in the sorted rows, the same order as DATA. Sorting or filtering one
  // without the other would move the markers to wrong bars.
  page += ";\nconst HIGH_IDX = " + std::to_string(high_idx) + ";\nconst LOW_IDX = " + std::to_string(low_idx) + ";\n";
  page += PAGE_SCRIPT;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

// Each chart is a complete page of its own inside a frame, so the fixed element ids and global
// constants of one chart can't collide with those of another. An exception from any one frame ends
// the whole page.
std::string render_multi_plot_page(std::string_view code, std::string_view name, const std::vector<PlotFrame>& frames,
                                   const MultiPlotOptions& options) {
  if (frames.empty()) throw InvalidValueError("frames 비어 있음");
  std::string sections;
  std::vector<std::string> labels;
  for (const auto& frame : frames) {
    const std::string label = timeframe_label(frame.timeframe);
    // Noted before the check for bars, so a timeframe without data still appears in the header
    // line although it gets no section. When none has data, the page consists of header and
    // footer.
    labels.push_back(label);
    if (!frame.ohlcv.is_array() || frame.ohlcv.empty()) continue;
    // Built new for each frame, with nothing carried over from the one before. No title is set
    // here.
    PlotOptions chart;
    chart.timeframe = frame.timeframe;
    chart.show_sr = options.show_sr;
    // The same custom levels go to every timeframe, while computed levels are worked out from each
    // frame's own bars.
    chart.custom_sr = options.custom_sr;
    chart.indicators = options.indicators;
    const std::string inner = render_plot_page(code, name, frame.ohlcv, chart);
    sections += "<section class=\"frame\">\n<div class=\"frame-tag\">";
    sections += html_escape(label) + " · " + std::to_string(frame.ohlcv.size()) + "봉";
    sections += "</div>\n<iframe class=\"chart-frame\" loading=\"lazy\" title=\"";
    sections += html_escape(std::string(name) + " " + label);
    sections += "\" src=\"data:text/html;base64,";
    // The base64 alphabet has no quotes, angle brackets or ampersands, so the encoded page can
    // stand in the attribute without further escaping.
    sections += base64_encode(inner);
    sections += "\"></iframe>\n</section>\n";
  }
  // The inner pages took their own stamps while they were rendered, so theirs can be a minute
  // earlier than this one.
  const std::string stamp = local_stamp();
  std::string summary;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) summary += " · ";
    summary += labels[i];
  }

  std::string page = "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"UTF-8\">\n"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n<title>";
  page += html_escape(std::string(name) + "(" + std::string(code) + ") 멀티 타임프레임");
  page += "</title>\n<style>";
  page += MULTI_STYLE;
  page += "</style>\n</head>\n<body>\n<div class=\"container\">\n<header>\n<h1>";
  page += html_escape(name);
  page += "</h1>\n<span class=\"meta\">";
  page += html_escape(code);
  page += "</span>\n<span class=\"tf\">";
  // The labels can include unknown timeframe names passed through by timeframe_label, so the
  // joined line is escaped as a whole.
  page += html_escape(summary);
  page += "</span>\n</header>\n";
  // Inserted as finished markup; names and labels were escaped when the sections were put
  // together.
  page += sections;
  page += "<footer>네이버 증권 · 생성 ";
  page += stamp;
  page += " · <b>PriceLoom</b></footer>\n</div>\n</body>\n</html>\n";
  return page;
}

}  // namespace priceloom::surface
