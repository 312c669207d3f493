// Leaks inside the system's GUI libraries (fontconfig caches, D-Bus, GLib
// type data) are theirs, not ours: keep them out of the leak report of the
// window tests.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\n"
         "leak:libdbus-1\n"
         "leak:libglib-2.0\n"
         "leak:libgobject-2.0\n"
         "leak:libgio-2.0\n"
         "leak:libgtk-3\n"
         "leak:libgdk-3\n"
         "leak:libwebkit2gtk-4.1\n"
         "leak:libjavascriptcoregtk-4.1\n"
         "leak:libpango\n"
         "leak:libharfbuzz\n"
         "leak:libcairo\n"
         "leak:libatk\n"
         "leak:libX11\n";
}
