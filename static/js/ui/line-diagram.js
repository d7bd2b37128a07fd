// <orlane-line-diagram title="...">: a line chart of series over category labels.
// Set xCategories, yMin, yMax and labelSuffix first; setting series (or title) draws.
import * as echarts from '/static/lib/echarts/echarts.esm.js';
import '/static/js/ui/loader.js';

const colours = ['#1d3461', '#2a4b8c', '#3661b6', '#577ecd', '#819ed9'];
// A series with at most this many values shows them as points: a single value draws no line at
// all (a fresh server has one measurement until the next refresh), and a few read better marked.
const pointsShownUpTo = 24;

const valueCount = (data) => (data ?? []).filter((value) => value !== null && value !== undefined).length;

class OrlaneLineDiagram extends HTMLElement {
  static observedAttributes = ['title'];
  #root = this.attachShadow({ mode: 'closed' });
  #chart = null;
  #resizeObserver = null;
  #series = [];
  #yMin = 0;
  #yMax = 100;
  xCategories = [];
  labelSuffix = ' %';

  constructor() {
    super();
    this.#root.innerHTML = `
      <style>
        :host { display: block; }
        h3 { font-family: Urbanist, sans-serif; font-size: 1.1rem; font-weight: 600; margin: 0 0 .5rem; }
        .chart { width: 100%; height: 30rem; }
        .loader { display: flex; justify-content: center; padding: 2rem; }
      </style>
      <div class="loader"><velko-loader size="small"></velko-loader></div>
      <h3></h3>
      <div class="chart"></div>`;
  }

  get yMin() { return this.#yMin; }
  set yMin(value) {
    if (value > this.#yMax) throw new Error('yMin cannot be greater than yMax');
    this.#yMin = value;
  }

  get yMax() { return this.#yMax; }
  set yMax(value) {
    if (value < this.#yMin) throw new Error('yMax cannot be less than yMin');
    this.#yMax = value;
  }

  // True once the chart has been drawn.
  get drawn() { return this.#chart !== null; }

  get series() { return this.#series; }
  set series(value) {
    this.#series = value ?? [];
    this.#draw();
  }

  connectedCallback() {
    // A chart drawn while hidden has no size: follow the size of its area.
    this.#resizeObserver ??= new ResizeObserver(() => this.#chart?.resize());
    this.#resizeObserver.observe(this.#root.querySelector('.chart'));
  }

  attributeChangedCallback() {
    this.#root.querySelector('h3').textContent = this.getAttribute('title') ?? '';
    if (this.#chart) this.#draw();
  }

  disconnectedCallback() {
    this.#resizeObserver?.disconnect();
    this.#chart?.dispose();
    this.#chart = null;
  }

  #draw() {
    if (!this.isConnected) return;
    this.#root.querySelector('.loader')?.remove();
    this.#chart ??= echarts.init(this.#root.querySelector('.chart'));
    const suffix = this.labelSuffix;
    this.#chart.setOption(
      {
        color: colours,
        textStyle: { fontFamily: 'Albert Sans, sans-serif' },
        grid: { left: '3%', right: '4%', bottom: '3%', containLabel: true },
        tooltip: {
          trigger: 'axis',
          textStyle: { fontFamily: 'Albert Sans, sans-serif' },
          valueFormatter: (value) => `${Number(value).toFixed(2)}${suffix}`,
        },
        xAxis: { type: 'category', boundaryGap: false, data: this.xCategories },
        yAxis: { type: 'value', min: this.#yMin, max: this.#yMax },
        series: this.#series.map((s) => ({
          name: s.name,
          type: 'line',
          showSymbol: valueCount(s.data) <= pointsShownUpTo,
          symbolSize: 8,
          data: s.data,
          markLine: s.markLine,
        })),
      },
      true,
    );
  }
}

if (!customElements.get('orlane-line-diagram')) customElements.define('orlane-line-diagram', OrlaneLineDiagram);
