// Application set-up: sign-in with OpenID Connect (authorization code with PKCE), client-side
// routing with lazily loaded page scripts, localisation and the shared stores and directives.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import PineconeRouter from '/static/lib/pinecone-router/router.esm.js';
import { UserManager, WebStorageStateStore } from '/static/lib/oidc-client-ts/oidc-client-ts.esm.js';
import { escapeHtml } from '/static/js/app/html.js';

const settings = {
  storagePrefix: '',
  routerBasePath: '',
  baseScriptPath: '/static/js/',
  languages: null,
  userManager: null,
};

const accessTokenKey = () => `${settings.storagePrefix}/api/access-token`;
const redirectKey = () => `${settings.storagePrefix}/login/redirect`;

export const getAccessToken = () => localStorage.getItem(accessTokenKey());
export const setAccessToken = (token) => localStorage.setItem(accessTokenKey(), token);
export const hasAccessToken = () => !!getAccessToken();
export const deleteAccessToken = () => localStorage.removeItem(accessTokenKey());
export const setRedirect = (route) => sessionStorage.setItem(redirectKey(), route);
export const getRedirect = () => sessionStorage.getItem(redirectKey());

// Moves the router to `url` (path and query) with a new history entry, or in place of the current one.
export function navigateTo(url, { replace = false } = {}) {
  if (replace) history.replaceState({}, '', url);
  else history.pushState({}, '', url);
  window.dispatchEvent(new PopStateEvent('popstate'));
}

// Replaces the query of the address without a new history entry and without routing.
export function replaceQuery(query) {
  history.replaceState(history.state, '', `${location.pathname}?${new URLSearchParams(query)}`);
}

export const getLanguage = () => (navigator.language?.toLowerCase().startsWith('de') ? 'de' : 'en');

// The text of `key` in the browser's language with every "{name}" replaced by values[name]. The
// text is read once: braces inside a value (a host name "{hoster}") stay as they are.
export function localize({ key, values = {} }) {
  const texts = settings.languages?.[getLanguage()] ?? settings.languages?.en ?? {};
  const text = texts[key] ?? settings.languages?.en?.[key] ?? key;
  const given = values ?? {};
  return text.replace(/\{(\w+)\}/g, (placeholder, name) => (Object.hasOwn(given, name) ? String(given[name] ?? '') : placeholder));
}

export const t = (key, values = {}) => localize({ key, values });

// The same text for use as markup: the values are escaped, the text's own markup is kept.
export function localizeHtml(key, values = {}) {
  const escaped = Object.fromEntries(Object.entries(values).map(([name, value]) => [name, escapeHtml(value)]));
  return localize({ key, values: escaped });
}

export async function checkLogin() {
  if (!hasAccessToken() || !settings.userManager) return false;
  try {
    const user = await settings.userManager.getUser();
    return !!user?.profile;
  } catch {
    return false;
  }
}

async function currentProfile() {
  try {
    return (await settings.userManager?.getUser())?.profile ?? null;
  } catch {
    return null;
  }
}

const routePath = (path) => path.replace(new RegExp(`^${settings.routerBasePath}`), '');

export async function needsLogin(context) {
  if (await checkLogin()) return undefined;
  setRedirect(routePath(context.path) + location.search);
  navigateTo('/login', { replace: true });
  return 'stop';
}

export async function needsLogout() {
  if (!(await checkLogin())) return undefined;
  navigateTo('/', { replace: true });
  return 'stop';
}

export async function openIdLogin() {
  await settings.userManager.signinRedirect();
}

// The signed-in account as the server sees it (GET /api/management/me). Until it has answered, and
// when it cannot, the page offers its changes: the server refuses what the account may not do.
async function loadAccount(alpine) {
  const account = alpine.store('account');
  try {
    const { get } = await import('/static/js/app/http.js');
    const me = await get('/api/management/me');
    if (!me) return;
    account.operator = me.operator !== false;
    account.name = me.name ?? '';
  } catch (error) {
    console.error('account', error);
  }
}

export async function performLogin() {
  try {
    const user = await settings.userManager.signinRedirectCallback();
    setAccessToken(user.access_token);
  } catch (error) {
    console.error('sign-in failed', error);
    navigateTo('/login', { replace: true });
    return 'stop';
  }
  await Alpine.store('authentication').login();
  return 'stop';
}

const loadedScripts = new Set();

export async function fetchScript(context) {
  const parts = context.route.replace(/^\/+/, '').split('/');
  const [area, page] = parts.length >= 2 ? parts.slice(-2) : [parts[0], 'index'];
  const script = `${settings.baseScriptPath}${area}/${page.replaceAll(':', '')}.js`;
  if (!loadedScripts.has(script)) {
    await import(script);
    loadedScripts.add(script);
  }
  // The operator may have moved on while the script loaded.
  if (window.PineconeRouter.context.route !== context.route) return 'stop';
  Alpine.store('navigation').navigate(area, page);
  return undefined;
}

export function setupLocalization(alpine, languages) {
  settings.languages = languages;
  alpine.magic('t', () => t);
  alpine.directive('localize', (el, { value, modifiers, expression }, { effect, evaluateLater }) => {
    const readValues = expression ? evaluateLater(expression) : (receive) => receive({});
    const attributes = modifiers.filter((m) => ['title', 'aria-label', 'placeholder'].includes(m));
    const asHtml = modifiers.includes('html');
    effect(() => {
      readValues((values) => {
        if (asHtml) el.innerHTML = localizeHtml(value, values ?? {});
        for (const attribute of attributes) el.setAttribute(attribute, localize({ key: value, values }));
        if (!asHtml && attributes.length === 0) el.textContent = localize({ key: value, values });
      });
    });
  });
}

