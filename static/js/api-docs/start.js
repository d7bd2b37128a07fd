// Shows the API description with Swagger UI (loaded before this file, from /static/lib/). A file of
// its own, not an inline script: the page's policy runs scripts of this server only.
function start() {
  const element = document.getElementById('api-docs');
  window.ui = window.SwaggerUIBundle({
    url: element.dataset.document,
    domNode: element,
    deepLinking: true,
    // No badge from the public validator: the page connects to this server only.
    validatorUrl: null,
  });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
