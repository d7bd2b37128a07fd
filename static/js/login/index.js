// Login page: one button that starts the sign-in at the identity provider.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { openIdLogin } from '/static/js/app/application.js';

Alpine.data('loginData', () => ({
  login() {
    return openIdLogin();
  },
}));
