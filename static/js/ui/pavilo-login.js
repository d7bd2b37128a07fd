// The page body's component: the dialog that pairs the pavilo app by QR code.
import { stream } from '/static/js/app/http.js';

let qrCodeStyling = null;

// qr-code-styling is a classic script that defines window.QRCodeStyling.
function loadQrCodeStyling() {
  qrCodeStyling ??= new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = '/static/lib/qr-code-styling/qr-code-styling.js';
    script.onload = () => resolve(window.QRCodeStyling);
    script.onerror = () => reject(new Error('qr-code-styling did not load'));
    document.head.append(script);
  });
  return qrCodeStyling;
}

async function renderQrCode(data) {
  const QRCodeStyling = await loadQrCodeStyling();
  const code = new QRCodeStyling({
    type: 'svg',
    width: 448,
    height: 448,
    margin: 0,
    data,
    image: '/static/img/pavilo.svg',
    qrOptions: { typeNumber: 0, mode: 'Byte', errorCorrectionLevel: 'H' },
    dotsOptions: { type: 'rounded', color: '#1d3461' },
    backgroundOptions: { color: 'transparent' },
    imageOptions: { crossOrigin: 'anonymous', margin: 0, imageSize: 0.5, hideBackgroundDots: false },
  });
  const blob = await code.getRawData('svg');
  return blob.text();
}

export function registerGlobalData(Alpine) {
  Alpine.data('globalData', () => ({
    paviloLogin: {
      qrCode: '',
      deviceName: '',
      deviceRegistered: false,
      // Set when the pairing stream failed before a device was registered: the dialog says so.
      failed: false,
      open: false,
      // Ends the pairing stream; the server then drops the code that was shown.
      pairing: null,
      async openPaviloLogin() {
        this.closePaviloLogin();
        this.deviceRegistered = false;
        this.failed = false;
        this.deviceName = '';
        this.qrCode = '';
        const pairing = new AbortController();
        this.pairing = pairing;
        // The dialog shows a loader until the code is drawn.
        this.open = true;
        try {
          const events = stream('/api/streaming/pavilo/login', pairing.signal);
          const first = await events.next();
          if (first.done) throw new Error('the pairing stream ended without a code');
          const qrCode = await renderQrCode(first.value.data);
          if (pairing.signal.aborted) return;
          this.qrCode = qrCode;
          const second = await events.next();
          if (second.done) {
            // The code expired unused: it can no longer be scanned.
            if (this.pairing === pairing) this.closePaviloLogin();
            return;
          }
          this.deviceName = second.value.data ?? '';
          this.deviceRegistered = true;
        } catch (error) {
          if (pairing.signal.aborted) return;
          console.error('pairing failed', error);
          if (this.pairing !== pairing) return;
          pairing.abort();
          this.qrCode = '';
          this.failed = true;
        }
      },
      closePaviloLogin() {
        this.open = false;
        this.pairing?.abort();
        this.pairing = null;
      },
    },
  }));
}