function setupDirectives(alpine) {
  alpine.directive('active-route', (el, { expression, modifiers }, { effect }) => {
    effect(() => {
      const navigation = alpine.store('navigation');
      const current = modifiers.includes('area') ? navigation.area : navigation.page;
      el.classList.toggle('is--active', current === expression);
    });
  });
  // x-changes on a control (or a form: its controls) that changes something: disabled for an
  // account that may only read.
  alpine.directive('changes', (el, _directive, { effect, cleanup }) => {
    // A control's own :disabled binding may enable it again later: disabled it stays.
    const keeper = new MutationObserver(() => {
      if (!alpine.store('account').operator && el.matches('button, input, select, textarea') && !el.hasAttribute('disabled')) {
        el.setAttribute('disabled', '');
      }
    });
    keeper.observe(el, { attributes: true, attributeFilter: ['disabled'] });
    cleanup(() => keeper.disconnect());
    effect(() => {
      const readOnly = !alpine.store('account').operator;
      const controls = el.matches('form') ? [...el.querySelectorAll('button, input, select, textarea')] : [el];
      for (const control of controls) {
        if (readOnly) {
          control.setAttribute('disabled', '');
          control.setAttribute('aria-disabled', 'true');
          control.title = localize({ key: 'read-only-hint' });
        } else if (control.getAttribute('aria-disabled') === 'true') {
          control.removeAttribute('aria-disabled');
          control.removeAttribute('title');
        }
      }
    });
  });
  // A control whose own binding enabled it again still does nothing for such an account.
  for (const type of ['click', 'submit']) {
    document.addEventListener(type, (event) => {
      if (alpine.store('account').operator || !event.target.closest?.('[x-changes]')) return;
      event.preventDefault();
      event.stopImmediatePropagation();
    }, true);
  }
  alpine.directive('active', (el, { expression }, { effect, evaluateLater }) => {
    const read = evaluateLater(expression);
    effect(() => read((active) => el.classList.toggle('is--active', !!active)));
  });
  // x-reveal="expression": runs the expression while the element is in view, once per change of
  // the page (the end of a long list that loads its next entries).
  alpine.directive('reveal', (el, { expression }, { evaluateLater, cleanup }) => {
    const run = evaluateLater(expression);
    const observer = new IntersectionObserver((entries) => {
      if (!entries.some((entry) => entry.isIntersecting)) return;
      run();
      // Observing anew reports the element's state at once: still in view after the page
      // changed (a tall window), it runs again.
      alpine.nextTick(() => {
        observer.unobserve(el);
        observer.observe(el);
      });
    });
    observer.observe(el);
    cleanup(() => observer.disconnect());
  });
}

// Links to this site's pages are routed in the page; every other link works as usual.
function interceptLinks() {
  document.body.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button || event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return;
    const link = event.target.closest?.('a[href]');
    if (!link || link.hasAttribute('native') || (link.target && link.target !== '_self')) return;
    const href = link.getAttribute('href');
    if (!href.startsWith('/') || href.startsWith('//') || href.startsWith('/static/') || href.startsWith('/api/')) return;
    event.preventDefault();
    navigateTo(href);
  });
}

export async function setup({
  defaultArea,
  defaultPage,
  baseScriptPath,
  storagePrefix,
  routerBasePath = '',
  openIdConfig,
  languages,
  afterSetup,
}) {
  if (openIdConfig) {
    settings.userManager = new UserManager({
      redirect_uri: `${location.origin}/login/callback`,
      post_logout_redirect_uri: location.origin,
      scope: ['openid profile email offline_access', ...(openIdConfig.additionalScopes ?? [])].join(' '),
      response_type: 'code',
      // The stored access token is not renewed: when it expires the API answers 401 and signs out.
      automaticSilentRenew: false,
      userStore: new WebStorageStateStore({ store: localStorage }),
      ...openIdConfig,
    });
  }
  settings.routerBasePath = routerBasePath;
  settings.storagePrefix = storagePrefix;
  settings.baseScriptPath = baseScriptPath;

  Alpine.plugin(PineconeRouter);
  if (languages) setupLocalization(Alpine, languages);
  setupDirectives(Alpine);

  const loggedIn = await checkLogin();
  Alpine.store('loaded', false);
  Alpine.store('account', { operator: true, name: '' });
  Alpine.store('authentication', {
    needsLogin,
    needsLogout,
    performLogin,
    user: loggedIn ? await currentProfile() : null,
    loggedIn,
    async login() {
      this.loggedIn = true;
      this.user = await currentProfile();
      await loadAccount(Alpine);
      navigateTo(`/${getRedirect() ?? ''}`, { replace: true });
    },
    logout() {
      deleteAccessToken();
      settings.userManager?.removeUser().catch((error) => console.error('sign-out', error));
      this.loggedIn = false;
      // Several calls that fail at once sign out once.
      if (location.pathname === '/login' || location.pathname.startsWith('/login/')) return;
      setRedirect(routePath(location.pathname) + location.search);
      navigateTo('/login');
    },
  });
  Alpine.store('navigation', {
    fetchScript,
    area: defaultArea,
    page: defaultPage,
    navigate(area, page) {
      this.area = area;
      this.page = page;
    },
  });

  window.PineconeRouter.settings.basePath = '/';
  window.PineconeRouter.settings.templateTargetId = 'app';
  window.PineconeRouter.settings.interceptLinks = false;
  interceptLinks();

  afterSetup?.(Alpine);
  window.Alpine = Alpine;
  if (loggedIn) loadAccount(Alpine);
  Alpine.start();
  Alpine.store('loaded', true);
}
