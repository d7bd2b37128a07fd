// <velko-loader size="tiny|small|medium|large">: six dots circling, for content still loading.
const sizes = { tiny: '2rem', small: '4rem', medium: '8rem', large: '12rem' };

class VelkoLoader extends HTMLElement {
  static observedAttributes = ['size'];
  #root = this.attachShadow({ mode: 'closed' });

  connectedCallback() {
    this.#render();
  }

  attributeChangedCallback() {
    this.#render();
  }

  #render() {
    const size = sizes[this.getAttribute('size')] ?? sizes.medium;
    const dots = Array.from({ length: 6 }, (_, i) => `<span style="--i:${i}"></span>`).join('');
    this.#root.innerHTML = `
      <style>
        :host { display: inline-block; width: ${size}; height: ${size}; }
        .ring { position: relative; width: 100%; height: 100%; animation: turn 5s linear infinite; }
        span {
          position: absolute; top: 50%; left: 50%; width: 16%; height: 16%; margin: -8%;
          border-radius: 50%; background: hsl(220 54% 25%);
          transform: rotate(calc(var(--i) * 60deg)) translateY(-210%);
          opacity: calc(1 - var(--i) * 0.13);
        }
        @keyframes turn { to { transform: rotate(360deg); } }
      </style>
      <div class="ring" role="progressbar" aria-busy="true">${dots}</div>`;
  }
}

if (!customElements.get('velko-loader')) customElements.define('velko-loader', VelkoLoader);
