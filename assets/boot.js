// Runs before the page is first drawn (a classic script in the head of index.html; the content
// policy allows no inline script): the theme the operator chose, and whether the login view that
// index.html paints before the application has run may be shown at all. With a stored session the
// first view is most likely another one, and a login view flashing past would be wrong.
// The keys are the console's persisted settings (stores/theme.ts, stores/user.ts).
(function () {
  'use strict';
  var root = document.documentElement;
  function stored(key) {
    try {
      return localStorage.getItem(key) || '';
    } catch (e) {
      return '';
    }
  }
  // Only the exact word "dark" selects the dark theme, as the theme store reads it.
  root.setAttribute('data-theme', stored('vantory_theme') === 'dark' ? 'dark' : 'light');
  if (stored('vantory_token') !== '') root.setAttribute('data-prepaint', 'off');
})();
