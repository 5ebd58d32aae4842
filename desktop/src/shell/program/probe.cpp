#include <filesystem>
#include <fstream>
#include <memory>

#include "desktop/src/shell/program/shell.h"

namespace korvel::desktop {
// ---- the probe the display tests read ----

#if KORVEL_DESKTOP_PROBE
namespace {

// Runs inside WebKit's callbacks, which no exception may cross: a probe
// folder that went away (a test that ended) is one line, not an abort.
void replace_probe_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) diag("probe: writing " + to.string() + ": " + ec.message());
}

void record_page(const std::filesystem::path& dir, WebKitWebView* view,
                 const std::string& shot = "shot.png");

}  // namespace
#endif

void write_probe(Shell* shell, WebKitWebView* view) {
#if !KORVEL_DESKTOP_PROBE
  (void)shell, (void)view;
#else
  if (shell->probe_dir.empty()) return;
  std::filesystem::path dir(shell->probe_dir);
  const char* uri = webkit_web_view_get_uri(view);
  std::ofstream(dir / "nav.log", std::ios::app) << "loaded " << (uri ? uri : "") << "\n";
  record_page(dir, view);
  // After the page's own record, so the test sees where it started from.
  const std::string_view at(uri ? uri : "");
  std::string script;
  if (!shell->probe_script.empty() && at.starts_with(shell->probe_script_at)) {
    script = std::exchange(shell->probe_script, std::string());
  } else if (shell->probe_script.empty() && !shell->probe_script2.empty() &&
             at.starts_with(shell->probe_script2_at)) {
    script = std::exchange(shell->probe_script2, std::string());
  }
  if (!script.empty()) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
#endif
}

// A test's script asks for a record of the page as it is now (a notice that
// came after the load) by giving the page a title that starts with
// "probe-shot".
void on_probe_title(WebKitWebView* view, GParamSpec*, gpointer data) {
#if !KORVEL_DESKTOP_PROBE
  (void)view, (void)data;
#else
  auto* shell = static_cast<Shell*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (shell->probe_dir.empty() || title == nullptr ||
      !std::string_view(title).starts_with("probe-shot"))
    return;
  // Its picture is "shot-<name>.png", for the title "probe-shot <name> …".
  std::string_view name = std::string_view(title).substr(std::string_view("probe-shot").size());
  while (name.starts_with(' ')) name.remove_prefix(1);
  name = name.substr(0, name.find(' '));
  record_page(shell->probe_dir, view, "shot-" + std::string(name) + ".png");
#endif
}

#if KORVEL_DESKTOP_PROBE
namespace {

// The page's record: dom.json (and doms.jsonl) and its picture `shot`.
void record_page(const std::filesystem::path& dir, WebKitWebView* view, const std::string& shot) {
  // The page's address, title, text, the page globals, and the colour the
  // page paints its bottom-right corner with (the test compares the picture).
  const char* script = R"JS((() => {
    const x = innerWidth - 5, y = innerHeight - 5;
    let e = document.elementFromPoint(x, y), bg = '';
    while (e && !bg) {
      const c = getComputedStyle(e).backgroundColor;
      if (c && c !== 'rgba(0, 0, 0, 0)' && c !== 'transparent') bg = c;
      e = e.parentElement;
    }
    return JSON.stringify({
      url: location.href, title: document.title,
      scripts: Array.from(document.scripts).map(s => s.getAttribute('src') || ''), text: document.body ? document.body.innerText : '',
      corner: {x: x, y: y, color: bg || 'rgb(255, 255, 255)'},
      native: typeof window.__KORVEL_NATIVE_HTTP__ === 'string' ? window.__KORVEL_NATIVE_HTTP__ : null,
      api: typeof window.__KORVEL__
    });
  })())JS";
  auto* dir_copy = new std::string(dir.string());
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::string> d(static_cast<std::string*>(p));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        std::string text;
        if (value) {
          gchar* json = jsc_value_to_string(value);
          text = json ? json : "";
          g_free(json);
          g_object_unref(value);
        } else {
          text = std::string("error: ") + (error ? error->message : "");
        }
        if (error) g_error_free(error);
        std::ofstream(std::filesystem::path(*d) / "doms.jsonl", std::ios::app) << text << "\n";
        std::filesystem::path tmp = std::filesystem::path(*d) / "dom.json.tmp";
        std::ofstream(tmp) << text;
        replace_probe_file(tmp, std::filesystem::path(*d) / "dom.json");
      },
      dir_copy);
  auto* dir_copy2 = new std::string((dir / shot).string());
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::string> d(static_cast<std::string*>(p));
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
        if (surface == nullptr) return;
        std::string tmp = *d + ".tmp";
        cairo_surface_write_to_png(surface, tmp.c_str());
        cairo_surface_destroy(surface);
        replace_probe_file(tmp, *d);
      },
      dir_copy2);
}

}  // namespace
#endif

}  // namespace korvel::desktop
