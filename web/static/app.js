// MoonQuill page script.
window.NYX = window.NYX || {};
