// Bootstrap: loads the language files and sets the application up once the document is parsed.
import { setup } from '/static/js/app/application.js';
import { get } from '/static/js/app/http.js';
import { registerGlobalData } from '/static/js/ui/pavilo-login.js';

async function start() {
  const de = await get('/static/langs/de.json');
  const en = await get('/static/langs/en.json');
  await setup({
    defaultArea: 'servers',
    defaultPage: '',
    baseScriptPath: '/static/js/',
    storagePrefix: '/orlane',
    routerBasePath: '/',
    openIdConfig: window.orlaneOpenIdConfig,
    languages: { en, de },
    afterSetup: registerGlobalData,
  });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
